// Broker-scope notes made in one execution-group process and applied in another.
//
// Every execution group is a forked child that loads the real libdockel.so through its own
// cni::FlowEngine, under a broker name unique to the run, and keeps it for the whole run (the
// segment is attached once, not per iteration). The benchmark process never loads the plug-in:
// it only drives the children over pipes and times them.
//
//   CrossProcess  group A holds a Create node, group B an Apply node, both scope Broker. One
//                 iteration is one batch: A stores kBatch requests with fresh identifiers, then
//                 B applies a reply to each (CorrelId = the request's MsgId, default MatchOn)
//                 and checks that every reply left "out" carrying the stored ReplyToQ.
//   OneProcess    the same batch with both nodes in one group, scope ExecutionGroup or Broker.
//
// Before the timed loop the creating group stores `outstanding` notes whose identifiers no
// reply names (NumberOfApplications 0, no timeout), so they stay in the indexes for the whole
// run. Identifiers rise with every note, as identifiers given out by a queue manager do, and the
// requests carry the empty CorrelId of an ordinary request.
//
// Items are notes, so items_per_second is notes per second. The time is wall-clock time in this
// process and includes one pipe round trip per group and batch.
//
// The dead chain. The timed notes have NumberOfApplications 1; in CrossProcess each applied
// note moves to the segment's dead chain and waits there for A's garbage collector. With the
// large, nearly empty segment of this benchmark the collector runs once at start-up and then
// every 20 seconds, so during a run the dead chain mostly grows; the counter dead_notes is its
// length when the timed loop ends. The dead notes have left the segment indexes (B's search
// unlinks them), so neither B's searches nor the segment part of A's insertions walk them; they
// stay on A's local indexes, which insert from the tail. Does the growing chain show in the
// figures? Not in the batches themselves: runs with some 50 000 and some 700 000 dead notes give
// the same notes per second within the noise, and late_vs_early stays near 1. The cost is
// deferred to the collector's pass, which frees the whole chain while it holds A's note lock and
// the segment lock: a run long enough to contain a pass (--benchmark_min_time=25) shows it as
// one batch of a few hundred milliseconds in slowest_batch_ms. Runs of the default length contain
// no pass, so their notes per second leave the freeing of the used-up notes out. In OneProcess
// the owner releases each note when it applies it and the chain stays empty.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "broker/engine.h"
#include "sharedscope/sharedscope.h"

namespace {

constexpr int kBatch = 100;                      // notes per iteration
constexpr const char* kSegmentKSize = "262144";  // 256 MB: nothing runs out in a run
constexpr int kAnswerTimeoutMs = 300000;         // storing 10 000 notes is the slowest step
constexpr int kQuitTimeoutMs = 60000;

// ---- What the parent and a group say to each other ------------------------------------------

enum class Op : char { Fill = 'f', Create = 'c', Apply = 'a', Cycle = 'y', Quit = 'q' };

struct Command {
    Op op;
    uint32_t count;  // notes
    uint64_t first;  // sequence number of the first note
};

struct Answer {
    bool ok;
    char text[200];  // why not, when !ok
};
static_assert(sizeof(Command) <= PIPE_BUF && sizeof(Answer) <= PIPE_BUF);

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Answer failed(const std::string& why) {
    Answer a{false, {}};
    std::snprintf(a.text, sizeof a.text, "%s", why.c_str());
    return a;
}

// ---- One execution group (runs in a child) --------------------------------------------------

struct GroupSpec {
    std::string broker;
    std::string group;
    const char* scope;  // "Broker" or "ExecutionGroup"
    bool creates;       // Create nodes "fill" (never used up) and "create" (used up once)
    bool applies;       // Apply node "apply"
};

// A 24-byte identifier: "DK" and the big-endian sequence number, so later notes sort after
// earlier ones.
std::vector<uint8_t> noteId(uint64_t sequence) {
    std::vector<uint8_t> id(24, 0);
    id[0] = 'D';
    id[1] = 'K';
    for (int i = 0; i < 8; ++i) id[2 + i] = static_cast<uint8_t>(sequence >> (8 * (7 - i)));
    return id;
}

const char* const kStoredQueue = "STORED.QUEUE";

cni::InputMessage request(uint64_t sequence) {
    return cni::InputMessage::xml("<request/>").msgIdBytes(noteId(sequence)).replyToQ(kStoredQueue);
}

cni::InputMessage reply(uint64_t sequence) {
    return cni::InputMessage::xml("<reply/>")
        .msgId("REPLY")
        .correlIdBytes(noteId(sequence))
        .replyToQ("");
}

// Messages that left one node, by terminal.
struct Tally {
    long out = 0;
    long other = 0;
    std::string otherTerminal;
};

class Group {
  public:
    explicit Group(const GroupSpec& spec) : spec_(spec), harness_(options(spec)) {}

