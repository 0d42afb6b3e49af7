/*
 * alarm: note timeouts.  A Create node with a timeout arms each note it makes
 * (setDockelTimeoutAlarm); the alarm thread (processAlarms) frees the notes
 * whose time has come.
 *
 * The alarm chain (anchor instanceAnchor, links nextAlarmP/prevAlarmP) holds
 * the notes of this process whose Create node has a timeout, in ascending
 * timeoutTime; notes with equal times keep the order in which they were
 * added.  It is guarded by dockelChainMutex, to which alarmThreadWorkCondVar
 * is bound: the alarm thread holds the mutex except while it sleeps.
 */
#ifndef DOCKEL_ALARM_ALARM_H
#define DOCKEL_ALARM_ALARM_H

#include <cstdint>

#include "store/store.h"

/* Sets the note's timeoutTime from its Create node's timeoutSeconds and puts
 * it on the alarm chain after every note that expires no later.  Caller holds
 * dockelChainMutex and calls wakeAlarmThreadBefore afterwards. */
void setDockelTimeoutAlarm(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex);

/* Wakes the alarm thread (signals alarmThreadWorkCondVar) when its sleep ends
 * later than timeoutTime, the expiry of a note just armed.  A note that
 * expires no earlier than the thread wakes needs no wake-up: the thread reads
 * the chain again then.  So one request outstanding at a time does not cost a
 * thread switch per note, as it would if every note that becomes the first to
 * expire woke the thread.  Caller holds dockelChainMutex. */
void wakeAlarmThreadBefore(int64_t timeoutTime) REQUIRES(dockelChainMutex);

/* When the alarm thread's current sleep ends, milliseconds since the epoch;
 * INT64_MAX while it sleeps without a limit, has not slept yet or has ended.
 * Caller holds dockelChainMutex. */
int64_t alarmThreadWakeTime(void) REQUIRES(dockelChainMutex);

/* Body of the alarm thread (started by the worker-thread starter with a node
 * context it does not use): reports itself initialised, then frees expired
 * notes until alarmWorker.shutdownRequested is set.  Returns null. */
void* processAlarms(void* dataP);

/*
 * One pass of the alarm thread: frees every note on the alarm chain whose
 * timeoutTime is not later than the clock, and returns how long the thread
 * may sleep (milliseconds until the first remaining note expires, at most
 * THREAD_WAIT_FOREVER_MS; THREAD_WAIT_FOREVER_MS when the chain is empty).
 * Caller holds dockelChainMutex.
 */
int expireDockels(void) REQUIRES(dockelChainMutex);

#endif /* DOCKEL_ALARM_ALARM_H */
