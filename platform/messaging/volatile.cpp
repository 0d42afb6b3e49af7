// The memory-speed store for non-persistent messages (see volatile.h).
#include "messaging/volatile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "messaging/qmgr.h"

namespace dkmq {

namespace {

constexpr uint32_t kMagic = 0x4c4f564bu;  // "KVOL"
constexpr uint32_t kVersion = 1;
constexpr int64_t kNoExpiry = INT64_MAX;

enum SlotState : uint32_t { kFree = 0, kAvailable = 1, kPutPending = 2, kGotPending = 3 };

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace

struct VolatileStore::QueueEntry {
    int64_t qid;  // 0: unused entry (queue ids start at 1)
    uint32_t head;
    uint32_t tail;
    uint32_t count;  // slots on the list
    uint32_t deleted;
    uint64_t durableChanges;
    uint64_t durableEmptyAt;
    int64_t durableDepth;  // the queue's messages in the database, as last seen
};

struct VolatileStore::Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotSize;
    uint32_t slots;
    uint32_t queues;
    uint32_t reserved;
    char boot[48];
    pthread_mutex_t mutex;      // robust, shared between processes
    pthread_mutex_t syncMutex;  // robust: one group-commit sync at a time
    std::atomic<int64_t> nextSeq;
    std::atomic<uint64_t> ticket;    // commits that asked for a sync
    std::atomic<uint64_t> synced;    // tickets covered by a finished sync
    uint32_t freeHead;               // GUARDED_BY(mutex)
    uint32_t highWater;              // GUARDED_BY(mutex): slots below it were ever used
    QueueEntry queueTable[kQueues];  // GUARDED_BY(mutex)
};

struct VolatileStore::Slot {
    uint32_t state;  // SlotState, written last when a slot is filled
    uint32_t next;
    uint32_t prev;
    uint32_t length;
    int64_t qid;
    int64_t seq;
    int64_t owner;
    int64_t expiresMs;
    int64_t backout;
    MQMD md;
    unsigned char body[1];
};

namespace {

constexpr size_t kBodyOffset = offsetof(VolatileStore::Slot, body);  // NOLINT
size_t headerBytes() {
    size_t h = sizeof(VolatileStore::Header);
    return (h + VolatileStore::kSlotSize - 1) / VolatileStore::kSlotSize * VolatileStore::kSlotSize;
}
size_t fileBytes() {
    return headerBytes() + size_t(VolatileStore::kSlots) * VolatileStore::kSlotSize;
}

}  // namespace

const size_t VolatileStore::kBodyCapacity = kSlotSize - kBodyOffset;

// Holds the store's mutex; repairs the lists when the last owner died holding it.
class VolatileStore::Lock {
  public:
    explicit Lock(VolatileStore& store) : store_(store) {
        int rc = pthread_mutex_lock(&store_.header_->mutex);
        if (rc == EOWNERDEAD) {
            store_.rebuild();
            pthread_mutex_consistent(&store_.header_->mutex);
        } else if (rc != 0) {
            throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "the non-persistent message store is damaged");
        }
    }
    ~Lock() { pthread_mutex_unlock(&store_.header_->mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    VolatileStore& store_;
};

void VolatileStore::initialise(void* map, int64_t firstSeq) {
    auto* h = static_cast<Header*>(map);
    std::memset(static_cast<void*>(h), 0, sizeof(Header));
    h->magic = kMagic;
    h->version = kVersion;
    h->slotSize = kSlotSize;
    h->slots = kSlots;
    h->queues = kQueues;
    std::string boot = bootId();
    std::memcpy(h->boot, boot.data(), std::min(boot.size(), sizeof h->boot - 1));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->mutex, &attr);
    pthread_mutex_init(&h->syncMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    h->nextSeq.store(firstSeq);
    h->freeHead = kNone;
    h->highWater = 0;
}

namespace {

int openFile(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

void* mapFile(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || size_t(st.st_size) != fileBytes()) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, path + " is damaged or not this user's");
    }
    void* map = mmap(nullptr, fileBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot map " + path + ": " + strerror(errno));
    }
    return map;
}

void createFile(const std::string& dir, int64_t firstSeq, void (*initialise)(void*, int64_t)) {
    std::string temp = dir + "/.volatile-" + std::to_string(getpid());
    std::string path = dir + "/volatile";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot create " + temp + ": " + strerror(errno));
    }
    bool ok = ftruncate(fd, off_t(fileBytes())) == 0;
    void* map =
        ok ? mmap(nullptr, fileBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map != MAP_FAILED) {
        initialise(map, firstSeq);
        munmap(map, fileBytes());
    }
    ::close(fd);
    // A link, not a rename: a concurrent creator's file is kept if it won.
    if (map == MAP_FAILED || (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)) {
        int err = errno;
        ::unlink(temp.c_str());
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot create " + path + ": " + strerror(err));
    }
    ::unlink(temp.c_str());
}