    Answer start() {
        harness_.loadPlugin(DOCKEL_PLUGIN_PATH);
        if (spec_.creates) {
            fill_ = harness_.createNode("flow", "DockelCreateNode", "fill");
            create_ = harness_.createNode("flow", "DockelCreateNode", "create");
            for (auto [node, uses] : {std::pair{fill_, "0"}, std::pair{create_, "1"}}) {
                if (harness_.setAttribute(node, "DockelScope", spec_.scope) != 0 ||
                    harness_.setAttribute(node, "TimeoutSeconds", "0") != 0 ||
                    harness_.setAttribute(node, "NumberOfApplications", uses) != 0)
                    return failed(spec_.group + ": Create attributes refused");
            }
            count(fill_, &fillTally_);
            count(create_, &createTally_);
        }
        if (spec_.applies) {
            apply_ = harness_.createNode("flow", "DockelApplyNode", "apply");
            if (harness_.setAttribute(apply_, "DockelScope", spec_.scope) != 0)
                return failed(spec_.group + ": Apply attributes refused");
            count(apply_, &applyTally_, false);
            // Counts what left "out"; the first reply of every command also shows the note it
            // found.
            harness_.sink(apply_, "out", [this](CciMessage* m) {
                ++applyTally_.out;
                if (!checkNext_)
                    return;
                checkNext_ = false;
                int rc = 0;
                CciElement* rootElement = cniRootElement(&rc, m);
                if (rootElement == nullptr) {
                    seenQueue_ = "(no root element)";
                    return;
                }
                const cni::Element root = cni::snapshot(rootElement);
                const cni::Element* queue = root.find("MQMD.ReplyToQ");
                seenQueue_ = queue == nullptr ? "(none)" : queue->valueText();
            });
        }
        harness_.takeLogs();  // the factory's greeting; from here on a log record is a failure
        return {true, {}};
    }

    Answer run(const Command& c) {
        Answer a{true, {}};
        switch (c.op) {
            case Op::Fill:
                a = store(fill_, fillTally_, c);
                break;
            case Op::Create:
                a = store(create_, createTally_, c);
                break;
            case Op::Apply:
                a = applyAll(c);
                break;
            case Op::Cycle:
                a = store(create_, createTally_, c);
                if (a.ok)
                    a = applyAll(c);
                break;
            case Op::Quit:
                break;
        }
        if (a.ok) {
            const std::vector<cni::Record> logs = harness_.takeLogs();
            if (!logs.empty())
                a = failed(spec_.group + ": unexpected log record " +
                           std::to_string(logs.front().messageNumber) + " " +
                           logs.front().traceText);
        }
        return a;
    }

    void stop() {
        for (cni::Node* node : {&apply_, &create_, &fill_})
            if (*node)
                harness_.deleteNode(*node);
    }

  private:
    static cni::FlowEngineOptions options(const GroupSpec& spec) {
        cni::FlowEngineOptions o;
        o.broker = spec.broker;
        o.executionGroup = spec.group;
        return o;
    }

    // Counting sinks on the node's output terminals (a capture would copy every tree), "out"
    // too unless the caller wires it itself.
    void count(cni::Node node, Tally* tally, bool withOut = true) {
        for (const std::string& t : harness_.outputTerminals(node)) {
            if (t == "out" && !withOut)
                continue;
            harness_.sink(node, t, [tally, t](CciMessage*) {
                if (t == "out") {
                    ++tally->out;
                } else {
                    ++tally->other;
                    tally->otherTerminal = t;
                }
            });
        }
    }

