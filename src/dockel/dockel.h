/*
 * dockel: the node framework of the plug-in.
 *
 * The broker enters the plug-in through bipGetMessageflowNodeFactory, the
 * library's only exported symbol, and afterwards through the six callbacks of
 * the node-class function table that all three classes share
 * (createNodeContext, deleteNodeContext, getAttributeName, setAttribute,
 * getAttribute, evaluate). This module owns
 *  - the process-wide locks and condition variables (created once by the
 *    factory call and never destroyed);
 *  - node contexts (nodeContext_t, one per deployed node) and the deployed
 *    record of each node's class, chained per class behind an anchor record;
 *  - the broker identity of the process (broker, execution group and queue
 *    manager names), filled by the first node context;
 *  - the attribute rules that translate a node's properties into its
 *    deployed record (processAttribute);
 *  - the evaluate dispatch;
 *  - the start-up and shutdown protocol of the two worker threads (alarm,
 *    shared-memory garbage collector).
 *
 * Locks, outermost first:
 *   dockelChainMutex     deployed-record chains and counts, every note chain
 *                        and index of the process, the alarm chain, the
 *                        worker-thread flags, the message-flow registry, the
 *                        broker identity while it is being filled;
 *   shmemInitTermMutex   attaching and detaching segments;
 *   a segment's global lock.
 * alarmThreadWorkCondVar is bound to dockelChainMutex, shmemThreadWorkCondVar
 * to shmemThreadWorkMutex; the start-up handshakes use alarmThreadSyncMutex /
 * shmemThreadSyncMutex alone. No thread that holds a segment lock waits for
 * dockelChainMutex.
 *
 * Chain invariants (each class; A is the class's anchor record):
 *   A.prevP is the newest record, or null when the chain is empty;
 *   walking prevP from A visits every record once, newest first, and ends at null;
 *   for every record R on the chain: R.nextP->prevP == R (R.nextP is A for the newest);
 *   the class count equals the number of records on the chain.
 * checkDeployedChains() verifies them.
 */
#ifndef DOCKEL_DOCKEL_DOCKEL_H
#define DOCKEL_DOCKEL_DOCKEL_H

#include <atomic>
#include <cstdint>

#include "broker/cni.h"
#include "plugin/plugin.h"
#include "retcodes/retcodes.h"
#include "store/store.h"
#include "threads/threads.h"

/* Node classes (nodeContext_t::nodeType). */
#define NODE_TYPE_CREATE 1
#define NODE_TYPE_APPLY 2
#define NODE_TYPE_DELETE 3

/* How an Apply node matches (deployedDockelApply_t::matchValue), from its MatchOn property. */
#define MATCH_TYPE_MSGID_MSGID 1       /* "MsgId=OldMsgId" */
#define MATCH_TYPE_MSGID_CORRELID 2    /* "MsgId=OldCorrelId" */
#define MATCH_TYPE_CORRELID_CORRELID 3 /* "CorrelId=OldCorrelId" */
#define MATCH_TYPE_CORRELID_MSGID 4    /* "CorrelId=OldMsgId" (default) */
#define MATCH_TYPE_BOTH 5              /* "MsgId+CorrelId=OldMsgId+OldCorrelId" */
#define MATCH_TYPE_ALL 6               /* "AllMessages" and any other text */

/* A Create node's timeoutSeconds when it has no timeout (a configured 0). */
#define DOCKEL_NO_TIMEOUT 2147483647

/* Sizes of the broker identity globals, terminator included. */
#define BROKER_NAME_LENGTH 257
#define EXECUTION_GROUP_NAME_LENGTH 257
#define QUEUE_MANAGER_NAME_LENGTH 49
#define MESSAGE_FLOW_NAME_LENGTH 257

/*
 * One deployed node. Allocated zeroed by createNodeContext, freed by deleteNodeContext.
 * The attribute table and terminal lists are described in plugin/plugin.h.
 */
struct nodeContext_t {
    CciNode* nodeObject;                      /* the broker's node; owns the terminals */
    attributeTableEntry_t* attributeTableP;   /* newest entry first */
    terminalListEntry_t* inputTerminalListP;  /* newest entry first */
    terminalListEntry_t* outputTerminalListP; /* newest entry first */
    CciChar* nodeNameP;        /* owned copy of the class name; evaluate dispatches on it */
    CciChar* labelP;           /* owned copy of the "label" property; null until set */
    CciChar* messageFlowNameP; /* the message-flow registry's copy; not owned */
    int32_t nodeType;          /* NODE_TYPE_* */
    void* deployedP;           /* deployedDockelCreate_t / _Apply_t / _Delete_t by nodeType */
};

