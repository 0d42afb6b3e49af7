/*
 * Start-up and shutdown of the two worker threads (workers/workers.h).
 * The starter holds the kind's sync mutex from before the thread is created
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

std::atomic<bool_t> alarmThreadCreated{FALSE};
std::atomic<bool_t> alarmThreadInitialised{FALSE};
const char* alarmThreadErrorMessage = nullptr;
threadHandle_t alarmThreadHandle{};
bool_t alarmThreadShuttingDown = FALSE;
bool_t shutdownAlarmRequested = FALSE;

std::atomic<bool_t> shmemThreadCreated{FALSE};
std::atomic<bool_t> shmemThreadInitialised{FALSE};
const char* shmemThreadErrorMessage = nullptr;
threadHandle_t shmemThreadHandle{};
bool_t shmemThreadShuttingDown = FALSE;
std::atomic<bool_t> shutdownShmemRequested{FALSE};

int workerStartWaitMilliseconds = 10000;

threadStartRoutine_t alarmThreadBody = nullptr;

namespace {

threadStartRoutine_t collectorThreadBody = nullptr;

/* One kind of worker thread: its state and its texts. */
struct workerKind_t {
    threadMutex_t* syncMutexP;
    threadCondVar_t* syncCondP;
    std::atomic<bool_t>* createdP;
    std::atomic<bool_t>* initialisedP;
    const char** errorMessageP;
    threadHandle_t* handleP;
    threadStartRoutine_t* bodyP;
    const char* lockTrace;
    const char* lostRaceTrace;
    const char* createTrace;
    const char* createdTrace;
    const char* waitTrace;
    const char* functionName;
    dockelMessage_t messageNumber; /* its text is formatted with the thread's reason */
    const char* initialisedTrace;
    bool pending; /* started, not yet reported in; guarded by the sync mutex */
};

workerKind_t alarmKind = {
    &alarmThreadSyncMutex,
    &alarmThreadSyncCondVar,
    &alarmThreadCreated,
    &alarmThreadInitialised,
    &alarmThreadErrorMessage,
    &alarmThreadHandle,
    &alarmThreadBody,
    "About to lock alarmThreadSyncMutex",
    "Lost the race to create alarm thread",
    "About to create alarm thread",
    "Alarm thread (%d) successfully created",
    "About to wait for alarm thread to initialise",
    "createAlarmThread()",
    MSG_ALARM_THREAD_FAILED,
    "Alarm thread initialised ok",
    false,
};

workerKind_t collectorKind = {
    &shmemThreadSyncMutex,
    &shmemThreadSyncCondVar,
    &shmemThreadCreated,
    &shmemThreadInitialised,
    &shmemThreadErrorMessage,
    &shmemThreadHandle,
    &collectorThreadBody,
    "About to lock shmemThreadSyncMutex",
    "Lost the race to create shared memory garbage collection thread",
    "About to create shared memory garbage collection thread",
    "Garbage collection thread (%d) successfully created",
    "About to wait for garbage collection thread to initialise",
    "createSharedMemoryGarbageCollectionThread()",
    MSG_COLLECTOR_THREAD_FAILED,
    "Shared memory garbage collection thread initialised ok",
    false,
};

long long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Waits (sync mutex held) until the body has reported in or the limit has passed.
 * THREAD_WAIT_SIGNALLED, THREAD_WAIT_TIMED_OUT or THREAD_WAIT_FAILED. */
int waitForInitialisation(workerKind_t& kind) {
    long long deadline = monotonicMilliseconds() + workerStartWaitMilliseconds;
    int waitRc = THREAD_WAIT_SIGNALLED;
    while (!kind.initialisedP->load()) {
        long long remaining = deadline - monotonicMilliseconds();
        if (remaining <= 0) {
            return THREAD_WAIT_TIMED_OUT;
        }
        waitRc = threadCondTimedWait(*kind.syncCondP, static_cast<int>(remaining));
        if (waitRc == THREAD_WAIT_FAILED) {
            return waitRc;
        }
    }
    return THREAD_WAIT_SIGNALLED;
}

