// The embedded queue manager: what the messaging calls and `dockel-mq` share.
//
// A queue manager is a directory below the messaging root, named after it:
//
//   <root>/<name>/qm.db      SQLite database in WAL mode: the queues, the
//                            messages, the live connections
//   <root>/<name>/doorbell   one page mapped by every connected process: the
//                            queue manager's state and the wake-up counters
//
// Thread safety: a Store is one database connection and is used by one thread
// at a time (the messaging library holds its connection's mutex around every
// call). A Store belongs to the process that opened it: in a forked child it
// is closed when the child opens its first Store, and using it there fails
// with MQRC_HCONN_ERROR. Any number of Stores in any number of processes may use the same
// queue manager at once; SQLite's locks serialise the writers, and every
// statement uses bound parameters only.
//
// Non-persistent messages that fit a slot live in the queue manager's memory
// store (volatile.h) instead of the database; the store numbers the messages
// of both, and a get takes the older candidate of the two.
//
// Message states (messages.state):
//   0 available      seen by gets
//   1 put, pending   put under syncpoint by connection `owner`; visible at commit
//   2 got, pending   got under syncpoint by connection `owner`; deleted at commit,
//                    back to 0 with backout raised at back-out
// Invariants: queues.depth = count of messages rows of that queue, in any state
// (kept by triggers). A new message's seq comes from the memory store's
// counter, above every seq in either store, so seq order is arrival order
// (of the moment the number was drawn); connection ids are
// never reused (AUTOINCREMENT), so a pending row never changes owner.
#ifndef DOCKEL_MESSAGING_QMGR_H
#define DOCKEL_MESSAGING_QMGR_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/mqi.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dkmq {

// An error with the reason code that the messaging calls report for it.
class VolatileStore;

class Error : public std::runtime_error {
  public:
    Error(MQLONG reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
    MQLONG reason() const { return reason_; }

  private:
    MQLONG reason_;
};

// ---- Names -------------------------------------------------------------------

// Queue-manager names: 1 to 48 of A-Z a-z 0-9 . _ %, not starting with '.'
// and without ".." (the name is a directory below the root).
bool validQmgrName(std::string_view name);
// Queue names: 1 to 48 of A-Z a-z 0-9 . _ %, without "..".
bool validQueueName(std::string_view name);
// The text of a fixed-width field: up to `width` characters, ending at the
// first zero byte, without trailing blanks.
std::string fieldText(const char* field, size_t width);
// Copies text into a fixed-width field, blank padded (cut at `width`).
void setField(char* field, size_t width, std::string_view text);

// ---- Locations -----------------------------------------------------------------

// The messaging root: $DOCKEL_MQ_ROOT, else $XDG_STATE_HOME/dockel/mq, else
// $HOME/.local/state/dockel/mq. Throws Error(MQRC_Q_MGR_NOT_AVAILABLE) when
// none of them is set.
std::string messagingRoot();
// <root>/<name>; the name must be valid.
std::string qmgrDirectory(const std::string& root, const std::string& name);

// ---- Doorbell --------------------------------------------------------------------

enum class QmgrState : uint32_t { running = 0, quiescing = 1, deleted = 2 };

// The shared page through which puts wake waiting gets in any process. Each
// queue hashes to one of kSlots 32-bit counters. A putter bumps its queue's
// counter after its commit and wakes the futex waiters on it; a waiter reads
// the counter before it looks for a message and sleeps only while the counter
// still holds that value, so no wake-up is lost.
class Doorbell {
  public:
    static constexpr int kSlots = 64;
    // Creates the doorbell file (state running). Throws Error.
    static void create(const std::string& path);
    // Maps an existing doorbell file. Throws Error(MQRC_Q_MGR_NOT_AVAILABLE)
    // when it is missing, short or not a doorbell.
    explicit Doorbell(const std::string& path);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    static int slotOf(int64_t queueId);
    uint32_t sequence(int slot) const;
    void ring(int slot);
    void ringAll();
    // Waits until the slot's counter differs from `seen`, a ringAll, or
    // `timeout` passes. Returns false on timeout.
    bool wait(int slot, uint32_t seen, std::chrono::nanoseconds timeout);
    void beginWaiting();
    void endWaiting();
    // Number of gets waiting now, in all processes (a waiter killed while it
    // waited stays counted; the count only saves wake-up calls).
    uint32_t waiting() const;

    QmgrState state() const;
    void setState(QmgrState state);

