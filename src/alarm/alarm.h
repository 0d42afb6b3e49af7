/*
 * alarm: note timeouts.  setDockelTimeoutAlarm and processAlarms (the alarm
 * thread.s body) are declared in store/store.h.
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

/*
 * One pass of the alarm thread: frees every note on the alarm chain whose
 * timeoutTime is not later than the clock, and returns how long the thread
 * may sleep (milliseconds until the first remaining note expires, at most
 * THREAD_WAIT_FOREVER_MS; THREAD_WAIT_FOREVER_MS when the chain is empty).
 * Caller holds dockelChainMutex.
 */
int expireDockels(void);

#endif /* DOCKEL_ALARM_ALARM_H */