// flock for the time of a scope.
class FileLock {
  public:
    FileLock(int fd, int how) : fd_(fd) { flock(fd_, how); }
    ~FileLock() { flock(fd_, LOCK_UN); }

  private:
    int fd_;
};

}  // namespace

void VolatileStore::create(const std::string& dir) {
    createFile(dir, 1, &VolatileStore::initialise);
}

VolatileStore::VolatileStore(const std::string& dir, const std::function<int64_t()>& firstSeq) {
    std::string path = dir + "/volatile";
    int fd = openFile(path);
    if (fd < 0 && errno == ENOENT) {
        createFile(dir, firstSeq(), &VolatileStore::initialise);  // made by an older version
        fd = openFile(path);
    }
    if (fd < 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot open " + path + ": " + strerror(errno));
    }
    try {
        map_ = mapFile(fd, path);
        length_ = fileBytes();
        header_ = static_cast<Header*>(map_);
        std::string boot = bootId();
        auto current = [&] {
            return header_->magic == kMagic && header_->version == kVersion &&
                   header_->slotSize == kSlotSize && header_->slots == kSlots &&
                   header_->queues == kQueues && std::string(header_->boot) == boot;
        };
        bool fresh;
        {
            FileLock shared(fd, LOCK_SH);
            fresh = current();
        }
        if (!fresh) {
            // Made before this boot (or by another version): nobody can be
            // using it; start it afresh, once.
            FileLock exclusive(fd, LOCK_EX);
            if (!current()) {
                int64_t seq = firstSeq();
                if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(fileBytes())) != 0) {
                    throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot reset " + path);
                }
                initialise(map_, seq);
            }
        }
    } catch (...) {
        if (map_ != nullptr) {
            munmap(map_, length_);
        }
        ::close(fd);
        throw;
    }
    ::close(fd);
}

VolatileStore::~VolatileStore() {
    if (map_ != nullptr) {
        munmap(map_, length_);
    }
}

VolatileStore::Slot& VolatileStore::slot(uint32_t index) const {
    return *reinterpret_cast<Slot*>(static_cast<char*>(map_) + headerBytes() +
                                    size_t(index) * kSlotSize);
}

int64_t VolatileStore::nextSeq() {
    return header_->nextSeq.fetch_add(1);
}

// ---- Queue table (REQUIRES the mutex) --------------------------------------------

VolatileStore::QueueEntry* VolatileStore::findQueue(int64_t queueId) const {
    for (uint32_t i = 0; i < kQueues; ++i) {
        QueueEntry& e = header_->queueTable[(uint64_t(queueId) + i) % kQueues];
        if (e.qid == queueId) {
            return &e;
        }
        if (e.qid == 0) {
            return nullptr;
        }
    }
    return nullptr;
}

VolatileStore::QueueEntry* VolatileStore::findOrAddQueue(int64_t queueId) {
    for (uint32_t i = 0; i < kQueues; ++i) {
        QueueEntry& e = header_->queueTable[(uint64_t(queueId) + i) % kQueues];
        if (e.qid == queueId) {
            return &e;
        }
        if (e.qid == 0) {
            e.head = e.tail = kNone;
            e.count = 0;
            e.deleted = 0;
            e.durableChanges = 1;  // the database may hold messages of it: look once
            e.durableEmptyAt = 0;
            e.durableDepth = 0;
            e.qid = queueId;
            return &e;
        }
    }
    return nullptr;  // full: the queue's messages all go to the database
}

