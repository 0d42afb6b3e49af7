// Helpers for tests of the messaging system and its clients: a private
// messaging root per test, child processes that never outlive the test, and
// started programs with captured output.
#ifndef DOCKEL_TESTS_SUPPORT_MESSAGING_H
#define DOCKEL_TESTS_SUPPORT_MESSAGING_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/mqi.h"
#include "messaging/qmgr.h"

namespace mqtest {

using namespace std::chrono_literals;

// A messaging root of its own in DOCKEL_MQ_ROOT, removed with everything in it.
class TempRoot {
  public:
    TempRoot() {
        char pattern[] = "/tmp/dockel-mq-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        setenv("DOCKEL_MQ_ROOT", path_.c_str(), 1);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        unsetenv("DOCKEL_MQ_ROOT");
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }

    // A queue manager with the given queues (default attributes).
    void qmgr(const std::string& name, const std::vector<std::string>& queues,
              const dkmq::QueueAttributes& attributes = {}) const {
        dkmq::Store::createQmgr(path_, name);
        dkmq::Store store(path_, name);
        for (const auto& q : queues) {
            store.defineQueue(q, attributes);
        }
    }

  private:
    std::string path_;
};

// A forked child; killed and reaped when the object goes away still running.
class Child {
  public:
    Child() = default;
    // Runs `body` in a child process, which ends with its result as exit status
    // (1 when it throws).
    explicit Child(const std::function<int()>& body) {
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            int rc = 1;
            try {
                rc = body();
            } catch (...) {
                rc = 1;
            }
            _exit(rc);
        }
    }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    ~Child() { kill(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Exit status, 128 + signal for a killed child, or -1 when it did not end
    // within `limit` (it is then killed).
    int wait(std::chrono::milliseconds limit = 120s) {
        if (pid_ <= 0) {
            return -1;
        }
        int fd = int(syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, int(limit.count()));
            ::close(fd);
            if (ready <= 0) {
                kill();
                return -1;
            }
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// A program started with its standard output and error captured.
class Program {
  public:
    Program(const std::string& path, const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child_ = Child([&] {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            return 127;
        });
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Program() {
        child_.kill();
        closeFd(outFd_);
        closeFd(errFd_);
    }

    // Reads both streams until `errText` has appeared on standard error, or
    // until both end when it is empty, or until the deadline. Returns whether
    // the condition was met.
    bool read(std::chrono::milliseconds limit, const std::string& errText = "") {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!errText.empty() && err.find(errText) != std::string::npos) {
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (::poll(p, 2, int(left.count())) <= 0) {
                return false;
            }
            drain(p[0], outFd_, out);
            drain(p[1], errFd_, err);
        }
        return errText.empty() || err.find(errText) != std::string::npos;
    }
    // Reads everything and returns the exit status (-1: did not end in time).
    int finish(std::chrono::milliseconds limit = 120s) {
        if (!read(limit)) {
            child_.kill();
            return -1;
        }
        return child_.wait(limit);
    }
    Child& child() { return child_; }

    std::string out;
    std::string err;

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            return;
        }
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, size_t(n));
        } else {
            closeFd(fd);
        }
    }
    Child child_;
    int outFd_ = -1;
    int errFd_ = -1;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

// ---- Messaging call helpers ------------------------------------------------------

struct Codes {
    MQLONG cc = -1;
    MQLONG rc = -1;
};

inline void setName(MQCHAR* field, const std::string& name) {
    dkmq::setField(field, MQ_Q_NAME_LENGTH, name);
}

inline MQHCONN connect(const std::string& qmgr, Codes* codes = nullptr) {
    MQCHAR48 name;
    setName(name, qmgr);
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    Codes c;
    MQCONN(name, &h, &c.cc, &c.rc);
    if (codes) {
        *codes = c;
    }
    return h;
}

inline MQHOBJ open(MQHCONN h, const std::string& queue, MQLONG options, Codes* codes = nullptr) {
    MQOD od = {MQOD_DEFAULT};
    setName(od.ObjectName, queue);
    MQHOBJ o = MQHO_UNUSABLE_HOBJ;
    Codes c;
    MQOPEN(h, &od, options, &o, &c.cc, &c.rc);
    if (codes) {
        *codes = c;
    }
    return o;
}

inline Codes put(MQHCONN h, MQHOBJ o, MQMD& md, const std::string& body,
                 MQLONG options = MQPMO_NO_SYNCPOINT) {
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = options;
    Codes c;
    MQPUT(h, o, &md, &pmo, MQLONG(body.size()), const_cast<char*>(body.data()), &c.cc, &c.rc);
    return c;
}

struct Got {
    Codes codes;
    MQMD md{MQMD_DEFAULT};
    std::string body;
    MQLONG dataLength = -1;
};

// Gets with the given descriptor's identifiers as selection.
inline Got get(MQHCONN h, MQHOBJ o, const MQMD& selection, MQLONG options = MQGMO_NO_SYNCPOINT,
               MQLONG waitMs = 0, size_t bufferLength = 1 << 20) {
    Got g;
    g.md = selection;
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = options;
    gmo.WaitInterval = waitMs;
    std::vector<char> buffer(bufferLength + 1);
    MQGET(h, o, &g.md, &gmo, MQLONG(bufferLength), buffer.data(), &g.dataLength, &g.codes.cc,
          &g.codes.rc);
    if (g.dataLength > 0) {
        g.body.assign(buffer.data(), std::min(size_t(g.dataLength), bufferLength));
    }
    return g;
}

inline Got getAny(MQHCONN h, MQHOBJ o, MQLONG options = MQGMO_NO_SYNCPOINT, MQLONG waitMs = 0) {
    MQMD any = {MQMD_DEFAULT};
    return get(h, o, any, options, waitMs);
}

inline Codes disconnect(MQHCONN& h) {
    Codes c;
    MQDISC(&h, &c.cc, &c.rc);
    return c;
}

}  // namespace mqtest

#endif  // DOCKEL_TESTS_SUPPORT_MESSAGING_H
