/*
 * create: the Create behaviour. A Create node serialises the subtree its CopyDataFrom names,
 * stores it with the message's MsgId and CorrelId as a note of its scope (store/store.h), and
 * passes the message on unchanged.
 */
#ifndef DOCKEL_CREATE_CREATE_H
#define DOCKEL_CREATE_CREATE_H

#include "broker/cni.h"
#include "store/store.h"

/*
 * Called by the evaluate dispatch with the node context and the broker's destination list,
 * exception list and message of one evaluation; takes dockelChainMutex itself and releases it
 * before it propagates. Stores a note for the message and passes the message on unchanged:
 *
 *   the message                              note      leaves through   log
 *   has a MsgId and a CorrelId               stored    out              -
 *   has no MsgId, or no CorrelId             -         -                -
 *   lacks the CopyDataFrom element           -         noDataCopied     12
 *   has a subtree that cannot be serialised  -         failure          13
 *
 * Results (TT_SUCCESS, TT_MESSAGE_ID_NOT_FOUND, TT_CORRELID_NOT_FOUND, TT_PROPAGATION_ERROR)
 * are for trace only. A downstream exception is rethrown with cciRethrowLastException.
 */
int evaluateDockelCreate(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message);

#endif /* DOCKEL_CREATE_CREATE_H */
