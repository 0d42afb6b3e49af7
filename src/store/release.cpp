/*
 * Note release: taking a note off its chains and giving its storage back.
 * Every removal of a note goes through freeDockel.
 */
#include <cstdlib>

#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/segment.h"
#include "store/store.h"
#include "trace/trace.h"

/* Takes a note this process made off its local chains. */
static void unchainLocal(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex) {
    unlinkNote(INSTANCE_CHAIN, note);
    /* A note is on the alarm chain exactly when it has a predecessor there (at
     * worst the anchor).  Deciding by that, rather than by the node's current
     * timeout, stays right when the node's TimeoutSeconds changed after the
     * note was made. */
    if (note->prevAlarmP != nullptr)
        unlinkFromLocalIndex(alarmIndex(), note);
    if (note->deployedCreateP != nullptr)
        uncountEvent(note->deployedCreateP->counters.outstanding);
    for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH}) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        unlinkFromLocalIndex(index, note);
    }
}

void unchainDockel(dockelCreateInstance_t* note) {
    TRACE_ENTRY("note=%p", (void*)note);
    if (note->scope == SCOPE_EXECUTION_GROUP) {
        unchainLocal(note);
        checkStoreInvariants("a note was taken off its chains");
        TRACE_EXIT(1);
        return;
    }
    /* A shared note is on local chains only in the process that made it. */
    if (reinterpret_cast<globalDockelCreateInstance_t*>(note)->ownerPid == currentPID)
        unchainLocal(note);
    unchainGlobalDockel(note);
    checkStoreInvariants("a shared note was taken off its chains");
    TRACE_EXIT(2);
}

void freeDockel(dockelCreateInstance_t* note) {
    TRACE_ENTRY("note=%p", (void*)note);
    unchainDockel(note);
    if (note->isGlobal) {
        handleSharedMemoryFreeResult(shmFree(note, TRUE, noteScopeIsBroker(note)), "freeDockel");
        TRACE_EXIT(3);
        return;
    }
    releaseLocalNote(note);
    TRACE_EXIT(4);
}

void freeDockelLocking(dockelCreateInstance_t* note) {
    if (!note->isGlobal) {
        freeDockel(note);
        return;
    }
    SegmentIndexLock lock(noteScopeIsBroker(note));
    freeDockel(note);
}

void countCreatorEvent(const dockelCreateInstance_t* note, uint64_t noteCounters_t::*counter) {
    if (note->deployedCreateP != nullptr)
        countEvent(note->deployedCreateP->counters.*counter);
}

void releaseDockel(dockelCreateInstance_t* note, noteEnd_t why) {
    uint64_t noteCounters_t::*const ended =
        why == noteEnd_t::expired ? &noteCounters_t::expired : &noteCounters_t::deleted;
    if (!note->isGlobal) {
        if (why != noteEnd_t::undeployed)
            countCreatorEvent(note, ended);
        freeDockel(note);
        return;
    }
    const bool_t scopeIsBroker = noteScopeIsBroker(note);
    SegmentIndexLock lock(scopeIsBroker);
    if (note->onDeadChain) {
        /* Used up by another process, which counted it in the segment. */
        countCreatorEvent(note, &noteCounters_t::usedUp);
    } else {
        if (why != noteEnd_t::undeployed)
            countCreatorEvent(note, ended);
        countSegmentEvent(scopeIsBroker, why == noteEnd_t::expired ? &segmentCounters_t::expired
                                         : why == noteEnd_t::deleted
                                             ? &segmentCounters_t::deleted
                                             : &segmentCounters_t::undeployed);
    }
    freeDockel(note);
}
