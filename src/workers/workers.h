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
#include "retcodes/messages.h"
#include "retcodes/retcodes.h"
#include "threads/threads.h"

/*
 * One worker thread of the process and its state. Who writes what:
 *   created            only the starter, under the sync mutex, once the body has reported in;
 *                      cleared by the stopper after the join. Read anywhere.
 *   initialised        set by the body as its first act (reportIn); cleared by the stopper.
 *   errorMessage       a start-up failure reason the body may leave before it reports in.
 *   handle             the starter, under the sync mutex, before created is set; the stopper
 *                      after the join.
 *   shuttingDown       the stopper, under dockelChainMutex.
 *   shutdownRequested  the stopper, under dockelChainMutex. The body ends its work loop when it
 *                      sees it: the alarm thread reads it under dockelChainMutex, the collector
 *                      under shmemThreadWorkMutex, hence atomic.
 *   body               the thread's start routine (registerWorkerThreadBodies; tests put
 *                      stand-ins here).
 * The sync mutex and condition carry the start-up handshake; the body waits for work on its
 * work condition, bound to dockelChainMutex (alarm thread) or its own work mutex (collector).
 */
class workerThread_t {
  public:
    /* The texts of one kind of worker: trace lines, and the raising function's name and
     * message when the thread does not report in. */
    struct texts_t {
        const char* lockTrace;
        const char* lostRaceTrace;
        const char* createTrace;
        const char* createdTrace; /* %d: the thread id */
        const char* waitTrace;
        const char* initialisedTrace;
        const char* signalTrace;
        const char* joinTrace;
        const char* functionName;
        dockelMessage_t messageNumber; /* its text is formatted with errorMessage */
    };

    /* workMutexP null: the body waits on *workCondP with dockelChainMutex. The mutexes and
     * conditions are the factory's globals, made later; only their addresses are kept. */
    constexpr workerThread_t(threadMutex_t* syncMutexP, threadCondVar_t* syncCondP,
                             threadMutex_t* workMutexP, threadCondVar_t* workCondP,
                             const texts_t& texts)
        : syncMutexP_(syncMutexP),
          syncCondP_(syncCondP),
          workMutexP_(workMutexP),
          workCondP_(workCondP),
          texts_(texts) {}
    workerThread_t(const workerThread_t&) = delete;
    workerThread_t& operator=(const workerThread_t&) = delete;

    /*
     * Starts the thread (body) and waits up to workerStartWaitMilliseconds for it to report
     * in. Returns 0 when it runs or another caller started it; 1 when there is no body, the
     * thread could not be created or the wait failed. Raises the texts' message when it did
     * not report in time; the thread is then left pending, and the next call waits for it
     * again and takes it over once it has reported in, instead of starting a second one.
     */
    int start(nodeContext_t* contextP);

    /* The body's first act: sets initialised and wakes the starter. */
    void reportIn();

    /*
     * The stop check run by deleteNodeContext: when no Create and no Apply node remains and the
     * thread runs, it is asked to end and joined. The caller holds dockelChainMutex; it is
     * released around the join and held again on return.
     */
    void stopIfIdle() REQUIRES(dockelChainMutex);

    std::atomic<bool_t> created{FALSE};
    std::atomic<bool_t> initialised{FALSE};
    const char* errorMessage = nullptr;
    threadHandle_t handle{};
    bool_t shuttingDown GUARDED_BY(dockelChainMutex) = FALSE;
    std::atomic<bool_t> shutdownRequested{FALSE};
    threadStartRoutine_t body = nullptr;

  private:
    int waitForInitialisation() REQUIRES(*syncMutexP_);
    void wakeForShutdown() RELEASE(dockelChainMutex);

    threadMutex_t* const syncMutexP_;
    threadCondVar_t* const syncCondP_;
    threadMutex_t* const workMutexP_;
    threadCondVar_t* const workCondP_;
    const texts_t texts_;
    bool pending_ GUARDED_BY(*syncMutexP_) = false; /* started, not yet reported in */
};

/* The alarm thread (body processAlarms, alarm/alarm.h) and the shared-memory garbage
 * collector (body sharedMemoryGarbageCollection, garbage/garbage.h). */
extern workerThread_t alarmWorker;
extern workerThread_t collectorWorker;

/* ---- start and stop ------------------------------------------------------------------------ */

/*
 * alarmWorker.start resp. collectorWorker.start (raising MSG_ALARM_THREAD_FAILED resp.
 * MSG_COLLECTOR_THREAD_FAILED). createAlarmThread's callers do not hold dockelChainMutex; the
 * garbage collector is started by the shared-segment attach, whose caller (a scope attribute
 * change) holds it, which is safe because the collector reports in before it takes it.
 */
int createAlarmThread(nodeContext_t* contextP);
int createSharedMemoryGarbageCollectionThread(nodeContext_t* contextP);

/*
 * Hands over the thread bodies, which live in modules above this one (the factory call does
 * it). A starter that finds no body returns 1. A body's first act is reportIn; it returns when
 * it sees shutdownRequested.
 */
void registerWorkerThreadBodies(threadStartRoutine_t alarmBody, threadStartRoutine_t collectorBody);

/*
 * Runs both stop checks (caller holds dockelChainMutex, which is let go around a join).
 * Returns true when nodes were deployed meanwhile and need a new alarm thread, which the
 * caller starts after releasing dockelChainMutex.
 */
bool stopWorkerThreadsIfIdle() REQUIRES(dockelChainMutex);

/* How long a starter waits for a new worker thread to report in (10000 ms; tests shorten it). */
extern int workerStartWaitMilliseconds;

#endif /* DOCKEL_WORKERS_WORKERS_H */
