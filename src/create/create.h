/*
 * create: the Create behaviour. A Create node serialises the subtree its CopyDataFrom names,
 * stores it with the message's MsgId and CorrelId as a note of its scope (store/store.h), and
 * passes the message on unchanged.
 */
#ifndef DOCKEL_CREATE_CREATE_H
#define DOCKEL_CREATE_CREATE_H

#include "broker/cni.h"
#include "store/store.h"

/* Called by the evaluate dispatch with the node context and the broker's destination list,
 * exception list and message of one evaluation; takes dockelChainMutex itself and releases it
 * before it propagates. Results (TT_ codes) are for trace only. A downstream exception is
 * rethrown with cciRethrowLastException. */
/* Stores a note for the message and propagates it unchanged to "out".
 * TT_SUCCESS, TT_MESSAGE_ID_NOT_FOUND, TT_CORRELID_NOT_FOUND (no note, no
 * propagation, no log), TT_PROPAGATION_ERROR.  A missing CopyDataFrom element
 * (log 12, "noDataCopied") or a failed serialisation (log 13, "failure")
 * stores nothing. */
int evaluateDockelCreate(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message);

#endif /* DOCKEL_CREATE_CREATE_H */
