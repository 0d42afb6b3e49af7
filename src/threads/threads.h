/*
 * threads: the portability layer over the system's threads, mutexes,
 * condition variables, once-blocks and thread-specific data, and its random
 * source (for hash seeds).
 *
 * The rest of the plug-in reaches the thread library only through this
 * header. Every operation returns 0 on success and 1 on failure (the timed
 * wait also returns 2 on time-out, and the recovering lock reports an owner
 * that died); nothing here throws. The layer keeps no state of its own that a
 * caller has to manage, so every call may come from any thread.
 *
 * Ownership
 *  - threadMutex_t is a handle (a pointer). A process-private mutex is
 *    allocated by threadCreateMutex and lives until threadDestroyMutex (in
 *    practice, until the process ends). A process-shared mutex lives in memory
 *    the caller provides (normally inside a shared memory segment); the handle
 *    simply points there and processDestroyLock only destroys, never frees.
 *  - threadCondVar_t is a handle to a {mutex, condition} pair allocated by
 *    threadCreateCondVar; the mutex is borrowed, not owned.
 *
 * Process-shared mutexes are robust. When the process (or thread) that held
 * one dies, the next lock call acquires it anyway, marks it consistent again
 * and, through processLockLockRecover, tells its caller that the data the
 * mutex guards may be half-changed, so the caller can repair it.
 */
#ifndef DOCKEL_THREADS_THREADS_H
#define DOCKEL_THREADS_THREADS_H

#include <pthread.h>
#include <stdint.h>

#include "threads/annotations.h"

/* Handle of a mutex (process-private or process-shared). To the thread-safety analysis it is
 * a lock, taken and let go by threadMutexLock / threadMutexUnlock and ThreadMutexGuard; the
 * process-shared locks of segments (one per scope, chosen at run time) are not analysed. */
typedef pthread_mutex_t* threadMutex_t CAPABILITY("mutex");

/* A condition with the mutex every wait on it uses. */
struct threadCondVarObject_t {
    threadMutex_t mutex;
    pthread_cond_t condition;
};
typedef threadCondVarObject_t* threadCondVar_t;

/* A thread's handle; threadGetThreadId turns it into the id shown in traces. */
typedef pthread_t threadHandle_t;

/* Key of a thread-specific slot. */
typedef pthread_key_t threadSlotKey_t;

/* A thread's start routine. */
typedef void* (*threadStartRoutine_t)(void*);

/* A block whose routine runs once; initialise it with THREAD_ONCE_BLOCK_INIT. */
struct threadOnceBlock_t {
    int32_t done;
    pthread_mutex_t mutex;
};
#define THREAD_ONCE_BLOCK_INIT \
    { 0, PTHREAD_MUTEX_INITIALIZER }

/* Bytes of caller memory that processCreateLock needs (suitably aligned for a pointer). */
#define PROCESS_LOCK_SIZE ((int)sizeof(pthread_mutex_t))

/* Results of the timed wait. */
#define THREAD_WAIT_SIGNALLED 0
#define THREAD_WAIT_FAILED 1
#define THREAD_WAIT_TIMED_OUT 2

/* The longest wait, in milliseconds (also "no timeout" elsewhere). */
#define THREAD_WAIT_FOREVER_MS 2147483647

/* ---- process-private mutexes ---- */

/*
 * threadCreateMutex: allocates and initialises a process-private mutex and
 * stores its handle in *mutexP. With lockNow non-zero it also locks it and
 * returns the lock's result. Returns 1 (and leaves *mutexP unchanged) when
 * allocation or initialisation fails.
 */
int threadCreateMutex(int lockNow, threadMutex_t* mutexP);
int threadMutexLock(threadMutex_t mutex) ACQUIRE(mutex);
int threadMutexUnlock(threadMutex_t mutex) RELEASE(mutex);
/* threadDestroyMutex: destroys and frees a mutex from threadCreateMutex (unlocked). */
int threadDestroyMutex(threadMutex_t mutex);

/* ---- process-shared (robust) mutexes in caller memory ---- */

/*
 * processCreateLock: initialises a robust, process-shared mutex in the
 * PROCESS_LOCK_SIZE bytes at memory and stores the handle (== memory) in
 * *mutexP; with lockNow non-zero also locks it. 1 on failure, *mutexP unchanged.
 */
int processCreateLock(int lockNow, void* memory, threadMutex_t* mutexP);

/*
 * processLockLock: locks. Returns 0 once the caller holds the mutex, also when
 * the previous owner died holding it (the mutex is then made consistent; use
 * processLockLockRecover to learn of it). Returns 1 when the mutex could not be
 * taken (including one left unrecoverable), and the caller does not hold it.
 */
int processLockLock(threadMutex_t mutex);

/*
 * processLockLockRecover: like processLockLock, and sets *ownerDiedP to 1 when
 * the previous owner died holding the mutex (so the guarded data may be
 * inconsistent and should be repaired before use), else to 0. The mutex is
 * already consistent again on return; if the caller dies during its repair,
 * the next caller is told again. On failure returns 1 and *ownerDiedP is 0.
 */
int processLockLockRecover(threadMutex_t mutex, int* ownerDiedP);

int processLockUnlock(threadMutex_t mutex);
/* processDestroyLock: destroys the mutex (unlocked, no waiters); never frees its memory. */
int processDestroyLock(threadMutex_t mutex);

/* ---- condition variables ---- */