/*
 * Deployed records: what message processing reads. Every field is guarded by
 * dockelChainMutex (processAttribute changes them under it).
 */
struct deployedDockelCreate_t {
    CciChar* dockelNameP;         /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataFromP;       /* owned; "Root" or beginning "Root." */
    int32_t timeoutSeconds;       /* DOCKEL_NO_TIMEOUT when configured as 0 */
    int32_t numberOfApplications; /* as configured, unchecked */
    int32_t scope;                /* SCOPE_* */
    dockelCreateInstance_t instanceChainAnchor; /* notes this node made, newest first;
                                                   only the instance links are used */
    noteCounters_t counters;                    /* atomics, no lock (store/store.h) */
    nodeContext_t* contextP;                    /* the node's context (label, flow) */
    deployedDockelCreate_t* prevP;              /* older record; null at the oldest */
    deployedDockelCreate_t* nextP;              /* newer record; the anchor for the newest */
};

struct deployedDockelApply_t {
    CciChar* dockelNameP;    /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataToP;    /* owned; begins "Root." */
    int32_t matchValue;      /* MATCH_TYPE_* */
    int32_t scope;           /* SCOPE_* */
    noteCounters_t counters; /* atomics, no lock (store/store.h) */
    nodeContext_t* contextP; /* the node's context (label, flow) */
    deployedDockelApply_t* prevP;
    deployedDockelApply_t* nextP;
};

struct deployedDockelDelete_t {
    CciChar* dockelNameP;    /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataFromP;  /* owned; "Root" or beginning "Root." */
    int32_t scope;           /* SCOPE_* */
    noteCounters_t counters; /* atomics, no lock (store/store.h) */
    nodeContext_t* contextP; /* the node's context (label, flow) */
    deployedDockelDelete_t* prevP;
    deployedDockelDelete_t* nextP;
};

/* ---- globals (guarded by dockelChainMutex unless said otherwise) -------------------------- */

/* Anchor records of the three chains; scope preset to SCOPE_EXECUTION_GROUP. */
extern deployedDockelCreate_t dockelCreateAnchor;
extern deployedDockelApply_t dockelApplyAnchor;
extern deployedDockelDelete_t dockelDeleteAnchor;
extern deployedDockelCreate_t* const dockelCreateAnchorP;
extern deployedDockelApply_t* const dockelApplyAnchorP;
extern deployedDockelDelete_t* const dockelDeleteAnchorP;

/* Number of records on each chain. */
extern int32_t numDockelCreateNodes;
extern int32_t numDockelApplyNodes;
extern int32_t numDockelDeleteNodes;

/* This process's id, read once by bipGetMessageflowNodeFactory. Read-only afterwards. */
extern int32_t currentPID;
/* Shown in the trace banner. */
extern const char patchLevel[];

/*
 * Broker identity, filled once per process by the first node context (under
 * dockelChainMutex); read-only once brokerInfoObtained is TRUE. A name longer
 * than its buffer is cut at the last whole character that fits. brokerName is
 * empty before the first node context exists.
 */
extern char brokerName[BROKER_NAME_LENGTH];
extern char executionGroupName[EXECUTION_GROUP_NAME_LENGTH];
extern char queueManagerName[QUEUE_MANAGER_NAME_LENGTH];
extern CciChar brokerNameUC[BROKER_NAME_LENGTH];
extern CciChar executionGroupNameUC[EXECUTION_GROUP_NAME_LENGTH];
extern CciChar queueManagerNameUC[QUEUE_MANAGER_NAME_LENGTH];
extern bool_t brokerInfoObtained;
/*
 * TRUE when the broker deploys the nodes only to check a flow (its information record says so):
 * nothing will run, so a scope of Broker or Platform attaches no segment. Set from the record
 * by every createNodeContext, under dockelChainMutex.
 */
extern bool_t deploymentCheckOnly;

