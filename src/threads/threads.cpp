// The thread layer over pthreads.

#include "threads/threads.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <new>

namespace {

// Ids of the threads started here and not yet joined, so that a creator can
// name its thread in a trace line. Guarded by startedThreadsMutex.
struct startedThread_t {
    // Handles are matched with pthread_equal, never ==, because pthread_t is opaque. The id has to
    // be stored beside the handle, since gettid only answers for the thread that calls it.
    pthread_t handle;
    int32_t id;
    startedThread_t* nextP;
};
// Statically initialised, so it is usable even by a thread created during another file's static
// initialisation.
pthread_mutex_t startedThreadsMutex = PTHREAD_MUTEX_INITIALIZER;
startedThread_t* startedThreadsP = nullptr;  // guarded by startedThreadsMutex

// Asked afresh each time: a cached value would be wrong in a forked child.
int32_t currentSystemThreadId() {
    return static_cast<int32_t>(gettid());
}

// A child of fork() must not inherit startedThreadsMutex held by another thread.
pthread_once_t startedThreadsForkOnce = PTHREAD_ONCE_INIT;
// The prepare handler: by taking the mutex it waits until no other thread is halfway through
// changing the list, so the child copies whole links.
void lockStartedThreadsForFork() {
    pthread_mutex_lock(&startedThreadsMutex);
}
void unlockStartedThreadsAfterFork() {
    pthread_mutex_unlock(&startedThreadsMutex);
}
// The child initialises the mutex afresh instead of unlocking the copy that the forking thread
// held.
void renewStartedThreadsInChild() {
    pthread_mutex_init(&startedThreadsMutex, nullptr);
}
void registerStartedThreadsForkHandlers() {
    pthread_atfork(lockStartedThreadsForFork, unlockStartedThreadsAfterFork,
                   renewStartedThreadsInChild);
}

// Every reader and writer of the list enters here and leaves with a plain unlock. The handlers are
// registered before the mutex is first taken, so no fork can meet it held while they are missing.
void lockStartedThreads() {
    pthread_once(&startedThreadsForkOnce, registerStartedThreadsForkHandlers);
    pthread_mutex_lock(&startedThreadsMutex);
}

// The caller allocates the entry, so this step cannot fail once the thread is running. The list
// owns the entry from here until forgetThread frees it.
void rememberThread(pthread_t handle, int32_t id, startedThread_t* entry) {
    entry->handle = handle;
    entry->id = id;
    lockStartedThreads();
    entry->nextP = startedThreadsP;
    startedThreadsP = entry;
    pthread_mutex_unlock(&startedThreadsMutex);
}

void forgetThread(pthread_t handle) {
    lockStartedThreads();
    // linkP is the address of the link that leads to the current entry, so unlinking the head and
    // unlinking a later entry are the same store.
    for (startedThread_t** linkP = &startedThreadsP; *linkP; linkP = &(*linkP)->nextP) {
        if (pthread_equal((*linkP)->handle, handle)) {
            startedThread_t* gone = *linkP;
            *linkP = gone->nextP;
            free(gone);
            break;
        }
    }
    pthread_mutex_unlock(&startedThreadsMutex);
}

// What a new thread needs, and how it hands its id back to its creator.
struct threadStart_t {
    // One of these sits on the stack of threadCreateThread for each start. The routine and
    // argument are set before the thread exists, so reading them needs no lock.
    threadStartRoutine_t routine;
    void* argument;
    pthread_mutex_t mutex;
    pthread_cond_t started;
    int32_t id;  // guarded by mutex; 0 until the thread has reported
};

void* threadTrampoline(void* p) {
    auto* start = static_cast<threadStart_t*>(p);
    // Copied out first, because the creator may return and its stack frame vanish as soon as the
    // id has been reported.
    threadStartRoutine_t routine = start->routine;
    void* argument = start->argument;
    pthread_mutex_lock(&start->mutex);
    start->id = currentSystemThreadId();
    pthread_cond_signal(&start->started);
    pthread_mutex_unlock(&start->mutex);  // start belongs to the creator from here on
    try {
        return routine(argument);
    } catch (const std::exception& e) {
        fprintf(stderr, "thread %d ended by an exception: %s\n", currentSystemThreadId(), e.what());
    } catch (...) {
        fprintf(stderr, "thread %d ended by an exception\n", currentSystemThreadId());
    }
    return nullptr;
}

int initRobustSharedMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return 1;
    // Sharing lets threads of other processes that map the memory lock it. Robustness makes a lock
    // after the owner's death return EOWNERDEAD instead of blocking forever. Each step runs only
    // if the one before succeeded.
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int threadCreateMutex(int lockNow, threadMutex_t* mutexP) NO_THREAD_SAFETY_ANALYSIS {
    if (!mutexP)
        return 1;
    auto* mutex = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
    if (!mutex)
        return 1;
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        free(mutex);
        return 1;
    }
    *mutexP = mutex;
    // The handle is stored before the lock is tried, so a failed lock returns 1 with *mutexP
    // already set and the mutex still to be destroyed.
    return lockNow ? threadMutexLock(mutex) : 0;
}

