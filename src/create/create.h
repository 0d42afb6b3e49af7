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
 *   the message                              note    leaves through  log  result
 *   has a MsgId and a CorrelId               stored  out             -    TT_SUCCESS
 *   has no (readable) MsgId                  -       -               -    TT_MESSAGE_ID_NOT_FOUND
 *   has no (readable) CorrelId               -       -               -    TT_CORRELID_NOT_FOUND
 *   lacks the CopyDataFrom element           -       noDataCopied    12   TT_SUCCESS
 *   has a subtree that cannot be serialised  -       failure         13   TT_SUCCESS
 *   arrives when memory for the note or a    -       failure         -    TT_FAILED
 *     copy of the node's settings runs out
 *
 * (log: the message number, retcodes/messages.h.) A message the broker did not pass on gives
 * TT_PROPAGATION_ERROR instead of the result shown. Results are for trace only. A downstream
 * exception is rethrown with cciRethrowLastException.
 */
int evaluateDockelCreate(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message);

#endif /* DOCKEL_CREATE_CREATE_H */
