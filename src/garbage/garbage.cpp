/*
 * The shared-memory garbage-collector thread.
 */
#include "garbage/garbage.h"

#include <time.h>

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

/* The dead chain's first handle, read without the lock (only to decide whether to lock). */
int32_t firstDeadHandle(sharedMemoryCB_t* cb) {
    return __atomic_load_n(&cb->deadAnchor.instance.nextGlobalP, __ATOMIC_ACQUIRE);
}

/* Releases one note this process owns from the dead chain and its local chains. */
void releaseOwnDeadDockel(dockelCreateInstance_t* note, bool_t scopeIsBroker)
    REQUIRES(dockelChainMutex) {
    TRACE_MID("We own this dockel, so unchain and free it");
    TRACE_MID("currentInstanceP=%.8x", note);
    TRACE_MID("prevGlobalP=%.8x nextGlobalP=%.8x", note->prevGlobalP, note->nextGlobalP);
    countCreatorEvent(note, &noteCounters_t::usedUp);
    segmentUnchain(note, scopeIsBroker);
    note->scope = SCOPE_EXECUTION_GROUP; /* segment chains done: local chains only */
    unchainDockel(note);
    handleSharedMemoryFreeResult(shmFree(note, TRUE, scopeIsBroker),
                                 "sharedMemoryGarbageCollection");
}

/* One batch: frees up to GARBAGE_COLLECTOR_BATCH notes of this process from the dead chain,
 * under dockelChainMutex and the segment lock. Sets *doneP when it reached the chain's end. */
int collectBatch(bool_t scopeIsBroker, bool* doneP) {
    ThreadMutexGuard chainLock(dockelChainMutex);
    SegmentIndexLock lock(scopeIsBroker);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    int freed = 0;
    dockelCreateInstance_t* note =
        globalNextOf(&cb->deadAnchor.instance, GLOBAL_DEAD_CHAIN, scopeIsBroker);
    while (note != nullptr && freed < GARBAGE_COLLECTOR_BATCH) {
        dockelCreateInstance_t* following = globalNextOf(note, GLOBAL_DEAD_CHAIN, scopeIsBroker);
        const int32_t owner = reinterpret_cast<globalDockelCreateInstance_t*>(note)->ownerPid;
        if (owner != currentPID) {
            TRACE_MID("Dockel owned by process %d - dockel ignored", owner);
        } else {
            releaseOwnDeadDockel(note, scopeIsBroker);
            ++freed;
        }
        note = following;
    }
    *doneP = note == nullptr;
    return freed;
}

/* Wait on the work condition for `seconds`; the caller holds shmemThreadWorkMutex. */
void sleepForInterval(int seconds) {
    TRACE_MID("Garbage collection thread about to sleep for expiry interval");
    sharedMemoryGarbageCollectorHasRun.store(TRUE);
    if (threadCondTimedWait(shmemThreadWorkCondVar, seconds * 1000) == THREAD_WAIT_TIMED_OUT)
        TRACE_MID("Garbage collection thread woken normally");
    else
        TRACE_MID("Garbage collection thread woken prematurely");
}

/* One pass over both segments; returns the wait in seconds before the next. */
int runPass(int percentFree[2]) {
    for (bool_t scopeIsBroker : {TRUE, FALSE}) {
        int& percent = percentFree[scopeIsBroker ? 0 : 1];
        if (segmentBase(scopeIsBroker) == nullptr) {
            percent = 100;
            continue;
        }
        try {
            collectDeadDockels(scopeIsBroker);
        } catch (...) {
            /* Heap damage raised as an exception: the locks are released; the sticky flag
             * makes the next such failure end the process. */
            TRACE_SET_INDENTATION(0);
            TRACE_ERR("Shared memory failure while collecting the %s dead chain",
                      scopeText(scopeIsBroker));
        }
        if (segmentBase(scopeIsBroker) != nullptr)
            percent = shmGetPercentFree(TRUE, scopeIsBroker);
    }
    const int p = percentFree[0] < percentFree[1] ? percentFree[0] : percentFree[1];
    const time_t now = time(nullptr);
    TRACE_MID("currentTime=%d", static_cast<int>(now));
    const int waitSeconds = garbageCollectionWaitSeconds(p);
    TRACE_MID("Time to wait set to %d seconds", waitSeconds);
    TRACE_MID("Next expiry interval time is %d", static_cast<int>(now + waitSeconds));
    return waitSeconds;
}

}  // namespace

int garbageCollectionWaitSeconds(int percentFree) {
    const double wait = percentFree * 20.0 / 100.0;
    int seconds = static_cast<int>(wait);
    if (wait - seconds >= 0.5)
        ++seconds;
    return seconds < 1 ? 1 : seconds;
}

int collectDeadDockels(bool_t scopeIsBroker) {
    TRACE_ENTRY("scopeIsBroker=%d", scopeIsBroker);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb == nullptr || firstDeadHandle(cb) == -1)
        return TRACE_RETURN_TYPE(1, "int", 0);

    TRACE_MID("Processing %s dead chain", scopeText(scopeIsBroker));
    int freed = 0;
    for (bool done = false; !done;) freed += collectBatch(scopeIsBroker, &done);
    return TRACE_RETURN_TYPE(2, "int", freed);
}

void* sharedMemoryGarbageCollection(void* dataP) {
    try {
        TRACE_ENTRY("dataP=%p", dataP);
        collectorWorker.reportIn();

        int percentFree[2] = {100, 100}; /* Broker, Platform */
        threadMutexLock(shmemThreadWorkMutex);
        while (!collectorWorker.shutdownRequested.load()) {
            const int waitSeconds = runPass(percentFree);
            sleepForInterval(waitSeconds);
        }
        TRACE_MID("Shared memory garbage collection thread terminating");
        threadMutexUnlock(shmemThreadWorkMutex);
        TRACE_EXIT(3);
    } catch (...) {
        /* Nothing in the loop lets an exception out; this keeps the thread from ending the
         * process if that ever changes. */
        TRACE_SET_INDENTATION(0);
        TRACE_ERR("Shared memory garbage collection thread ended by an exception");
    }
    return nullptr;
}
