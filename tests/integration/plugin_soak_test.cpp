// Crash soak through the real plug-in: four execution-group processes, each a forked child that
// loads libdockel.so through the engine with a Create and an Apply node of scope Broker, make
// notes and apply replies to each other's notes while the parent kills one of them at random
// every few hundred milliseconds with SIGKILL and restarts it under its execution-group name.
// Some kills land while the victim holds the segment's global lock: a third of those with the
// heap's must-complete record naming the victim, as when a process dies inside a heap update, and
// a third inside a change of the segment indexes (one of its notes half linked or half released,
// the trees left as they were); the next process to take the lock repairs the heap or the
// indexes. Should a process still meet the record (it then
// ends with status 1 or gets a broker exception), it must have been left by a killed process,
// and the process is restarted like a killed one.
//
// The workers publish what they did in memory shared with the parent: which notes exist, how
// often each was applied with the right stored data, and every other outcome. Afterwards a
// checker process (the statically linked modules, attached as an execution group of its own)
// runs the heap checker and compares the segment's chains with that record, and the processes
// leave one by one until the last one out removes the segment.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "broker/engine.h"
#include "heap/heap.h"
#include "integration/global_test_support.h"
#include "store/segment.h"

namespace {

using namespace globaltest;
using Clock = std::chrono::steady_clock;

constexpr int WORKERS = 4;
constexpr auto SOAK_TIME = std::chrono::seconds(40);
constexpr int MAX_INCARNATIONS = 1024;  // processes started over the run
constexpr int MAX_NOTES = 1 << 14;      // notes one process makes at most
constexpr int OUTSTANDING = 48;         // own notes a worker keeps alive at most
constexpr int RECENT = 64;              // replies name one of the target's newest notes
constexpr int HOLD_EVERY = 6;           // every sixth kill takes a worker holding the lock
constexpr int HOLD_LOCK = 1;            // what the parent asks of the worker it will kill then
constexpr int HOLD_INSIDE_UPDATE = 2;
constexpr int HOLD_INSIDE_INDEX_CHANGE = 3;
constexpr int AWAIT_MS = 30000;  // every wait of the parent ends by then
const char* const SEGMENT_KSIZE = "1024";

// Create node settings per execution group: limits of one and two applications, with and
// without expiry.
struct GroupSettings {
    int numberOfApplications;
    int timeoutSeconds;  // 0: the note does not expire
};
constexpr GroupSettings SETTINGS[WORKERS] = {{1, 0}, {2, 0}, {1, 1}, {2, 2}};

// Where the heap sits in a segment of this build.
constexpr std::size_t HEAP_OFFSET = shmemHeapOffset(sizeof(sharedMemoryCB_t));

// ---- What the workers publish -----------------------------------------------------------------

struct NoteRecord {
    std::atomic<uint8_t> applied;   // replies that left `out` carrying this note's data
    std::atomic<uint8_t> inFlight;  // replies under way; stays set when the replier was killed
};

// One process started for a group. Its notes are numbered 0..created-1.
struct Incarnation {
    std::atomic<int> group;
    std::atomic<int> pid;
    std::atomic<int> created;
    std::atomic<int> refusedBy;  // process named by the heap's must-complete record when this
                                 // one failed (broker exception or exit); 0 none
    NoteRecord notes[MAX_NOTES];
};

struct Soak {
    std::atomic<int> stop;
    std::atomic<int> current[WORKERS];   // incarnation serving each group now
    std::atomic<int> previous[WORKERS];  // the one before it, -1 none
    std::atomic<int> holdLock[WORKERS];  // the parent asks a worker to take the global lock
    std::atomic<long> creates, applied, noMatch, wrongData, otherOutcome;
    // Broker exceptions not explained by an open heap update, and those that are.
    std::atomic<long> exceptions, refusedExceptions;
    std::atomic<int> firstException;  // message number of the first of either kind
    // Heap updates left open by killed processes: how many so far, the latest one's process,
    // and that process while its successor starts (0 otherwise).
    std::atomic<int> updateWindows, lastUpdateOwner, openUpdateOwner;
    Incarnation incarnations[MAX_INCARNATIONS];
};

// MsgId of a note, unique over the run; its stored data (the request's ReplyToQ) names it too.
std::string noteId(int slot, int n) {
    char id[24];
    std::snprintf(id, sizeof id, "s%04dn%05d", slot, n);
    return id;
}
std::string storedData(const std::string& id) {
    return "Q." + id;
}
// The incarnation and number a stored MsgId names; false for anything else.
bool parseNoteId(const unsigned char* msgId, int* slot, int* n) {
    char text[DOCKEL_ID_LENGTH + 1] = {};
    std::memcpy(text, msgId, DOCKEL_ID_LENGTH);
    char tail = 0;
    return std::sscanf(text, "s%4dn%5d%c", slot, n, &tail) == 2 && *slot >= 0 &&
           *slot < MAX_INCARNATIONS && *n >= 0 && *n < MAX_NOTES;
}

// A read-only mapping of the run's segment, given up again when the view goes.
class SegmentView {
  public:
    explicit SegmentView(const char* broker) {
        const int id = shmget(keyOf(broker), 0, 0);
        void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (at != reinterpret_cast<void*>(-1))
            base_ = static_cast<const char*>(at);
    }
    ~SegmentView() {
        if (base_ != nullptr)
            shmdt(base_);
    }
    SegmentView(const SegmentView&) = delete;
    SegmentView& operator=(const SegmentView&) = delete;
    explicit operator bool() const { return base_ != nullptr; }
    const char* at(std::size_t offset) const { return base_ + offset; }
    template <class T>
    T read(std::size_t offset) const {
        T value;
        std::memcpy(&value, base_ + offset, sizeof value);
        return value;
    }