int threadMutexLock(threadMutex_t mutex) NO_THREAD_SAFETY_ANALYSIS {
    return mutex && pthread_mutex_lock(mutex) == 0 ? 0 : 1;
}

int threadMutexUnlock(threadMutex_t mutex) NO_THREAD_SAFETY_ANALYSIS {
    return mutex && pthread_mutex_unlock(mutex) == 0 ? 0 : 1;
}

int threadDestroyMutex(threadMutex_t mutex) {
    // When the destroy is refused, the memory is kept, so the handle still points at a mutex.
    if (!mutex || pthread_mutex_destroy(mutex) != 0)
        return 1;
    free(mutex);
    return 0;
}

int processCreateLock(int lockNow, void* memory, threadMutex_t* mutexP) {
    if (!memory || !mutexP)
        return 1;
    // Initialise the memory once, before anyone else uses it: doing it again on a live mutex is
    // undefined.
    auto* mutex = static_cast<pthread_mutex_t*>(memory);
    if (initRobustSharedMutex(mutex) != 0)
        return 1;
    *mutexP = mutex;
    return lockNow ? processLockLock(mutex) : 0;
}

int processLockLockRecover(threadMutex_t mutex, int* ownerDiedP) {
    int died = 0;
    int rc = mutex ? pthread_mutex_lock(mutex) : EINVAL;
    if (rc == EOWNERDEAD) {
        // We hold it; the guarded data may be half-changed. Mark it usable again
        // and let the caller decide on repair.
        died = 1;
        // This must come before the unlock. A robust mutex unlocked while still inconsistent
        // becomes permanently unusable, and later locks fail with ENOTRECOVERABLE.
        rc = pthread_mutex_consistent(mutex);
        if (rc != 0) {
            pthread_mutex_unlock(mutex);
            // unused
            died = 0;
        }
    }
    if (ownerDiedP)
        *ownerDiedP = died;
    return rc == 0 ? 0 : 1;
}

int processLockLock(threadMutex_t mutex) {
    return processLockLockRecover(mutex, nullptr);
}

int processLockUnlock(threadMutex_t mutex) {
    return mutex && pthread_mutex_unlock(mutex) == 0 ? 0 : 1;
}

int processDestroyLock(threadMutex_t mutex) {
    return mutex && pthread_mutex_destroy(mutex) == 0 ? 0 : 1;
}

int threadCreateCondVar(threadMutex_t mutex, threadCondVar_t* condP) {
    if (!mutex || !condP)
        return 1;
    auto* cond = static_cast<threadCondVarObject_t*>(calloc(1, sizeof(threadCondVarObject_t)));
    if (!cond)
        return 1;
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // Must be the clock threadCondTimedWait reads for its deadline, since the wait compares
        // that absolute time with the condition's own clock.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0)
            rc = pthread_cond_init(&cond->condition, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        free(cond);
        return 1;
    }
    // Only borrowed, so the mutex must outlive the condition.
    cond->mutex = mutex;
    *condP = cond;
    return 0;
}

int threadCondSignal(threadCondVar_t cond) {
    return cond && pthread_cond_signal(&cond->condition) == 0 ? 0 : 1;
}

int threadCondBroadcast(threadCondVar_t cond) {
    return cond && pthread_cond_broadcast(&cond->condition) == 0 ? 0 : 1;
}

int threadCondTimedWait(threadCondVar_t cond, int milliseconds) {
    if (!cond)
        return THREAD_WAIT_FAILED;
    if (milliseconds < 0)
        milliseconds = 0;
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return THREAD_WAIT_FAILED;
    // The wait takes an absolute time. With 2750 ms and a clock at 10 s 400000000 ns, the sum is
    // 12 s 1150000000 ns, which carries to 13 s 150000000 ns. Both nanosecond parts are below one
    // second, so one carry is enough. THREAD_WAIT_FOREVER_MS adds 2147483 s, about 24.8 days, and
    // then times out like other waits.
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cond->condition, cond->mutex, &deadline);
    if (rc == 0)
        return THREAD_WAIT_SIGNALLED;
    return rc == ETIMEDOUT ? THREAD_WAIT_TIMED_OUT : THREAD_WAIT_FAILED;
}

