// The broker process: group processes, supervision, pid and lock files.

#include "broker/runtime/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "broker/runtime/group.h"
#include "broker/runtime/log.h"
#include "broker/runtime/rundir.h"

namespace broker {

namespace {

using Clock = std::chrono::steady_clock;

// stopBroker waits this long plus 30 seconds, and two messages spell out the 60 and the 90
// seconds, so they must change together with this value.
constexpr auto kStopGrace = std::chrono::seconds(60);
// Bounds startAll as a whole, not each group; its error text repeats the 120 seconds.
constexpr auto kDeployLimit = std::chrono::seconds(120);
constexpr int kMaxRestartDelayMs = 30000;

std::string path(const std::string& broker, const char* suffix) {
    return runDirectory() + "/" + broker + suffix;
}

pid_t pidOfRunningBroker(const std::string& name);

// One execution group and its current process. pid is above 0 while a process exists and has not
// been reaped, and -1 otherwise. waitOnce keeps pointers to these while it polls, so children_
// must not grow or shrink once run() has filled it.
struct Child {
    const GroupConfig* group = nullptr;
    pid_t pid = -1;
    // The broker's end of the socket pair. The group sends 'R' when it is ready and gets 'G' to
    // begin; -1 once the socket is closed.
    int control = -1;
    bool ready = false;
    // Counts restarts that got as far as 'G', not attempts: a group that crashes five times before
    // it is ready adds nothing here.
    int restarts = 0;
    // Ends in a row that came within 10 seconds of a start; scheduleRestart derives the delay from
    // it.
    int quickEnds = 0;
    Clock::time_point started;
    Clock::time_point restartAt;  // while pid == -1 and a restart is due
    bool restartDue = false;
};

// Takes the raw status from waitpid: 9 gives "killed by signal 9 (SIGKILL)", 256 gives "exit
// status 1".
std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return format("killed by signal %d (SIG%s)", sig, name ? name : "?");
    }
    return format("exit status %d", WEXITSTATUS(status));
}

// readSignals treats every signal but SIGCHLD as a stop request, so a signal added here would stop
// the broker too.
constexpr int kBrokerSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

sigset_t brokerSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kBrokerSignals) sigaddset(&set, s);
    return set;
}

class Supervisor {
  public:
    explicit Supervisor(const BrokerConfig& config) : config_(config) {}

    int run() {
        // The lock comes first: until it is held, the pid and status files may belong to another
        // running broker.
        std::string why = lock();
        if (!why.empty()) {
            logLine(Level::Error, why);
            return 1;
        }
        const sigset_t set = brokerSignals();
        // For SIGCHLD an inherited "ignore" would also make the kernel discard ended children, and
        // waitpid would have no status to report.
        for (int s : kBrokerSignals)
            signal(s, SIG_DFL);  // an inherited "ignore" would keep them from the descriptor
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // Nonblocking, because readSignals reads until nothing is left and must then return to the
        // loop.
        signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        for (const GroupConfig& g : config_.groups) {
            Child c;
            c.group = &g;
            children_.push_back(c);
        }
        logLine(Level::Info,
                format("starting broker %s (queue manager %s, %zu execution group(s))",
                       config_.name.c_str(), config_.queueManager.c_str(), children_.size()));
        for (Child& c : children_) spawn(c);
        // All groups are forked before the wait, so they deploy side by side.
        int status = startAll();
        if (status == 0 && !stopRequested_)
            supervise();
        // Also needed after a failed start: groups that did deploy are still waiting for their 'G'
        // and must be ended. The lock file itself stays, since removing it would let two brokers
        // lock different files under one name.
        stopAll();
        unlink(path(config_.name, ".pid").c_str());
        unlink(path(config_.name, ".status").c_str());
        if (status == 0)
            logLine(Level::Info, "broker " + config_.name + " stopped");
        return status;
    }