  private:
    const char* base_ = nullptr;
};

// The process that the heap's must-complete record names, 0 when none.
int heapUpdateOwner(const char* broker) {
    const SegmentView segment(broker);
    return segment ? segment.read<heapHeader_t>(HEAP_OFFSET).mustCompletePid : 0;
}

// The heap's must-complete record, the segment's pid list and what the heap checker finds, as
// text for failure messages (read without the lock).
std::string segmentState(const char* broker) {
    const SegmentView segment(broker);
    if (!segment)
        return "segment not attachable";
    std::string text = "heap update owner " +
                       std::to_string(segment.read<heapHeader_t>(HEAP_OFFSET).mustCompletePid) +
                       ", pid list";
    const int32_t list =
        segment.read<shmemCB_t>(shmemCBOffset(sizeof(sharedMemoryCB_t))).pidListHandle;
    const int32_t slots = list == -1 ? 0 : segment.read<int32_t>(list);
    for (int i = 0; i < slots && i < 100; ++i)
        text += " " + std::to_string(segment.read<int32_t>(list + 4 + 4 * i));
    char damage[256] = "";
    text += heapCheckHeap(segment.at(HEAP_OFFSET), damage, sizeof damage) == 0
                ? std::string("; heap sound")
                : "; heap damaged: " + std::string(damage);
    return text;
}

// What a worker saw of open heap updates before an evaluation.
struct UpdateWatch {
    int windows = 0;
    int open = 0;
    static UpdateWatch of(const Soak* soak) {
        return {soak->updateWindows.load(), soak->openUpdateOwner.load()};
    }
};

// The killed process whose open heap update explains a failure met since `before`, or 0. The
// heap's record may have been reset by the time the failure is seen, so the parent's record of
// open updates counts too: one open at the start, open now, or opened since.
int refusingOwner(const Soak* soak, const UpdateWatch& before, const char* broker) {
    if (const int owner = heapUpdateOwner(broker); owner != 0 && owner != getpid())
        return owner;
    if (before.open != 0)
        return before.open;
    if (const int open = soak->openUpdateOwner.load(); open != 0)
        return open;
    return soak->updateWindows.load() != before.windows ? soak->lastUpdateOwner.load() : 0;
}

// In a worker process: where it records failures, and what it saw of open heap updates before
// its current evaluation (read by the exit handler, which may run on any thread).
struct FailureRecord {
    Soak* soak = nullptr;
    Incarnation* me = nullptr;
    std::atomic<int> windows, open;
    char broker[64] = "";

