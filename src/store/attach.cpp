/*
 * Attaching a shared scope's segment and leaving it: the registry entry of this execution
 * group, and the clean-up after a predecessor of the same group that died without leaving
 * (its notes come off the segment indexes and the dead chain).
 */
#include <atomic>
#include <string>

#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/segment.h"
#include "store/store.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "workers/workers.h"

namespace {

const char* scopeText(bool_t scopeIsBroker) {
    return scopeIsBroker ? "Broker" : "Platform";
}

// The cast holds only for a note that lies at the start of a globalDockelCreateInstance_t, as
// notes in a segment do. Don't pass a process-local note.
int32_t ownerPidOf(const dockelCreateInstance_t* note) {
    return reinterpret_cast<const globalDockelCreateInstance_t*>(note)->ownerPid;
}

/* Frees every note of deadPid on one segment chain (an index, or the dead chain). Returns how
 * many it freed. */
uint64_t freeDeadNotesOnChain(dockelCreateInstance_t* anchor, const globalChain_t& chain,
                              int32_t deadPid, bool_t scopeIsBroker) {
    uint64_t freed = 0;
    dockelCreateInstance_t* note = globalNextOf(anchor, chain, scopeIsBroker);
    while (note != nullptr) {
        // The successor is read before the note may be freed, because its links lie in the storage
        // that shmFree takes back.
        dockelCreateInstance_t* following = globalNextOf(note, chain, scopeIsBroker);
        TRACE_MID("Checking for dead global entry at %.8x (handle=%.8x)", note,
                  addressToHandle(note, scopeIsBroker));
        if (ownerPidOf(note) == deadPid) {
            TRACE_MID("Freeing dead dockel at %.8x (handle=%.8x)", note,
                      addressToHandle(note, scopeIsBroker));
            // Unchaining comes before the free, otherwise neighbours would keep handles to storage
            // that the heap can hand out again.
            segmentUnchain(note, scopeIsBroker);
            ++freed;
            // TRUE says the global lock is already held. The lock is not recursive, so taking it
            // again here would not work.
            handleSharedMemoryFreeResult(shmFree(note, TRUE, scopeIsBroker),
                                         "removeEGDockelsFromGlobalStorage");
        }
        note = following;
    }
    return freed;
}

}  // namespace

// The caller must hold the scope's global lock throughout, since the chains are walked and notes
// are freed without taking it here. The entry must still carry the dead process's pid.
void removeEGDockelsFromGlobalStorage(executionGroupEntry_t* currentEGP, bool_t scopeIsBroker) {
    TRACE_ENTRY("currentEGP=%p scopeIsBroker=%d", (void*)currentEGP, scopeIsBroker);
    const int32_t deadPid = currentEGP->pid;
    // Repair comes first because the walks below follow the index links, which a process that died
    // in mid-update may have left inconsistent.
    repairSegmentIndexesIfNeeded(scopeIsBroker);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    /* Every live note is on all three indexes, so the MsgId index (its chain and its list of
     * notes waiting out of the order) reaches them all. */
    TRACE_MID("Checking global MsgId chain");
    // Two walks are needed: one for notes in index order, one for those waiting outside it. The
    // notes freed by both are added to the reclaimed counter.
    for (dockelCreateInstance_t* anchor :
         {&cb->indexAnchor.instance, &cb->unorderedAnchor.instance})
        countSegmentEvent(scopeIsBroker, &segmentCounters_t::reclaimed,
                          freeDeadNotesOnChain(anchor, GLOBAL_MSGID_CHAIN, deadPid, scopeIsBroker));
    TRACE_MID("Checking global dead dockel chain");
    // Notes on the dead chain are freed too, but their number is not added to reclaimed.
    freeDeadNotesOnChain(&cb->deadAnchor.instance, GLOBAL_DEAD_CHAIN, deadPid, scopeIsBroker);
    TRACE_EXIT(1);
}

/* ---- Attach ----------------------------------------------------------------------------- */

namespace {

/* Registers this process's execution group in an attached segment, cleaning up after a
 * predecessor of the same group that did not leave. Takes and releases the global lock. */
void registerExecutionGroup(bool_t scopeIsBroker) {
    TRACE_MID("Taking shared memory lock for %s", scopeText(scopeIsBroker));
    // The guard keeps the lock until the function returns, so other processes never see the entry
    // between clean-up and the new pid. Calls below that have a lock parameter therefore pass
    // TRUE.
    GlobalLockGuard lock(scopeIsBroker);
    executionGroupEntry_t* entry = findExecutionGroupEntry(scopeIsBroker);
    if (entry != nullptr) {
        const int32_t oldPid = entry->pid;
        // An entry that already carries this pid is left alone, since cleaning up would free this
        // process's own notes.
        if (oldPid != currentPID) {
            TRACE_MID("Cleaning up after earlier process %d of this execution group", oldPid);
            // Order matters: the heap refuses work while the dead process's must-complete record
            // is set, so it is reset before any note is freed. The old pid leaves the list last.
            // Whether the list became empty is of no interest, as shmAttach has already added this
            // process.
            shmResetWIP(oldPid, TRUE, scopeIsBroker);
            removeEGDockelsFromGlobalStorage(entry, scopeIsBroker);
            shmRemovePidFromList(oldPid, TRUE, scopeIsBroker, nullptr);
        }
    } else {
        entry = createNewExecutionGroupEntry(scopeIsBroker);
    }
    // This must follow the clean-up, which takes the dead pid from this same field.
    entry->pid = currentPID;
    segmentMakeRunTable(scopeIsBroker);
}

}  // namespace