void VolatileStore::unlinkSlot(QueueEntry& q, uint32_t index) {
    Slot& s = slot(index);
    if (s.prev != kNone) {
        slot(s.prev).next = s.next;
    } else {
        q.head = s.next;
    }
    if (s.next != kNone) {
        slot(s.next).prev = s.prev;
    } else {
        q.tail = s.prev;
    }
    --q.count;
}

void VolatileStore::freeSlot(uint32_t index) {
    Slot& s = slot(index);
    s.state = kFree;
    s.next = header_->freeHead;
    header_->freeHead = index;
}

// Derives the free list, the queue lists and counts from the slot states.
void VolatileStore::rebuild() {
    Header& h = *header_;
    h.highWater = std::min(h.highWater, kSlots);
    for (QueueEntry& q : h.queueTable) {
        q.head = q.tail = kNone;
        q.count = 0;
        q.durableChanges = q.durableEmptyAt + 1;  // look in the database again
    }
    std::vector<std::pair<std::pair<int64_t, int64_t>, uint32_t>> used;
    h.freeHead = kNone;
    for (uint32_t i = h.highWater; i-- > 0;) {
        Slot& s = slot(i);
        QueueEntry* q = s.state == kFree || s.state > kGotPending ? nullptr : findQueue(s.qid);
        if (q == nullptr || q->deleted) {
            freeSlot(i);
        } else {
            used.push_back({{s.qid, s.seq}, i});
        }
    }
    std::sort(used.begin(), used.end());
    for (auto& [key, index] : used) {
        QueueEntry& q = *findQueue(key.first);
        Slot& s = slot(index);
        s.next = kNone;
        s.prev = q.tail;
        if (q.tail != kNone) {
            slot(q.tail).next = index;
        } else {
            q.head = index;
        }
        q.tail = index;
        ++q.count;
    }
}

// ---- Messages -----------------------------------------------------------------------

VolatileStore::PutResult VolatileStore::put(int64_t queueId, int64_t seq, int64_t maxDepth,
                                            const MQMD& md, int64_t expiresMs, const void* data,
                                            size_t length, bool syncpoint, int64_t owner,
                                            std::vector<uint32_t>& pending) {
    if (length > kBodyCapacity) {
        return PutResult::noRoom;
    }
    Lock lock(*this);
    QueueEntry* q = findOrAddQueue(queueId);
    if (q == nullptr) {
        return PutResult::noRoom;
    }
    if (q->deleted) {
        return PutResult::queueDeleted;
    }
    if (int64_t(q->count) + q->durableDepth >= maxDepth) {
        return PutResult::queueFull;
    }
    Header& h = *header_;
    uint32_t index = h.freeHead;
    if (index != kNone) {
        h.freeHead = slot(index).next;
    } else if (h.highWater < kSlots) {
        index = h.highWater++;
    } else {
        return PutResult::noRoom;
    }
    Slot& s = slot(index);
    s.length = uint32_t(length);
    s.qid = queueId;
    s.seq = seq;
    s.owner = syncpoint ? owner : 0;
    s.expiresMs = expiresMs;
    s.backout = 0;
    s.md = md;
    if (length > 0) {
        std::memcpy(s.body, data, length);
    }
    s.next = kNone;
    s.prev = kNone;
    // Keep the list in sequence order: a put usually goes last.
    uint32_t after = q->tail;
    while (after != kNone && slot(after).seq > seq) {
        after = slot(after).prev;
    }
    // The state last: a process killed before it leaves a free slot.
    __atomic_store_n(&s.state, uint32_t(syncpoint ? kPutPending : kAvailable), __ATOMIC_RELEASE);
    s.prev = after;
    s.next = after == kNone ? q->head : slot(after).next;
    if (s.next != kNone) {
        slot(s.next).prev = index;
    } else {
        q->tail = index;
    }
    if (after != kNone) {
        slot(after).next = index;
    } else {
        q->head = index;
    }
    ++q->count;
    if (syncpoint) {
        pending.push_back(index);
    }
    return PutResult::stored;
}