    void watch() {
        const UpdateWatch now = UpdateWatch::of(soak);
        windows.store(now.windows);
        open.store(now.open);
    }
    UpdateWatch before() const { return {windows.load(), open.load()}; }
};
FailureRecord failureRecord;

// A broker exception is explained by an update a killed process left open (the parent checks
// that the owner recorded was killed).
void recordException(const cni::Evaluation& e, const char* node) {
    Soak* soak = failureRecord.soak;
    const int owner = refusingOwner(soak, failureRecord.before(), failureRecord.broker);
    if (owner != 0)
        failureRecord.me->refusedBy.store(owner);
    std::atomic<long>& count = owner != 0 ? soak->refusedExceptions : soak->exceptions;
    if (count.fetch_add(1) == 0) {
        soak->firstException.store(e.exception.messageNumber);
        std::fprintf(stderr, "[%d] %s node raised message %d (%s), open heap update of %d\n",
                     getpid(), node, e.exception.messageNumber, e.exception.traceText.c_str(),
                     owner);
    }
}

// Records a failing exit of a worker (the plug-in's exit on heap refusal or on a second
// shared-memory failure). Orderly ends and kills do not come here.
void recordExit() {
    if (failureRecord.me == nullptr)
        return;
    if (const int owner =
            refusingOwner(failureRecord.soak, failureRecord.before(), failureRecord.broker))
        failureRecord.me->refusedBy.store(owner);
}

// ---- One execution-group process --------------------------------------------------------------

// Leaves one of this process's notes on the segment indexes half changed, as a process killed
// inside a change does: the change recorded in the control block, and the note either half
// released (off the MsgId chain only) or half inserted (on the MsgId chain only). The trees are
// left as they are. False when the process has no note on the indexes.
bool leaveIndexChangeOpen(unsigned char* at, bool release) {
    auto* control = reinterpret_cast<sharedMemoryCB_t*>(at);
    auto noteAt = [&](int32_t handle) {
        return reinterpret_cast<dockelCreateInstance_t*>(at + handle);
    };
    int32_t handle = -1;
    for (const globalDockelCreateInstance_t* anchor :
         {&control->indexAnchor, &control->unorderedAnchor}) {  // placed, or waiting
        handle = anchor->instance.nextGlobalMsgIdP;
        while (handle != -1 &&
               reinterpret_cast<globalDockelCreateInstance_t*>(noteAt(handle))->ownerPid !=
                   getpid())
            handle = noteAt(handle)->nextGlobalMsgIdP;
        if (handle != -1)
            break;
    }
    if (handle == -1)
        return false;
    control->indexUpdatePid = getpid();
    control->indexUpdateHandle = handle;
    dockelCreateInstance_t* note = noteAt(handle);
    auto unlink = [&](int32_t dockelCreateInstance_t::*next,
                      int32_t dockelCreateInstance_t::*prev) {
        dockelCreateInstance_t* previous = noteAt(note->*prev);
        previous->*next = note->*next;
        if (note->*next != -1)
            noteAt(note->*next)->*prev = note->*prev;
    };
    if (release) {
        note->segmentState = SEGMENT_NOTE_UNLINKED;
        unlink(&dockelCreateInstance_t::nextGlobalMsgIdP,
               &dockelCreateInstance_t::prevGlobalMsgIdP);
    } else {
        unlink(&dockelCreateInstance_t::nextGlobalCorrelIdP,
               &dockelCreateInstance_t::prevGlobalCorrelIdP);
        unlink(&dockelCreateInstance_t::nextGlobalBothP, &dockelCreateInstance_t::prevGlobalBothP);
    }
    return true;
}

// Takes the segment's global lock through a mapping of its own and, as asked, names this process
// in the heap's must-complete record as if inside an update, or leaves a change of the segment
// indexes open; says so and waits to be killed.
int holdGlobalLockUntilKilled(Child& self, const std::string& broker, int hold) {
    unsigned char* at = lockSegmentDirectly(broker);
    if (at == nullptr) {
        self.tell('x');
        return 5;
    }
    if (hold == HOLD_INSIDE_UPDATE) {
        const int32_t pid = getpid();
        std::memcpy(at + HEAP_OFFSET + offsetof(heapHeader_t, mustCompletePid), &pid, sizeof pid);
    }
    const bool indexChangeOpen =
        hold == HOLD_INSIDE_INDEX_CHANGE && leaveIndexChangeOpen(at, getpid() % 2 == 0);
    self.tell(indexChangeOpen ? 'i' : 'h');
    self.hear();  // the parent kills this process here
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(at + GLOBAL_LOCK_OFFSET));
    shmdt(at);
    return 6;
}

class Worker {
  public:
    Worker(Child& self, const std::string& broker, int group, int slot, Soak* soak)
        : self_(self),
          broker_(broker),
          group_(group),
          slot_(slot),
          soak_(soak),
          me_(soak->incarnations[slot]),
          random_(static_cast<unsigned>(getpid())) {}

