/*
 * Start-up and shutdown of the two worker threads (workers/workers.h).
 * The starter holds the worker's sync mutex from before the thread is created
 * until its wait releases it, so the body's signal cannot be lost. A thread
 * that reports in only after its starter gave up (10 s) is not duplicated:
 * the next starter finds it pending, waits for it again and adopts it once it
 * has reported in, instead of starting another thread of the same kind.
 */
#include "workers/workers.h"

#include <time.h>

#include "node/node.h"
#include "retcodes/messages.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

int workerStartWaitMilliseconds = 10000;

namespace {

const workerThread_t::texts_t alarmTexts = {
    "About to lock alarmThreadSyncMutex",
    "Lost the race to create alarm thread",
    "About to create alarm thread",
    "Alarm thread (%d) successfully created",
    "About to wait for alarm thread to initialise",
    "Alarm thread initialised ok",
    "Signalling alarm thread to shutdown",
    "About to wait for alarm thread to terminate",
    "createAlarmThread()",
    MSG_ALARM_THREAD_FAILED,
};

const workerThread_t::texts_t collectorTexts = {
    "About to lock shmemThreadSyncMutex",
    "Lost the race to create shared memory garbage collection thread",
    "About to create shared memory garbage collection thread",
    "Garbage collection thread (%d) successfully created",
    "About to wait for garbage collection thread to initialise",
    "Shared memory garbage collection thread initialised ok",
    "Signalling garbage collection thread to shutdown",
    "About to wait for garbage collector thread to terminate",
    "createSharedMemoryGarbageCollectionThread()",
    MSG_COLLECTOR_THREAD_FAILED,
};

long long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool nodesRemain() REQUIRES(dockelChainMutex) {
    return numDockelCreateNodes != 0 || numDockelApplyNodes != 0;
}

}  // namespace

workerThread_t alarmWorker(&alarmThreadSyncMutex, &alarmThreadSyncCondVar, nullptr,
                           &alarmThreadWorkCondVar, alarmTexts);
workerThread_t collectorWorker(&shmemThreadSyncMutex, &shmemThreadSyncCondVar,
                               &shmemThreadWorkMutex, &shmemThreadWorkCondVar, collectorTexts);

/* Waits (sync mutex held) until the body has reported in or the limit has passed.
 * THREAD_WAIT_SIGNALLED, THREAD_WAIT_TIMED_OUT or THREAD_WAIT_FAILED. */
int workerThread_t::waitForInitialisation() {
    long long deadline = monotonicMilliseconds() + workerStartWaitMilliseconds;
    int waitRc = THREAD_WAIT_SIGNALLED;
    while (!initialised.load()) {
        long long remaining = deadline - monotonicMilliseconds();
        if (remaining <= 0) {
            return THREAD_WAIT_TIMED_OUT;
        }
        waitRc = threadCondTimedWait(*syncCondP_, static_cast<int>(remaining));
        if (waitRc == THREAD_WAIT_FAILED) {
            return waitRc;
        }
    }
    return THREAD_WAIT_SIGNALLED;
}

int workerThread_t::start(nodeContext_t* contextP) {
    TRACE_ENTRY("contextP=%.8x", traceAddress(contextP));
    TRACE_MID("%s", texts_.lockTrace);
    ThreadMutexGuard lock(*syncMutexP_); /* let go before raising */
    if (!lock.locked()) {
        return TRACE_RETURN_INT(1, TT_FAILED);
    }
    if (created.load()) {
        TRACE_MID("%s", texts_.lostRaceTrace);
        return TRACE_RETURN_INT(2, TT_SUCCESS);
    }
    if (!pending_) {
        if (body == nullptr) {
            TRACE_ERR("No thread body linked for this worker");
            return TRACE_RETURN_INT(3, TT_FAILED);
        }
        TRACE_MID("%s", texts_.createTrace);
        if (threadCreateThread(body, contextP, &handle) != 0) {
            TRACE_ERR("Failed to create thread");
            return TRACE_RETURN_INT(4, TT_FAILED);
        }
        pending_ = true;
        TRACE_MID(texts_.createdTrace, threadGetThreadId(handle));
    }
    TRACE_MID("%s", texts_.waitTrace);
    int waitRc = waitForInitialisation();
    if (waitRc != THREAD_WAIT_SIGNALLED && waitRc != THREAD_WAIT_TIMED_OUT) {
        return TRACE_RETURN_INT(5, TT_FAILED);
    }
    if (!initialised.load()) {
        char text[512];
        UCsnprintf(text, sizeof text, messageText(texts_.messageNumber),
                   errorMessage != nullptr ? errorMessage : "");
        TRACE_ERR("%s", text);
        lock.unlock();
        TRACE_EXIT(6);
        int rc = 0;
        cciThrowException(&rc, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, texts_.functionName,
                          dockelMessageSource, texts_.messageNumber, text, brokerName, text,
                          nullptr);
        return TT_SUCCESS;
    }
    pending_ = false;
    created.store(TRUE);
    TRACE_MID("%s", texts_.initialisedTrace);
    return TRACE_RETURN_INT(7, TT_SUCCESS);
}

void workerThread_t::reportIn() {
    initialised.store(TRUE);
    TRACE_MID("About to signal parent for initialisation complete");
    ThreadMutexGuard lock(*syncMutexP_);
    threadCondSignal(*syncCondP_);
}

/* Wakes the body so that it sees shutdownRequested. A body that waits with dockelChainMutex is
 * signalled before the caller lets the mutex go; one with a work mutex of its own is signalled
 * under that mutex, after dockelChainMutex is let go (the collector takes it during a pass). */
void workerThread_t::wakeForShutdown() {
    if (workMutexP_ == nullptr) {
        threadCondSignal(*workCondP_);
        threadMutexUnlock(dockelChainMutex);
        return;
    }
    threadMutexUnlock(dockelChainMutex);
    TRACE_MID("About to lock the work mutex");
    ThreadMutexGuard work(*workMutexP_);
    threadCondSignal(*workCondP_);
}

void workerThread_t::stopIfIdle() {
    TRACE_ENTRY_VOID();
    TRACE_MID("initialised is %s", initialised ? "TRUE" : "FALSE");
    if (nodesRemain() || shuttingDown || !initialised) {
        TRACE_EXIT(8);
        return;
    }
    shuttingDown = TRUE;
    shutdownRequested = TRUE;
    TRACE_MID("%s", texts_.signalTrace);
    wakeForShutdown();
    TRACE_MID("%s", texts_.joinTrace);
    int joinRc = threadJoin(handle);
    threadMutexLock(dockelChainMutex);
    if (joinRc == 0) {
        shutdownRequested = FALSE;
        created = FALSE;
        initialised = FALSE;
        handle = threadHandle_t{};
        shuttingDown = FALSE;
    }
    TRACE_EXIT(9);
}

int createAlarmThread(nodeContext_t* contextP) {
    return alarmWorker.start(contextP);
}

int createSharedMemoryGarbageCollectionThread(nodeContext_t* contextP) {
    return collectorWorker.start(contextP);
}

void registerWorkerThreadBodies(threadStartRoutine_t alarmBody,
                                threadStartRoutine_t collectorBody) {
    alarmWorker.body = alarmBody;
    collectorWorker.body = collectorBody;
}

bool stopWorkerThreadsIfIdle() {
    alarmWorker.stopIfIdle();
    collectorWorker.stopIfIdle();
    /* A node may have been deployed while the mutex was let go for a join; it found the old
     * thread still marked as created and started none. */
    return nodesRemain() && !alarmWorker.created;
}
