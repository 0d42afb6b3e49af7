/*
 * The message-flow registry: one entry per flow name, never removed. Every
 * function here requires the caller to hold dockelChainMutex.
 */
#include <cstdlib>

#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"

// Keeps the flows in a doubly linked list whose anchor is a sentinel without a name: anchor->prevP
// is the newest entry, prevP leads on to older ones, and null ends the list. addMessageFlow does
// not look for an existing name, so findMessageFlow must come first, under the same hold of the
// mutex.
messageFlow_t messageFlowAnchor = {nullptr, nullptr, nullptr};

messageFlow_t* findMessageFlow(const CciChar* name, messageFlow_t* anchor) {
    TRACE_ENTRY("name='%S'", name);
    if (name == nullptr || anchor == nullptr) {
        return TRACE_RETURN_TYPE(1, "messageFlow_t *", static_cast<messageFlow_t*>(nullptr));
    }
    for (messageFlow_t* entryP = anchor->prevP; entryP != nullptr; entryP = entryP->prevP) {
        if (UCcmp(entryP->messageFlowNameP, name) == 0) {
            return TRACE_RETURN_TYPE(2, "messageFlow_t *", entryP);
        }
    }
    return TRACE_RETURN_TYPE(3, "messageFlow_t *", static_cast<messageFlow_t*>(nullptr));
}

messageFlow_t* addMessageFlow(const CciChar* name, messageFlow_t* anchor) {
    TRACE_ENTRY("name='%S'", name);
    if (name == nullptr || anchor == nullptr) {
        return TRACE_RETURN_TYPE(4, "messageFlow_t *", static_cast<messageFlow_t*>(nullptr));
    }
    auto* entryP = static_cast<messageFlow_t*>(calloc(1, sizeof(messageFlow_t)));
    CciChar* nameCopyP = entryP != nullptr ? UCdup(name) : nullptr;
    // One test covers both failed allocations; entryP may be null here, which free accepts.
    if (nameCopyP == nullptr) {
        TRACE_ERR("Failed to allocate a message flow entry");
        free(entryP);
        return TRACE_RETURN_TYPE(5, "messageFlow_t *", static_cast<messageFlow_t*>(nullptr));
    }
    entryP->messageFlowNameP = nameCopyP;
    // The old head is read before the anchor moves: after adding A and then B, the anchor leads to
    // B and B to A.
    entryP->prevP = anchor->prevP;
    entryP->nextP = anchor;
    if (anchor->prevP != nullptr)
        anchor->prevP->nextP = entryP;
    anchor->prevP = entryP;
    return TRACE_RETURN_TYPE(6, "messageFlow_t *", entryP);
}