  private:
    struct Page;
    Page* page_ = nullptr;
};

// ---- Store -------------------------------------------------------------------------

struct QueueAttributes {
    int64_t maxDepth = 5000;
    int64_t maxMsgLength = 4 * 1024 * 1024;
    MQLONG defPersistence = MQPER_NOT_PERSISTENT;
    MQLONG defPriority = 0;
};

struct QueueInfo {
    int64_t id = 0;
    std::string name;
    QueueAttributes attributes;
    int64_t depth = 0;      // all messages, pending ones included
    int64_t available = 0;  // messages a get can see now (not expired, not pending)
};

struct StoredMessage {
    int64_t seq = 0;
    int state = 0;
    MQMD md{MQMD_DEFAULT};  // as stored, with BackoutCount and remaining Expiry filled in
    std::vector<unsigned char> body;
    bool underSyncpoint = false;  // get only: removed pending commit
};

struct GetRequest {
    int64_t queueId = 0;
    const MQBYTE* msgId = nullptr;     // null: any
    const MQBYTE* correlId = nullptr;  // null: any
    size_t bufferLength = 0;
    bool acceptTruncated = false;
    bool syncpoint = false;
    bool syncpointIfPersistent = false;
    int64_t owner = 0;  // connection id, for syncpoint
};

enum class GetOutcome { none, got, truncatedKept };

class Store {
  public:
    // Opens the queue manager `name` below `root`. Throws Error with
    // MQRC_Q_MGR_NAME_ERROR (bad name, no such queue manager) or
    // MQRC_Q_MGR_NOT_AVAILABLE (unreadable, damaged, wrong format).
    Store(const std::string& root, const std::string& name);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&&) = delete;

    // Creates a queue manager; throws Error when it exists or cannot be made.
    // The directory appears complete or not at all.
    static void createQmgr(const std::string& root, const std::string& name);
    // Deletes a queue manager. Refuses (Error) while live connections exist,
    // or when it is damaged, unless `force`; connected processes then see
    // MQRC_CONNECTION_BROKEN.
    static void deleteQmgr(const std::string& root, const std::string& name, bool force);
    static std::vector<std::string> listQmgrs(const std::string& root);

    const std::string& name() const { return name_; }
    const std::string& directory() const { return dir_; }
    Doorbell& doorbell() { return *doorbell_; }
    VolatileStore& memoryStore() { return *volatile_; }

    // Queues.
    void defineQueue(const std::string& queue, const QueueAttributes& attributes);
    // Refuses a queue that holds messages unless `purge`.
    void deleteQueue(const std::string& queue, bool purge);
    std::optional<QueueInfo> findQueue(const std::string& queue);
    std::vector<QueueInfo> listQueues();
    // Removes the available messages; returns how many. Pending ones stay.
    int64_t clearQueue(const std::string& queue);
    // Calls `visit` for every message of the queue in arrival order.
    void browse(int64_t queueId, const std::function<void(const StoredMessage&)>& visit);

    // Connections: registered at connect, removed at disconnect.
    int64_t registerConnection();
    void unregisterConnection(int64_t id);
    // Number of live connections (rows whose process still runs).
    int64_t liveConnections();
    // Backs out the work of connections whose process has ended and removes
    // them. Returns true when any message became available again.
    bool recoverDeadConnections();

    // Messages. `md` is the complete descriptor to store. A persistent put
    // outside syncpoint returns once the database log is on disk; concurrent
    // committers share one sync.
    void put(const QueueInfo& queue, const MQMD& md, const void* data, size_t length,
             bool syncpoint, int64_t owner, bool persistent);
    GetOutcome get(const GetRequest& request, StoredMessage& out);
    // Commit and back-out of one connection's pending work. A unit of work
    // commits its non-persistent part first: a process that dies between the
    // two steps has its persistent gets backed out (delivered again), never
    // its puts lost. `flush`: the work holds persistent puts, to be on disk.
    void commit(int64_t owner, bool flush);
    void backout(int64_t owner);

  private:
    class Statement;
    class Transaction;
    friend class Transaction;
    sqlite3_stmt* prepare(const char* sql);
    void exec(const char* sql);
    void syncLog();
    GetOutcome getFromBoth(const GetRequest& request, StoredMessage& out);
    int64_t largestSeq();
    void deleteExpired(int64_t queueId, int64_t nowMs);
    bool backoutLocked(int64_t owner);
    [[noreturn]] void fail(const char* what, int rc);
    void closeDatabase();
    // Closes the database connections that this process inherited through
    // fork; called before every open (see qmgr.cpp).
    static void releaseInherited();

    uint64_t forkGeneration_ = 0;  // the process's fork generation at open
    std::string name_;
    std::string dir_;
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> statements_;
    std::unique_ptr<Doorbell> doorbell_;
    std::unique_ptr<VolatileStore> volatile_;
    // Pending work of each connection: memory-store slots, and the queues
    // with pending database rows.
    std::map<int64_t, std::vector<uint32_t>> volatilePending_;
    std::map<int64_t, std::set<int64_t>> durablePending_;
};

// ---- Descriptor helpers --------------------------------------------------------------

// A new 24-byte message identifier, unique across processes and time.
void newMessageId(MQBYTE* id);
bool isZeroId(const MQBYTE* id);
// Milliseconds since the epoch.
int64_t nowMs();
// Identity of the running process that survives pid reuse: the start time in
// clock ticks from /proc, or -1 when the process does not exist.
int64_t processStartTicks(long pid);

}  // namespace dkmq

#endif  // DOCKEL_MESSAGING_QMGR_H
