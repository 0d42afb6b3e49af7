/*
 * workers: the life cycle of the two worker threads of a process, the alarm thread and the
 * shared-memory garbage collector. Both kinds follow one protocol:
 *
 *   not running --starter--> starting --body reports in--> running
 *       ^                                                      |
 *       +------------ joined <-- stopping <--stopper-----------+
 *
 * A thread runs while at least one Create or Apply node is deployed in the process.
 */
#ifndef DOCKEL_WORKERS_WORKERS_H
#define DOCKEL_WORKERS_WORKERS_H

#include <atomic>

#include "node/node.h"
#include "retcodes/retcodes.h"
#include "threads/threads.h"

/*
 * Worker-thread state. *Created is written only by the starter (under the
 * sync mutex); *Initialised is set by the thread body as its first act;
 * *ShuttingDown and shutdown*Requested are written under dockelChainMutex by
 * the stopper; a handle is written by its starter (under the sync mutex)
 * before *Created is set, and by the stopper after the join. A body ends its work loop when it sees
 * shutdownAlarmRequested (read under dockelChainMutex) or
 * shutdownShmemRequested (read under shmemThreadWorkMutex).
 */
extern std::atomic<bool_t> alarmThreadCreated;
extern std::atomic<bool_t> alarmThreadInitialised;
extern const char* alarmThreadErrorMessage; /* start-up failure reason a body may leave */
extern threadHandle_t alarmThreadHandle;
extern bool_t alarmThreadShuttingDown GUARDED_BY(dockelChainMutex);
extern bool_t shutdownAlarmRequested GUARDED_BY(dockelChainMutex);

extern std::atomic<bool_t> shmemThreadCreated;
extern std::atomic<bool_t> shmemThreadInitialised;
extern const char* shmemThreadErrorMessage;
extern threadHandle_t shmemThreadHandle;
extern bool_t shmemThreadShuttingDown GUARDED_BY(dockelChainMutex);
extern std::atomic<bool_t>
    shutdownShmemRequested; /* written under dockelChainMutex, read under shmemThreadWorkMutex */

/* ---- start and stop ------------------------------------------------------------------------ */

/*
 * Start the alarm thread (processAlarms) resp. the garbage collector and wait up to
 * 10 seconds for it to report itself running. Return 0 when it runs or another caller
 * started it; 1 when the thread could not be created or the wait failed. Raise message 6
 * (resp. 20) when it did not report in time; the thread is then left pending, and the next
 * call waits for it again and takes it over once it has reported in, instead of starting a
 * second one. createAlarmThread's callers do not hold dockelChainMutex; the garbage
 * collector is started by the shared-segment attach, whose caller (a scope attribute
 * change) holds it, which is safe because the collector reports in before it takes it.
 */
int createAlarmThread(nodeContext_t* contextP);
int createSharedMemoryGarbageCollectionThread(nodeContext_t* contextP);

/*
 * The thread bodies: processAlarms (alarm/alarm.h) and sharedMemoryGarbageCollection
 * (garbage/garbage.h), which live in modules above this one and are handed over by
 * registerWorkerThreadBodies (the factory call does it). A starter that finds no body
 * returns 1. A body's first acts: set its *Initialised flag, then lock its sync mutex, signal
 * its sync condition, unlock; it returns when it sees its shutdown flag.
 */
void registerWorkerThreadBodies(threadStartRoutine_t alarmBody, threadStartRoutine_t collectorBody);

/*
 * The stop checks run by deleteNodeContext: when no Create and no Apply node remains, the
 * running thread is asked to end and joined. The caller holds dockelChainMutex; it is
 * released around the join and held again on return.
 */
void stopAlarmThreadIfIdle(void) REQUIRES(dockelChainMutex);
void stopSharedMemoryGarbageCollectionThreadIfIdle(void) REQUIRES(dockelChainMutex);

/*
 * Runs both stop checks (caller holds dockelChainMutex, which is let go around a join).
 * Returns true when nodes were deployed meanwhile and need a new alarm thread, which the
 * caller starts after releasing dockelChainMutex.
 */
bool stopWorkerThreadsIfIdle() REQUIRES(dockelChainMutex);

/* The alarm thread's body as registered (tests put a stand-in here). */
extern threadStartRoutine_t alarmThreadBody;

/* How long a starter waits for a new worker thread to report in (10000 ms; tests shorten it). */
extern int workerStartWaitMilliseconds;

#endif /* DOCKEL_WORKERS_WORKERS_H */
