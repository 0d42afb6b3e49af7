/*
 * Note release: taking a note off its chains and giving its storage back.
 * Every removal of a note goes through freeDockel.
 */
#include <cstdlib>

#include "create/create.h"
#include "create/store.h"
#include "dockel/dockel.h"
#include "trace/trace.h"

/* Takes a note this process made off its local chains. */
static void unchainLocal(dockelCreateInstance_t* note) {
    unlinkNote(INSTANCE_CHAIN, note);
    /* A note is on the alarm chain exactly when it has a predecessor there (at
     * worst the anchor).  Deciding by that, rather than by the node's current
     * timeout, stays right when the node's TimeoutSeconds changed after the
     * note was made. */
    if (note->prevAlarmP != nullptr)
        unlinkTracked(ALARM_CHAIN, &instanceAnchor, note);
    unlinkTracked(MSGID_CHAIN, msgIdIndexAnchorP, note);
    unlinkTracked(CORRELID_CHAIN, correlIdIndexAnchorP, note);
    unlinkTracked(BOTH_CHAIN, bothIndexAnchorP, note);
}

void unchainDockel(dockelCreateInstance_t* note) {
    TRACE_ENTRY("note=%p", (void*)note);
    if (note->scope == SCOPE_EXECUTION_GROUP) {
        unchainLocal(note);
        TRACE_EXIT(1);
        return;
    }
    /* Shared notes live on segment chains that belong to the global-storage
     * layer; this build makes none (Create refuses a shared scope). */
    TRACE_ERR("Dockel at %p has scope %d: segment chains not available", (void*)note, note->scope);
    TRACE_EXIT(2);
}

void freeDockel(dockelCreateInstance_t* note) {
    TRACE_ENTRY("note=%p", (void*)note);
    if (note->isGlobal) {
        TRACE_ERR("Shared dockel at %p not released: segments not available", (void*)note);
        TRACE_EXIT(1);
        return;
    }
    unchainDockel(note);
    std::free(note->savedDataP);
    std::free(note);
    TRACE_EXIT(2);
}