// Attaches at most once per scope, and a repeated call returns TT_SUCCESS without further work. It
// takes shmemInitTermMutex, then the attach gate inside shmAttach, then the global lock, so a
// caller must not already hold the global lock.
int attachSharedMemoryIfRequired(nodeContext_t* contextP, int scope) {
    TRACE_ENTRY("contextP=%p scope=%d", (void*)contextP, scope);
    if (scope != SCOPE_BROKER && scope != SCOPE_PLATFORM) {
        TRACE_ERR("Scope %d has no shared memory segment", scope);
        return TRACE_RETURN_INT(6, TT_FAILED);
    }
    const bool_t scopeIsBroker = scope == SCOPE_BROKER ? TRUE : FALSE;
    std::atomic<bool_t>& attached =
        scopeIsBroker ? sharedMemoryAttached_Broker : sharedMemoryAttached_Platform;
    std::atomic<sharedMemoryCB_t*>& cbP =
        scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform;

    TRACE_MID("About to lock shared memory mutex");
    ThreadMutexGuard initTerm(shmemInitTermMutex);
    // The test is made under the mutex, so of two threads arriving together one attaches and the
    // other finds the flag set.
    if (attached.load())
        return TRACE_RETURN_INT(2, TT_SUCCESS);

    const int size =
        getSharedSegmentSize(sharedSegmentEnvironmentVariableName, SHARED_SEGMENT_DEFAULT_KSIZE);
    const uint32_t key = scopeIsBroker ? brokerSegmentKey(brokerName) : PLATFORM_SEGMENT_KEY;
    // shmAttach takes the key back from the first four bytes of this name, so the name is the
    // key's bytes and not readable text.
    char segmentName[5];
    segmentNameFromKey(key, segmentName);
    const std::string ownerKey =
        scopeIsBroker ? std::string("Dockel_") + brokerName : std::string("Dockel_Platform");
    TRACE_MID("Owner key is: %s", ownerKey.c_str());
    TRACE_MID("About to attempt to request/attach shared memory segment '%.8x' of %d bytes", key,
              size);
    // The creator copies this template into the segment, and its size fixes where the lock and
    // heap lie, so processes sharing a segment must agree on it. A 372-byte block, for instance,
    // puts shmemCB_t at 376 and the heap at 424.
    const sharedMemoryCB_t& cbTemplate = sharedMemoryCBTemplate();
    if (shmAttach(segmentName, size, &cbTemplate, static_cast<int>(sizeof cbTemplate), currentPID,
                  ownerKey.c_str(), scopeIsBroker) != TT_SUCCESS) {
        TRACE_ERR("Failed to attach shared memory");
        return TRACE_RETURN_INT(3, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    }
    // The pointer is published before the flag, so a thread that sees attached become TRUE here
    // also finds the control block address.
    cbP.store(static_cast<sharedMemoryCB_t*>(shmGetCBAddress(scopeIsBroker)));
    attached.store(TRUE);

    registerExecutionGroup(scopeIsBroker);

    // One collector serves the process: when the second scope is attached, created is already set
    // and no further thread is started.
    if (!collectorWorker.created.load() &&
        createSharedMemoryGarbageCollectionThread(contextP) != 0) {
        TRACE_ERR("Failed to create the shared memory garbage collection thread");
        return TRACE_RETURN_INT(4, TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR);
    }
    TRACE_MID("About to unlock shared memory mutex");
    return TRACE_RETURN_INT(5, TT_SUCCESS);
}

void detachSharedMemory(void) {
    TRACE_ENTRY_VOID();
    // The same mutex as in attaching, because shmAttach and shmDetach write per-scope globals and
    // rely on their callers to serialise them.
    ThreadMutexGuard initTerm(shmemInitTermMutex);
    for (bool_t scopeIsBroker : {TRUE, FALSE}) {
        std::atomic<bool_t>& attached =
            scopeIsBroker ? sharedMemoryAttached_Broker : sharedMemoryAttached_Platform;
        if (!attached.load())
            continue;
        TRACE_MID("Detaching %s shared memory segment", scopeText(scopeIsBroker));
        {
            // The inner block releases the global lock before shmDetach runs. That call takes the
            // attach gate, which comes before the global lock in the lock order, and the last
            // process out destroys the lock.
            GlobalLockGuard lock(scopeIsBroker);
            removeExecutionGroupFromGlobalStorage(scopeIsBroker);
        }
        // This follows the removal of the group's entry, which needs the segment still mapped.
        shmDetach(currentPID, scopeIsBroker);
        // With the flag back at FALSE, a later attachSharedMemoryIfRequired attaches afresh
        // instead of returning early.
        attached.store(FALSE);
        (scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform).store(nullptr);
    }
    TRACE_EXIT(7);
}