VolatileStore::GetResult VolatileStore::get(const GetRequest& r, int64_t seqBound,
                                            StoredMessage& out, std::vector<uint32_t>& pending) {
    Lock lock(*this);
    QueueEntry* q = findQueue(r.queueId);
    if (q == nullptr) {
        return GetResult::unknownQueue;
    }
    if (q->deleted) {
        return GetResult::queueDeleted;
    }
    int64_t now = nowMs();
    for (uint32_t i = q->head; i != kNone;) {
        Slot& s = slot(i);
        uint32_t next = s.next;
        if (s.seq >= seqBound) {
            break;
        }
        if (s.state == kAvailable && s.expiresMs <= now) {
            unlinkSlot(*q, i);  // expired: removed when a get passes it
            freeSlot(i);
        } else if (s.state == kAvailable &&
                   (r.msgId == nullptr ||
                    std::memcmp(s.md.MsgId, r.msgId, MQ_MSG_ID_LENGTH) == 0) &&
                   (r.correlId == nullptr ||
                    std::memcmp(s.md.CorrelId, r.correlId, MQ_CORREL_ID_LENGTH) == 0)) {
            out.seq = s.seq;
            out.state = 0;
            out.md = s.md;
            out.md.BackoutCount = MQLONG(std::min<int64_t>(s.backout, INT32_MAX));
            if (s.expiresMs != kNoExpiry) {
                int64_t tenths = (s.expiresMs - now + 99) / 100;
                out.md.Expiry = MQLONG(std::clamp<int64_t>(tenths, 1, INT32_MAX));
            }
            out.body.assign(s.body, s.body + s.length);
            if (s.length > r.bufferLength && !r.acceptTruncated) {
                out.underSyncpoint = false;
                return GetResult::truncatedKept;
            }
            out.underSyncpoint = r.syncpoint;  // never persistent
            if (out.underSyncpoint) {
                s.owner = r.owner;
                s.state = kGotPending;
                pending.push_back(i);
            } else {
                unlinkSlot(*q, i);
                freeSlot(i);
            }
            return GetResult::got;
        }
        i = next;
    }
    return GetResult::none;
}

std::set<int64_t> VolatileStore::commit(int64_t owner, const std::vector<uint32_t>& pending) {
    std::set<int64_t> ready;
    Lock lock(*this);
    for (uint32_t i : pending) {
        Slot& s = slot(i);
        if (s.owner != owner) {
            continue;
        }
        if (s.state == kPutPending) {
            s.owner = 0;
            s.state = kAvailable;
            ready.insert(s.qid);
        } else if (s.state == kGotPending) {
            QueueEntry* q = findQueue(s.qid);
            if (q != nullptr) {
                unlinkSlot(*q, i);
            }
            freeSlot(i);
        }
    }
    return ready;
}

// REQUIRES the mutex. Returns true when the slot's message became available.
bool VolatileStore::backoutSlot(uint32_t i) {
    Slot& s = slot(i);
    if (s.state == kGotPending) {
        s.owner = 0;
        ++s.backout;
        s.state = kAvailable;
        return true;
    }
    if (s.state == kPutPending) {
        QueueEntry* q = findQueue(s.qid);
        if (q != nullptr) {
            unlinkSlot(*q, i);
        }
        freeSlot(i);
    }
    return false;
}

std::set<int64_t> VolatileStore::backout(int64_t owner, const std::vector<uint32_t>& pending) {
    std::set<int64_t> ready;
    Lock lock(*this);
    for (uint32_t i : pending) {
        Slot& s = slot(i);
        if (s.owner == owner && (s.state == kPutPending || s.state == kGotPending)) {
            int64_t qid = s.qid;
            if (backoutSlot(i)) {
                ready.insert(qid);
            }
        }
    }
    return ready;
}

bool VolatileStore::backoutOwners(const std::set<int64_t>& dead) {
    bool restored = false;
    Lock lock(*this);
    for (uint32_t i = 0; i < header_->highWater; ++i) {
        Slot& s = slot(i);
        if ((s.state == kPutPending || s.state == kGotPending) && dead.count(s.owner) != 0) {
            restored = backoutSlot(i) || restored;
        }
    }
    return restored;
}

// ---- Database hints -------------------------------------------------------------------

uint64_t VolatileStore::durableChanges(int64_t queueId) {
    Lock lock(*this);
    QueueEntry* q = findQueue(queueId);
    return q ? q->durableChanges : 0;
}

bool VolatileStore::durableMayHave(int64_t queueId) {
    Lock lock(*this);
    QueueEntry* q = findQueue(queueId);
    return q == nullptr || q->durableChanges != q->durableEmptyAt;
}

