// Helpers for tests and benchmarks that run the broker as a user does: a
// private messaging root and run directory, processes started with a clean
// end, the demo's queues, and polls with deadlines.
//
// Everything a Sandbox starts is killed and reaped when it ends, also when a
// test fails half-way; shared memory segments made by its processes that no
// process uses any more are removed.
#ifndef DOCKEL_TESTS_SUPPORT_E2E_H
#define DOCKEL_TESTS_SUPPORT_E2E_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Polls condition every 20 ms until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process with its standard output and error in files.
class Process {
  public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
    Process& operator=(Process&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(status_, o.status_);
        return *this;
    }
    ~Process() { kill(SIGKILL); }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits for the end; false when it still runs at the deadline.
    bool wait(std::chrono::milliseconds limit) {
        return waitUntil([this] { return !running(); }, limit);
    }
    // Signals it; SIGKILL also reaps it.
    void kill(int signal) {
        if (pid_ <= 0)
            return;
        ::kill(pid_, signal);
        if (signal == SIGKILL) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }
    int exitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

inline std::set<int> sharedSegments() {
    std::set<int> ids;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key = 0, id = 0;
        if (f >> key >> id)
            ids.insert(static_cast<int>(id));
    }
    return ids;
}

// Paths of the programs under test, from the build.
struct Programs {
    std::string broker, mq, requester, pluginDir, examples;
};

// A private messaging root and run directory, with the demo's queues.
class Sandbox {
  public:
    explicit Sandbox(Programs programs) : p(std::move(programs)) {
        segmentsBefore_ = sharedSegments();
        char pattern[] = "/tmp/dockel-e2e-XXXXXX";
        dir = mkdtemp(pattern);
        fs::create_directories(dir / "mq");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);  // the broker trusts no other
        setenv("DOCKEL_MQ_ROOT", (dir / "mq").c_str(), 1);
        setenv("DOCKEL_BROKER_RUN_DIR", (dir / "run").c_str(), 1);
    }
    ~Sandbox() {
        stopBroker();
        for (pid_t pid : groupPids_) ::kill(pid, SIGKILL);
        for (int id : sharedSegments()) {
            shmid_ds info{};
            if (segmentsBefore_.count(id) || shmctl(id, IPC_STAT, &info) != 0)
                continue;
            if (info.shm_nattch == 0 && ::kill(info.shm_cpid, 0) != 0)
                shmctl(id, IPC_RMID, nullptr);
        }
        std::error_code ec;
        if (!std::getenv("DOCKEL_E2E_KEEP"))
            fs::remove_all(dir, ec);
    }

    // Runs a command to its end (at most limit); returns its exit status, or
    // -1 when it had to be killed. Output in out/err when given.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr,
            std::string* err = nullptr,
            std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        fs::path o = dir / "cmd.out", e = dir / "cmd.err";
        Process proc(argv, o, e);
        bool ended = proc.wait(limit);
        if (!ended)
            proc.kill(SIGKILL);
        if (out)
            *out = readFile(o);
        if (err)
            *err = readFile(e);
        return ended ? proc.exitStatus() : -1;
    }

    // With DOCKEL_E2E_AMQP_URL set, NT_QM is a remote queue manager on that
    // broker, and its queues are emptied first (the broker outlives a test).
    void setupQueues(const std::vector<std::string>& extra = {}) {
        const char* url = std::getenv("DOCKEL_E2E_AMQP_URL");
        bool remote = url != nullptr && *url != '\0';
        if (remote)
            run({p.mq, "create-qmgr", "NT_QM", "--url", url});
        run({"/bin/sh", p.examples + "/setup-queues", p.mq, "NT_QM"});
        for (const std::string& q : extra) run({p.mq, "define-queue", "NT_QM", q});
        if (remote)
            for (auto& [queue, depth] : depths()) run({p.mq, "clear-queue", "NT_QM", queue});
    }

    std::map<std::string, int> depths() {
        std::string out;
        run({p.mq, "depth", "NT_QM"}, &out);
        std::map<std::string, int> d;
        std::istringstream in(out);
        std::string name;
        int n = 0;
        while (in >> name >> n) d[name] = n;
        return d;
    }

    // Starts the broker on the flow file; true once it reports "started",
    // false when it ended (or did not start within the limit).
    bool startBroker(const std::string& flowFile) {
        log = dir / "broker.log";
        broker_ = Process(
            {p.broker, "start", "--plugin-dir", p.pluginDir, "--log", log.string(), flowFile},
            dir / "broker.out", dir / "broker.err");
        bool started = waitUntil(
            [this] {
                return readFile(log).find("INFO broker DEMO started: ") != std::string::npos ||
                       !broker_.running();
            },
            std::chrono::seconds(60));
        noteGroups();
        return started && broker_.running();
    }

    // Pids of the execution groups now in the status file (remembered for
    // the clean-up).
    std::map<std::string, pid_t> groups() {
        std::map<std::string, pid_t> pids;
        std::istringstream in(readFile(dir / "run" / "DEMO.status"));
        std::string word, name;
        long pid = 0;
        while (in >> word) {
            if (word == "group" && in >> name >> word >> pid) {
                pids[name] = static_cast<pid_t>(pid);
                if (pid > 0)
                    groupPids_.insert(static_cast<pid_t>(pid));
            }
        }
        return pids;
    }
    void noteGroups() { groups(); }

    // Orderly stop through the command; true when the broker ended with 0.
    bool stopBroker() {
        if (!broker_.running())
            return false;
        noteGroups();
        run({p.broker, "stop", "DEMO"});
        bool ended = broker_.wait(std::chrono::seconds(90));
        if (!ended)
            broker_.kill(SIGKILL);
        return ended && broker_.exitStatus() == 0;
    }
    bool brokerRunning() { return broker_.running(); }
    // The broker process itself (for signals).
    Process& brokerProcess() { return broker_; }
    // Starts the broker without waiting for it to report anything.
    void launchBroker(const std::string& flowFile) {
        log = dir / "broker.log";
        broker_ = Process(
            {p.broker, "start", "--plugin-dir", p.pluginDir, "--log", log.string(), flowFile},
            dir / "broker.out", dir / "broker.err");
    }
    std::string logText() { return readFile(log); }

    // Leftover processes of the execution groups.
    bool groupsGone() {
        for (pid_t pid : groupPids_)
            if (::kill(pid, 0) == 0) {
                std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
                if (stat.find(") Z ") == std::string::npos)
                    return false;
            }
        return true;
    }

    // Shared memory segments made by an execution-group process of this broker that still
    // exist (the last process out of a segment removes it).
    int segmentsOfGroups() {
        noteGroups();
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        std::getline(in, line);
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            long key = 0, id = 0, perms = 0, size = 0, creator = 0;
            if (f >> key >> id >> perms >> size >> creator &&
                groupPids_.count(static_cast<pid_t>(creator)))
                ++n;
        }
        return n;
    }

    Programs p;
    fs::path dir;
    fs::path log;

  private:
    Process broker_;
    std::set<pid_t> groupPids_;
    std::set<int> segmentsBefore_;
};

}  // namespace e2e

#endif  // DOCKEL_TESTS_SUPPORT_E2E_H