    int run() {
        setenv(sharedSegmentEnvironmentVariableName, SEGMENT_KSIZE, 1);
        failureRecord.soak = soak_;
        failureRecord.me = &me_;
        std::snprintf(failureRecord.broker, sizeof failureRecord.broker, "%s", broker_.c_str());
        std::atexit(recordExit);
        failureRecord.watch();
        cni::FlowEngineOptions options;
        options.broker = broker_;
        options.executionGroup = "EG" + std::to_string(group_ + 1);
        cni::FlowEngine h(options);
        h.loadPlugin(DOCKEL_PLUGIN_PATH);
        create_ = h.createNode("flow", "DockelCreateNode", "create");
        apply_ = h.createNode("flow", "DockelApplyNode", "apply");
        const GroupSettings& s = SETTINGS[group_];
        if (h.setAttribute(create_, "DockelScope", "Broker") != 0 ||
            h.setAttribute(create_, "NumberOfApplications",
                           std::to_string(s.numberOfApplications)) != 0 ||
            (s.timeoutSeconds != 0 &&
             h.setAttribute(create_, "TimeoutSeconds", std::to_string(s.timeoutSeconds)) != 0) ||
            h.setAttribute(apply_, "DockelScope", "Broker") != 0) {
            std::fprintf(stderr, "[%d] EG%d: attribute refused; %s\n", getpid(), group_ + 1,
                         segmentState(broker_.c_str()).c_str());
            return 2;
        }
        h.captureAll(create_);
        h.captureAll(apply_);
        self_.tell('r');
        while (soak_->stop.load() == 0) {
            if (const int hold = soak_->holdLock[group_].load(); hold != 0)
                return holdGlobalLockUntilKilled(self_, broker_, hold);
            prune();
            if (mine_.size() < OUTSTANDING && me_.created.load() < MAX_NOTES && random_() % 2 == 0)
                createNote(h);
            else
                applyReply(h);
        }
        self_.tell('s');
        self_.hear();  // leave
        h.deleteNode(apply_);
        h.deleteNode(create_);
        return 0;
    }

  private:
    // Forgets own notes that are used up or have expired (with a second's grace for the alarm).
    void prune() {
        const GroupSettings& s = SETTINGS[group_];
        const auto now = Clock::now();
        std::erase_if(mine_, [&](const std::pair<int, Clock::time_point>& note) {
            return me_.notes[note.first].applied.load() >= s.numberOfApplications ||
                   (s.timeoutSeconds != 0 &&
                    now - note.second > std::chrono::seconds(s.timeoutSeconds + 1));
        });
    }

    void createNote(cni::FlowEngine& h) {
        const int n = me_.created.load();
        const std::string id = noteId(slot_, n);
        h.clear();
        failureRecord.watch();
        const cni::Evaluation e = h.evaluate(
            create_,
            cni::InputMessage::xml("<request/>").msgId(id).correlId("").replyToQ(storedData(id)));
        const bool passedOn = !e.threw && h.outputs("create", "out").size() == 1;
        if (e.threw)
            recordException(e, "Create");
        else if (!passedOn)
            soak_->otherOutcome.fetch_add(1);
        if (!passedOn)
            me_.notes[n].inFlight.store(1);  // whether it was stored is unknown
        me_.created.store(n + 1);
        if (passedOn) {
            mine_.emplace_back(n, Clock::now());
            soak_->creates.fetch_add(1);
        }
    }

    // A reply naming one of the newest notes of a random group (its own too), now and then one
    // of the group's previous, killed, process.
    void applyReply(cni::FlowEngine& h) {
        const int group = static_cast<int>(random_() % WORKERS);
        const int previous = soak_->previous[group].load();
        const int slot =
            previous >= 0 && random_() % 8 == 0 ? previous : soak_->current[group].load();
        if (slot < 0)
            return;
        Incarnation& target = soak_->incarnations[slot];
        const int created = target.created.load();
        if (created == 0)
            return;
        const int n = created - 1 - static_cast<int>(random_() % std::min(created, RECENT));
        NoteRecord& note = target.notes[n];
        const std::string id = noteId(slot, n);
        note.inFlight.fetch_add(1);
        h.clear();
        failureRecord.watch();
        const cni::Evaluation e = h.evaluate(
            apply_, cni::InputMessage::xml("<reply/>").msgId("R").correlId(id).replyToQ(""));
        const std::vector<cni::Output> out = h.outputs("apply", "out");
        const std::vector<cni::Output> noMatch = h.outputs("apply", "noMatch");
        if (e.threw) {
            recordException(e, "Apply");
        } else if (out.size() == 1 && noMatch.empty()) {
            const std::string data = out[0].text("MQMD.ReplyToQ");
            if (data == storedData(id)) {
                note.applied.fetch_add(1);
                soak_->applied.fetch_add(1);
            } else {
                std::fprintf(stderr, "[%d] reply for %s carried '%s'\n", getpid(), id.c_str(),
                             data.c_str());
                soak_->wrongData.fetch_add(1);
            }
        } else if (noMatch.size() == 1 && out.empty()) {
            soak_->noMatch.fetch_add(1);
        } else {
            soak_->otherOutcome.fetch_add(1);
        }
        note.inFlight.fetch_sub(1);
    }