void VolatileStore::noteDurableChange(int64_t queueId, int64_t depth) {
    Lock lock(*this);
    if (QueueEntry* q = findOrAddQueue(queueId)) {
        ++q->durableChanges;
        if (depth >= 0) {
            q->durableDepth = depth;
        }
    }
}

void VolatileStore::noteDurableEmpty(int64_t queueId, uint64_t changesBefore) {
    Lock lock(*this);
    if (QueueEntry* q = findOrAddQueue(queueId)) {
        if (changesBefore != 0) {
            q->durableEmptyAt = changesBefore;
        }
    }
}

void VolatileStore::noteDurableChangeEverywhere() {
    Lock lock(*this);
    for (QueueEntry& q : header_->queueTable) {
        if (q.qid != 0) {
            ++q.durableChanges;
        }
    }
}

// ---- Administration -------------------------------------------------------------------

VolatileStore::Counts VolatileStore::counts(int64_t queueId, int64_t now) {
    Counts c;
    Lock lock(*this);
    QueueEntry* q = findQueue(queueId);
    if (q == nullptr || q->deleted) {
        return c;
    }
    for (uint32_t i = q->head; i != kNone; i = slot(i).next) {
        const Slot& s = slot(i);
        ++c.depth;
        if (s.state == kAvailable && s.expiresMs > now) {
            ++c.available;
        }
    }
    return c;
}

int64_t VolatileStore::clear(int64_t queueId) {
    int64_t removed = 0;
    Lock lock(*this);
    QueueEntry* q = findQueue(queueId);
    if (q == nullptr) {
        return 0;
    }
    for (uint32_t i = q->head; i != kNone;) {
        uint32_t next = slot(i).next;
        if (slot(i).state == kAvailable) {
            unlinkSlot(*q, i);
            freeSlot(i);
            ++removed;
        }
        i = next;
    }
    return removed;
}

void VolatileStore::dropQueue(int64_t queueId) {
    Lock lock(*this);
    QueueEntry* q = findOrAddQueue(queueId);
    if (q == nullptr) {
        return;
    }
    for (uint32_t i = q->head; i != kNone;) {
        uint32_t next = slot(i).next;
        freeSlot(i);
        i = next;
    }
    q->head = q->tail = kNone;
    q->count = 0;
    q->deleted = 1;
}

std::vector<StoredMessage> VolatileStore::snapshot(int64_t queueId, int64_t now) {
    std::vector<StoredMessage> all;
    Lock lock(*this);
    QueueEntry* q = findQueue(queueId);
    if (q == nullptr) {
        return all;
    }
    for (uint32_t i = q->head; i != kNone; i = slot(i).next) {
        const Slot& s = slot(i);
        StoredMessage m;
        m.seq = s.seq;
        m.state = s.state == kAvailable ? 0 : s.state == kPutPending ? 1 : 2;
        m.md = s.md;
        m.md.BackoutCount = MQLONG(std::min<int64_t>(s.backout, INT32_MAX));
        if (s.expiresMs != kNoExpiry) {
            m.md.Expiry = MQLONG(std::clamp<int64_t>((s.expiresMs - now + 99) / 100, 1, INT32_MAX));
        }
        m.body.assign(s.body, s.body + s.length);
        all.push_back(std::move(m));
    }
    return all;
}

void VolatileStore::whileLocked(const std::function<void()>& body) {
    Lock lock(*this);
    body();
}

// ---- Group commit -------------------------------------------------------------------------

void VolatileStore::syncCommitted(const std::function<void()>& sync) {
    Header& h = *header_;
    uint64_t ticket = h.ticket.fetch_add(1) + 1;
    if (h.synced.load() >= ticket) {
        return;
    }
    int rc = pthread_mutex_lock(&h.syncMutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&h.syncMutex);  // a sync protects nothing in memory
    } else if (rc != 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "the commit lock is damaged");
    }
    struct Unlock {
        pthread_mutex_t* m;
        ~Unlock() { pthread_mutex_unlock(m); }
    } unlock{&h.syncMutex};
    if (h.synced.load() >= ticket) {
        return;
    }
    uint64_t target = h.ticket.load();
    sync();
    uint64_t seen = h.synced.load();
    while (seen < target && !h.synced.compare_exchange_weak(seen, target)) {
    }
}

}  // namespace dkmq