  private:
    std::string lock() {
        if (std::string why = checkRunDirectory(runDirectory(), true); !why.empty())
            return why + "; broker " + config_.name + " not started";
        const std::string lockPath = path(config_.name, ".lock");
        lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockFd_ < 0)
            return "cannot open " + lockPath + ": " + std::strerror(errno);
        // LOCK_NB makes a second broker fail at once instead of waiting for the first to end. The
        // pid is only looked up for the message and is left out when it cannot be confirmed.
        if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            pid_t pid = pidOfRunningBroker(config_.name);
            return "broker " + config_.name + " is already running" +
                   (pid > 0 ? format(" (pid %d)", static_cast<int>(pid)) : std::string());
        }
        // The status file of a broker that was killed describes processes that are gone.
        unlink(path(config_.name, ".status").c_str());
        if (std::string why =
                writeFileAtomically(path(config_.name, ".pid"), std::to_string(getpid()) + "\n");
            !why.empty())
            return why;
        return {};
    }

    // Forks the process for one group. When no process can be made, the child is scheduled for
    // another attempt; restartDue is cleared only after a successful fork.
    void spawn(Child& c) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            logLine(Level::Error, std::string("socketpair: ") + std::strerror(errno));
            scheduleRestart(c);
            return;
        }
        // Taken before the fork, so that the new process can tell whether its parent is still the
        // broker.
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            // The lock belongs to the open file that both processes share after a fork. A copy
            // kept here would hold the lock after the broker had died; closing it does not release
            // the broker's own.
            close(lockFd_);
            close(signals_);
            // Close-on-exec does not help because nothing is executed. A sibling's socket left
            // open here would keep that sibling from seeing end of file when the broker goes away.
            for (Child& other : children_)
                if (other.control >= 0)
                    close(other.control);
            // The death signal covers only a parent that dies after this call; the getppid check
            // catches one that died between fork and here.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            // exit rather than return, so the group process never falls back into the broker's own
            // start and supervision loops.
            std::exit(runGroup(config_, *c.group, sv[1]));
        }
        // With this copy closed, only the group holds the other end, and a read on sv[0] reports
        // end of file when the group ends.
        close(sv[1]);
        if (pid < 0) {
            close(sv[0]);
            logLine(Level::Error, std::string("fork: ") + std::strerror(errno));
            scheduleRestart(c);
            return;
        }
        c.pid = pid;
        c.control = sv[0];
        c.ready = false;
        c.restartDue = false;
        c.started = Clock::now();
        writeStatus();
    }

    // The delay starts at 100 ms and doubles with each further quick end: the second gives 200 ms,
    // the third 400 ms, the ninth 25600 ms, and the tenth is cut from 51200 to 30000 ms. An end
    // after 10 seconds or more resets the count, and the delay is 100 ms again.
    void scheduleRestart(Child& c) {
        bool quick = Clock::now() - c.started < std::chrono::seconds(10);
        c.quickEnds = quick ? c.quickEnds + 1 : 0;
        int delay = 100;
        // Stopping at the limit also keeps the doubling from overflowing after a long series of
        // quick ends.
        for (int i = 1; i < c.quickEnds && delay < kMaxRestartDelayMs; ++i) delay *= 2;
        delay = std::min(delay, kMaxRestartDelayMs);
        c.restartDue = true;
        c.restartAt = Clock::now() + std::chrono::milliseconds(delay);
    }

    // Handles what the signal descriptor reports; reaps children.
    void readSignals() {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo != SIGCHLD && !stopRequested_) {
                logLine(Level::Info,
                        format("signal %d received: stopping broker %s",
                               static_cast<int>(info.ssi_signo), config_.name.c_str()));
                // Only a flag is set; the loops in startAll and supervise test it and leave, and
                // run() then stops the groups.
                stopRequested_ = true;
            }
        }
        int status = 0;
        pid_t pid;
        // Several children may end behind a single SIGCHLD, so this reaps until none is left
        // instead of counting signals.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            for (Child& c : children_)
                if (c.pid == pid)
                    ended(c, status);
    }

    // Called once for each reaped process. Before the start is complete an end counts as a failed
    // deployment, even with exit status 0; while stopping it is expected; otherwise the group is
    // scheduled for a restart.
    void ended(Child& c, int status) {
        if (c.control >= 0)
            close(c.control);
        c.control = -1;
        c.pid = -1;
        // Saved before the reset, because the log line below tells a crash during deployment from
        // one in service.
        bool wasReady = c.ready;
        c.ready = false;
        // Kept for startAll, which reports it together with failedToStart_.
        lastStatus_ = status;
        if (!started_ || stopping_) {
            if (!started_ && !stopping_)
                failedToStart_ = c.group;
            if (stopping_ && status != 0)
                logLine(Level::Error, format("execution group %s ended with %s while stopping",
                                             c.group->name.c_str(), describeEnd(status).c_str()));
            writeStatus();
            return;
        }
        scheduleRestart(c);
        // Measured again from now and rounded down, so a 100 ms delay may be logged as 99.
        auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(c.restartAt - Clock::now());
        logLine(Level::Error,
                format("execution group %s ended unexpectedly (%s%s); restarting in %lld ms",
                       c.group->name.c_str(), describeEnd(status).c_str(),
                       wasReady ? "" : ", before it was ready",
                       static_cast<long long>(std::max<long long>(0, delay.count()))));
        writeStatus();
    }

    // One round of waiting: signals, control sockets, due restarts.
    void waitOnce(int timeoutMs) {
        // Built anew each round because control sockets come and go. Entry 0 is the signal
        // descriptor, and the null owner keeps both vectors on the same index.
        std::vector<pollfd> fds{{signals_, POLLIN, 0}};
        std::vector<Child*> owners{nullptr};
        for (Child& c : children_)
            if (c.control >= 0) {
                fds.push_back({c.control, POLLIN, 0});
                owners.push_back(&c);
            }
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0)
            return;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            Child& c = *owners[i];
            char byte = 0;
            // One byte per round is enough: poll reports the socket again while more is waiting.
            ssize_t got = ::read(c.control, &byte, 1);
            if (got == 1 && byte == 'R') {
                c.ready = true;
                // During the first start 'G' is held back until every group is ready; a restarted
                // group has nobody to wait for and gets it at once.
                if (started_)
                    go(c, true);
            } else if (got <= 0) {
                close(c.control);  // the process is ending; SIGCHLD follows
                c.control = -1;
            }
        }
        // Must come after the sockets: reaping closes control descriptors that fds still lists,
        // and an 'R' sent just before the end has to be counted first. It also runs after a
        // timeout, when it finds nothing.
        readSignals();
    }

    void go(Child& c, bool restarted) {
        char byte = 'G';
        if (::write(c.control, &byte, 1) != 1)
            return;
        if (restarted) {
            ++c.restarts;
            logLine(Level::Info,
                    format("execution group %s restarted (pid %d, restart %d)",
                           c.group->name.c_str(), static_cast<int>(c.pid), c.restarts));
        }
        writeStatus();
    }

    // Waits until every group is ready, then releases them together. Returns 1 for a failed
    // deployment or a timeout, and 0 both when started and when a stop request came first; run()
    // tells those two apart by stopRequested_.
    int startAll() {
        auto deadline = Clock::now() + kDeployLimit;
        while (!stopRequested_ && !failedToStart_) {
            bool all = std::all_of(children_.begin(), children_.end(),
                                   [](const Child& c) { return c.ready; });
            if (all)
                break;
            if (Clock::now() > deadline) {
                logLine(Level::Error,
                        "broker not started: execution groups did not deploy "
                        "within 120 seconds");
                return 1;
            }
            waitOnce(500);
        }
        // Tested before the stop request, so a failed deployment gives status 1 even when a stop
        // arrived in the same round.
        if (failedToStart_) {
            logLine(Level::Error,
                    format("broker %s not started: execution group %s failed to deploy (%s); "
                           "see the errors above",
                           config_.name.c_str(), failedToStart_->name.c_str(),
                           describeEnd(lastStatus_).c_str()));
            return 1;
        }
        if (stopRequested_)
            return 0;
        // Set before the first 'G', since go writes the status file and writeStatus says "running"
        // only when this is set.
        started_ = true;
        std::string groups;
        for (Child& c : children_) {
            go(c, false);
            groups += format("%s%s (pid %d)", groups.empty() ? "" : ", ", c.group->name.c_str(),
                             static_cast<int>(c.pid));
        }
        logLine(Level::Info, "broker " + config_.name + " started: " + groups);
        return 0;
    }

    void supervise() {
        while (!stopRequested_) {
            // Upper limit of one wait; a restart that is due sooner shortens it.
            int timeout = 1000;
            auto now = Clock::now();
            for (Child& c : children_)
                if (c.restartDue) {
                    if (c.restartAt <= now)
                        spawn(c);
                    else
                        timeout = std::min<int>(
                            timeout,
                            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 c.restartAt - now)
                                                 .count()) +
                                1);
                }
            waitOnce(timeout);
        }
    }

    void stopAll() {
        // Set before any signal is sent, so that ended() does not schedule a restart for the
        // groups stopped here.
        stopping_ = true;
        for (Child& c : children_)
            if (c.pid > 0)
                kill(c.pid, SIGTERM);
        auto deadline = Clock::now() + kStopGrace;
        bool killed = false;
        while (std::any_of(children_.begin(), children_.end(),
                           [](const Child& c) { return c.pid > 0; })) {
            if (!killed && Clock::now() > deadline) {
                for (Child& c : children_)
                    if (c.pid > 0) {
                        logLine(Level::Error,
                                format("execution group %s did not stop within 60 seconds; "
                                       "killing it",
                                       c.group->name.c_str()));
                        kill(c.pid, SIGKILL);
                    }
                // SIGKILL is sent once; the loop goes on until those processes have been reaped
                // too.
                killed = true;
            }
            waitOnce(200);
        }
    }

    // readBrokerState reads these lines by word position, so the order of the fields must change
    // in both places. A waiting group gives, for example, "group g1 pid -1 restarts 2 state
    // restarting".
    void writeStatus() {
        std::ostringstream s;
        s << "broker " << config_.name << " pid " << getpid() << " queue-manager "
          << config_.queueManager << "\n";
        for (const Child& c : children_)
            s << "group " << c.group->name << " pid " << c.pid << " restarts " << c.restarts
              << " state "
              << (c.pid < 0             ? "restarting"
                  : c.ready && started_ ? "running"
                                        : "starting")
              << "\n";
        if (std::string why = writeFileAtomically(path(config_.name, ".status"), s.str());
            !why.empty() && !statusWriteFailed_) {
            logLine(Level::Error, why);  // once: the broker runs on without a status file
            statusWriteFailed_ = true;
        }
    }

    // Held by reference, and each Child points into its groups, so the configuration must outlive
    // the supervisor.
    const BrokerConfig& config_;
    std::vector<Child> children_;
    // Stays open until the process ends, which is what frees the lock; stopBroker relies on that
    // to know the broker is gone.
    int lockFd_ = -1;
    int signals_ = -1;
    bool started_ = false;
    bool stopping_ = false;
    bool stopRequested_ = false;
    const GroupConfig* failedToStart_ = nullptr;
    int lastStatus_ = 0;
    bool statusWriteFailed_ = false;
};