    Child& self_;
    const std::string broker_;
    const int group_;
    const int slot_;
    Soak* const soak_;
    Incarnation& me_;
    std::minstd_rand random_;
    cni::Node create_, apply_;
    std::deque<std::pair<int, Clock::time_point>> mine_;  // own notes still usable: number, made
};

// ---- The checker ------------------------------------------------------------------------------

struct Checker {
    Soak* soak;
    int slots;  // incarnations started
    std::set<int> live;
    std::set<int> killed;
    std::set<std::pair<int, int>> indexed;  // (incarnation, note) on the MsgId index
    int dead = 0;                           // notes on the dead chain

    bool listed(const pidList_t* list, int pid) const {
        for (int i = 0; list != nullptr && i < list->numSlots; ++i)
            if (list->slots[i] == pid)
                return true;
        return false;
    }

    // Every note on the chain belongs to a live, listed process and to the incarnation its MsgId
    // names, which made it with its group's limit and applied it no more often than that.
    bool notesBelongToLiveProcesses(const globalChain_t& chain, dockelCreateInstance_t* anchor,
                                    const char* name) {
        const auto* list =
            static_cast<const pidList_t*>(handleToAddress(shmemCBP_Broker->pidListHandle, TRUE));
        for (dockelCreateInstance_t* n = globalNextOf(anchor, chain, TRUE); n != nullptr;
             n = globalNextOf(n, chain, TRUE)) {
            const auto* block = reinterpret_cast<const globalDockelCreateInstance_t*>(n);
            int slot = -1, number = -1;
            const bool named = parseNoteId(n->msgId, &slot, &number);
            const int owner = block->ownerPid;
            const char* fault = nullptr;
            if (!named || slot >= slots)
                fault = "names no note of this run";
            else if (live.count(owner) == 0)
                fault = killed.count(owner) != 0 ? "belongs to a killed process"
                                                 : "belongs to no live worker";
            else if (!listed(list, owner))
                fault = "belongs to a process missing from the pid list";
            else if (soak->incarnations[slot].pid.load() != owner)
                fault = "was not made by the process it names";
            else if (block->numberOfApplications !=
                     SETTINGS[soak->incarnations[slot].group.load()].numberOfApplications)
                fault = "carries the wrong limit";
            else if (n->numTimesApplied > block->numberOfApplications)
                fault = "was applied more often than its limit";
            if (fault != nullptr) {
                std::fprintf(stderr, "note %.24s of process %d on the %s chain %s\n",
                             reinterpret_cast<const char*>(n->msgId), owner, name, fault);
                return false;
            }
            if (&chain == &GLOBAL_MSGID_CHAIN)
                indexed.emplace(slot, number);
            else if (&chain == &GLOBAL_DEAD_CHAIN)
                ++dead;
        }
        return true;
    }

    // For a live group whose notes do not expire the MsgId index holds exactly the notes not yet
    // used up, each with as many applications as replies carried its data. Notes whose fate is
    // unknown (a replier was killed while applying it) are left out.
    bool indexMatchesWhatHappened() {
        for (int group = 0; group < WORKERS; ++group) {
            const GroupSettings& s = SETTINGS[group];
            if (s.timeoutSeconds != 0)
                continue;
            const int slot = soak->current[group].load();
            Incarnation& inc = soak->incarnations[slot];
            for (int n = 0; n < inc.created.load(); ++n) {
                const NoteRecord& note = inc.notes[n];
                if (note.inFlight.load() != 0)
                    continue;
                const bool expected = note.applied.load() < s.numberOfApplications;
                if (expected != (indexed.count({slot, n}) != 0)) {
                    std::fprintf(stderr, "note %s applied %d of %d times is %s the index\n",
                                 noteId(slot, n).c_str(), note.applied.load(),
                                 s.numberOfApplications, expected ? "missing from" : "still on");
                    return false;
                }
            }
        }
        return true;
    }

