// The thread layer: mutexes, process-shared robust locks, condition waits,
// threads, slots and once-blocks.

#include "threads/threads.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A child process that is killed and reaped when the test ends, also on failure.
struct ChildProcess {
    pid_t pid = -1;
    ~ChildProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for the child to end by itself; returns its wait status.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Anonymous memory shared with forked children, unmapped at the end.
struct SharedPage {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ~SharedPage() { munmap(memory, 4096); }
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // Reads one byte, waiting at most timeoutMs; true when a byte came.
    bool readByte(int timeoutMs) {
        pollfd p{fd[0], POLLIN, 0};
        char c;
        return poll(&p, 1, timeoutMs) == 1 && read(fd[0], &c, 1) == 1;
    }
};

TEST(Threads, NullHandlesAreReportedAsFailures) {
    EXPECT_EQ(threadCreateMutex(0, nullptr), 1);
    EXPECT_EQ(threadMutexLock(nullptr), 1);
    EXPECT_EQ(threadMutexUnlock(nullptr), 1);
    EXPECT_EQ(processCreateLock(0, nullptr, nullptr), 1);
    int died = 7;
    EXPECT_EQ(processLockLockRecover(nullptr, &died), 1);
    EXPECT_EQ(died, 0);
    EXPECT_EQ(threadCondSignal(nullptr), 1);
    EXPECT_EQ(threadCondTimedWait(nullptr, 10), THREAD_WAIT_FAILED);
    threadCondVar_t cond = nullptr;
    EXPECT_EQ(threadCreateCondVar(nullptr, &cond), 1);
    EXPECT_EQ(cond, nullptr);
    EXPECT_EQ(threadCreateThread(nullptr, nullptr, nullptr), 1);
}

TEST(Threads, MutexKeepsConcurrentIncrementsExact) {
    threadMutex_t mutex = nullptr;
    ASSERT_EQ(threadCreateMutex(0, &mutex), 0);
    struct work_t {
        threadMutex_t mutex;
        long counter;
    } work{mutex, 0};
    auto body = [](void* p) -> void* {
        auto* w = static_cast<work_t*>(p);
        for (int i = 0; i < 20000; ++i) {
            ThreadMutexGuard guard(w->mutex);
            ++w->counter;
        }
        return nullptr;
    };
    std::vector<threadHandle_t> threads(4);
    for (auto& t : threads) ASSERT_EQ(threadCreateThread(body, &work, &t), 0);
    for (auto& t : threads) EXPECT_EQ(threadJoin(t), 0);
    EXPECT_EQ(work.counter, 4 * 20000);

    // lockNow hands the mutex over locked.
    threadMutex_t locked = nullptr;
    ASSERT_EQ(threadCreateMutex(1, &locked), 0);
    EXPECT_NE(pthread_mutex_trylock(locked), 0);
    EXPECT_EQ(threadMutexUnlock(locked), 0);
    EXPECT_EQ(threadDestroyMutex(locked), 0);
    EXPECT_EQ(threadDestroyMutex(mutex), 0);
}

TEST(Threads, TimedWaitThatIsNeverSignalledTimesOut) {
    threadMutex_t mutex = nullptr;
    threadCondVar_t cond = nullptr;
    ASSERT_EQ(threadCreateMutex(0, &mutex), 0);
    ASSERT_EQ(threadCreateCondVar(mutex, &cond), 0);
    ASSERT_EQ(threadMutexLock(mutex), 0);
    auto start = steady_clock::now();
    int rc = threadCondTimedWait(cond, 300);
    auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(threadMutexUnlock(mutex), 0);  // held again on return
    EXPECT_EQ(rc, THREAD_WAIT_TIMED_OUT);
    EXPECT_GE(elapsed, milliseconds(299));
    EXPECT_LT(elapsed, milliseconds(10000));
    EXPECT_EQ(threadDestroyCondVar(cond), 0);
    EXPECT_EQ(threadDestroyMutex(mutex), 0);
}

TEST(Threads, SignalledWaitReturnsZero) {
    struct shared_t {
        threadMutex_t mutex = nullptr;
        threadCondVar_t cond = nullptr;
        bool ready = false;  // guarded by mutex
        int rc = -1;
    } s;
    ASSERT_EQ(threadCreateMutex(0, &s.mutex), 0);
    ASSERT_EQ(threadCreateCondVar(s.mutex, &s.cond), 0);
    threadHandle_t waiter;
    ASSERT_EQ(threadCreateThread(
                  [](void* p) -> void* {
                      auto* s = static_cast<shared_t*>(p);
                      ThreadMutexGuard guard(s->mutex);
                      auto deadline = steady_clock::now() + std::chrono::seconds(60);
                      while (!s->ready && steady_clock::now() < deadline)
                          s->rc = threadCondTimedWait(s->cond, 60000);
                      return nullptr;
                  },
                  &s, &waiter),
              0);
    {
        ThreadMutexGuard guard(s.mutex);
        s.ready = true;
        EXPECT_EQ(threadCondSignal(s.cond), 0);
    }
    ASSERT_EQ(threadJoin(waiter), 0);
    // The waiter either saw ready before waiting (rc untouched) or was woken with 0.
    EXPECT_TRUE(s.rc == -1 || s.rc == THREAD_WAIT_SIGNALLED) << s.rc;
    EXPECT_EQ(threadDestroyCondVar(s.cond), 0);
    EXPECT_EQ(threadDestroyMutex(s.mutex), 0);
}

TEST(Threads, ThreadIdsAreSystemIdsKnownUntilJoin) {
    EXPECT_EQ(threadGetThreadId(threadGetCurrentThreadId()), static_cast<int32_t>(gettid()));
    struct seen_t {
        int32_t ownId = 0;
        void* argument = nullptr;
    } seen;
    threadHandle_t t;
    ASSERT_EQ(threadCreateThread(
                  [](void* p) -> void* {
                      auto* s = static_cast<seen_t*>(p);
                      s->ownId = threadGetThreadId(threadGetCurrentThreadId());
                      s->argument = p;
                      return nullptr;
                  },
                  &seen, &t),
              0);
    int32_t idFromCreator = threadGetThreadId(t);
    ASSERT_EQ(threadJoin(t), 0);
    EXPECT_EQ(seen.argument, &seen);
    EXPECT_GT(seen.ownId, 0);
    EXPECT_EQ(idFromCreator, seen.ownId);
    EXPECT_NE(seen.ownId, threadGetThreadId(threadGetCurrentThreadId()));
    EXPECT_EQ(threadGetThreadId(t), -1);
}

TEST(Threads, ExceptionInStartRoutineEndsOnlyThatThread) {
    testing::internal::CaptureStderr();
    threadHandle_t t;
    ASSERT_EQ(
        threadCreateThread([](void*) -> void* { throw std::runtime_error("boom"); }, nullptr, &t),
        0);
    EXPECT_EQ(threadJoin(t), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ended by an exception: boom"),
              std::string::npos);
}

TEST(Threads, SlotsHoldOneValuePerThread) {
    static threadSlotKey_t key;
    ASSERT_EQ(threadGetSlotKey(&key), 0);
    int mine = 1;
    ASSERT_EQ(threadSetSpecificStorage(key, &mine), 0);
    struct result_t {
        void* before = &key;
        void* after = nullptr;
        int value = 2;
    } r;
    threadHandle_t t;
    ASSERT_EQ(threadCreateThread(
                  [](void* p) -> void* {
                      auto* r = static_cast<result_t*>(p);
                      threadGetSpecificStorage(key, &r->before);
                      threadSetSpecificStorage(key, &r->value);
                      threadGetSpecificStorage(key, &r->after);
                      return nullptr;
                  },
                  &r, &t),
              0);
    ASSERT_EQ(threadJoin(t), 0);
    EXPECT_EQ(r.before, nullptr);
    EXPECT_EQ(r.after, &r.value);
    void* value = nullptr;
    EXPECT_EQ(threadGetSpecificStorage(key, &value), 0);
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(threadDeleteSlotKey(key), 0);
}

std::atomic<int> onceCalls{0};

TEST(Threads, OnceBlockRunsItsRoutineOnceAndCallersWaitForIt) {
    static threadOnceBlock_t block = THREAD_ONCE_BLOCK_INIT;
    onceCalls = 0;
    auto body = [](void* p) -> void* {
        threadOnceBlock(&block, [] { onceCalls.fetch_add(1); });
        *static_cast<int*>(p) = onceCalls.load();  // the routine has run by now
        return nullptr;
    };
    std::vector<threadHandle_t> threads(6);
    std::vector<int> seen(threads.size(), 0);
    for (size_t i = 0; i < threads.size(); ++i)
        ASSERT_EQ(threadCreateThread(body, &seen[i], &threads[i]), 0);
    for (auto& t : threads) ASSERT_EQ(threadJoin(t), 0);
    EXPECT_EQ(threadOnceBlock(&block, [] { onceCalls.fetch_add(1); }), 0);
    EXPECT_EQ(onceCalls.load(), 1);
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(ProcessLocks, SharedMutexSerialisesTwoProcesses) {
    SharedPage page;
    ASSERT_NE(page.memory, MAP_FAILED);
    struct shared_t {
        pthread_mutex_t mutex;
        long counter;
    };
    auto* s = static_cast<shared_t*>(page.memory);
    threadMutex_t lock = nullptr;
    ASSERT_EQ(processCreateLock(0, &s->mutex, &lock), 0);
    EXPECT_EQ(lock, &s->mutex);
    constexpr int kRounds = 20000;
    auto run = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (processLockLock(lock) != 0)
                return false;
            long v = s->counter;
            s->counter = v + 1;
            if (processLockUnlock(lock) != 0)
                return false;
        }
        return true;
    };
    ChildProcess child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0)
        _exit(run() ? 0 : 1);
    EXPECT_TRUE(run());
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(s->counter, 2L * kRounds);
    EXPECT_EQ(processDestroyLock(lock), 0);
}