// True when the broker's lock is held (the broker runs). When it is free, the
// pid and status files left by a broker that was killed are removed.
bool lockHeld(const std::string& name) {
    // Without O_CREAT: asking about a broker that never ran leaves no file behind.
    int fd = open(path(name, ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // The files are removed while the lock is held here, so a broker starting now cannot have
    // written them yet.
    if (!held) {
        unlink(path(name, ".pid").c_str());
        unlink(path(name, ".status").c_str());
    }
    close(fd);
    return held;
}

// The pid in the broker's pid file, when that process is this user's broker:
// it holds the broker's lock file open. 0 otherwise (also a pid file that a
// stranger or an old run left naming an unrelated process).
pid_t pidOfRunningBroker(const std::string& name) {
    std::string text;
    if (!readPrivateFile(path(name, ".pid"), &text))
        return 0;
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    // Rejects text without digits, and also 0, negative numbers and 1: kill would take 0 or a
    // negative number as a group of processes, and 1 is init.
    if (end == text.c_str() || pid <= 1 || pid > INT32_MAX)
        return 0;
    return processHasFileOpen(static_cast<pid_t>(pid), path(name, ".lock"))
               ? static_cast<pid_t>(pid)
               : 0;
}

// The run directory, checked; *missing when there is none (no broker ran).
bool trustedRunDirectory(bool* missing, std::string* why) {
    *why = checkRunDirectory(runDirectory(), false, missing);
    return why->empty();
}

}  // namespace

std::string runDirectory() {
    // An empty variable counts as unset. The environment is read on every call, so stop and status
    // find a broker only when they see the same settings as its start did.
    if (const char* d = std::getenv("DOCKEL_BROKER_RUN_DIR"); d && *d)
        return d;
    if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d)
        return std::string(d) + "/dockel-broker";
    return "/tmp/dockel-broker-" + std::to_string(getuid());
}