    Answer store(cni::Node node, Tally& tally, const Command& c) {
        if (!node)
            return failed(spec_.group + ": has no Create node");
        for (uint64_t s = c.first; s < c.first + c.count; ++s) {
            const long before = tally.out;
            const cni::Evaluation e = harness_.evaluate(node, request(s));
            if (e.threw)
                return failed(spec_.group + ": note " + std::to_string(s) +
                              ": Create threw: " + e.exception.traceText);
            if (tally.out != before + 1)
                return failed(spec_.group + ": note " + std::to_string(s) +
                              ": request did not leave out (" + tally.otherTerminal + ")");
        }
        return {true, {}};
    }

    Answer applyAll(const Command& c) {
        if (!apply_)
            return failed(spec_.group + ": has no Apply node");
        checkNext_ = true;
        seenQueue_.clear();
        for (uint64_t s = c.first; s < c.first + c.count; ++s) {
            const long before = applyTally_.out;
            const cni::Evaluation e = harness_.evaluate(apply_, reply(s));
            if (e.threw)
                return failed(spec_.group + ": note " + std::to_string(s) +
                              ": Apply threw: " + e.exception.traceText);
            if (applyTally_.out != before + 1)
                return failed(spec_.group + ": note " + std::to_string(s) +
                              ": reply did not leave out (" + applyTally_.otherTerminal + ")");
        }
        if (c.count > 0 && seenQueue_ != kStoredQueue)
            return failed(spec_.group + ": applied reply carries ReplyToQ '" + seenQueue_ + "'");
        return {true, {}};
    }

    GroupSpec spec_;
    cni::FlowEngine harness_;
    cni::Node fill_, create_, apply_;
    Tally fillTally_, createTally_, applyTally_;
    bool checkNext_ = false;
    std::string seenQueue_;
};

// The child's whole life: start the group, say how that went, then serve commands until Quit
// or until the parent goes away. The exit status is 0 only after an orderly end.
int serveGroup(const GroupSpec& spec, int commands, int answers) {
    try {
        Group group(spec);
        Answer started = group.start();
        if (!writeAll(answers, &started, sizeof started) || !started.ok) {
            group.stop();
            return 2;
        }
        Command c{};
        while (readAll(commands, &c, sizeof c) && c.op != Op::Quit) {
            const Answer a = group.run(c);
            if (!writeAll(answers, &a, sizeof a))
                break;
        }
        group.stop();
        return 0;
    } catch (const std::exception& e) {
        const Answer a = failed(spec.group + ": " + e.what());
        writeAll(answers, &a, sizeof a);
        return 3;
    }
}

// ---- The parent's side of a group ----------------------------------------------------------

// A forked execution group. The destructor ends it (Quit, then SIGKILL after a deadline) and
// reaps it on every path.
class GroupProcess {
  public:
    explicit GroupProcess(const GroupSpec& spec) : name_(spec.group) {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0)
            return;
        if (pipe(toParent) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Die with the benchmark; keep no other group's pipe ends open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(4);
            for (int fd : openParentEnds()) close(fd);
            close(toChild[1]);
            close(toParent[0]);
            _exit(serveGroup(spec, toChild[0], toParent[1]));
        }
        close(toChild[0]);
        close(toParent[1]);
        commands_ = toChild[1];
        answers_ = toParent[0];
        if (pid_ < 0) {
            closeEnds();
            return;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        openParentEnds().insert(openParentEnds().end(), {commands_, answers_});
    }

    ~GroupProcess() {
        end();
        closeEnds();
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    // The answer to the start-up or to the last command; false with the reason in *why.
    bool answer(std::string* why) {
        if (pid_ <= 0) {
            *why = "group " + name_ + ": could not be started";
            return false;
        }
        pollfd p{answers_, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, kAnswerTimeoutMs)) < 0 && errno == EINTR) {
        }
        if (ready != 1) {
            *why = "group " + name_ + ": no answer in time";
            return false;
        }
        Answer a{};
        if (!readAll(answers_, &a, sizeof a)) {
            *why = "group " + name_ + ": ended without answering";
            return false;
        }
        if (!a.ok)
            *why = a.text;
        return a.ok;
    }

