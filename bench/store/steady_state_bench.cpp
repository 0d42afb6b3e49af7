// The note store under a steady request/reply load, through the real plug-in.
//
// N notes are outstanding. One note is one request noted by a Create node (NumberOfApplications
// 1, no timeout) and the reply to an outstanding request applied by an Apply node (default
// MatchOn, CorrelId=OldMsgId), so N stays the same. The reply goes to the newest outstanding
// request (the best case of a store that searches from its newest note), the oldest, or one
// drawn at random. Identifiers are 24 bytes and either rise in memcmp order ("rising": a
// big-endian counter) or do not ("native": laid out as the project's queue manager builds a
// MsgId, 8 fixed bytes, then a nanosecond clock and a counter, both little-endian).
//
// Engines, each in forked children so that every run starts from a fresh process:
//   eg        Create and Apply nodes of scope ExecutionGroup in one execution group.
//   broker2p  scope Broker, the Create node in one execution-group process and the Apply node in
//             another, sharing the broker's segment (DOCKEL_SHARED_MEMORY_KSIZE is sized for N).
//   alarm     as eg, or as broker2p, with two Create nodes whose timeouts (3600 s and 7200 s)
//             alternate from note to note, so the alarm chain is not in creation order. The
//             timeouts are long enough that no note expires during a run at 1 000 000.
//   umap      anchor: std::unordered_map under a std::mutex, one process, the same pattern on
//             the same identifiers with a stored reply-to queue name as the payload.
//   ipcmap    anchor: a Boost.Interprocess unordered_map in a shared segment under an
//             interprocess_mutex, one process inserting and another finding and erasing.
//   cluster   scope Cluster: Create and Apply nodes in one execution group, the notes in a private
//             redis-server on loopback that the benchmark starts (one round trip per note made
//             and one per reply applied).
//   cluster2p scope Cluster, the Create node in one process and the Apply node in another.
//   redis     anchor for cluster: the same client library (hiredis) in one process doing the
//             least a store can do with the same round trips, SET of the note under its MsgId
//             and GETDEL of it for the reply, on the same server in the same run. The value
//             is as large as what a Create node sends besides the MsgId (its CorrelId, the
//             serialised subtree, its settings and maker: kRawValueBytes), so both send about
//             the same bytes. The cluster engine also runs this anchor in turns with its own
//             rounds, in the same process on the same server, on a copy of its N notes with
//             the same identifiers and replies (vs_raw_redis), the figure that the load of a
//             shared machine disturbs least.
//   redis2p   the same anchor, SET in one process and GETDEL in another.
//   harness   the harness alone: the same two messages per note, evaluated by a pass-through
//             node defined here (it propagates its input unchanged to "out"), so the figure is
//             the message building, parsing and propagation that surrounds every store
//             operation, and nothing else.
//
// One iteration is one round of kRound notes; items_per_second is notes per second.
// One-process engines time themselves: the child runs the rounds, create and apply strictly
// alternating, and reports the time spent in them; the choice of the next note and the building
// of its identifiers happen between rounds and are not timed. Two-process engines are driven
// from this process in batches of kRound: the creating child makes kRound notes, then the
// applying child applies kRound replies chosen among all outstanding notes (the newest kRound in
// reverse order, the oldest kRound, or kRound random ones), each batch one pipe round trip per
// child. Each child times its part of the batch (the notes' identifiers are built before), and
// the batch's time is the sum of the two, so the pipe is left out; the counter pipe_share is the
// part of the wall-clock time that the pipe round trips and the choice of notes took on top
// (for the ipcmap anchor, whose own work is a few microseconds per batch, most of it). Between
// batches up to N + kRound notes are outstanding.
//
// Other counters: wall_notes_per_s, the rate by the wall clock (the pipe in, and whatever else
// the two cores did meanwhile); cpu_us_per_note, the CPU time of every thread of the engine's
// processes per note, the plug-in's collector and alarm threads included (less disturbed by the
// other work of a shared machine than any rate); vs_harness (eg, alarm-eg), the rate over that
// of the harness alone on the same messages, timed in turns with the plug-in's rounds in the same
// process; create_us_per_note, apply_us_per_note and creator_cpu_us_per_note (two processes),
// each child's share; fill_s, the time to start the processes and make the N notes.
//
// Before a run the N notes are made through the same engine (the plug-in itself for eg, broker2p
// and alarm), untimed. Runs of one engine, identifier kind and N share their notes; the outstanding
// count is N again when each run ends. --outstanding=0,1000 picks the N (default
// 0,1000,10000,100000,1000000); --deadline=SECONDS bounds the filling and each run (a world
// whose filling failed is not tried again). A summary at the end prints the notes per second of
// every pattern, the ratios to the anchors and the harness, the seconds to make the N notes and
// to stop the processes (undeploying the Create node frees its notes), and the targets.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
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
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/unordered_map.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "broker/engine.h"
#include "sharedscope/sharedscope.h"
#include "support/servers.h"

namespace {

namespace bip = boost::interprocess;

constexpr uint32_t kRound = 100;            // notes per iteration, and per pipe batch
constexpr uint32_t kFillChunk = 4096;       // notes per fill command of a two-process engine
constexpr int kQuitTimeoutMs = 120000;      // leaving frees every note
constexpr long kSegmentBaseKSize = 262144;  // plus 1 KB per outstanding note
constexpr const char* kStoredQueue = "STORED.QUEUE";
constexpr int kTimeouts[2] = {3600, 7200};

// ---- Identifiers and the choice of notes ----------------------------------------------------

enum class Ids : char { Rising, Native };
enum class Order : char { Newest, Oldest, Random };

const char* idsName(Ids ids) {
    return ids == Ids::Rising ? "rising" : "native";
}
const char* orderName(Order o) {
    return o == Order::Newest ? "newest" : o == Order::Oldest ? "oldest" : "random";
}

struct Id {
    uint8_t bytes[24];
    bool operator==(const Id& other) const {
        return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
};

struct IdHash {
    std::size_t operator()(const Id& id) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(id.bytes), sizeof id.bytes));
    }
};

