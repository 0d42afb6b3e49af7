/*
 * delete: the Delete behaviour (evaluateDockelDelete, declared in
 * create/create.h).  A Delete node frees every note of every Create node of
 * this process with the same DockelName, CopyDataFrom and scope; it does not
 * look at the message's identifiers.  The walk runs under dockelChainMutex,
 * which is released before the message is propagated.
 */
#ifndef DOCKEL_DELETE_DELETE_H
#define DOCKEL_DELETE_DELETE_H

#include "create/create.h"

struct deployedDockelDelete_t; /* dockel/dockel.h */

/* TRUE when a Create node's notes are removed by a Delete node: equal
 * DockelName and CopyDataFrom (a missing string equals nothing, not even
 * another missing one) and equal scope.  Caller holds dockelChainMutex. */
bool_t deleteNodeMatchesCreateNode(const deployedDockelDelete_t* deleteNode,
                                   const deployedDockelCreate_t* createNode);

#endif /* DOCKEL_DELETE_DELETE_H */
