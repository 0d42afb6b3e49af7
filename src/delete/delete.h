/*
 * delete: the Delete behaviour (evaluateDockelDelete).  A Delete node frees every note of every
 * Create node of this process with the same DockelName, CopyDataFrom and scope; it does not look at
 * the message's identifiers.  The walk runs under dockelChainMutex, which is released before the
 * message is propagated.
 */
#ifndef DOCKEL_DELETE_DELETE_H
#define DOCKEL_DELETE_DELETE_H

#include "store/store.h"

/* TRUE when a Create node's notes are removed by a Delete node: equal
 * DockelName and CopyDataFrom (a missing string equals nothing, not even
 * another missing one) and equal scope.  Caller holds dockelChainMutex. */
bool_t deleteNodeMatchesCreateNode(const deployedDockelDelete_t* deleteNode,
                                   const deployedDockelCreate_t* createNode);

/* Called by the evaluate dispatch with the node context and the broker's destination list,
 * exception list and message of one evaluation; takes dockelChainMutex itself and releases it
 * before it propagates. Results (TT_ codes) are for trace only. A downstream exception is
 * rethrown with cciRethrowLastException.
 * Frees every note of every Create node of this process with the same
 * DockelName, CopyDataFrom and scope, then propagates the message to "out"
 * (at least one such node) or "noMatch".  TT_SUCCESS or TT_PROPAGATION_ERROR. */
int evaluateDockelDelete(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message);

#endif /* DOCKEL_DELETE_DELETE_H */