    bool appliedCountsMatch() {
        for (dockelCreateInstance_t* n =
                 globalNextOf(&cb()->indexAnchor.instance, GLOBAL_MSGID_CHAIN, TRUE);
             n != nullptr; n = globalNextOf(n, GLOBAL_MSGID_CHAIN, TRUE)) {
            int slot = -1, number = -1;
            parseNoteId(n->msgId, &slot, &number);
            const NoteRecord& note = soak->incarnations[slot].notes[number];
            if (note.inFlight.load() == 0 && note.applied.load() != n->numTimesApplied) {
                std::fprintf(stderr,
                             "note %s counts %d applications, replies carried it %d times\n",
                             noteId(slot, number).c_str(), n->numTimesApplied, note.applied.load());
                return false;
            }
        }
        return true;
    }

    bool registryNamesTheLiveProcesses(const std::string& broker) {
        std::vector<std::string> expected{entryText(broker, "CHECK", getpid())};
        for (int group = 0; group < WORKERS; ++group)
            expected.push_back(entryText(broker, "EG" + std::to_string(group + 1),
                                         soak->incarnations[soak->current[group]].pid.load()));
        std::vector<std::string> entries = registry();
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        if (entries != expected) {
            for (const std::string& e : entries) std::fprintf(stderr, "registry: %s\n", e.c_str());
            return false;
        }
        return true;
    }

    bool pidListHoldsTheLiveProcesses() {
        for (int pid : live)
            if (!pidListed(pid)) {
                std::fprintf(stderr, "live process %d is not on the pid list\n", pid);
                return false;
            }
        for (int pid : killed)
            if (live.count(pid) == 0 && pidListed(pid)) {
                std::fprintf(stderr, "killed process %d is still on the pid list\n", pid);
                return false;
            }
        return true;
    }

    int run(Child& self, const std::string& broker) {
        for (int slot = 0; slot < slots; ++slot) {
            const int pid = soak->incarnations[slot].pid.load();
            const int group = soak->incarnations[slot].group.load();
            (soak->current[group].load() == slot ? live : killed).insert(pid);
        }
        become(broker, "CHECK");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        CHILD_CHECK(heapSound());
        {
            ProcessLockGuard lock(shmemLock_Broker);
            char message[256] = "";
            if (checkSegmentIndexes(TRUE, message, sizeof message) != TT_SUCCESS) {
                std::fprintf(stderr, "segment index checker: %s\n", message);
                CHILD_CHECK(false);
            }
        }
        CHILD_CHECK(registryNamesTheLiveProcesses(broker));
        CHILD_CHECK(pidListHoldsTheLiveProcesses());
        {
            ProcessLockGuard lock(shmemLock_Broker);
            placeSegmentIndexes(TRUE);  // the chains below are walked in order
            dockelCreateInstance_t* index = &cb()->indexAnchor.instance;
            CHILD_CHECK(notesBelongToLiveProcesses(GLOBAL_MSGID_CHAIN, index, "MsgId"));
            CHILD_CHECK(notesBelongToLiveProcesses(GLOBAL_CORRELID_CHAIN, index, "CorrelId"));
            CHILD_CHECK(notesBelongToLiveProcesses(GLOBAL_BOTH_CHAIN, index, "Both"));
            CHILD_CHECK(
                notesBelongToLiveProcesses(GLOBAL_DEAD_CHAIN, &cb()->deadAnchor.instance, "dead"));
            CHILD_CHECK(appliedCountsMatch());
        }
        CHILD_CHECK(indexMatchesWhatHappened());
        std::fprintf(stderr, "checked %zu notes on the indexes and %d on the dead chain\n",
                     indexed.size(), dead);
        self.tell('c');
        self.hear();  // leave
        leave();
        return 0;
    }
};

// ---- The parent -------------------------------------------------------------------------------

class PluginSoak : public GlobalStorage {
  protected:
    void SetUp() override {
        broker_ = newBrokerName();
        shared_ =
            mmap(nullptr, sizeof(Soak), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared_, MAP_FAILED);
        soak_ = new (shared_) Soak{};
        for (int group = 0; group < WORKERS; ++group) {
            soak_->current[group].store(-1);
            soak_->previous[group].store(-1);
        }
    }
    // Every child is killed and reaped before the segment goes (GlobalStorage's TearDown).
    void TearDown() override {
        checker_.reset();
        for (auto& w : workers_) w.reset();
        if (shared_ != MAP_FAILED)
            munmap(shared_, sizeof(Soak));
        GlobalStorage::TearDown();
    }