int startWorkerThread(workerKind_t& kind, nodeContext_t* contextP) {
    TRACE_ENTRY("contextP=%.8x", traceAddress(contextP));
    TRACE_MID("%s", kind.lockTrace);
    ThreadMutexGuard lock(*kind.syncMutexP); /* let go before raising */
    if (!lock.locked()) {
        return TRACE_RETURN_INT(1, TT_FAILED);
    }
    if (kind.createdP->load()) {
        TRACE_MID("%s", kind.lostRaceTrace);
        return TRACE_RETURN_INT(2, TT_SUCCESS);
    }
    if (!kind.pending) {
        if (*kind.bodyP == nullptr) {
            TRACE_ERR("No thread body linked for this worker");
            return TRACE_RETURN_INT(3, TT_FAILED);
        }
        TRACE_MID("%s", kind.createTrace);
        if (threadCreateThread(*kind.bodyP, contextP, kind.handleP) != 0) {
            TRACE_ERR("Failed to create thread");
            return TRACE_RETURN_INT(4, TT_FAILED);
        }
        kind.pending = true;
        TRACE_MID(kind.createdTrace, threadGetThreadId(*kind.handleP));
    }
    TRACE_MID("%s", kind.waitTrace);
    int waitRc = waitForInitialisation(kind);
    if (waitRc != THREAD_WAIT_SIGNALLED && waitRc != THREAD_WAIT_TIMED_OUT) {
        return TRACE_RETURN_INT(5, TT_FAILED);
    }
    if (!kind.initialisedP->load()) {
        char text[512];
        UCsnprintf(text, sizeof text, messageText(kind.messageNumber),
                   *kind.errorMessageP != nullptr ? *kind.errorMessageP : "");
        TRACE_ERR("%s", text);
        lock.unlock();
        TRACE_EXIT(6);
        int rc = 0;
        cciThrowException(&rc, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, kind.functionName,
                          dockelMessageSource, kind.messageNumber, text, brokerName, text, nullptr);
        return TT_SUCCESS;
    }
    kind.pending = false;
    kind.createdP->store(TRUE);
    TRACE_MID("%s", kind.initialisedTrace);
    return TRACE_RETURN_INT(7, TT_SUCCESS);
}

bool nodesRemain() REQUIRES(dockelChainMutex) {
    return numDockelCreateNodes != 0 || numDockelApplyNodes != 0;
}

}  // namespace

int createAlarmThread(nodeContext_t* contextP) {
    return startWorkerThread(alarmKind, contextP);
}

int createSharedMemoryGarbageCollectionThread(nodeContext_t* contextP) {
    return startWorkerThread(collectorKind, contextP);
}

void stopAlarmThreadIfIdle(void) {
    TRACE_ENTRY_VOID();
    TRACE_MID("alarmThreadInitialised is %s", alarmThreadInitialised ? "TRUE" : "FALSE");
    if (nodesRemain() || alarmThreadShuttingDown || !alarmThreadInitialised) {
        TRACE_EXIT(8);
        return;
    }
    alarmThreadShuttingDown = TRUE;
    shutdownAlarmRequested = TRUE;
    TRACE_MID("Signalling alarm thread to shutdown");
    threadCondSignal(alarmThreadWorkCondVar);
    threadMutexUnlock(dockelChainMutex);
    TRACE_MID("About to wait for alarm thread to terminate");
    int joinRc = threadJoin(alarmThreadHandle);
    threadMutexLock(dockelChainMutex);
    if (joinRc == 0) {
        shutdownAlarmRequested = FALSE;
        alarmThreadCreated = FALSE;
        alarmThreadInitialised = FALSE;
        alarmThreadHandle = threadHandle_t{};
        alarmThreadShuttingDown = FALSE;
    }
    TRACE_EXIT(9);
}

void stopSharedMemoryGarbageCollectionThreadIfIdle(void) {
    TRACE_ENTRY_VOID();
    if (nodesRemain() || shmemThreadShuttingDown || !shmemThreadInitialised) {
        TRACE_EXIT(10);
        return;
    }
    shmemThreadShuttingDown = TRUE;
    shutdownShmemRequested = TRUE;
    TRACE_MID("Signalling garbage collection thread to shutdown");
    threadMutexUnlock(dockelChainMutex);
    TRACE_MID("About to lock shmemThreadWorkMutex");
    threadMutexLock(shmemThreadWorkMutex);
    threadCondSignal(shmemThreadWorkCondVar);
    TRACE_MID("About to unlock shmemThreadWorkMutex");
    threadMutexUnlock(shmemThreadWorkMutex);
    TRACE_MID("About to wait for garbage collector thread to terminate");
    int joinRc = threadJoin(shmemThreadHandle);
    threadMutexLock(dockelChainMutex);
    if (joinRc == 0) {
        shutdownShmemRequested = FALSE;
        shmemThreadCreated = FALSE;
        shmemThreadInitialised = FALSE;
        shmemThreadHandle = threadHandle_t{};
        shmemThreadShuttingDown = FALSE;
    }
    TRACE_EXIT(11);
}

void registerWorkerThreadBodies(threadStartRoutine_t alarmBody,
                                threadStartRoutine_t collectorBody) {
    alarmThreadBody = alarmBody;
    collectorThreadBody = collectorBody;
}

bool stopWorkerThreadsIfIdle() {
    stopAlarmThreadIfIdle();
    stopSharedMemoryGarbageCollectionThreadIfIdle();
    /* A node may have been deployed while the mutex was let go for a join; it found the old
     * thread still marked as created and started none. */
    return nodesRemain() && !alarmThreadCreated;
}
