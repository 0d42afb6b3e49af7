// Helpers for segment tests: keys unique to this test run that are always removed again (the
// segment and its attach gate), and forked children that are always reaped.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shmem/shmem.h"
#include "support/ipc_namespace.h"

namespace shmtest {

// Removes the segment and the attach gate of a key, whatever state they are in.
inline void removeKey(key_t key) {
    const int id = shmget(key, 0, 0);
    if (id >= 0) {
        shmctl(id, IPC_RMID, nullptr);
    }
    const int sem = semget(key, 0, 0);
    if (sem >= 0) {
        semctl(sem, 0, IPC_RMID);
    }
}

inline bool segmentExists(key_t key) {
    return shmget(key, 0, 0) >= 0;
}
inline bool gateExists(key_t key) {
    return semget(key, 0, 0) >= 0;
}

// Keys of this test run: derived from the test process id, removed at teardown and at exit.
class Keys {
  public:
    static key_t next() {
        State& s = state();
        if (s.owner == 0) {
            s.owner = getpid();
            std::atexit(removeAll);
        }
        const key_t key = static_cast<key_t>(0x6B000000u | ((s.owner & 0x3FFF) << 8) | s.counter++);
        removeKey(key);  // a leftover of an earlier run with a recycled pid
        s.keys.push_back(key);
        return key;
    }
    // Only the process that made the keys removes them (not forked children or death tests).
    static void removeAll() {
        State& s = state();
        if (s.owner != getpid()) {
            return;
        }
        for (key_t key : s.keys) {
            removeKey(key);
        }
        s.keys.clear();
    }

  private:
    struct State {
        pid_t owner = 0;
        unsigned counter = 0;
        std::vector<key_t> keys;
    };
    static State& state() {
        static State s;
        return s;
    }
};

// The five-byte segment name: the key in native order, then a zero byte.
struct SegmentName {
    explicit SegmentName(key_t key, char fifth = 0) {
        std::memcpy(bytes, &key, 4);
        bytes[4] = fifth;
    }
    char bytes[5];
};

// The caller's control block used by the tests: 372 bytes, a recognisable pattern.
inline const std::vector<unsigned char>& controlBlockTemplate() {
    static const std::vector<unsigned char> cb = [] {
        std::vector<unsigned char> v(372);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        return v;
    }();
    return cb;
}

inline int attach(key_t key, int size, bool_t broker, char fifth = 0) {
    const SegmentName name(key, fifth);
    const auto& cb = controlBlockTemplate();
    return shmAttach(name.bytes, size, cb.data(), static_cast<int>(cb.size()), getpid(),
                     "Dockel_Test", broker);
}

// A forked child running body(); its exit status is body's result. The child talks to the
// parent through two pipes; the parent waits for messages and for the exit with deadlines, and
// the destructor kills and reaps a child that is still there.
class Child {
  public:
    explicit Child(std::function<int(Child&)> body) {
        if (pipe(toParent_) != 0 || pipe(toChild_) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent_[0]);
            close(toChild_[1]);
            int rc = 99;
            try {
                rc = body(*this);
            } catch (...) {
            }
            _exit(rc);
        }
        close(toParent_[1]);
        close(toChild_[0]);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        for (int fd : {toParent_[0], toChild_[1], pidfd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // In the child: one byte to the parent / wait for one byte from it.
    void tell(char c) { (void)!write(toParent_[1], &c, 1); }
    char hear() {
        char c = 0;
        return read(toChild_[0], &c, 1) == 1 ? c : 0;
    }

    // In the parent: one byte from the child within the deadline (0 on time-out or EOF).
    char await(int timeoutMs = 30000) {
        pollfd p{toParent_[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return 0;
        }
        char c = 0;
        return read(toParent_[0], &c, 1) == 1 ? c : 0;
    }
    void say(char c) { (void)!write(toChild_[1], &c, 1); }

    // In the parent: the child's exit status (-1 if it did not end in time, -2 if signalled).
    int exitStatus(int timeoutMs = 30000) {
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    void killAndReap() {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int toParent_[2] = {-1, -1};
    int toChild_[2] = {-1, -1};
    bool reaped_ = false;
};

// Fixture base: detaches both scopes and removes the test's keys after every test.
class SegmentTest : public testing::Test {
  protected:
    void TearDown() override {
        // A test that failed while holding a global lock must not hang its own detach. The
        // owner's thread id sits in the mutex (the robust-list protocol of the C library).
        const int self = static_cast<int>(syscall(SYS_gettid));
        for (threadMutex_t lock : {shmemLock_Broker, shmemLock_Platform}) {
            if (lock != nullptr && (lock->__data.__owner & 0x3fffffff) == self) {
                pthread_mutex_unlock(lock);
            }
        }
        shmDetach(getpid(), TRUE);
        shmDetach(getpid(), FALSE);
        Keys::removeAll();
    }
};

}  // namespace shmtest
