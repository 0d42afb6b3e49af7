/*
 * dockel: the node framework of the plug-in.
 *
 * The broker enters the plug-in through bipGetMessageflowNodeFactory, the
 * library's only exported symbol, and afterwards through the six callbacks of
 * the node-class function table that all three classes share
 * (createNodeContext, deleteNodeContext, getAttributeName, setAttribute,
 * getAttribute, evaluate). This module
 *  - creates the process-wide locks and condition variables (node/node.h) once, in the
 *    factory call, and registers the worker threads' bodies (workers/workers.h);
 *  - makes and frees node contexts (nodeContext_t, one per deployed node) and the deployed
 *    record of each node's class, chained per class behind an anchor record;
 *  - fills the broker identity of the process (broker, execution group and queue
 *    manager names) from the first node context;
 *  - translates a node's properties into its deployed record (processAttribute);
 *  - hands each message to the behaviour of its node's class (evaluate);
 *  - starts the alarm thread with the first Create or Apply node and stops both worker
 *    threads with the last.
 * The records, the chain invariants and the lock order are described in node/node.h.
 */
#ifndef DOCKEL_DOCKEL_DOCKEL_H
#define DOCKEL_DOCKEL_DOCKEL_H

#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "node/node.h"
#include "plugin/plugin.h"
#include "retcodes/retcodes.h"
#include "threads/threads.h"

/* ---- entry point and callbacks ------------------------------------------------------------ */

/*
 * The library's only export. Creates the locks, the factory "DockelPlugInFactory" and the
 * classes "DockelCreateNode", "DockelApplyNode", "DockelDeleteNode", and logs message 11.
 * Returns the factory, or null when it could not be created. Raises a broker exception
 * (message 3 or 2) when a lock or a class cannot be created.
 */
extern "C" __attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory(void);

/*
 * Builds a node's context, attribute table, terminals and deployed record; registers the
 * message flow; fills the broker identity on first use; starts the alarm thread when none
 * runs. Returns null when the context or any part of it cannot be allocated (nothing is left
 * behind). Raises message 5 for an unknown class name, and passes on message 6 when the alarm
 * thread does not report in; in both cases no context or record remains.
 */
extern "C" CciContext* createNodeContext(CciFactory* factoryObject, const CciChar* nodeName,
                                         CciNode* nodeObject);

/*
 * Undoes createNodeContext: frees a Create node's notes, unlinks and frees the record, stops
 * the worker threads when no Create and no Apply node remains, frees the context and logs
 * message 10.
 */
extern "C" void deleteNodeContext(CciContext* context);

/*
 * Broker callback: commonSetAttribute, then processAttribute. Returns 0; 65 for an unknown
 * name; 68 when the value was stored in the table but the node refused it (an integer text
 * longer than 127 characters is not even stored); 1 when storage ran out. May raise
 * messages 15, 16 or 19 (see processAttribute).
 */
extern "C" int setAttribute(CciContext* contextP, const CciChar* attributeName,
                            const CciChar* attributeValue);

/*
 * Translates one of the node's custom properties from the attribute table into the deployed
 * record, under dockelChainMutex. Any other name is accepted without effect.
 * Returns TT_SUCCESS, or TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED when the value
 * cannot be read back from the table (longer than 256 characters) or copied; the record then
 * keeps its previous value. Raises message 15 (CopyDataFrom) or 16 (CopyDataTo) for a path
 * that is not "Root" (CopyDataFrom only) or does not begin "Root." with at least one more
 * character; the record keeps its previous path. DockelScope Broker or Platform attaches
 * the scope's segment (attachSharedMemoryIfRequired, store/store.h) unless the deployment is
 * only a check; a failed attach raises message 19 (an error log says why), and the attach
 * itself may raise 17, 18 or 22; the scope keeps its new value either way.
 * dockelChainMutex is released before any raise.
 * Callers outside the broker's callbacks must be ready for the broker exception.
 */
int processAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                     const CciChar* attributeValue);

/*
 * Broker callback: hands the message to the behaviour of the node's class. Raises message 4
 * for a context whose class name is none of the three.
 */
extern "C" void evaluate(CciContext* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message);

/* ---- diagnostics -------------------------------------------------------------------------- */

/* Checks the chain invariants of node/node.h for the three classes. TT_SUCCESS or TT_FAILED
 * with an error trace line (also in message, truncated to messageSize bytes, when message is
 * not null). Caller holds dockelChainMutex. */
int checkDeployedChains(char* message = nullptr, std::size_t messageSize = 0)
    REQUIRES(dockelChainMutex);

#endif /* DOCKEL_DOCKEL_DOCKEL_H */