/* Process-wide locks and conditions; created by bipGetMessageflowNodeFactory, never destroyed. */
extern threadMutex_t dockelChainMutex;
extern threadMutex_t alarmThreadSyncMutex;
extern threadMutex_t shmemInitTermMutex;
extern threadMutex_t shmemThreadWorkMutex;
extern threadMutex_t shmemThreadSyncMutex;
extern threadCondVar_t alarmThreadWorkCondVar; /* with dockelChainMutex */
extern threadCondVar_t alarmThreadSyncCondVar; /* with alarmThreadSyncMutex */
extern threadCondVar_t shmemThreadWorkCondVar; /* with shmemThreadWorkMutex */
extern threadCondVar_t shmemThreadSyncCondVar; /* with shmemThreadSyncMutex */

/*
 * Worker-thread state. *Created is written only by the starter (under the
 * sync mutex); *Initialised is set by the thread body as its first act;
 * *ShuttingDown, shutdown*Requested and the handles are written under
 * dockelChainMutex by the stopper. A body ends its work loop when it sees
 * shutdownAlarmRequested (read under dockelChainMutex) or
 * shutdownShmemRequested (read under shmemThreadWorkMutex).
 */
extern std::atomic<bool_t> alarmThreadCreated;
extern std::atomic<bool_t> alarmThreadInitialised;
extern const char* alarmThreadErrorMessage; /* start-up failure reason a body may leave */
extern threadHandle_t alarmThreadHandle;
extern bool_t alarmThreadShuttingDown;
extern bool_t shutdownAlarmRequested;

extern std::atomic<bool_t> shmemThreadCreated;
extern std::atomic<bool_t> shmemThreadInitialised;
extern const char* shmemThreadErrorMessage;
extern threadHandle_t shmemThreadHandle;
extern bool_t shmemThreadShuttingDown;
extern std::atomic<bool_t>
    shutdownShmemRequested; /* written under dockelChainMutex, read under shmemThreadWorkMutex */

/* Message source of every log entry and exception of the plug-in: "FLOWV2_dockel". */
extern const CciChar dockelMessageSource[];

/* callersTraceEnvironmentVariable (traceinit/traceinit.h) is defined by this module as
 * "DOCKEL_PLUGIN_TRACE". */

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
 * character; the record keeps its previous path. DockelScope Broker or Platform raises
 * message 19: this build has no shared memory segments, so the attach fails (an error log
 * says so); the scope keeps its new value. dockelChainMutex is released before any raise.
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

/* ---- worker threads ----------------------------------------------------------------------- */

/*
 * Start the alarm thread (processAlarms) resp. the garbage collector and wait up to
 * 10 seconds for it to report itself running. Return 0 when it runs or another caller
 * started it; 1 when the thread could not be created or the wait failed. Raise message 6
 * (resp. 20) when it did not report in time; the thread is then left pending, and the next
 * call waits for it again and takes it over once it has reported in, instead of starting a
 * second one. createAlarmThread's callers do not hold dockelChainMutex; the garbage
 * collector is started by the shared-segment attach, whose caller (a scope attribute
 * change) holds it, which is safe because the collector reports in before it takes it.
 */
int createAlarmThread(nodeContext_t* contextP);
int createSharedMemoryGarbageCollectionThread(nodeContext_t* contextP);

/*
 * The thread bodies: processAlarms (store/store.h) and the collector's
 *   void* sharedMemoryGarbageCollection(void* dataP);   (C++ linkage)
 * which the shared-memory layer supplies. Until that layer is linked in, the collector's
 * starter finds no body and returns 1. A body's first acts: set its *Initialised flag, then
 * lock its sync mutex, signal its sync condition, unlock; it returns when it sees its
 * shutdown flag.
 */

/*
 * The stop checks run by deleteNodeContext: when no Create and no Apply node remains, the
 * running thread is asked to end and joined. The caller holds dockelChainMutex; it is
 * released around the join and held again on return.
 */
void stopAlarmThreadIfIdle(void);
void stopSharedMemoryGarbageCollectionThreadIfIdle(void);

/* ---- diagnostics -------------------------------------------------------------------------- */

/* Checks the chain invariants above for the three classes. TT_SUCCESS or TT_FAILED with an
 * error trace line. Caller holds dockelChainMutex. */
int checkDeployedChains(void);

#endif /* DOCKEL_DOCKEL_DOCKEL_H */