TEST(ProcessLocks, LockOfKilledOwnerIsRecoveredAndReported) {
    SharedPage page;
    ASSERT_NE(page.memory, MAP_FAILED);
    threadMutex_t lock = nullptr;
    ASSERT_EQ(processCreateLock(0, page.memory, &lock), 0);

    for (int round = 0; round < 2; ++round) {  // plain lock, then the recovering lock
        Pipe locked;
        ChildProcess child;
        child.pid = fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            if (processLockLock(lock) != 0)
                _exit(1);
            (void)!write(locked.fd[1], "L", 1);
            for (;;) pause();  // holds the lock until killed
        }
        ASSERT_TRUE(locked.readByte(30000)) << "child did not take the lock";
        ASSERT_EQ(kill(child.pid, SIGKILL), 0);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));

        if (round == 0) {
            EXPECT_EQ(processLockLock(lock), 0);  // taken, and consistent again
            EXPECT_EQ(processLockUnlock(lock), 0);
        } else {
            ProcessLockGuard guard(lock);
            EXPECT_TRUE(guard.locked());
            EXPECT_TRUE(guard.ownerDied());
        }
        int died = -1;
        ASSERT_EQ(processLockLockRecover(lock, &died), 0);  // usable, and no death reported now
        EXPECT_EQ(died, 0);
        EXPECT_EQ(processLockUnlock(lock), 0);
    }
    EXPECT_EQ(processDestroyLock(lock), 0);
}

}  // namespace

// Hash seeds come from the system's random source: two draws differ (a repeat has odds of 2^-64)
// and a forked child, which inherits everything else, draws its own.
TEST(ProcessRandom, SeedsDifferBetweenDrawsAndProcesses) {
    uint64_t first = 0, second = 0;
    ASSERT_EQ(processRandomSeed(&first), 0);
    ASSERT_EQ(processRandomSeed(&second), 0);
    EXPECT_NE(first, second);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t seed = 0;
        processRandomSeed(&seed);
        _exit(write(pipeEnds[1], &seed, sizeof seed) == sizeof seed ? 0 : 1);
    }
    close(pipeEnds[1]);
    uint64_t childSeed = 0;
    EXPECT_EQ(read(pipeEnds[0], &childSeed, sizeof childSeed),
              static_cast<ssize_t>(sizeof childSeed));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(childSeed, first);
    EXPECT_NE(childSeed, second);
}
