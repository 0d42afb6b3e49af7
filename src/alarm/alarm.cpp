/*
 * The alarm thread that frees expired notes; arming a note's expiry is in
 * timeout.cpp.
 */
#include "alarm/alarm.h"

#include <cstdint>

#include "node/node.h"
#include "store/chains.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "workers/workers.h"

namespace {

/* When the alarm thread's current sleep ends, milliseconds since the epoch; INT64_MAX while it
 * sleeps without a limit or has not slept yet. Written by the thread before each wait. */
int64_t alarmWakeTime GUARDED_BY(dockelChainMutex) = INT64_MAX;

}  // namespace

void wakeAlarmThreadBefore(int64_t timeoutTime) {
    if (timeoutTime < alarmWakeTime)
        threadCondSignal(alarmThreadWorkCondVar);
}

int64_t alarmThreadWakeTime(void) {
    return alarmWakeTime;
}

int expireDockels(void) {
    TRACE_ENTRY_VOID();
    int64_t now = currentTimeMillis();
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note = instanceAnchor.nextAlarmP; note != nullptr; note = next) {
        next = note->nextAlarmP;
        now = currentTimeMillis();
        if (note->timeoutTime > now)
            break;
        TRACE_MID("Dockel at %p has expired", (void*)note);
        releaseDockel(note, noteEnd_t::expired);
    }
    int sleepMillis = THREAD_WAIT_FOREVER_MS;
    if (const dockelCreateInstance_t* first = instanceAnchor.nextAlarmP) {
        int64_t remaining = first->timeoutTime - now;
        if (remaining < THREAD_WAIT_FOREVER_MS)
            sleepMillis = remaining < 0 ? 0 : (int)remaining;
    }
    return TRACE_RETURN_INT(1, sleepMillis);
}

void* processAlarms(void* dataP) {
    TRACE_ENTRY("dataP=%p", dataP);
    alarmWorker.reportIn();

    threadMutexLock(dockelChainMutex);
    try {
        while (!alarmWorker.shutdownRequested) {
            int sleepMillis = expireDockels();
            TRACE_MID("Alarm thread sleeping for %d ms", sleepMillis);
            if (alarmWorker.shutdownRequested)
                break;
            alarmWakeTime = sleepMillis == THREAD_WAIT_FOREVER_MS
                                ? INT64_MAX
                                : currentTimeMillis() + sleepMillis;
            threadCondTimedWait(alarmThreadWorkCondVar, sleepMillis);
        }
    } catch (...) {
        /* A broker exception raised while freeing a note ends the thread; the
         * mutex must not stay held. */
        TRACE_ERR("Exception in alarm thread - thread ending");
    }
    alarmWakeTime = INT64_MAX; /* nobody sleeps: a next thread reads the chain first */
    threadMutexUnlock(dockelChainMutex);
    TRACE_EXIT(2);
    return nullptr;
}