// Threads and processes created afterwards inherit the blocked set, so it has to be in place
// before they exist.
void blockBrokerSignals() {
    const sigset_t set = brokerSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int runBroker(const BrokerConfig& broker) {
    setLogOrigin(broker.name);
    return Supervisor(broker).run();
}

int stopBroker(const std::string& name, bool* wasRunning, std::string* why) {
    *wasRunning = false;
    bool missing = false;
    if (!trustedRunDirectory(&missing, why))
        return 1;
    if (missing || !lockHeld(name))
        return 0;
    *wasRunning = true;
    // The lock proves only that a broker runs; the pid still has to be confirmed before anything
    // is signalled.
    const pid_t pid = pidOfRunningBroker(name);
    if (pid <= 0) {
        *why = "broker " + name + " runs but its pid file " + path(name, ".pid") +
               " is missing, damaged or names a process that is not this user's broker; "
               "nothing was signalled";
        return 1;
    }
    if (kill(pid, SIGTERM) != 0) {
        *why = format("cannot signal broker %s (pid %d): %s", name.c_str(), static_cast<int>(pid),
                      std::strerror(errno));
        return 1;
    }
    // Longer than the broker's own grace period, which leaves it time to kill and reap slow groups
    // first.
    auto deadline = Clock::now() + kStopGrace + std::chrono::seconds(30);
    // Waits for the lock rather than the pid, which the system could give to another process
    // meanwhile.
    while (lockHeld(name)) {
        if (Clock::now() > deadline) {
            *why = format("broker %s (pid %d) did not stop within 90 seconds", name.c_str(),
                          static_cast<int>(pid));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // poll with a deadline
    }
    return 0;
}

int brokerStatus(const std::string& name, std::string* text) {
    bool missing = false;
    std::string why;
    if (!trustedRunDirectory(&missing, &why)) {
        *text = why + "\n";
        return 1;
    }
    if (missing || !lockHeld(name)) {
        *text = "broker " + name + " is not running\n";
        return 3;
    }
    std::string status;
    // The result is not needed: without a readable status file the text is just the line saying
    // that the broker runs.
    readPrivateFile(path(name, ".status"), &status);
    *text = "broker " + name + " is running\n" + status;
    return 0;
}

int readBrokerState(const std::string& name, BrokerState* state, std::string* why) {
    bool missing = false;
    if (!trustedRunDirectory(&missing, why))
        return 1;
    if (missing || !lockHeld(name))
        return 3;
    std::string text;
    readPrivateFile(path(name, ".status"), &text);
    std::istringstream in(text);
    std::string line;
    // Lines of another kind are skipped. Groups are added to those already in *state, so callers
    // should pass an empty one.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, key;
        words >> kind;
        if (kind == "broker") {
            std::string brokerName;
            long pid = 0;
            // key only swallows the labels: "broker B1 pid 4711 queue-manager QM1" gives pid 4711
            // and queue manager QM1.
            words >> brokerName >> key >> pid >> key >> state->queueManager;
            state->pid = static_cast<pid_t>(pid);
        } else if (kind == "group") {
            GroupState g;
            long pid = -1;
            words >> g.name >> key >> pid >> key >> g.restarts >> key >> g.state;
            g.pid = static_cast<pid_t>(pid);
            if (!g.name.empty())
                state->groups.push_back(g);
        }
    }
    return 0;
}

}  // namespace broker
