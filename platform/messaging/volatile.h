// The queue manager's memory-speed store for non-persistent messages.
//
// A file `volatile` in the queue manager's directory, mapped by every
// connected process, holds non-persistent messages of up to kBodyCapacity
// bytes in fixed-size slots. A put or get is a few stores under one robust,
// process-shared mutex: no system call, no log write, no file lock. Messages
// survive the end of any process (the mapping is the page cache), and are
// discarded when the machine restarts (the file records the boot it was made
// in). Whatever does not fit (a longer message, a full area, a full queue
// table) goes to the database as before, so the store is an accelerator, never
// a limit.
//
// Slots are the truth. Every slot has a state word written last:
//   free       on the free list
//   available  seen by gets
//   putPending put under syncpoint by connection `owner`
//   gotPending got under syncpoint by connection `owner`
// The free list, the per-queue lists (arrival order, all non-free slots of the
// queue, pending ones included) and the per-queue counts are derived from the
// states. A process that dies holding the mutex leaves them half updated; the
// next locker sees EOWNERDEAD and rebuilds all of them from the slot states
// before it goes on, so no half-done put or get survives.
//
// The sequence counter in the header numbers every message of the queue
// manager, in this store and in the database alike, so that a get can take the
// older of the two candidates and a queue keeps its arrival order.
//
// Each queue entry also carries two counters that let a get skip the
// database: `durableChanges` is raised after every database commit that may
// make a message of the queue available, and `durableEmptyAt` is set by a get
// that read `durableChanges` before its database transaction and found no
// available message of the queue there. While the two are equal, the
// database holds nothing a get could take.
//
// Thread safety: every member function takes the mutex itself; the class
// keeps no process-local state beyond the mapping.
#ifndef DOCKEL_MESSAGING_VOLATILE_H
#define DOCKEL_MESSAGING_VOLATILE_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "messaging/mqi.h"

namespace dkmq {

struct StoredMessage;
struct GetRequest;
enum class GetOutcome;

class VolatileStore {
  public:
    static constexpr uint32_t kSlotSize = 8192;
    static constexpr uint32_t kSlots = 8192;
    static constexpr uint32_t kQueues = 4096;
    static constexpr uint32_t kNone = 0xffffffffu;
    static const size_t kBodyCapacity;

    // Opens <dir>/volatile, creating it when missing and starting it afresh
    // when it was made before the machine last started. `firstSeq` gives the
    // first sequence number of a fresh store (above every stored message).
    // Throws Error(MQRC_Q_MGR_NOT_AVAILABLE) when the file is damaged or not
    // ours.
    VolatileStore(const std::string& dir, const std::function<int64_t()>& firstSeq);
    ~VolatileStore();
    VolatileStore(const VolatileStore&) = delete;
    VolatileStore& operator=(const VolatileStore&) = delete;

    // Creates an empty store file in a new queue manager's directory.
    static void create(const std::string& dir);

    // A new message sequence number, for either store.
    int64_t nextSeq();

    enum class PutResult { stored, noRoom, queueFull, queueDeleted };
    // Stores a message; noRoom when it must go to the database instead.
    // The depth limit counts the queue's messages here and its messages in the
    // database as last seen (noteDurableChange). On `stored` under syncpoint, the slot is appended
    // to `pending`.
    PutResult put(int64_t queueId, int64_t seq, int64_t maxDepth, const MQMD& md, int64_t expiresMs,
                  const void* data, size_t length, bool syncpoint, int64_t owner,
                  std::vector<uint32_t>& pending);

    enum class GetResult { none, got, truncatedKept, queueDeleted, unknownQueue };
    // Takes the oldest matching message with a sequence number below
    // `seqBound`, as Store::get does. On `got` under syncpoint, the slot is
    // appended to `pending`.
    GetResult get(const GetRequest& request, int64_t seqBound, StoredMessage& out,
                  std::vector<uint32_t>& pending);

    // Commits or backs out the pending slots of `owner`; returns the queues
    // whose messages became available.
    std::set<int64_t> commit(int64_t owner, const std::vector<uint32_t>& pending);
    std::set<int64_t> backout(int64_t owner, const std::vector<uint32_t>& pending);
    // Backs out every pending slot of the given connections (which ended
    // without disconnecting). Returns true when any message became available.
    bool backoutOwners(const std::set<int64_t>& dead);

    // Database hints (see above).
    uint64_t durableChanges(int64_t queueId);
    bool durableMayHave(int64_t queueId);
    // After a database commit that may have made messages of the queue
    // available; `depth` is the queue's depth in the database then (-1: not
    // known).
    void noteDurableChange(int64_t queueId, int64_t depth = -1);
    void noteDurableEmpty(int64_t queueId, uint64_t changesBefore);
    void noteDurableChangeEverywhere();

    // Administration.
    struct Counts {
        int64_t depth = 0;      // all messages, pending ones included
        int64_t available = 0;  // not expired, not pending
    };
    Counts counts(int64_t queueId, int64_t nowMs);
    // Removes available messages; returns how many.
    int64_t clear(int64_t queueId);
    // Forgets the queue and its messages: later gets and puts see it deleted.
    void dropQueue(int64_t queueId);
    // Copies of the queue's messages in arrival order.
    std::vector<StoredMessage> snapshot(int64_t queueId, int64_t nowMs);

    // Runs `body` holding the store's mutex (tests use it to end a process
    // that holds it).
    void whileLocked(const std::function<void()>& body);

    // Group commit of the database log: every committer that finished its
    // commit takes a ticket; a sync started after a ticket was taken covers
    // it. `sync` is run by one committer at a time for all waiting tickets.
    void syncCommitted(const std::function<void()>& sync);

    // The layout of the mapped file (volatile.cpp).
    struct Header;
    struct Slot;
    struct QueueEntry;

  private:
    class Lock;
    friend class Lock;

    Slot& slot(uint32_t index) const;
    QueueEntry* findQueue(int64_t queueId) const;
    QueueEntry* findOrAddQueue(int64_t queueId);
    void unlinkSlot(QueueEntry& q, uint32_t index);
    void freeSlot(uint32_t index);
    void rebuild();
    bool backoutSlot(uint32_t index);
    static void initialise(void* map, int64_t firstSeq);

    void* map_ = nullptr;
    Header* header_ = nullptr;
    size_t length_ = 0;
};

}  // namespace dkmq

#endif  // DOCKEL_MESSAGING_VOLATILE_H