    // Starts a new process for the group and waits until its nodes are set up.
    testing::AssertionResult start(int group) {
        const int slot = slots_++;
        if (slot >= MAX_INCARNATIONS)
            return testing::AssertionFailure() << "too many processes";
        soak_->incarnations[slot].group.store(group);
        soak_->previous[group].store(soak_->current[group].load());
        soak_->current[group].store(slot);
        soak_->holdLock[group].store(0);
        const std::string broker = broker_;
        Soak* soak = soak_;
        workers_[group] = std::make_unique<Child>(
            [=](Child& self) { return Worker(self, broker, group, slot, soak).run(); });
        soak_->incarnations[slot].pid.store(workers_[group]->pid());
        if (workers_[group]->await(AWAIT_MS) == 'r')
            return testing::AssertionSuccess();
        const int status = workers_[group]->exitStatus(AWAIT_MS);
        return testing::AssertionFailure()
               << "process " << workers_[group]->pid() << " ended with status " << status
               << " (-1: still running, -2: signal) before its nodes were set up; "
               << segmentState(broker_.c_str()) << "; refused by "
               << soak_->incarnations[slot].refusedBy.load();
    }

    // Kills the group's process and starts its successor. A kill that left the heap inside an
    // update must see it repaired by then. (Read before the kill: the victim then still holds
    // the lock, and the next process to take it repairs the heap at once.)
    void killAndRestart(int group) {
        const int pid = workers_[group]->pid();
        const bool insideHeapUpdate = heapUpdateOwner(broker_.c_str()) == pid;
        workers_[group]->killAndReap();
        killed_.insert(pid);
        ++kills_;
        if (insideHeapUpdate) {
            ++killsInsideHeapUpdate_;
            soak_->lastUpdateOwner.store(pid);
            soak_->openUpdateOwner.store(pid);
            soak_->updateWindows.fetch_add(1);
        }
        const testing::AssertionResult started = start(group);
        soak_->openUpdateOwner.store(0);
        ASSERT_TRUE(started) << "restarted EG" << group + 1 << " after " << kills_
                             << " kills (killed " << pid
                             << (insideHeapUpdate ? " inside" : " outside") << " a heap update)";
        if (insideHeapUpdate) {
            EXPECT_NE(heapUpdateOwner(broker_.c_str()), pid)
                << "the heap update the killed process left was not repaired";
        }
    }

    // A process that ended by itself (status as from Child::exitStatus) is acceptable only when
    // the plug-in ended it (status 1) after it met the heap left inside an update by a process
    // that was killed; it is then replaced like a killed one.
    void replaceEnded(int group, int status) {
        const Incarnation& inc = soak_->incarnations[soak_->current[group].load()];
        const int owner = inc.refusedBy.load();
        ASSERT_TRUE(status == 1 && killed_.count(owner) != 0)
            << "EG" << group + 1 << " (process " << inc.pid.load() << ") ended by itself, status "
            << status << " (-1: still running, -2: signal), heap update owner when it failed "
            << owner << ", after " << kills_ << " kills";
        killed_.insert(inc.pid.load());
        ++endedByThemselves_;
        ASSERT_TRUE(start(group)) << "EG" << group + 1 << " did not start again";
    }
    void replaceEndedWorkers() {
        for (int group = 0; group < WORKERS; ++group) {
            if (const int status = workers_[group]->exitStatus(0); status != -1) {
                ASSERT_NO_FATAL_FAILURE(replaceEnded(group, status));
            }
        }
    }
    // The worker's next answer; a worker that ended by itself meanwhile is replaced (and 0
    // returned).
    char answer(int group) {
        const char c = workers_[group]->await(AWAIT_MS);
        if (c == 0)
            replaceEnded(group, workers_[group]->exitStatus(AWAIT_MS));
        return c;
    }

    std::string broker_;
    void* shared_ = MAP_FAILED;
    Soak* soak_ = nullptr;
    int slots_ = 0;
    std::unique_ptr<Child> workers_[WORKERS];
    std::unique_ptr<Child> checker_;
    std::set<int> killed_;  // every process of the run that was killed or ended by itself
    int kills_ = 0;
    int lockHolderKills_ = 0;
    int killsInsideHeapUpdate_ = 0;
    int killsInsideIndexChange_ = 0;
    int endedByThemselves_ = 0;
};

