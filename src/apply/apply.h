/*
 * apply: the Apply behaviour (evaluateDockelApply) and the rebuild of one note's stored subtree.
 *
 * An evaluation holds dockelChainMutex from the search to the end of the
 * rebuild and counting, and releases it before it propagates anything.
 */
#ifndef DOCKEL_APPLY_APPLY_H
#define DOCKEL_APPLY_APPLY_H

#include "broker/cni.h"
#include "store/store.h"

/*
 * Writes one note's stored subtree at `element`: the stored top element is
 * not created again; `element` takes its value, if it has one, and the
 * stored descendants are appended as its last children.  `note` is a local
 * note or a private copy.  TT_SUCCESS (also for a note without data), or the
 * rebuild's failure code (elements created before the failure stay).
 */
int applyDataToElement(CciElement* element, const dockelCreateInstance_t* note);

/* Called by the evaluate dispatch with the node context and the broker's destination list,
 * exception list and message of one evaluation; takes dockelChainMutex itself and releases it
 * before it propagates. Results (TT_ codes) are for trace only. A downstream exception is
 * rethrown with cciRethrowLastException.
 * Writes the stored subtree of every matching note into a copy of the
 * message at CopyDataTo and propagates the copy to "out"; the message itself
 * to "noMatch" when nothing matched, to "failure" on a missing identifier
 * (log 21), a target that cannot be located (log 12) or stored data that
 * cannot be rebuilt (log 14).  TT_SUCCESS, TT_MESSAGE_ID_NOT_FOUND,
 * TT_CORRELID_NOT_FOUND, TT_FAILED_TO_CREATE_NEW_MESSAGE, TT_PROPAGATION_ERROR. */
int evaluateDockelApply(nodeContext_t* contextP, CciMessage* destinationList,
                        CciMessage* exceptionList, CciMessage* message);

#endif /* DOCKEL_APPLY_APPLY_H */