int threadDestroyCondVar(threadCondVar_t cond) {
    if (!cond || pthread_cond_destroy(&cond->condition) != 0)
        return 1;
    free(cond);
    return 0;
}

int threadCreateThread(threadStartRoutine_t startRoutine, void* argument, threadHandle_t* threadP) {
    if (!startRoutine || !threadP)
        return 1;
    // Allocated before the thread starts, so running out of memory is reported while there is
    // still nothing to undo.
    auto* entry = static_cast<startedThread_t*>(malloc(sizeof(startedThread_t)));
    if (!entry)
        return 1;
    threadStart_t start;
    start.routine = startRoutine;
    start.argument = argument;
    // Zero means not yet reported, as a running thread's id is never 0. The wait loop tests it,
    // which covers both a spurious wake-up and a thread that signalled before the creator began to
    // wait.
    start.id = 0;
    pthread_mutex_init(&start.mutex, nullptr);
    pthread_cond_init(&start.started, nullptr);

    pthread_t handle;
    int rc = pthread_create(&handle, nullptr, threadTrampoline, &start);
    if (rc == 0) {
        // Wait for the thread's id; the thread no longer touches start afterwards.
        pthread_mutex_lock(&start.mutex);
        while (start.id == 0) pthread_cond_wait(&start.started, &start.mutex);
        pthread_mutex_unlock(&start.mutex);
        // Done before returning, so the creator can look up the id at once.
        rememberThread(handle, start.id, entry);
        *threadP = handle;
    } else {
        free(entry);
    }
    pthread_cond_destroy(&start.started);
    pthread_mutex_destroy(&start.mutex);
    return rc == 0 ? 0 : 1;
}

// The routine's return value is discarded.
int threadJoin(threadHandle_t thread) {
    if (pthread_join(thread, nullptr) != 0)
        return 1;
    forgetThread(thread);
    return 0;
}

threadHandle_t threadGetCurrentThreadId(void) {
    return pthread_self();
}

int32_t threadGetThreadId(threadHandle_t thread) {
    // The calling thread is answered without the list, so this also works for the main thread and
    // for threads started elsewhere.
    if (pthread_equal(thread, pthread_self()))
        return currentSystemThreadId();
    int32_t id = -1;
    lockStartedThreads();
    for (startedThread_t* p = startedThreadsP; p; p = p->nextP) {
        if (pthread_equal(p->handle, thread)) {
            id = p->id;
            break;
        }
    }
    pthread_mutex_unlock(&startedThreadsMutex);
    return id;
}

int processAtFork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    return pthread_atfork(prepare, parent, child) == 0 ? 0 : 1;
}

int processRandomSeed(uint64_t* seedP) {
    uint64_t seed = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the system's source is not ready
    // yet. A short read counts as failure too. Unlike most calls here, seedP must not be null, as
    // it is not checked.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
        *seedP = seed;
        return 0;
    }
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With 2 s and 5 ns this gives 2000000019. The process id is then mixed into the upper half,
    // so processes that read the same clock value still differ.
    seed = static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec);
    seed ^= static_cast<uint64_t>(getpid()) << 32;
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    *seedP = seed;
    return 1;
}

int threadGetSlotKey(threadSlotKey_t* keyP) {
    // With no destructor, a value still stored when its thread ends is not released, so whoever
    // stored it must free it.
    return keyP && pthread_key_create(keyP, nullptr) == 0 ? 0 : 1;
}

int threadDeleteSlotKey(threadSlotKey_t key) {
    return pthread_key_delete(key) == 0 ? 0 : 1;
}

int threadGetSpecificStorage(threadSlotKey_t key, void** valueP) {
    if (!valueP)
        return 1;
    *valueP = pthread_getspecific(key);
    return 0;
}

int threadSetSpecificStorage(threadSlotKey_t key, void* value) {
    return pthread_setspecific(key, value) == 0 ? 0 : 1;
}

int threadOnceBlock(threadOnceBlock_t* block, void (*routine)(void)) {
    struct unlockAtEnd_t {
        pthread_mutex_t* mutex;
        ~unlockAtEnd_t() { pthread_mutex_unlock(mutex); }
    };
    pthread_mutex_lock(&block->mutex);
    unlockAtEnd_t unlocker{&block->mutex};  // also when the routine throws
    // Read and written only under the mutex, so a caller that finds it set also sees what the
    // routine wrote. It is set before the call, so a routine that throws counts as run and is not
    // tried again.
    if (block->done == 0) {
        block->done = 1;
        routine();
    }
    return 0;
}