TEST_F(PluginSoak, KilledExecutionGroupsAreCleanedUpByTheirSuccessors) {
    for (int group = 0; group < WORKERS; ++group)
        ASSERT_TRUE(start(group)) << "EG" << group + 1 << " did not start";

    std::minstd_rand random(static_cast<unsigned>(getpid()));
    // DOCKEL_SOAK_KILLS=n (scripts/soak) runs until n kills instead of for SOAK_TIME.
    const char* killTarget = std::getenv("DOCKEL_SOAK_KILLS");
    const int targetKills = killTarget != nullptr ? std::atoi(killTarget) : 0;
    const auto end = Clock::now() + SOAK_TIME;
    while (targetKills > 0 ? kills_ < targetKills : Clock::now() < end) {
        // The kill interval is the behaviour here, not a synchronisation.
        const timespec pause{0, static_cast<long>(100 + random() % 300) * 1000000L};
        nanosleep(&pause, nullptr);
        ASSERT_NO_FATAL_FAILURE(replaceEndedWorkers());
        const int victim = static_cast<int>(random() % WORKERS);
        if (kills_ % HOLD_EVERY == HOLD_EVERY - 1) {
            static const int holds[] = {HOLD_LOCK, HOLD_INSIDE_UPDATE, HOLD_INSIDE_INDEX_CHANGE};
            soak_->holdLock[victim].store(holds[lockHolderKills_ % 3]);
            const char c = answer(victim);
            if (HasFatalFailure() || c == 0)
                continue;  // failed, or replaced already
            ASSERT_TRUE(c == 'h' || c == 'i')
                << "EG" << victim + 1 << " did not get the global lock";
            ++lockHolderKills_;
            if (c == 'i')
                ++killsInsideIndexChange_;
        }
        ASSERT_NO_FATAL_FAILURE(killAndRestart(victim));
    }

    soak_->stop.store(1);
    for (int group = 0; group < WORKERS; ++group) {
        char c = 0;
        while (c == 0 && !HasFatalFailure()) c = answer(group);  // a replacement stops at once
        ASSERT_EQ(c, 's') << "EG" << group + 1 << " hung or failed";
    }

    // The checker looks at the segment while every worker is still attached.
    const std::string broker = broker_;
    Soak* soak = soak_;
    const int slots = slots_;
    checker_ = std::make_unique<Child>(
        [=](Child& self) { return Checker{soak, slots, {}, {}, {}, 0}.run(self, broker); });
    ASSERT_EQ(checker_->await(AWAIT_MS), 'c') << "the segment check failed (see above)";
    checker_->say('l');
    EXPECT_EQ(checker_->exitStatus(AWAIT_MS), 0) << "checker";

    // No note was applied more often than its limit, counting every process of the run, and
    // every failure met was explained by an update a killed process left open.
    for (int slot = 0; slot < slots_; ++slot) {
        const Incarnation& inc = soak_->incarnations[slot];
        const int limit = SETTINGS[inc.group.load()].numberOfApplications;
        for (int n = 0; n < inc.created.load(); ++n)
            EXPECT_LE(inc.notes[n].applied.load(), limit) << noteId(slot, n);
        const int owner = inc.refusedBy.load();
        EXPECT_TRUE(owner == 0 || killed_.count(owner) != 0)
            << "process " << inc.pid.load() << " was refused by live process " << owner;
    }
    EXPECT_EQ(soak_->exceptions.load(), 0) << "first: message " << soak_->firstException.load();
    EXPECT_EQ(soak_->wrongData.load(), 0);
    EXPECT_EQ(soak_->otherOutcome.load(), 0);
    EXPECT_GT(soak_->applied.load(), 0);
    EXPECT_GT(soak_->noMatch.load(), 0);

    // The groups leave in order; the last one out removes the segment.
    for (int group = 0; group < WORKERS; ++group) {
        workers_[group]->say('l');
        EXPECT_EQ(workers_[group]->exitStatus(AWAIT_MS), 0) << "EG" << group + 1;
    }
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker_)));

    std::fprintf(stderr,
                 "kills survived: %d (%d holding the global lock, %d inside a heap update, %d "
                 "inside a segment index change); "
                 "%d ended by themselves on the open update, %ld exceptions from it; notes "
                 "created %ld, applied %ld, no match %ld\n",
                 kills_, lockHolderKills_, killsInsideHeapUpdate_, killsInsideIndexChange_,
                 endedByThemselves_, soak_->refusedExceptions.load(), soak_->creates.load(),
                 soak_->applied.load(), soak_->noMatch.load());
    RecordProperty("kills", kills_);
    RecordProperty("lockHolderKills", lockHolderKills_);
    RecordProperty("killsInsideHeapUpdate", killsInsideHeapUpdate_);
    RecordProperty("killsInsideIndexChange", killsInsideIndexChange_);
    RecordProperty("endedByThemselves", endedByThemselves_);
    EXPECT_GE(lockHolderKills_, 3);
    EXPECT_GE(killsInsideHeapUpdate_, 1);
}

}  // namespace