void putBigEndian(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
void putLittleEndian(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The identifier of note number `sequence`.
Id noteId(Ids ids, uint64_t sequence) {
    Id id{};
    if (ids == Ids::Rising) {
        id.bytes[0] = 'D';
        id.bytes[1] = 'K';
        putBigEndian(id.bytes + 2, sequence);
    } else {
        // 8 bytes fixed for the process, the wall clock in nanoseconds (a request every 1.5 us),
        // a counter.
        putLittleEndian(id.bytes, 0x5eed5eed0badcafeULL);
        putLittleEndian(id.bytes + 8, 1800000000000000000ULL + sequence * 1500);
        putLittleEndian(id.bytes + 16, sequence + 1);
    }
    return id;
}

// The sequence numbers of the outstanding notes, and which one a reply names next. Every
// operation costs O(1) (amortised), so the choice does not depend on N.
class Outstanding {
  public:
    uint64_t add() {
        const uint64_t s = next_++;
        pos_.push_back(static_cast<uint32_t>(live_.size()));
        live_.push_back(s);
        return s;
    }

    // Removes and returns the note the next reply names; there is at least one.
    uint64_t take(Order order) {
        uint64_t s = 0;
        switch (order) {
            case Order::Newest:
                s = next_ - 1;
                while (!alive(s)) --s;
                break;
            case Order::Oldest:
                s = base_ + front_;  // trim() keeps it alive
                break;
            case Order::Random:
                s = live_[rng_() % live_.size()];
                break;
        }
        const uint32_t at = pos_[s - base_];
        const uint64_t last = live_.back();
        live_[at] = last;
        pos_[last - base_] = at;
        live_.pop_back();
        pos_[s - base_] = kGone;
        trim();
        return s;
    }

    std::size_t size() const { return live_.size(); }

  private:
    static constexpr uint32_t kGone = UINT32_MAX;
    bool alive(uint64_t s) const { return s >= base_ && pos_[s - base_] != kGone; }

    // Skips the leading notes already taken; drops them from pos_ now and then.
    void trim() {
        while (front_ < pos_.size() && pos_[front_] == kGone) ++front_;
        if (front_ > 65536 && front_ * 2 > pos_.size()) {
            pos_.erase(pos_.begin(), pos_.begin() + static_cast<std::ptrdiff_t>(front_));
            base_ += front_;
            front_ = 0;
        }
    }

    std::vector<uint64_t> live_;  // outstanding, in no order
    std::vector<uint32_t> pos_;   // pos_[s - base_]: index of s in live_, or kGone
    uint64_t base_ = 0;
    std::size_t front_ = 0;  // pos_[front_] is the oldest outstanding
    uint64_t next_ = 0;
    std::mt19937_64 rng_{12};
};

// ---- Engines (run in a child) ---------------------------------------------------------------

enum class Kind : char { Dockel, Map, IpcMap, Pass, Redis };

struct ChildSpec {
    Kind kind = Kind::Dockel;
    Ids ids = Ids::Rising;
    std::string broker;  // Dockel: the harness's broker name
    std::string group;   // Dockel: execution group, for messages
    const char* scope = "ExecutionGroup";
    bool creates = true;
    bool applies = true;
    bool alarm = false;   // two Create nodes with different timeouts instead of one without
    std::string ipcName;  // IpcMap: the Boost segment
    int redisPort = 0;    // Redis: the server's port on loopback
};

class Engine {
  public:
    virtual ~Engine() = default;
    // False with the reason in why_.
    virtual bool create(const Id& id) = 0;
    // check: also verify the payload the reply got back.
    virtual bool apply(const Id& id, bool check) = 0;
    // The same two messages through two pass-through nodes in this process, for a measurement
    // of the harness alone beside the engine's; false when the engine has none.
    virtual bool passThrough(const Id&, const Id&) { return false; }
    // The raw Redis anchor's work for the same note and reply in this process (a SET of the
    // note, the GETDEL of the note the reply names), for a measurement in turns on a copy of the
    // engine's outstanding notes; false when the engine has none.
    virtual bool anchorTurn(const Id&, const Id&) { return false; }
    // The anchor's copy of a note made while filling; true when there is no anchor.
    virtual bool anchorFill(const Id&) { return true; }
    virtual void stop() {}
    std::string why_;
};

cni::InputMessage request(const Id& id) {
    return cni::InputMessage::xml("<request/>")
        .msgIdBytes(std::vector<uint8_t>(id.bytes, id.bytes + sizeof id.bytes))
        .replyToQ(kStoredQueue);
}

cni::InputMessage reply(const Id& id) {
    return cni::InputMessage::xml("<reply/>")
        .msgId("REPLY")
        .correlIdBytes(std::vector<uint8_t>(id.bytes, id.bytes + sizeof id.bytes))
        .replyToQ("");
}

std::string hex(const Id& id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : id.bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

cni::FlowEngineOptions harnessOptions(const ChildSpec& spec) {
    cni::FlowEngineOptions o;
    o.broker = spec.broker;
    o.executionGroup = spec.group;
    return o;
}

// Counts what leaves a node, by terminal.
struct Tally {
    long out = 0;
    std::string other;  // the last other terminal used
};

void countAll(cni::FlowEngine& h, cni::Node node, Tally* tally, bool withOut = true) {
    for (const std::string& t : h.outputTerminals(node)) {
        if (t == "out" && !withOut)
            continue;
        h.sink(node, t, [tally, t](CciMessage*) {
            if (t == "out")
                ++tally->out;
            else
                tally->other = t;
        });
    }
}

// The ReplyToQ of the message, read through a snapshot.
std::string replyToQueue(CciMessage* m) {
    int rc = 0;
    CciElement* root = cniRootElement(&rc, m);
    if (root == nullptr)
        return "(no root element)";
    const cni::Element tree = cni::snapshot(root);
    const cni::Element* queue = tree.find("MQMD.ReplyToQ");
    return queue == nullptr ? "(none)" : queue->valueText();
}

// ---- A pass-through node class: evaluate propagates the input unchanged to "out" ------------

std::basic_string<CciChar> wide(std::string_view s) {
    return std::basic_string<CciChar>(s.begin(), s.end());
}

struct PassContext {
    CciTerminal* out;
};

CciContext* passCreate(CciFactory*, const CciChar*, CciNode* node) {
    int rc = 0;
    cniCreateInputTerminal(&rc, node, wide("in").c_str());
    CciTerminal* out = cniCreateOutputTerminal(&rc, node, wide("out").c_str());
    return reinterpret_cast<CciContext*>(new PassContext{out});
}
void passDelete(CciContext* context) {
    delete reinterpret_cast<PassContext*>(context);
}
int passAttributeName(CciContext*, int, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int passSetAttribute(CciContext*, const CciChar*, const CciChar*) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int passGetAttribute(CciContext*, const CciChar*, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
void passEvaluate(CciContext* context, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message) {
    int rc = 0;
    cniPropagate(&rc, reinterpret_cast<PassContext*>(context)->out, destinationList, exceptionList,
                 message);
}

void definePassNode() {
    int rc = 0;
    CciFactory* factory = cniCreateNodeFactory(&rc, wide("BenchNodes").c_str());
    CNI_VFT vft = CNI_VFT_INITIALISER;
    vft.createNodeContext = passCreate;
    vft.deleteNodeContext = passDelete;
    vft.getAttributeName = passAttributeName;
    vft.setAttribute = passSetAttribute;
    vft.getAttribute = passGetAttribute;
    vft.evaluate = passEvaluate;
    cniDefineNodeClass(&rc, factory, wide("BenchPassNode").c_str(), &vft);
    if (factory == nullptr || rc != CCI_SUCCESS)
        throw std::runtime_error("cannot define the pass-through node class");
}

// What a Create node of scope Cluster sends its store besides the MsgId, in round figures: the
// CorrelId (24 bytes), the serialised subtree the benchmark's notes keep (64), the settings and
// the maker's names (some 40).
constexpr std::size_t kRawValueBytes = 128;

// The raw Redis anchor: one command, one round trip, per note made and per reply applied.
class RedisEngine : public Engine {
  public:
    explicit RedisEngine(int port) : context_(redisConnect("127.0.0.1", port)) {
        if (context_ == nullptr || context_->err != 0)
            throw std::runtime_error("cannot connect to the redis-server");
    }
    ~RedisEngine() override {
        if (context_ != nullptr)
            redisFree(context_);
    }
    bool create(const Id& id) override {
        char value[kRawValueBytes] = {};
        std::memcpy(value, kStoredQueue, std::strlen(kStoredQueue));
        return command("SET", id, value) == "OK";
    }
    bool apply(const Id& id, bool check) override {
        const std::string found = command("GETDEL", id, nullptr);
        if (found.size() != kRawValueBytes) {
            why_ = "no note " + hex(id) + " (" + found + ")";
            return false;
        }
        if (check && std::strcmp(found.c_str(), kStoredQueue) != 0) {
            why_ = "wrong payload";
            return false;
        }
        return true;
    }

  private:
    // The reply as text (a status, a string, "(nil)"), or the error.
    std::string command(const char* verb, const Id& id, const char* value) {
        const char* argv[3] = {verb, reinterpret_cast<const char*>(id.bytes), value};
        const size_t lens[3] = {std::strlen(verb), sizeof id.bytes, kRawValueBytes};
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(context_, value != nullptr ? 3 : 2, argv, lens));
        if (r == nullptr) {
            why_ = std::string("redis: ") + context_->errstr;
            return why_;
        }
        std::string text = r->type == REDIS_REPLY_NIL ? "(nil)" : std::string(r->str, r->len);
        freeReplyObject(r);
        return text;
    }
    redisContext* context_;
};

class DockelEngine : public Engine {
  public:
    explicit DockelEngine(const ChildSpec& spec) : harness_(harnessOptions(spec)) {
        harness_.loadPlugin(DOCKEL_PLUGIN_PATH);
        if (spec.creates) {
            const int nodes = spec.alarm ? 2 : 1;
            for (int i = 0; i < nodes; ++i) {
                cni::Node n =
                    harness_.createNode("flow", "DockelCreateNode", "create" + std::to_string(i));
                const std::string timeout = spec.alarm ? std::to_string(kTimeouts[i]) : "0";
                if (harness_.setAttribute(n, "DockelScope", spec.scope) != 0 ||
                    harness_.setAttribute(n, "TimeoutSeconds", timeout) != 0 ||
                    harness_.setAttribute(n, "NumberOfApplications", "1") != 0)
                    throw std::runtime_error("Create attributes refused");
                countAll(harness_, n, &createTally_);
                creates_.push_back(n);
            }
        }
        if (spec.applies) {
            apply_ = harness_.createNode("flow", "DockelApplyNode", "apply");
            if (harness_.setAttribute(apply_, "DockelScope", spec.scope) != 0)
                throw std::runtime_error("Apply attributes refused");
            countAll(harness_, apply_, &applyTally_, false);
            harness_.sink(apply_, "out", [this](CciMessage* m) {
                ++applyTally_.out;
                if (check_)
                    seenQueue_ = replyToQueue(m);
            });
        }
        if (spec.creates && spec.applies) {
            definePassNode();
            passFirst_ = harness_.createNode("flow", "BenchPassNode", "passFirst");
            passSecond_ = harness_.createNode("flow", "BenchPassNode", "passSecond");
            for (cni::Node n : {passFirst_, passSecond_})
                harness_.sink(n, "out", [this](CciMessage*) { ++passed_; });
        }
        if (spec.creates && spec.applies && spec.redisPort != 0)
            raw_ = std::make_unique<RedisEngine>(spec.redisPort);
        harness_.takeLogs();  // the factory's greeting; from here on a log record is a failure
    }

    bool anchorTurn(const Id& made, const Id& replied) override {
        if (!raw_)
            return false;
        if (raw_->create(made) && raw_->apply(replied, false))
            return true;
        return fail("raw anchor: " + raw_->why_);
    }
    bool anchorFill(const Id& id) override {
        if (!raw_ || raw_->create(id))
            return true;
        return fail("raw anchor: " + raw_->why_);
    }

    bool create(const Id& id) override {
        cni::Node node = creates_[created_++ % creates_.size()];
        const long before = createTally_.out;
        const cni::Evaluation e = harness_.evaluate(node, request(id));
        if (e.threw || createTally_.out != before + 1)
            return fail("Create of " + hex(id) + ": " +
                        (e.threw ? "threw " + e.exception.traceText
                                 : "request left through " + createTally_.other));
        return logsClean();
    }

    bool apply(const Id& id, bool check) override {
        const long before = applyTally_.out;
        check_ = check;
        const cni::Evaluation e = harness_.evaluate(apply_, reply(id));
        check_ = false;
        if (e.threw || applyTally_.out != before + 1)
            return fail("Apply of " + hex(id) + ": " +
                        (e.threw ? "threw " + e.exception.traceText
                                 : "reply left through " + applyTally_.other));
        if (check && seenQueue_ != kStoredQueue)
            return fail("Apply of " + hex(id) + ": the reply carries ReplyToQ '" + seenQueue_ +
                        "'");
        return logsClean();
    }

    bool passThrough(const Id& requestId, const Id& replyId) override {
        if (!passFirst_)
            return false;
        const long before = passed_;
        harness_.evaluate(passFirst_, request(requestId));
        harness_.evaluate(passSecond_, reply(replyId));
        return passed_ == before + 2;
    }

    void stop() override {
        for (cni::Node* n : {&passFirst_, &passSecond_})
            if (*n)
                harness_.deleteNode(*n);
        if (apply_)
            harness_.deleteNode(apply_);
        for (cni::Node& n : creates_) harness_.deleteNode(n);
        creates_.clear();
    }

  private:
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }
    // Cheap enough per note: the list is empty unless something went wrong.
    bool logsClean() {
        if (harness_.logs().empty())
            return true;
        const cni::Record r = harness_.takeLogs().front();
        return fail("log record " + std::to_string(r.messageNumber) + " " + r.traceText);
    }

    cni::FlowEngine harness_;
    std::unique_ptr<RedisEngine> raw_;  // scope Cluster: the raw anchor on the same server
    std::vector<cni::Node> creates_;
    cni::Node apply_;
    cni::Node passFirst_, passSecond_;
    long passed_ = 0;
    Tally createTally_, applyTally_;
    uint64_t created_ = 0;
    bool check_ = false;
    std::string seenQueue_;
};

// The payload an anchor keeps for a note: the reply-to queue, as the Create node stores it.
struct Payload {
    char queue[48];
};

bool storePayload(Payload* p) {
    std::memset(p->queue, 0, sizeof p->queue);
    std::memcpy(p->queue, kStoredQueue, std::strlen(kStoredQueue));
    return true;
}

class MapEngine : public Engine {
  public:
    bool create(const Id& id) override {
        Payload p;
        storePayload(&p);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!map_.emplace(id, p).second) {
            why_ = "duplicate " + hex(id);
            return false;
        }
        return true;
    }
    bool apply(const Id& id, bool check) override {
        Payload p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = map_.find(id);
            if (it == map_.end()) {
                why_ = "no note " + hex(id);
                return false;
            }
            p = it->second;
            map_.erase(it);
        }
        if (check && std::strcmp(p.queue, kStoredQueue) != 0) {
            why_ = "wrong payload";
            return false;
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<Id, Payload, IdHash> map_;
};

using IpcAllocator =
    bip::allocator<std::pair<const Id, Payload>, bip::managed_shared_memory::segment_manager>;
using IpcMap = boost::unordered_map<Id, Payload, IdHash, std::equal_to<Id>, IpcAllocator>;

class IpcMapEngine : public Engine {
  public:
    explicit IpcMapEngine(const ChildSpec& spec)
        : segment_(bip::open_only, spec.ipcName.c_str()),
          mutex_(segment_.find<bip::interprocess_mutex>("mutex").first),
          map_(segment_.find<IpcMap>("map").first) {
        if (mutex_ == nullptr || map_ == nullptr)
            throw std::runtime_error("the anchor's segment holds no map");
    }
    bool create(const Id& id) override {
        Payload p;
        storePayload(&p);
        bip::scoped_lock<bip::interprocess_mutex> lock(*mutex_);
        if (!map_->emplace(id, p).second) {
            why_ = "duplicate " + hex(id);
            return false;
        }
        return true;
    }
    bool apply(const Id& id, bool check) override {
        Payload p;
        {
            bip::scoped_lock<bip::interprocess_mutex> lock(*mutex_);
            auto it = map_->find(id);
            if (it == map_->end()) {
                why_ = "no note " + hex(id);
                return false;
            }
            p = it->second;
            map_->erase(it);
        }
        if (check && std::strcmp(p.queue, kStoredQueue) != 0) {
            why_ = "wrong payload";
            return false;
        }
        return true;
    }

  private:
    bip::managed_shared_memory segment_;
    bip::interprocess_mutex* mutex_;
    IpcMap* map_;
};

class PassEngine : public Engine {
  public:
    explicit PassEngine(const ChildSpec& spec) : harness_(harnessOptions(spec)) {
        definePassNode();
        first_ = harness_.createNode("flow", "BenchPassNode", "first");
        second_ = harness_.createNode("flow", "BenchPassNode", "second");
        countAll(harness_, first_, &tally_);
        countAll(harness_, second_, &tally_);
    }
    bool create(const Id& id) override { return pass(first_, request(id)); }
    bool apply(const Id& id, bool) override { return pass(second_, reply(id)); }

  private:
    bool pass(cni::Node node, const cni::InputMessage& m) {
        const long before = tally_.out;
        const cni::Evaluation e = harness_.evaluate(node, m);
        if (e.threw || tally_.out != before + 1) {
            why_ = "the pass-through node did not pass the message on";
            return false;
        }
        return true;
    }
    cni::FlowEngine harness_;
    cni::Node first_, second_;
    Tally tally_;
};

std::unique_ptr<Engine> makeEngine(const ChildSpec& spec) {
    switch (spec.kind) {
        case Kind::Dockel:
            return std::make_unique<DockelEngine>(spec);
        case Kind::Map:
            return std::make_unique<MapEngine>();
        case Kind::IpcMap:
            return std::make_unique<IpcMapEngine>(spec);
        case Kind::Pass:
            return std::make_unique<PassEngine>(spec);
        case Kind::Redis:
            return std::make_unique<RedisEngine>(spec.redisPort);
    }
    return nullptr;
}

// ---- What the parent and a child say to each other ------------------------------------------

enum class Op : char { Fill = 'f', Run = 'r', Create = 'c', Apply = 'a', Quit = 'q' };

// Followed by `count` sequence numbers for Create and Apply.
struct Command {
    Op op;
    Order order;
    uint32_t count;   // Fill, Create, Apply: notes
    uint64_t rounds;  // Run
};

struct Answer {
    bool ok;
    int64_t nanoseconds;         // time spent in the engine
    int64_t passNanoseconds;     // Run: time the same messages took through pass-through nodes
    int64_t cpuNanoseconds;      // CPU time of every thread of the child so far
    int64_t passCpuNanoseconds;  // Run: the part of it the pass-through nodes took
    int64_t anchorNanoseconds;   // Run: time the raw Redis anchor took for the same notes
    int64_t anchorCpuNanoseconds;

    char text[240];  // why not, when !ok
};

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

// CPU time of every thread of this process.
int64_t processCpu() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return int64_t{cpu.tv_sec} * 1000000000 + cpu.tv_nsec;
}

Answer answered(bool ok, const std::string& why = {}, int64_t ns = 0, int64_t passNs = 0,
                int64_t passCpuNs = 0, int64_t anchorNs = 0, int64_t anchorCpuNs = 0) {
    Answer a{ok, ns, passNs, processCpu(), passCpuNs, anchorNs, anchorCpuNs, {}};
    std::snprintf(a.text, sizeof a.text, "%s", why.c_str());
    return a;
}

// A one-process engine's rounds: per note a create and the apply the order picks, alternating.
Answer runRounds(Engine& engine, Outstanding& notes, Ids ids, Order order, uint64_t rounds) {
    std::vector<Id> made(kRound), replied(kRound);
    int64_t total = 0, passTotal = 0, passCpu = 0, anchorTotal = 0, anchorCpu = 0;
    for (uint64_t r = 0; r < rounds; ++r) {
        for (uint32_t i = 0; i < kRound; ++i) {
            made[i] = noteId(ids, notes.add());
            replied[i] = noteId(ids, notes.take(order));
        }
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kRound; ++i)
            if (!engine.create(made[i]) || !engine.apply(replied[i], r == 0 && i == 0))
                return answered(false, engine.why_);
        auto end = std::chrono::steady_clock::now();
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        // The harness alone on the same messages, right after: a figure taken under the same
        // load of the machine as the engine's.
        start = end;
        const int64_t cpuStart = processCpu();
        bool passed = true;
        for (uint32_t i = 0; i < kRound && passed; ++i)
            passed = engine.passThrough(made[i], replied[i]);
        end = std::chrono::steady_clock::now();
        passCpu += processCpu() - cpuStart;
        if (passed)
            passTotal += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        // The raw anchor's two round trips per note on the same server, in turn as well.
        start = end;
        const int64_t anchorCpuStart = processCpu();
        bool anchored = true;
        for (uint32_t i = 0; i < kRound && anchored; ++i)
            anchored = engine.anchorTurn(made[i], replied[i]);
        end = std::chrono::steady_clock::now();
        anchorCpu += processCpu() - anchorCpuStart;
        if (anchored)
            anchorTotal +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        else if (!engine.why_.empty())
            return answered(false, engine.why_);
    }
    return answered(true, {}, total, passTotal, passCpu, anchorTotal, anchorCpu);
}

Answer serve(Engine& engine, Outstanding& notes, const ChildSpec& spec, const Command& c,
             const std::vector<uint64_t>& sequences) {
    switch (c.op) {
        case Op::Fill:
            for (uint32_t i = 0; i < c.count; ++i) {
                const Id id = noteId(spec.ids, notes.add());
                if (!engine.create(id) || !engine.anchorFill(id))
                    return answered(false, engine.why_);
            }
            return answered(true);
        case Op::Run:
            return runRounds(engine, notes, spec.ids, c.order, c.rounds);
        case Op::Create:
        case Op::Apply: {
            std::vector<Id> ids(sequences.size());
            for (std::size_t i = 0; i < sequences.size(); ++i)
                ids[i] = noteId(spec.ids, sequences[i]);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (!(c.op == Op::Create ? engine.create(ids[i]) : engine.apply(ids[i], i == 0)))
                    return answered(false, engine.why_);
            return answered(true, {},
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
        }
        case Op::Quit:
            break;
    }
    return answered(false, "unknown command");
}

// The child's whole life; the exit status is 0 only after an orderly end.
int childMain(const ChildSpec& spec, int commands, int answers) {
    try {
        std::unique_ptr<Engine> engine = makeEngine(spec);
        Answer started = answered(true);
        if (!writeAll(answers, &started, sizeof started))
            return 2;
        Outstanding notes;
        Command c{};
        std::vector<uint64_t> sequences;
        while (readAll(commands, &c, sizeof c) && c.op != Op::Quit) {
            sequences.resize(c.op == Op::Create || c.op == Op::Apply ? c.count : 0);
            if (!readAll(commands, sequences.data(), sequences.size() * sizeof(uint64_t)))
                break;
            const Answer a = serve(*engine, notes, spec, c, sequences);
            if (!writeAll(answers, &a, sizeof a))
                break;
        }
        engine->stop();
        return 0;
    } catch (const std::exception& e) {
        const Answer a = answered(false, spec.group + ": " + e.what());
        writeAll(answers, &a, sizeof a);
        return 3;
    }
}

// ---- The parent's side of a child ----------------------------------------------------------

// How long the filling of a world, and each run, may take (--deadline); past it the benchmark
// reports an error and its children are killed.
std::chrono::seconds deadlineLength{3600};
std::chrono::steady_clock::time_point deadline;
void startDeadline() {
    deadline = std::chrono::steady_clock::now() + deadlineLength;
}

// A forked child. The destructor ends it (Quit, then SIGKILL after a deadline) and reaps it.
class Child {
  public:
    explicit Child(const ChildSpec& spec) : name_(spec.group) {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0)
            return;
        if (pipe(toParent) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        const pid_t parent = getpid();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // die with the benchmark
            if (getppid() != parent)
                _exit(4);
            for (int fd : liveEnds()) close(fd);  // keep no other child's pipe ends open
            close(toChild[1]);
            close(toParent[0]);
            _exit(childMain(spec, toChild[0], toParent[1]));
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
        liveEnds().insert(liveEnds().end(), {commands_, answers_});
    }
    ~Child() {
        end();
        closeEnds();
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The answer to the start or to the last command; false with the reason in *why.
    bool answer(std::string* why, int64_t* ns = nullptr, int64_t* passNs = nullptr,
                int64_t* passCpuNs = nullptr) {
        if (pid_ <= 0) {
            *why = name_ + ": could not be started";
            return false;
        }
        pollfd p{answers_, POLLIN, 0};
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        Answer a{};
        if (ready != 1) {
            *why = name_ + ": no answer within the deadline (" +
                   std::to_string(deadlineLength.count()) + " s, --deadline)";
            hung_ = true;
            return false;
        }
        if (!readAll(answers_, &a, sizeof a)) {
            *why = name_ + ": ended without answering";
            return false;
        }
        if (!a.ok)
            *why = name_ + ": " + a.text;
        if (ns != nullptr)
            *ns = a.nanoseconds;
        if (passNs != nullptr)
            *passNs = a.passNanoseconds;
        if (passCpuNs != nullptr)
            *passCpuNs = a.passCpuNanoseconds;
        cpu_ = a.cpuNanoseconds;
        anchorNs_ = a.anchorNanoseconds;
        anchorCpuNs_ = a.anchorCpuNanoseconds;
        return a.ok;
    }
    // The last Run's raw-anchor turns: their time and CPU time (0: the engine has none).
    int64_t anchorNs() const { return anchorNs_; }
    int64_t anchorCpuNs() const { return anchorCpuNs_; }

    bool ask(const Command& c, const std::vector<uint64_t>& sequences, std::string* why,
             int64_t* ns = nullptr, int64_t* passNs = nullptr, int64_t* passCpuNs = nullptr) {
        if (!writeAll(commands_, &c, sizeof c) ||
            !writeAll(commands_, sequences.data(), sequences.size() * sizeof(uint64_t))) {
            *why = name_ + ": gone";
            return false;
        }
        return answer(why, ns, passNs, passCpuNs);
    }

    // Quit and expect exit status 0.
    bool finish(std::string* why) {
        const int status = end();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        *why = name_ + ": did not leave in order (wait status " + std::to_string(status) + ")";
        return false;
    }

  private:
    int64_t anchorNs_ = 0, anchorCpuNs_ = 0;
    int end() {
        if (pid_ <= 0)
            return -1;
        const Command quit{Op::Quit, Order::Newest, 0, 0};
        if (hung_ || !writeAll(commands_, &quit, sizeof quit) || !exited(kQuitTimeoutMs))
            kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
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
    static std::vector<int>& liveEnds() {
        static std::vector<int> ends;
        return ends;
    }
    void closeEnds() {
        std::vector<int>& ends = liveEnds();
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
    bool hung_ = false;  // busy past the deadline: killed, not asked to leave
    int64_t cpu_ = 0;    // the child's CPU time at its last answer

  public:
    int64_t cpu() const { return cpu_; }
};

// ---- Shared segments of a world, removed when it ends and on SIGINT/SIGTERM -----------------

// Two worlds may live at once (the turns benchmark keeps a small one beside the big one).
volatile sig_atomic_t liveBrokerKeys[2] = {0, 0};
char liveIpcName[64] = {};

void removeBrokerSegment(key_t key) {
    if (int id = shmget(key, 0, 0); id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    if (int sem = semget(key, 0, 0); sem >= 0)
        semctl(sem, 0, IPC_RMID);
}

void removeOnSignal(int signal) {
    for (const sig_atomic_t key : liveBrokerKeys)
        if (key != 0)
            removeBrokerSegment(static_cast<key_t>(key));
    if (liveIpcName[0] != '\0')
        bip::shared_memory_object::remove(liveIpcName);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// ---- Worlds: the children of one engine, identifier kind and N, with N notes made ------------

enum class Engines : char {
    Eg,
    Broker2p,
    AlarmEg,
    AlarmBroker2p,
    Map,
    IpcMap,
    Harness,
    Cluster,
    Cluster2p,
    Redis,
    Redis2p
};

const char* engineName(Engines e) {
    switch (e) {
        case Engines::Eg:
            return "eg";
        case Engines::Broker2p:
            return "broker2p";
        case Engines::AlarmEg:
            return "alarm-eg";
        case Engines::AlarmBroker2p:
            return "alarm-broker2p";
        case Engines::Map:
            return "umap";
        case Engines::IpcMap:
            return "ipcmap";
        case Engines::Harness:
            return "harness";
        case Engines::Cluster:
            return "cluster";
        case Engines::Cluster2p:
            return "cluster2p";
        case Engines::Redis:
            return "redis";
        case Engines::Redis2p:
            return "redis2p";
    }
    return "?";
}

bool twoProcess(Engines e) {
    return e == Engines::Broker2p || e == Engines::AlarmBroker2p || e == Engines::IpcMap ||
           e == Engines::Cluster2p || e == Engines::Redis2p;
}

// The private redis-server of the cluster and redis engines, started with the first of them and
// stopped when the benchmark ends; emptied before each world.
std::unique_ptr<servers::Redis> redisServer;

bool freshRedis(std::string* why) {
    if (!redisServer)
        redisServer = std::make_unique<servers::Redis>();
    if (!redisServer->ok()) {
        *why = redisServer->why();
        return false;
    }
    redisContext* c = redisConnect("127.0.0.1", redisServer->port());
    bool flushed = false;
    if (c != nullptr && c->err == 0) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "FLUSHALL"));
        flushed = r != nullptr && r->type == REDIS_REPLY_STATUS;
        if (r != nullptr)
            freeReplyObject(r);
    }
    if (c != nullptr)
        redisFree(c);
    if (!flushed)
        *why = "cannot empty the redis-server";
    setenv("DOCKEL_NOTE_STORE", redisServer->url().c_str(), 1);
    return flushed;
}

class World {
  public:
    World(Engines engine, Ids ids, long outstanding)
        : engine_(engine), ids_(ids), outstanding_(outstanding) {}
    ~World() { teardown(); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool start(std::string* why) {
        static int counter = 0;
        const std::string unique = std::to_string(getpid()) + "x" + std::to_string(counter++);
        startDeadline();
        ChildSpec spec;
        spec.ids = ids_;
        spec.broker = "SB" + unique;
        switch (engine_) {
            case Engines::Eg:
            case Engines::AlarmEg:
                spec.alarm = engine_ == Engines::AlarmEg;
                return startOne(spec, why);
            case Engines::Map:
                spec.kind = Kind::Map;
                return startOne(spec, why);
            case Engines::Harness:
                spec.kind = Kind::Pass;
                return startOne(spec, why);
            case Engines::Broker2p:
            case Engines::AlarmBroker2p:
                spec.scope = "Broker";
                spec.alarm = engine_ == Engines::AlarmBroker2p;
                brokerKey_ = static_cast<key_t>(brokerSegmentKey(spec.broker.c_str()));
                removeBrokerSegment(brokerKey_);  // a leftover of a run with a recycled pid
                for (volatile sig_atomic_t& slot : liveBrokerKeys)
                    if (slot == 0) {
                        slot = brokerKey_;
                        break;
                    }
                if (const char* fixed = std::getenv("STEADY_STATE_KSIZE"))
                    setenv(sharedSegmentEnvironmentVariableName, fixed, 1);
                else
                    setenv(sharedSegmentEnvironmentVariableName,
                           std::to_string(kSegmentBaseKSize + outstanding_).c_str(), 1);
                return startTwo(spec, why);
            case Engines::Cluster:
            case Engines::Cluster2p:
                spec.scope = "Cluster";
                if (!freshRedis(why))
                    return false;
                if (engine_ == Engines::Cluster)
                    spec.redisPort = redisServer->port();  // the raw anchor in turns
                return engine_ == Engines::Cluster ? startOne(spec, why) : startTwo(spec, why);
            case Engines::Redis:
            case Engines::Redis2p:
                spec.kind = Kind::Redis;
                if (!freshRedis(why))
                    return false;
                spec.redisPort = redisServer->port();
                return engine_ == Engines::Redis ? startOne(spec, why) : startTwo(spec, why);
            case Engines::IpcMap: {
                spec.kind = Kind::IpcMap;
                spec.ipcName = "steady" + unique;
                std::snprintf(liveIpcName, sizeof liveIpcName, "%s", spec.ipcName.c_str());
                bip::shared_memory_object::remove(liveIpcName);
                ipcName_ = spec.ipcName;
                const std::size_t bytes =
                    (64u << 20) + static_cast<std::size_t>(outstanding_ + 4 * kRound) * 256;
                bip::managed_shared_memory segment(bip::create_only, liveIpcName, bytes);
                segment.construct<bip::interprocess_mutex>("mutex")();
                segment.construct<IpcMap>("map")(0, IdHash(), std::equal_to<Id>(),
                                                 IpcAllocator(segment.get_segment_manager()));
                return startTwo(spec, why);
            }
        }
        return false;
    }

    // Runs `rounds` rounds of kRound notes; per round the time the engine spent into times,
    // and the wall-clock time of all rounds (pipe round trips included) into *wall.
    // One-process Dockel engines also time the harness alone on the same messages: its seconds
    // into *passSeconds (0 otherwise), left out of *wall.
    // *cpuSeconds: the CPU time of all the children's threads from their last answers before
    // the run to their last answers in it, less the harness-alone part.
    bool run(Order order, uint64_t rounds, std::vector<double>* times, double* wall,
             double* passSeconds, double* cpuSeconds, std::string* why) {
        *passSeconds = 0;
        anchorSeconds = 0;
        createSeconds = applySeconds = 0;
        int64_t passCpuNs = 0;
        const int64_t cpuBefore = childrenCpu();
        const int64_t creatorCpuBefore = creator_ ? creator_->cpu() : 0;
        const auto cpuSince = [&] {
            return static_cast<double>(childrenCpu() - cpuBefore - passCpuNs) * 1e-9;
        };
        startDeadline();
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (!twoProcess(engine_)) {
            int64_t ns = 0, passNs = 0;
            if (!one_->ask({Op::Run, order, 0, rounds}, {}, why, &ns, &passNs, &passCpuNs))
                return false;
            times->assign(rounds, static_cast<double>(ns) * 1e-9 / static_cast<double>(rounds));
            *passSeconds = static_cast<double>(passNs) * 1e-9;
            anchorSeconds = static_cast<double>(one_->anchorNs()) * 1e-9;
            passCpuNs += one_->anchorCpuNs();
            *wall = since() - *passSeconds - anchorSeconds;
            *cpuSeconds = cpuSince();
            return true;
        }
        std::vector<uint64_t> made(kRound), replied(kRound);
        times->clear();
        for (uint64_t r = 0; r < rounds; ++r) {
            for (uint32_t i = 0; i < kRound; ++i) made[i] = notes_.add();
            for (uint32_t i = 0; i < kRound; ++i) replied[i] = notes_.take(order);
            int64_t creating = 0, applying = 0;
            if (!creator_->ask({Op::Create, order, kRound, 0}, made, why, &creating) ||
                !applier_->ask({Op::Apply, order, kRound, 0}, replied, why, &applying))
                return false;
            times->push_back(static_cast<double>(creating + applying) * 1e-9);
            createSeconds += static_cast<double>(creating) * 1e-9;
            applySeconds += static_cast<double>(applying) * 1e-9;
        }
        *wall = since();
        *cpuSeconds = cpuSince();
        creatorCpuSeconds = static_cast<double>(creator_->cpu() - creatorCpuBefore) * 1e-9;
        return true;
    }

    bool finish(std::string* why) {
        bool ok = true;
        for (Child* c : {applier_.get(), creator_.get(), one_.get()})
            if (c != nullptr && !c->finish(why))
                ok = false;
        teardown();
        return ok;
    }

    // Two-process engines: the last run's time in the creating and in the applying child, and
    // the creating child's CPU time (all its threads, its collector too).
    double createSeconds = 0, applySeconds = 0, creatorCpuSeconds = 0;
    double anchorSeconds = 0;  // one process: the raw Redis anchor in turns with the rounds

    bool matches(Engines engine, Ids ids, long outstanding) const {
        return engine == engine_ && ids == ids_ && outstanding == outstanding_;
    }
    Engines engine() const { return engine_; }
    Ids ids() const { return ids_; }
    long outstanding() const { return outstanding_; }

  private:
    int64_t childrenCpu() const {
        int64_t sum = 0;
        for (const Child* c : {one_.get(), creator_.get(), applier_.get()})
            if (c != nullptr)
                sum += c->cpu();
        return sum;
    }

    bool startOne(const ChildSpec& base, std::string* why) {
        ChildSpec spec = base;
        spec.group = std::string(engineName(engine_)) + "/G";
        one_ = std::make_unique<Child>(spec);
        if (!one_->answer(why))
            return false;
        for (long done = 0; done < outstanding_;) {
            const auto n = static_cast<uint32_t>(std::min<long>(kFillChunk, outstanding_ - done));
            if (!one_->ask({Op::Fill, Order::Newest, n, 0}, {}, why))
                return false;
            done += n;
        }
        return true;
    }

    bool startTwo(const ChildSpec& base, std::string* why) {
        ChildSpec a = base, b = base;
        a.group = std::string(engineName(engine_)) + "/A";
        a.applies = false;
        b.group = std::string(engineName(engine_)) + "/B";
        b.creates = false;
        b.alarm = false;
        creator_ = std::make_unique<Child>(a);
        if (!creator_->answer(why))
            return false;
        applier_ = std::make_unique<Child>(b);
        if (!applier_->answer(why))
            return false;
        std::vector<uint64_t> chunk;
        for (long done = 0; done < outstanding_;) {
            const auto n = static_cast<uint32_t>(std::min<long>(kFillChunk, outstanding_ - done));
            chunk.resize(n);
            for (uint64_t& s : chunk) s = notes_.add();
            if (!creator_->ask({Op::Create, Order::Newest, n, 0}, chunk, why))
                return false;
            done += n;
        }
        return true;
    }

    void teardown() {
        applier_.reset();
        creator_.reset();
        one_.reset();
        if (brokerKey_ != 0) {
            for (volatile sig_atomic_t& slot : liveBrokerKeys)
                if (slot == brokerKey_)
                    slot = 0;
            removeBrokerSegment(brokerKey_);
            brokerKey_ = 0;
        }
        if (!ipcName_.empty()) {
            liveIpcName[0] = '\0';
            bip::shared_memory_object::remove(ipcName_.c_str());
            ipcName_.clear();
        }
    }

    Engines engine_;
    Ids ids_;
    long outstanding_;
    std::unique_ptr<Child> one_, creator_, applier_;
    Outstanding notes_;  // two-process engines: chosen here
    key_t brokerKey_ = 0;
    std::string ipcName_;
};

std::unique_ptr<World> world;
std::unique_ptr<World> smallWorld;  // the turns benchmark's N = kTurnsSmall world

// ---- Results, for the summary -------------------------------------------------------------

struct Pattern {
    Engines engine;
    Ids ids;
    Order order;
    bool operator<(const Pattern& o) const {
        return std::tie(engine, ids, order) < std::tie(o.engine, o.ids, o.order);
    }
};

// The runs that Google Benchmark reports (at least the minimum time long; shorter ones only
// found the number of iterations), by pattern and N: notes per second by the engine's own time
// and by the wall clock. The summary takes the median of the repetitions.
struct Sample {
    double rate;
    double wallRate;
    double vsHarness;   // one-process Dockel engines: against the harness in turns; else 0
    double cpuPerNote;  // microseconds
    double vsRaw;       // cluster: against the raw Redis anchor in turns; else 0
};
std::map<Pattern, std::map<long, std::vector<Sample>>> samples;
double minTime = 0.5;                             // seconds of engine time per run (--min-time)
int repetitions = 1;                              // --repetitions
std::map<std::string, std::string> failedWorlds;  // why their notes could not be made
std::map<Pattern, std::map<long, double>> fillSeconds;  // by engine and ids (order Newest)
std::map<Pattern, std::map<long, double>> stopSeconds;  // the same, for ending the world

// Ends a world, timing how long its processes take to leave (undeploying frees every note).
void finishWorld(std::unique_ptr<World>& w) {
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    if (!w->finish(&why))
        std::fprintf(stderr, "steady_state_bench: %s\n", why.c_str());
    stopSeconds[{w->engine(), w->ids(), Order::Newest}][w->outstanding()] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.reset();
}

// Makes `w` the world of engine, ids and outstanding, ending the one it held; false (the
// benchmark skipped with the reason) when its notes could not be made, now or before.
bool ensureWorld(std::unique_ptr<World>& w, Engines engine, Ids ids, long outstanding,
                 benchmark::State& state) {
    std::string why;
    const std::string key =
        std::string(engineName(engine)) + "/" + idsName(ids) + "/" + std::to_string(outstanding);
    if (auto failed = failedWorlds.find(key); failed != failedWorlds.end()) {
        state.SkipWithError(("not run: " + failed->second).c_str());
        return false;
    }
    if (w && w->matches(engine, ids, outstanding))
        return true;
    if (w)
        finishWorld(w);
    w = std::make_unique<World>(engine, ids, outstanding);
    const auto start = std::chrono::steady_clock::now();
    if (!w->start(&why)) {
        w.reset();
        failedWorlds[key] = why;
        state.SkipWithError(why.c_str());
        return false;
    }
    const double filled =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fillSeconds[{engine, ids, Order::Newest}][outstanding] = filled;
    state.counters["fill_s"] = filled;  // starting the processes and making the N notes
    return true;
}

void BM_SteadyState(benchmark::State& state, Engines engine, Ids ids, Order order,
                    long outstanding) {
    std::string why;
    if (!ensureWorld(world, engine, ids, outstanding, state))
        return;
    std::vector<double> times;
    double wall = 0, passSeconds = 0, cpu = 0;
    if (!world->run(order, static_cast<uint64_t>(state.max_iterations), &times, &wall, &passSeconds,
                    &cpu, &why)) {
        world.reset();
        state.SkipWithError(why.c_str());
        return;
    }
    double total = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(times[i]);
        total += times[i++];
    }
    const double notes = static_cast<double>(state.iterations()) * kRound;
    state.SetItemsProcessed(static_cast<int64_t>(notes));
    // Wall clock: pipe round trips, the choice of notes, and whatever the children's other
    // threads took from the two cores meanwhile.
    state.counters["wall_notes_per_s"] = wall > 0 ? notes / wall : 0;
    if (twoProcess(engine) && wall > 0) {
        state.counters["pipe_share"] = 1 - total / wall;
        state.counters["create_us_per_note"] = world->createSeconds / notes * 1e6;
        state.counters["apply_us_per_note"] = world->applySeconds / notes * 1e6;
        state.counters["creator_cpu_us_per_note"] = world->creatorCpuSeconds / notes * 1e6;
    }
    // Notes per second over the rate of the harness alone on the same messages, measured in
    // turns with the engine's rounds.
    const double vsHarness = passSeconds > 0 && total > 0 ? passSeconds / total : 0;
    if (vsHarness > 0)
        state.counters["vs_harness"] = vsHarness;
    // Scope Cluster in one process: over the rate of the raw Redis anchor on the same server,
    // measured in turns with the engine's rounds.
    const double vsRaw = world->anchorSeconds > 0 && total > 0 ? world->anchorSeconds / total : 0;
    if (vsRaw > 0)
        state.counters["vs_raw_redis"] = vsRaw;
    // CPU time of every thread of the engine's processes (the plug-in's collector and alarm
    // threads too), per note.
    const double cpuPerNote = cpu > 0 ? cpu / notes * 1e6 : 0;
    state.counters["cpu_us_per_note"] = cpuPerNote;
    if (total >= minTime && wall > 0)
        samples[{engine, ids, order}][outstanding].push_back(
            {notes / total, notes / wall, vsHarness, cpuPerNote, vsRaw});
}

// ---- The big N against the small one, in turns ---------------------------------------------

// The scaling targets compare the rate at N = 1 000 000 with the rate at N = 1 000. Measured
// minutes apart (filling a million notes takes that long), the two rates see different loads
// of a shared machine, and their ratio swings by a factor of three. Here both worlds live at
// once and take turns of kTurnRounds rounds each, so that whatever else the machine does falls
// on both alike; the ratio of the two sums is the figure. (A turn is long enough, 1 000 notes,
// that the small world's few hundred kilobytes are back in the cache after its first rounds.)
constexpr long kTurnsSmall = 1000;
constexpr uint64_t kTurnRounds = 10;

struct TurnsSample {
    double byTime;  // rate at the big N over the rate at the small N
    double byCpu;   // CPU per note at the small N over CPU per note at the big N
};
std::map<Pattern, std::map<long, std::vector<TurnsSample>>> turnsSamples;

void BM_Turns(benchmark::State& state, Engines engine, Ids ids, Order order, long big) {
    if (!ensureWorld(world, engine, ids, big, state) ||
        !ensureWorld(smallWorld, engine, ids, kTurnsSmall, state))
        return;
    std::string why;
    double seconds[2] = {0, 0}, cpu[2] = {0, 0}, notes[2] = {0, 0};
    for (auto _ : state) {
        while (seconds[0] < minTime || seconds[1] < minTime) {
            for (int which : {0, 1}) {
                World& w = which == 0 ? *smallWorld : *world;
                std::vector<double> times;
                double wall = 0, passSeconds = 0, cpuSeconds = 0;
                if (!w.run(order, kTurnRounds, &times, &wall, &passSeconds, &cpuSeconds, &why)) {
                    world.reset();
                    smallWorld.reset();
                    state.SkipWithError(why.c_str());
                    return;
                }
                for (double t : times) seconds[which] += t;
                cpu[which] += cpuSeconds;
                notes[which] += static_cast<double>(kTurnRounds * kRound);
            }
        }
        state.SetIterationTime(seconds[0] + seconds[1]);
    }
    const double smallRate = notes[0] / seconds[0], bigRate = notes[1] / seconds[1];
    const TurnsSample sample{bigRate / smallRate, (cpu[0] / notes[0]) / (cpu[1] / notes[1])};
    state.counters["small_notes_per_s"] = smallRate;
    state.counters["big_notes_per_s"] = bigRate;
    state.counters["big_over_small"] = sample.byTime;
    state.counters["big_over_small_by_cpu"] = sample.byCpu;
    turnsSamples[{engine, ids, order}][big].push_back(sample);
}

// ---- Summary --------------------------------------------------------------------------------

std::vector<long> outstandingSet = {0, 1000, 10000, 100000, 1000000};

// The median of the repetitions; 0 when not measured.
double median(const Pattern& p, long n, double Sample::*field) {
    auto it = samples.find(p);
    if (it == samples.end())
        return 0;
    auto at = it->second.find(n);
    if (at == it->second.end() || at->second.empty())
        return 0;
    std::vector<double> v;
    for (const Sample& s : at->second) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}
double rate(const Pattern& p, long n) {
    return median(p, n, &Sample::rate);
}
double wallRate(const Pattern& p, long n) {
    return median(p, n, &Sample::wallRate);
}
double cpuPerNote(const Pattern& p, long n) {
    return median(p, n, &Sample::cpuPerNote);
}
double pairedVsHarness(const Pattern& p, long n) {
    return median(p, n, &Sample::vsHarness);
}
// Against the harness: measured in turns where the engine did, else against the harness-only
// benchmark's rate.
double vsHarness(const Pattern& p, long n, double harnessRate) {
    if (const double paired = pairedVsHarness(p, n); paired > 0)
        return paired;
    return harnessRate > 0 ? rate(p, n) / harnessRate : 0;
}

// The median of the turns runs (each ratio on its own); zeros when not measured.
TurnsSample turnsMedian(const Pattern& p, long n) {
    auto it = turnsSamples.find(p);
    if (it == turnsSamples.end() || it->second.count(n) == 0 || it->second.at(n).empty())
        return {0, 0};
    const auto mid = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
    };
    std::vector<double> byTime, byCpu;
    for (const TurnsSample& t : it->second.at(n)) {
        byTime.push_back(t.byTime);
        byCpu.push_back(t.byCpu);
    }
    return {mid(byTime), mid(byCpu)};
}

std::string patternName(const Pattern& p) {
    if (p.engine == Engines::Harness)
        return "harness only";
    return std::string(engineName(p.engine)) + " " + idsName(p.ids) + " " + orderName(p.order);
}

void printRow(const std::string& name, const std::function<double(long)>& cell, bool ratio,
              bool scaling = false) {
    std::printf("%-30s", name.c_str());
    for (long n : outstandingSet) {
        const double v = cell(n);
        if (v <= 0)
            std::printf(" %10s", "-");
        else if (ratio)
            std::printf(" %10.3f", v);
        else
            std::printf(" %10.0f", v);
    }
    if (scaling && cell(1000) > 0 && cell(1000000) > 0)
        std::printf(" %10.3f", cell(1000000) / cell(1000));
    std::printf("\n");
}

void printHeader(const char* title, const char* extra = "") {
    std::printf("\n%s\n%-30s", title, "pattern \\ N");
    for (long n : outstandingSet) std::printf(" %10ld", n);
    std::printf(" %s\n", extra);
}

void summarise() {
    const Pattern harness{Engines::Harness, Ids::Rising, Order::Newest};
    const double harnessRate = rate(harness, 0);
    printHeader("Notes per second (one note made and one reply applied per note)", "  1M / 1000");
    for (const auto& [p, rates] : samples)
        if (p.engine != Engines::Harness)
            printRow(
                patternName(p), [&](long n) { return rate(p, n); }, false, true);
    if (harnessRate > 0)
        std::printf("%-30s %10.0f (holds no notes)\n", "harness only", harnessRate);
    printHeader("Notes per second by the wall clock (pipe and the children's other threads in)",
                "  1M / 1000");
    for (const auto& [p, rates] : samples)
        if (p.engine != Engines::Harness)
            printRow(
                patternName(p), [&](long n) { return wallRate(p, n); }, false, true);
    printHeader("CPU microseconds per note (every thread of the engine's processes)",
                "  1M / 1000");
    for (const auto& [p, rates] : samples)
        printRow(
            patternName(p), [&](long n) { return cpuPerNote(p, n); }, true, true);

    const auto ratioTable = [&](const char* title, Engines from, Engines to) {
        printHeader(title);
        for (const auto& [p, rates] : samples) {
            if (p.engine != from)
                continue;
            const Pattern q{to, p.ids, p.order};
            printRow(
                patternName(p),
                [&](long n) { return rate(q, n) > 0 ? rate(p, n) / rate(q, n) : 0; }, true);
        }
    };
    ratioTable("eg / umap anchor (same ids, order, N)", Engines::Eg, Engines::Map);
    ratioTable("broker2p / ipcmap anchor (same ids, order, N)", Engines::Broker2p, Engines::IpcMap);
    ratioTable("eg / ipcmap anchor", Engines::Eg, Engines::IpcMap);
    ratioTable("broker2p / umap anchor", Engines::Broker2p, Engines::Map);
    ratioTable("cluster / redis raw anchor (same server, client and round trips)", Engines::Cluster,
               Engines::Redis);
    ratioTable("cluster2p / redis2p raw anchor", Engines::Cluster2p, Engines::Redis2p);
    printHeader(
        "cluster / redis raw anchor in turns (same process, server, client and round trips, the "
        "anchor's rounds between the engine's)");
    for (const auto& [p, rates] : samples)
        if (p.engine == Engines::Cluster)
            printRow(
                patternName(p), [&](long n) { return median(p, n, &Sample::vsRaw); }, true);
    printHeader(
        "/ harness only (two pass-through evaluations per note; eg and alarm-eg: measured in turns "
        "with the plug-in on the same messages, the others: against the harness-only run)");
    for (const auto& [p, rates] : samples)
        if (p.engine != Engines::Harness)
            printRow(
                patternName(p), [&](long n) { return vsHarness(p, n, harnessRate); }, true);

    if (!turnsSamples.empty()) {
        std::printf("\nThe largest N over N=%ld, measured in turns (by time / by CPU per note)\n",
                    kTurnsSmall);
        for (const auto& [p, byN] : turnsSamples)
            for (const auto& [n, list] : byN) {
                const TurnsSample t = turnsMedian(p, n);
                std::printf("%-30s N=%-8ld %10.3f %10.3f\n", patternName(p).c_str(), n, t.byTime,
                            t.byCpu);
            }
    }

    const auto secondsTable = [&](const char* title,
                                  const std::map<Pattern, std::map<long, double>>& table) {
        printHeader(title);
        for (const auto& [p, seconds] : table) {
            if (p.engine == Engines::Harness)
                continue;
            std::printf("%-30s",
                        (std::string(engineName(p.engine)) + " " + idsName(p.ids)).c_str());
            for (long n : outstandingSet) {
                const auto at = seconds.find(n);
                if (at == seconds.end())
                    std::printf(" %10s", "-");
                else
                    std::printf(" %10.2f", at->second);
            }
            std::printf("\n");
        }
    };
    secondsTable("Seconds to start the processes and make the N notes through the engine",
                 fillSeconds);
    secondsTable("Seconds to stop the processes (undeploying frees the N notes)", stopSeconds);

    // Each target by the engine's time and by CPU time per note (notes per CPU second); the
    // second is far less disturbed by the other work of a shared machine.
    std::printf(
        "\nTargets (by time / by CPU time; n/a: not measured in this run, see "
        "--outstanding)\n");
    const double harnessCpu = cpuPerNote(harness, 0);
    const auto ratio = [](double numerator, double denominator) {
        return numerator > 0 && denominator > 0 ? numerator / denominator : 0;
    };
    const auto verdict = [](double v, double want) {
        return v <= 0 ? "n/a " : v >= want ? "met " : "MISS";
    };
    const auto line = [&](const Pattern& p, const char* what, double want, double byTime,
                          double byCpu) {
        std::printf("  %-30s %-22s >= %.1f  %7.3f %s  %7.3f %s\n", patternName(p).c_str(), what,
                    want, byTime, verdict(byTime, want), byCpu, verdict(byCpu, want));
    };
    for (const auto& [p, rates] : samples) {
        if (p.engine == Engines::Cluster || p.engine == Engines::Cluster2p) {
            const Pattern raw{p.engine == Engines::Cluster ? Engines::Redis : Engines::Redis2p,
                              p.ids, p.order};
            for (long n : outstandingSet) {
                if (rate(p, n) <= 0)
                    continue;
                line(p, ("N=" + std::to_string(n) + " / raw redis").c_str(), 0.5,
                     ratio(rate(p, n), rate(raw, n)), ratio(cpuPerNote(raw, n), cpuPerNote(p, n)));
                if (const double turns = median(p, n, &Sample::vsRaw); turns > 0)
                    line(p, ("N=" + std::to_string(n) + " / raw in turns").c_str(), 0.5, turns, 0);
            }
            continue;
        }
        if (p.engine == Engines::Map || p.engine == Engines::IpcMap ||
            p.engine == Engines::Harness || p.engine == Engines::Redis ||
            p.engine == Engines::Redis2p)
            continue;
        if (const TurnsSample t = turnsMedian(p, 1000000); t.byTime > 0)
            line(p, "N=1000000 / N=1000 turns", 0.5, t.byTime, t.byCpu);
        else
            line(p, "N=1000000 / N=1000", 0.5, ratio(rate(p, 1000000), rate(p, 1000)),
                 ratio(cpuPerNote(p, 1000), cpuPerNote(p, 1000000)));
        if (p.engine == Engines::Eg || p.engine == Engines::AlarmEg)
            line(p, "N=100000 / harness", 0.7, vsHarness(p, 100000, harnessRate),
                 ratio(harnessCpu, cpuPerNote(p, 100000)));
        else
            line(p, "N=100000 / N=0", 0.5, ratio(rate(p, 100000), rate(p, 0)),
                 ratio(cpuPerNote(p, 0), cpuPerNote(p, 100000)));
    }
}

// ---- Registration ---------------------------------------------------------------------------

bool parseOutstanding(const char* list) {
    outstandingSet.clear();
    for (const char* p = list; *p != '\0';) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(p, &end, 10);
        if (end == p || errno != 0 || n < 0 || n > 100000000 || (*end != ',' && *end != '\0'))
            return false;
        outstandingSet.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    std::sort(outstandingSet.begin(), outstandingSet.end());
    outstandingSet.erase(std::unique(outstandingSet.begin(), outstandingSet.end()),
                         outstandingSet.end());
    return !outstandingSet.empty();
}

void registerAll() {
    const auto add = [](Engines e, Ids ids, Order order, long n) {
        const std::string name = std::string("steady/") + engineName(e) + "/" + idsName(ids) + "/" +
                                 orderName(order) + "/N:" + std::to_string(n);
        benchmark::RegisterBenchmark(name.c_str(), BM_SteadyState, e, ids, order, n)
            ->UseManualTime()
            ->MinTime(minTime)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMicrosecond);
    };
    // The largest N against N = 1 000 in turns, right after the runs at the largest N, whose
    // world it reuses; only when both are measured.
    const long big = outstandingSet.back();
    const bool turns =
        big > kTurnsSmall && std::count(outstandingSet.begin(), outstandingSet.end(), kTurnsSmall);
    const auto addTurns = [](Engines e, Ids ids, Order order, long n) {
        const std::string name = std::string("turns/") + engineName(e) + "/" + idsName(ids) + "/" +
                                 orderName(order) + "/N:" + std::to_string(n) + "_vs_" +
                                 std::to_string(kTurnsSmall);
        benchmark::RegisterBenchmark(name.c_str(), BM_Turns, e, ids, order, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
    };
    add(Engines::Harness, Ids::Rising, Order::Newest, 0);  // no notes: N means nothing here
    for (Engines e : {Engines::Eg, Engines::Map, Engines::Broker2p, Engines::IpcMap})
        for (long n : outstandingSet)
            for (Ids ids : {Ids::Rising, Ids::Native}) {
                for (Order order : {Order::Newest, Order::Oldest, Order::Random})
                    add(e, ids, order, n);
                if (turns && n == big && (e == Engines::Eg || e == Engines::Broker2p))
                    for (Order order : {Order::Newest, Order::Oldest, Order::Random})
                        addTurns(e, ids, order, n);
            }
    for (Engines e : {Engines::AlarmEg, Engines::AlarmBroker2p})
        for (long n : outstandingSet) {
            add(e, Ids::Rising, Order::Random, n);
            if (turns && n == big)
                addTurns(e, Ids::Rising, Order::Random, n);
        }
    // A store across hosts: every note is a round trip, so the N that matter are small (each
    // note of the filling is one too).
    for (Engines e : {Engines::Cluster, Engines::Redis, Engines::Cluster2p, Engines::Redis2p})
        for (long n : outstandingSet)
            if (n <= 100000)
                add(e, Ids::Rising, Order::Random, n);
}

}  // namespace

// This program's own flags, taken out of argv before Google Benchmark reads the rest; false
// (with a message) on a bad value.
bool takeOwnFlags(int* argc, char** argv) {
    const auto number = [](const char* text, double low, double high, double* out) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text, &end);
        if (end == text || *end != '\0' || errno != 0 || !(v >= low && v <= high))
            return false;
        *out = v;
        return true;
    };
    for (int i = 1; i < *argc; ++i) {
        const std::string_view a = argv[i];
        const auto value = [&](std::string_view flag) -> const char* {
            return a.rfind(flag, 0) == 0 ? argv[i] + flag.size() : nullptr;
        };
        double v = 0;
        bool ok = true;
        if (const char* list = value("--outstanding=")) {
            ok = parseOutstanding(list);
        } else if (const char* seconds = value("--deadline=")) {
            ok = number(seconds, 1, 1e7, &v);
            deadlineLength = std::chrono::seconds(static_cast<long>(v));
        } else if (const char* seconds = value("--min-time=")) {
            ok = number(seconds, 0.001, 1e5, &minTime);
        } else if (const char* count = value("--repetitions=")) {
            ok = number(count, 1, 1000, &v);
            repetitions = static_cast<int>(v);
        } else {
            continue;
        }
        if (!ok) {
            std::fprintf(stderr, "steady_state_bench: bad value in '%s' (see --help)\n", argv[i]);
            return false;
        }
        for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
        --*argc;
        --i;
    }
    return true;
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a child that died must not take the benchmark with it
    std::signal(SIGINT, removeOnSignal);
    std::signal(SIGTERM, removeOnSignal);
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "steady_state_bench [--outstanding=N,N,...] [--repetitions=R] [--min-time=S]\n"
                "                   [--deadline=SECONDS] [benchmark flags]\n"
                "  The note store under a steady request/reply load, through the plug-in, beside\n"
                "  its anchors and the harness alone; a summary table at the end.\n"
                "  --outstanding  the N to measure (default 0,1000,10000,100000,1000000)\n"
                "  --repetitions  runs of each benchmark; the summary takes their median "
                "(default 1)\n"
                "  --min-time     seconds of measured time per run (default 0.5)\n"
                "  --deadline     how long filling the N notes, and each run, may take (default\n"
                "                 3600); past it that benchmark reports an error and the next "
                "starts\n"
                "  STEADY_STATE_KSIZE overrides the Broker-scope segment size (KB).\n\n");
            benchmark::Initialize(&argc, argv);  // its own --help
            return 0;
        }
    }
    if (!takeOwnFlags(&argc, argv))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    if (world)
        finishWorld(world);
    if (smallWorld)
        finishWorld(smallWorld);
    redisServer.reset();
    summarise();
    benchmark::Shutdown();
    return 0;
}