    bool ask(Op op, uint64_t first, uint32_t count, std::string* why) {
        const Command c{op, count, first};
        if (!writeAll(commands_, &c, sizeof c)) {
            *why = "group " + name_ + ": gone";
            return false;
        }
        return answer(why);
    }

    // Asks the group to leave (deleting its nodes, detaching) and expects exit status 0.
    bool finish(std::string* why) {
        const int status = end();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        *why = "group " + name_ + ": did not leave in order (wait status " +
               std::to_string(status) + ")";
        return false;
    }

  private:
    // Quit, SIGKILL when the group does not end in time, reap; the wait status (-1 when there
    // was no group to end).
    int end() {
        if (pid_ <= 0)
            return -1;
        const Command quit{Op::Quit, 0, 0};
        if (!writeAll(commands_, &quit, sizeof quit) || !exited(kQuitTimeoutMs))
            kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    // Pipe ends that the parent holds for live groups; a new child closes them.
    static std::vector<int>& openParentEnds() {
        static std::vector<int> ends;
        return ends;
    }

    bool exited(int timeoutMs) {
        if (pidfd_ < 0)
            return false;
        pollfd p{pidfd_, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        return ready == 1;
    }

    void closeEnds() {
        std::vector<int>& ends = openParentEnds();
        for (int* fd : {&commands_, &answers_}) {
            if (*fd < 0)
                continue;
            ends.erase(std::remove(ends.begin(), ends.end(), *fd), ends.end());
            close(*fd);
            *fd = -1;
        }
    }

    std::string name_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// ---- One run -------------------------------------------------------------------------------

// A broker name unique to the run. Its segment and attach gate are removed when the run ends,
// after the groups (declared later, so ended first), whether they left in order or not.
class RunBroker {
  public:
    RunBroker() {
        static int counter = 0;
        name_ = "XP" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        key_ = static_cast<key_t>(brokerSegmentKey(name_.c_str()));
        remove();  // a leftover of an earlier run with a recycled pid
        currentKey = key_;
        setenv("DOCKEL_SHARED_MEMORY_KSIZE", kSegmentKSize, 1);
    }

    // On SIGINT or SIGTERM: the groups die with this process (PR_SET_PDEATHSIG); their segment
    // and attach gate are removed here, as the destructor would have.
    static void removeOnSignal(int signal) {
        if (const key_t key = currentKey; key != 0) {
            if (int id = shmget(key, 0, 0); id >= 0)
                shmctl(id, IPC_RMID, nullptr);
            if (int sem = semget(key, 0, 0); sem >= 0)
                semctl(sem, 0, IPC_RMID);
        }
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    ~RunBroker() {
        currentKey = 0;
        remove();
    }
    RunBroker(const RunBroker&) = delete;
    RunBroker& operator=(const RunBroker&) = delete;

    const std::string& name() const { return name_; }

    // Notes on the segment's dead chain; read while every group is idle between commands.
    long deadNotes() const {
        const int id = shmget(key_, 0, 0);
        if (id < 0)
            return 0;
        shmid_ds info{};
        if (shmctl(id, IPC_STAT, &info) != 0)
            return -1;
        void* at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1))
            return -1;
        const auto* base = static_cast<const unsigned char*>(at);
        const std::size_t size = info.shm_segsz;
        auto nextOf = [&](std::size_t note) {
            int32_t handle = -1;
            const std::size_t at = note + offsetof(dockelCreateInstance_t, nextGlobalP);
            if (at + sizeof handle <= size)
                std::memcpy(&handle, base + at, sizeof handle);
            return handle;
        };
        long n = 0;
        const long most = static_cast<long>(size / sizeof(globalDockelCreateInstance_t));
        for (int32_t h = nextOf(offsetof(sharedMemoryCB_t, deadAnchor)); h > 0 && n <= most;
             h = nextOf(static_cast<std::size_t>(h)))
            ++n;
        shmdt(at);
        return n;
    }

  private:
    void remove() const {
        if (int id = shmget(key_, 0, 0); id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        if (int sem = semget(key_, 0, 0); sem >= 0)
            semctl(sem, 0, IPC_RMID);
    }

    static inline volatile sig_atomic_t currentKey = 0;
    std::string name_;
    key_t key_ = 0;
};

// Wall time of each batch, to tell whether batches slow down as a run goes on.
class BatchTimes {
  public:
    explicit BatchTimes(benchmark::State& state) { times_.reserve(state.max_iterations); }
    void start() { started_ = std::chrono::steady_clock::now(); }
    void stop() { times_.push_back(std::chrono::steady_clock::now() - started_); }

    // Notes per second; the slowest batch (a collector pass over a long dead chain holds the
    // creating group's locks and shows here); and the mean time of the last tenth of the batches
    // over that of the first tenth (1 when the cost of a batch does not change during the run).
    void report(benchmark::State& state) const {
        state.SetItemsProcessed(state.iterations() * kBatch);
        if (!times_.empty())
            state.counters["slowest_batch_ms"] =
                std::chrono::duration<double, std::milli>(
                    *std::max_element(times_.begin(), times_.end()))
                    .count();
        const std::size_t tenth = times_.size() / 10;
        if (tenth == 0)
            return;
        const auto sum = [](auto from, auto to) {
            return std::accumulate(from, to, std::chrono::steady_clock::duration::zero()).count();
        };
        const double early = static_cast<double>(sum(times_.begin(), times_.begin() + tenth));
        const double late = static_cast<double>(sum(times_.end() - tenth, times_.end()));
        state.counters["late_vs_early"] = early > 0 ? late / early : 0;
    }

  private:
    std::chrono::steady_clock::time_point started_;
    std::vector<std::chrono::steady_clock::duration> times_;
};

void BM_CrossProcess(benchmark::State& state) {
    const auto outstanding = static_cast<uint32_t>(state.range(0));
    RunBroker broker;
    GroupProcess a({broker.name(), "A", "Broker", true, false});
    std::string why;
    if (!a.answer(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    GroupProcess b({broker.name(), "B", "Broker", false, true});
    if (!b.answer(&why) || !a.ask(Op::Fill, 0, outstanding, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    BatchTimes times(state);
    uint64_t next = outstanding;
    for (auto _ : state) {
        times.start();
        if (!a.ask(Op::Create, next, kBatch, &why) || !b.ask(Op::Apply, next, kBatch, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        times.stop();
        next += kBatch;
    }
    times.report(state);
    state.counters["dead_notes"] = static_cast<double>(broker.deadNotes());
    if (!b.finish(&why) || !a.finish(&why))
        state.SkipWithError(why.c_str());
}

void BM_OneProcess(benchmark::State& state, const char* scope) {
    const auto outstanding = static_cast<uint32_t>(state.range(0));
    RunBroker broker;
    GroupProcess g({broker.name(), "G", scope, true, true});
    std::string why;
    if (!g.answer(&why) || !g.ask(Op::Fill, 0, outstanding, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    BatchTimes times(state);
    uint64_t next = outstanding;
    for (auto _ : state) {
        times.start();
        if (!g.ask(Op::Cycle, next, kBatch, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        times.stop();
        next += kBatch;
    }
    times.report(state);
    if (!g.finish(&why))
        state.SkipWithError(why.c_str());
}

void outstandingCounts(benchmark::internal::Benchmark* b) {
    b->ArgName("outstanding")->Arg(0)->Arg(1000)->Arg(10000);
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CrossProcess)->Apply(outstandingCounts);
BENCHMARK_CAPTURE(BM_OneProcess, ExecutionGroup, "ExecutionGroup")->Apply(outstandingCounts);
BENCHMARK_CAPTURE(BM_OneProcess, Broker, "Broker")->Apply(outstandingCounts);

}  // namespace

int main(int argc, char** argv) {
    // A group that died must not take the benchmark with it when it is written to.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, RunBroker::removeOnSignal);
    std::signal(SIGTERM, RunBroker::removeOnSignal);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