/*
 * threadCreateCondVar: allocates a process-private condition bound to mutex and
 * stores the pair in *condP. On failure frees what it allocated, leaves *condP
 * unchanged and returns 1.
 */
int threadCreateCondVar(threadMutex_t mutex, threadCondVar_t* condP);
/* threadCondSignal: wakes one waiter (the caller normally holds the mutex). */
int threadCondSignal(threadCondVar_t cond);
/* threadCondBroadcast: wakes every waiter. */
int threadCondBroadcast(threadCondVar_t cond);
/*
 * threadCondTimedWait: the caller holds cond's mutex; waits until signalled or
 * until milliseconds have passed (measured on a monotonic clock, so a change of
 * the wall clock does not shorten or stretch it). Holds the mutex again on
 * return. Returns THREAD_WAIT_SIGNALLED (0), THREAD_WAIT_TIMED_OUT (2) or
 * THREAD_WAIT_FAILED (1). A negative time is treated as 0. Like every condition
 * wait it can wake spuriously; callers re-check their predicate.
 */
int threadCondTimedWait(threadCondVar_t cond, int milliseconds);
/* threadDestroyCondVar: destroys and frees the pair (no waiters); not the mutex. */
int threadDestroyCondVar(threadCondVar_t cond);

/* ---- threads ---- */

/*
 * threadCreateThread: starts a joinable thread with default attributes running
 * startRoutine(argument) and stores its handle in *threadP. A C++ exception
 * that escapes startRoutine is caught and the thread ends with a null result
 * (a line is written to the standard error stream). 1 on failure, *threadP
 * unchanged.
 */
int threadCreateThread(threadStartRoutine_t startRoutine, void* argument, threadHandle_t* threadP);
/* threadJoin: waits for the thread to end. */
int threadJoin(threadHandle_t thread);

/* threadGetCurrentThreadId: the calling thread's handle. */
threadHandle_t threadGetCurrentThreadId(void);

/*
 * threadGetThreadId: the id of a thread as shown in trace lines: the system's
 * thread id (a small positive number). Known for the calling thread and for
 * threads started by threadCreateThread and not yet joined; -1 otherwise.
 */
int32_t threadGetThreadId(threadHandle_t thread);

/*
 * processAtFork: registers handlers that run around fork(): prepare in the
 * forking thread before the fork, parent and child in the two processes after
 * it (any may be null). Handlers stay registered for the life of the process.
 */
int processAtFork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

/*
 * processRandomSeed: 64 bits from the system's random source in *seedP, for
 * the seed of a hash that someone who chooses the keys must not be able to
 * predict. Returns 1 when the source cannot give them without waiting; *seedP
 * then holds a value mixed from the clock, the process id and the stack
 * address (different per process, but not secret).
 */
int processRandomSeed(uint64_t* seedP);

/* ---- thread-specific slots ---- */

/* threadGetSlotKey: creates a key without destructor in *keyP. */
int threadGetSlotKey(threadSlotKey_t* keyP);
/* threadDeleteSlotKey: deletes a key (the values stored under it are not touched). */
int threadDeleteSlotKey(threadSlotKey_t key);
/* threadGetSpecificStorage: the calling thread's value for key (null if never set). */
int threadGetSpecificStorage(threadSlotKey_t key, void** valueP);
int threadSetSpecificStorage(threadSlotKey_t key, void* value);

/* ---- once-blocks ---- */

/*
 * threadOnceBlock: runs routine if no call on this block has run it yet; the
 * block's mutex is held meanwhile, so concurrent callers return only after it
 * has run. The routine must not enter the same block. Returns 0.
 */
int threadOnceBlock(threadOnceBlock_t* block, void (*routine)(void));

/* ---- RAII guards for C++ callers ---- */

/* The one guard of a process-private mutex: holds it for a scope. Check locked() when it
 * matters. */
class SCOPED_CAPABILITY ThreadMutexGuard {
  public:
    explicit ThreadMutexGuard(threadMutex_t mutex) ACQUIRE(mutex)
        : mutex_(mutex), locked_(threadMutexLock(mutex) == 0) {}
    ~ThreadMutexGuard() RELEASE() { unlock(); }
    ThreadMutexGuard(const ThreadMutexGuard&) = delete;
    ThreadMutexGuard& operator=(const ThreadMutexGuard&) = delete;
    bool locked() const { return locked_; }
    /* Releases early; the destructor then does nothing. */
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (locked_)
            threadMutexUnlock(mutex_);
        locked_ = false;
    }

  private:
    threadMutex_t mutex_;
    bool locked_;
};

/* Holds a process-shared mutex for a scope; ownerDied() tells of a dead previous owner. */
class ProcessLockGuard {
  public:
    explicit ProcessLockGuard(threadMutex_t mutex) : mutex_(mutex) {
        locked_ = processLockLockRecover(mutex, &ownerDied_) == 0;
    }
    ~ProcessLockGuard() { unlock(); }
    ProcessLockGuard(const ProcessLockGuard&) = delete;
    ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;
    bool locked() const { return locked_; }
    bool ownerDied() const { return ownerDied_ != 0; }
    void unlock() {
        if (locked_)
            processLockUnlock(mutex_);
        locked_ = false;
    }

  private:
    threadMutex_t mutex_;
    int ownerDied_ = 0;
    bool locked_;
};

#endif /* DOCKEL_THREADS_THREADS_H */
