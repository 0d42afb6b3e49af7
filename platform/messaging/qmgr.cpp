// The embedded queue manager: names, locations, the doorbell and the store.
#include "messaging/qmgr.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "messaging/volatile.h"

namespace dkmq {

namespace fs = std::filesystem;

// ---- Names ---------------------------------------------------------------------

namespace {

// Accepts 1 to 48 ASCII letters, digits, dots, underscores and percent signs. The ranges are
// spelled out so that the answer does not depend on the locale. A slash, a blank and bytes above
// 127 are refused, and so is the empty name, which lets the callers look at the first character
// afterwards.
bool nameCharacters(std::string_view name) {
    if (name.empty() || name.size() > MQ_Q_NAME_LENGTH) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '%';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Names may reach file names (queue managers) and other systems' object
// names (queues on a remote broker): no separators, no "..".
bool validQmgrName(std::string_view name) {
    // The order matters: front() is undefined on an empty string, which nameCharacters has already
    // refused. Refusing a leading dot also keeps real names apart from the ".new-" and ".deleted-"
    // directories of createQmgr and deleteQmgr.
    return nameCharacters(name) && name.front() != '.' && name.find("..") == std::string_view::npos;
}

// Unlike a queue manager name, a queue name may start with a dot: ".A" passes here and fails in
// validQmgrName, while "A..B" fails in both.
bool validQueueName(std::string_view name) {
    return nameCharacters(name) && name.find("..") == std::string_view::npos;
}

// Reads at most width characters, so the field needs no terminator. It stops at the first zero
// byte and then drops trailing blanks: "AB  " gives "AB", "A B " gives "A B", and a blank field
// gives the empty string.
std::string fieldText(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != '\0') {
        ++n;
    }
    while (n > 0 && field[n - 1] == ' ') {
        --n;
    }
    return std::string(field, n);
}

// Writes the full width and no terminator: "AB" in a field of 4 becomes "AB" and two blanks.
// Longer text is cut without an error, so names have to be checked before they get here.
void setField(char* field, size_t width, std::string_view text) {
    size_t n = std::min(width, text.size());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, ' ', width - n);
}

// ---- Locations ---------------------------------------------------------------------

std::string messagingRoot() {
    // This variable is taken as it stands, even when it is a relative path; the two fallbacks
    // below count only when they are absolute. An empty value is treated as unset.
    const char* root = std::getenv("DOCKEL_MQ_ROOT");
    if (root != nullptr && root[0] != '\0') {
        return root;
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/dockel/mq";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/dockel/mq";
    }
    throw Error(MQRC_Q_MGR_NOT_AVAILABLE,
                "no messaging root: set DOCKEL_MQ_ROOT, XDG_STATE_HOME or HOME");
}

std::string qmgrDirectory(const std::string& root, const std::string& name) {
    return root + "/" + name;
}

// ---- Descriptor helpers ------------------------------------------------------------

int64_t nowMs() {
    // Wall-clock time is needed because expiry times are stored in the database and compared by
    // other processes, possibly after a restart; a monotonic clock has no origin that lasts that
    // long.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads 24 bytes, the length of message and correlation identifiers alike, so it serves for both.
bool isZeroId(const MQBYTE* id) {
    for (int i = 0; i < MQ_MSG_ID_LENGTH; ++i) {
        if (id[i] != 0) {
            return false;
        }
    }
    return true;
}

// Fills exactly 24 bytes. The counter separates identifiers made within one process, even in the
// same nanosecond, and the random part separates processes from each other.
void newMessageId(MQBYTE* id) {
    // 8 random bytes drawn once per process (again after a fork), 8 bytes of
    // wall-clock nanoseconds, 8 bytes of a per-process counter.
    static std::atomic<pid_t> seededFor{0};
    static std::atomic<uint64_t> seed{0};
    static std::atomic<uint64_t> counter{0};
    pid_t pid = getpid();
    // A forked child has a new pid and so draws its own seed; otherwise parent and child would
    // continue with the same seed and the same counter. The pid is stored last, with release
    // order, so a thread that finds its pid here also sees the seed that belongs to it.
    if (seededFor.load(std::memory_order_acquire) != pid) {
        uint64_t s = 0;
        if (getrandom(&s, sizeof s, 0) != sizeof s) {
            s = (uint64_t(pid) << 32) ^ uint64_t(nowMs());
        }
        // Setting the lowest bit keeps the seed from being zero, so a generated identifier is
        // never all zeros, which isZeroId would take for no identifier.
        seed.store(s | 1, std::memory_order_relaxed);
        seededFor.store(pid, std::memory_order_release);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t parts[3] = {seed.load(std::memory_order_relaxed),
                         uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec),
                         counter.fetch_add(1, std::memory_order_relaxed) + 1};
    std::memcpy(id, parts, sizeof parts);
}

// A pid can be used again after its process ends, so the start time is needed to tell whether a
// recorded process is still the same one. The result is -1 for a pid that is not positive, a
// process that is gone or has ended, and a stat file that cannot be read.
int64_t processStartTicks(long pid) {
    if (pid <= 0) {
        return -1;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return -1;
    }
    // The program name stands in parentheses and may itself hold blanks and parentheses, as in
    // "(a) b)". Cutting at the last one keeps the field count below correct.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) {
            return -1;
        }
        if (i == 3 && (field == "Z" || field == "X")) {
            return -1;  // a zombie has ended: its work is to be backed out
        }
    }
    return std::strtoll(field.c_str(), nullptr, 10);
}

// ---- Doorbell ------------------------------------------------------------------------

struct Doorbell::Page {
    // The magic and the version are written once by create() and then only read, so they need no
    // atomics. The layout is shared by every process that maps the file; a change to it calls for
    // a new version number.
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> state;
    // One count for all slots together. It lets ring() leave out the system call when nobody waits
    // anywhere.
    std::atomic<uint32_t> waiters;
    uint32_t reserved[4];
    // Each slot is a counter and at the same time the word that waiters sleep on. It may wrap
    // around, because waiters compare it for equality and not for order.
    std::atomic<uint32_t> slots[kSlots];
};

namespace {

constexpr uint32_t kDoorbellMagic = 0x4c42444bu;  // "KDBL"
constexpr uint32_t kDoorbellVersion = 1;
constexpr size_t kDoorbellSize = 4096;
// The page is shared between processes. An atomic that is not lock-free would use a lock private
// to each process and would exclude nobody else. The next check backs the cast in futex(), where
// the kernel expects a plain 32-bit word.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// A read-only file system is reported like missing permission, because in both cases the files
// cannot be written.
MQLONG reasonForErrno(int err) {
    return (err == EACCES || err == EPERM || err == EROFS) ? MQRC_NOT_AUTHORIZED
                                                           : MQRC_Q_MGR_NOT_AVAILABLE;
}

// The operations are used without the private flag, since waiters and ringers may be different
// processes that map the same file; a private wake would not reach them.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

// O_EXCL makes this fail on an existing file, so a doorbell that is in use is never reset under
// its waiters.
void Doorbell::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error(reasonForErrno(errno), "cannot create " + path + ": " + strerror(errno));
    }
    Page page{};
    page.magic = kDoorbellMagic;
    page.version = kDoorbellVersion;
    // The file is padded to the full 4096 bytes, the least that the constructor accepts. A short
    // write counts as a failure.
    std::vector<char> bytes(kDoorbellSize, 0);
    std::memcpy(bytes.data(), &page, sizeof page);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && fsync(fd) == 0;
    // The error number is saved first, because close() may overwrite it before the message is
    // built.
    int err = errno;
    ::close(fd);
    if (!ok) {
        throw Error(MQRC_RESOURCE_PROBLEM, "cannot write " + path + ": " + strerror(err));
    }
}

Doorbell::Doorbell(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw Error(reasonForErrno(errno), "cannot open " + path + ": " + strerror(errno));
    }
    struct stat st {};
    // The size is checked before mapping, since touching a mapped page that lies wholly beyond the
    // end of the file kills the process with SIGBUS.
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < kDoorbellSize) {
        ::close(fd);
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, path + " is damaged (short)");
    }
    // A shared mapping makes increments visible to the other processes. It outlives the
    // descriptor, which can therefore be closed at once.
    void* map = mmap(nullptr, kDoorbellSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot map " + path + ": " + strerror(errno));
    }
    page_ = static_cast<Page*>(map);
    if (page_->magic != kDoorbellMagic || page_->version != kDoorbellVersion) {
        munmap(map, kDoorbellSize);
        page_ = nullptr;
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, path + " is damaged (not a doorbell)");
    }
}

Doorbell::~Doorbell() {
    if (page_ != nullptr) {
        munmap(page_, kDoorbellSize);
    }
}

// Queues whose ids are equal modulo kSlots share a slot, so a wake-up does not prove that one's
// own queue changed. The unsigned cast keeps the index from being negative.
int Doorbell::slotOf(int64_t queueId) {
    return int(uint64_t(queueId) % kSlots);
}

// A waiter has to read this before it looks for a message and then pass the value to wait(). A
// ring between the look and the sleep changes the word, and the sleep ends at once instead of
// missing the message.
uint32_t Doorbell::sequence(int slot) const {
    return page_->slots[slot].load(std::memory_order_seq_cst);
}

// The counter is raised before the waiters are read, while a waiter calls beginWaiting() before
// sequence(). With sequentially consistent order, either the ringer sees the waiter or the waiter
// sees the new count, so no wake-up is lost. The change being announced has to be visible before
// the call.
void Doorbell::ring(int slot) {
    page_->slots[slot].fetch_add(1, std::memory_order_seq_cst);
    if (page_->waiters.load(std::memory_order_seq_cst) != 0) {
        // All sleepers of the slot are woken, since they may wait for different queues or
        // different identifiers and one chosen alone might have no use for the message.
        futex(&page_->slots[slot], FUTEX_WAKE, INT_MAX, nullptr);
    }
}

// Wakes every slot without looking at the waiter count. It serves events that may concern any
// queue, such as a change of state or recovered messages.
void Doorbell::ringAll() {
    for (int i = 0; i < kSlots; ++i) {
        page_->slots[i].fetch_add(1, std::memory_order_seq_cst);
        futex(&page_->slots[i], FUTEX_WAKE, INT_MAX, nullptr);
    }
}

// False means that the time is up; true only means that another look is worthwhile. The timeout is
// relative, so a caller that looks again and finds nothing has to work out the remaining time
// before the next call.
bool Doorbell::wait(int slot, uint32_t seen, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) {
        return false;
    }
    timespec ts{};
    // The kernel wants whole seconds and a remainder below one second: 1,500,000,000 ns becomes 1
    // s and 500,000,000 ns.
    ts.tv_sec = time_t(timeout.count() / 1000000000);
    ts.tv_nsec = long(timeout.count() % 1000000000);
    // The kernel compares the word with the value seen and goes to sleep as one step, so a ring
    // just before this call makes it return at once.
    long rc = futex(&page_->slots[slot], FUTEX_WAIT, seen, &ts);
    if (rc != 0 && errno == ETIMEDOUT) {
        return false;
    }
    return true;  // woken, value changed already, or interrupted: look again
}

// Every call needs a matching endWaiting(). A count that is too high costs ring() a needless
// system call, whereas one that is too low would make it skip a wake-up.
void Doorbell::beginWaiting() {
    page_->waiters.fetch_add(1, std::memory_order_seq_cst);
}

void Doorbell::endWaiting() {
    page_->waiters.fetch_sub(1, std::memory_order_seq_cst);
}

uint32_t Doorbell::waiting() const {
    return page_->waiters.load(std::memory_order_seq_cst);
}

QmgrState Doorbell::state() const {
    return QmgrState(page_->state.load(std::memory_order_acquire));
}

void Doorbell::setState(QmgrState state) {
    // The state is stored before the bells ring, so a waiter that wakes up reads the new state and
    // does not go back to sleep on the old one.
    page_->state.store(uint32_t(state), std::memory_order_release);
    ringAll();
}

// ---- Store: SQL ---------------------------------------------------------------------------

namespace {

// Stored under the key "format" by createQmgr and compared when a store is opened; a store with
// another value is refused. It has to change when the schema does.
constexpr const char* kFormat = "1";

// In messages, state 0 is available, 1 is put under syncpoint and 2 is got under syncpoint; owner
// is the connection id for 1 and 2 and NULL for 0. The seq is supplied by put() and gives the
// arrival order. The triggers keep queues.depth equal to the number of rows in any state.
// AUTOINCREMENT keeps connection ids from being used again, so leftover work of an ended
// connection cannot fall to a new one.
constexpr const char* kSchema = R"(
CREATE TABLE qmgr(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE queues(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_msg_length INTEGER NOT NULL,
  def_persistence INTEGER NOT NULL,
  def_priority INTEGER NOT NULL,
  depth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE connections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL,
  start_ticks INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY,
  qid INTEGER NOT NULL,
  state INTEGER NOT NULL,
  owner INTEGER,
  msgid BLOB NOT NULL,
  correlid BLOB NOT NULL,
  persistence INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  expires_ms INTEGER,
  put_ms INTEGER NOT NULL,
  backout INTEGER NOT NULL DEFAULT 0,
  md BLOB NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX messages_arrival ON messages(qid, state, seq);
CREATE INDEX messages_msgid ON messages(qid, msgid, seq);
CREATE INDEX messages_correlid ON messages(qid, correlid, seq);
CREATE INDEX messages_expiry ON messages(qid, expires_ms) WHERE expires_ms IS NOT NULL;
CREATE INDEX messages_owner ON messages(owner) WHERE owner IS NOT NULL;
CREATE TRIGGER messages_in AFTER INSERT ON messages BEGIN
  UPDATE queues SET depth = depth + 1 WHERE id = NEW.qid; END;
CREATE TRIGGER messages_out AFTER DELETE ON messages BEGIN
  UPDATE queues SET depth = depth - 1 WHERE id = OLD.qid; END;
)";

constexpr const char* kSelectMeta = "SELECT value FROM qmgr WHERE key = ?1";
constexpr const char* kInsertMeta = "INSERT INTO qmgr(key, value) VALUES(?1, ?2)";
constexpr const char* kInsertQueue =
    "INSERT INTO queues(name, max_depth, max_msg_length, def_persistence, def_priority) "
    "VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char* kSelectQueue =
    "SELECT id, name, max_depth, max_msg_length, def_persistence, def_priority, depth "
    "FROM queues WHERE name = ?1";
constexpr const char* kSelectQueues =
    "SELECT id, name, max_depth, max_msg_length, def_persistence, def_priority, depth "
    "FROM queues ORDER BY name";
// Leaves out uncommitted messages and those that have expired but are still in the table, so it
// can be lower than depth.
constexpr const char* kCountAvailable =
    "SELECT count(*) FROM messages WHERE qid = ?1 AND state = 0 "
    "AND (expires_ms IS NULL OR expires_ms > ?2)";
constexpr const char* kDeleteQueue = "DELETE FROM queues WHERE id = ?1";
constexpr const char* kDeleteQueueMessages = "DELETE FROM messages WHERE qid = ?1";
// Messages in state 1 or 2 stay, because they belong to a unit of work that its owner has yet to
// commit or back out.
constexpr const char* kClearQueue = "DELETE FROM messages WHERE qid = ?1 AND state = 0";
// Serves as an existence test too: no row means that the queue was deleted.
constexpr const char* kPutCheck =
    "SELECT depth, max_depth, max_msg_length FROM queues WHERE id = ?1";
constexpr const char* kInsertMessage =
    "INSERT INTO messages(qid, state, owner, msgid, correlid, persistence, priority, "
    "expires_ms, put_ms, md, body, seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kLargestSeq = "SELECT coalesce(max(seq), 0) FROM messages";
// INDEXED BY makes the prepare fail when the index cannot be used, so a changed schema shows up as
// an error and not as a slow scan.
constexpr const char* kAnyAvailable =
    "SELECT 1 FROM messages INDEXED BY messages_arrival WHERE qid = ?1 AND state = 0 LIMIT 1";
constexpr const char* kQueueDepth = "SELECT depth FROM queues WHERE id = ?1";
// An expired message that is part of a unit of work is kept until that work is settled. The IS NOT
// NULL term repeats the condition of the partial index.
constexpr const char* kDeleteExpired =
    "DELETE FROM messages INDEXED BY messages_expiry WHERE qid = ?1 AND expires_ms IS NOT NULL "
    "AND expires_ms <= ?2 AND state = 0";
// messageFromRow reads these columns by position, 0 to 5, so the order here and the numbers there
// have to change together.
#define DK_MESSAGE_COLUMNS "seq, state, md, body, backout, expires_ms"
constexpr const char* kGetAny = "SELECT " DK_MESSAGE_COLUMNS
                                " FROM messages INDEXED BY messages_arrival "
                                "WHERE qid = ?1 AND state = 0 ORDER BY seq LIMIT 1";
// With ?3 bound to NULL any correlation identifier matches. The index holds seq after msgid, so
// the first match is also the oldest.
constexpr const char* kGetByMsgId = "SELECT " DK_MESSAGE_COLUMNS
                                    " FROM messages INDEXED BY messages_msgid "
                                    "WHERE qid = ?1 AND msgid = ?2 AND state = 0 "
                                    "AND (?3 IS NULL OR correlid = ?3) ORDER BY seq LIMIT 1";
constexpr const char* kGetByCorrelId = "SELECT " DK_MESSAGE_COLUMNS
                                       " FROM messages INDEXED BY messages_correlid "
                                       "WHERE qid = ?1 AND correlid = ?2 AND state = 0 "
                                       "ORDER BY seq LIMIT 1";
// There is no condition on state or expiry, so browsing also shows uncommitted and expired
// messages that are still stored.
constexpr const char* kBrowse =
    "SELECT " DK_MESSAGE_COLUMNS " FROM messages WHERE qid = ?1 ORDER BY seq";
#undef DK_MESSAGE_COLUMNS
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE seq = ?1";
// The row is marked and not deleted, so that a back-out can return the message to its old place
// with its seq unchanged.
constexpr const char* kMarkGot = "UPDATE messages SET state = 2, owner = ?2 WHERE seq = ?1";
constexpr const char* kCommitGets = "DELETE FROM messages WHERE owner = ?1 AND state = 2";
constexpr const char* kCommitPuts =
    "UPDATE messages SET state = 0, owner = NULL WHERE owner = ?1 AND state = 1";
constexpr const char* kBackoutPuts = "DELETE FROM messages WHERE owner = ?1 AND state = 1";
constexpr const char* kBackoutGets =
    "UPDATE messages SET state = 0, owner = NULL, backout = backout + 1 "
    "WHERE owner = ?1 AND state = 2";
constexpr const char* kInsertConnection =
    "INSERT INTO connections(pid, start_ticks, created_ms) VALUES(?1, ?2, ?3)";
constexpr const char* kDeleteConnection = "DELETE FROM connections WHERE id = ?1";
constexpr const char* kSelectConnections = "SELECT id, pid, start_ticks FROM connections";
// Finds work whose connection row is already gone and which a search by connection would miss.
constexpr const char* kSelectOrphanOwners =
    "SELECT DISTINCT owner FROM messages WHERE owner IS NOT NULL "
    "AND owner NOT IN (SELECT id FROM connections)";

// Lock waits: spin briefly, then back off up to a millisecond, for about a minute.
int busyHandler(void*, int count) {
    // Tries 0 to 49 only yield the processor. After that, try 50 sleeps 16 us, try 53 sleeps 128
    // us, and from try 56 on each sleep is 1024 us, so 60000 tries last about a minute. Returning
    // 0 then makes SQLite give up with a busy error.
    if (count < 50) {
        sched_yield();
        return 1;
    }
    if (count > 50 + 60000) {
        return 0;
    }
    int shift = std::min(count - 50, 6);
    usleep(useconds_t(16u << shift));  // 32 us .. 1 ms
    return 1;
}

MQLONG reasonForSqlite(int rc) {
    // The low byte holds the primary result code, so extended codes land in the same case. A busy
    // database, a full disk and I/O errors fall to the default.
    switch (rc & 0xff) {
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return MQRC_NOT_AUTHORIZED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
            return MQRC_Q_MGR_NOT_AVAILABLE;
        case SQLITE_NOMEM:
            return MQRC_STORAGE_NOT_AVAILABLE;
        default:
            return MQRC_RESOURCE_PROBLEM;
    }
}

}  // namespace

// A cached prepared statement, reset when the scope ends.
class Store::Statement {
  public:
    // The statement belongs to the store's cache and is only borrowed here. Two live objects for
    // the same SQL on one store would share a cursor and bindings, so such a use has to end before
    // the next begins.
    Statement(Store& store, const char* sql) : store_(store), stmt_(store.prepare(sql)) {}
    ~Statement() {
        // The reset ends the read that an unfinished SELECT keeps open, and clearing the bindings
        // lets go of pointers to the caller's data. The result of the reset is ignored because
        // step() has already reported the error.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement& bind(int i, int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // SQLite copies the text, so a temporary string may be passed. Blobs are bound without a
        // copy, and their bytes have to stay in place until the statement has run.
        check(sqlite3_bind_text(stmt_, i, v.data(), int(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int i, const void* p, size_t n) {
        // A zero-length blob must still be a blob, not NULL.
        check(n == 0 ? sqlite3_bind_zeroblob(stmt_, i, 0)
                     : sqlite3_bind_blob64(stmt_, i, p, n, SQLITE_STATIC));
        return *this;
    }
    Statement& bindNull(int i) {
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            store_.fail("statement", rc);
        }
        return false;
    }
    void run() { step(); }
    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               size_t(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    // The pointer is valid only until the next step or reset. An empty blob gives a null pointer
    // and length 0, which callers have to allow for.
    const unsigned char* blob(int col, size_t& n) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        n = size_t(sqlite3_column_bytes(stmt_, col));
        return static_cast<const unsigned char*>(p);
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            store_.fail("bind", rc);
        }
    }
    Store& store_;
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE .. COMMIT; rolled back when the scope ends without commit().
class Store::Transaction {
  public:
    // The write lock is taken at the start, so what is read inside still holds when it is acted
    // on, and waiting for it goes through the busy handler. SQLite does not nest transactions, so
    // no other one may be open on this store.
    explicit Transaction(Store& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) {
            // Calls SQLite directly, because exec() throws, and an exception from a destructor
            // would end the process.
            sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit() {
        store_.exec("COMMIT");
        // Set only after COMMIT has succeeded, so a commit that fails is still rolled back by the
        // destructor.
        done_ = true;
    }

  private:
    Store& store_;
    bool done_ = false;
};

// ---- Store: processes -------------------------------------------------------------------
//
// A forked child inherits the parent's SQLite connections together with
// SQLite's per-process record of the file locks they hold. A connection the
// child opens next to them would trust that record and take no real locks of
// its own: the parent, closing its last connection, would then find itself
// alone, checkpoint and delete the log under the child, and the child's
// messages would be lost. So a process closes every Store it inherited before
// it opens one; the record then empties and the new connection locks for real.

namespace {

struct StoreList {
    std::mutex mutex;
    std::vector<Store*> stores;  // GUARDED_BY(mutex)
};

// Raised in the child at each fork; a store remembers the value it was opened under. A store
// opened at 1 is foreign in a child that has moved to 2, while the parent stays at 1 and keeps
// using it.
std::atomic<uint64_t> forkGeneration{1};
StoreList* theStoreList = nullptr;  // set once, never destroyed (exit handlers may close stores)

void afterForkInChild() {
    forkGeneration.fetch_add(1);
    // Another thread of the parent may have held the list's mutex at the fork.
    new (&theStoreList->mutex) std::mutex;
}

// The static initialiser runs once even when threads race for it, so the fork handler is
// registered once. The pointer is set before the registration, so the handler never finds it null.
StoreList& storeList() {
    static StoreList* list = [] {
        theStoreList = new StoreList;
        pthread_atfork(nullptr, nullptr, afterForkInChild);
        return theStoreList;
    }();
    return *list;
}

}  // namespace

// Closes the databases but leaves the Store objects to their owners. Any later use of such a store
// fails in prepare() or exec() with MQRC_HCONN_ERROR, since its db_ is null.
void Store::releaseInherited() {
    StoreList& list = storeList();
    std::lock_guard lock(list.mutex);
    uint64_t now = forkGeneration.load();
    auto inherited = [now](Store* s) { return s->forkGeneration_ != now; };
    for (Store* s : list.stores) {
        if (inherited(s)) {
            s->closeDatabase();
        }
    }
    list.stores.erase(std::remove_if(list.stores.begin(), list.stores.end(), inherited),
                      list.stores.end());
}

// Can run twice on one store, first from releaseInherited and later from the destructor: the
// statement cache is then empty, and closing a null handle does nothing.
void Store::closeDatabase() {
    for (auto& [sql, stmt] : statements_) {
        sqlite3_finalize(stmt);
    }
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Always throws. The text comes from the last call on the connection, so this has to run before
// any other call on it.
void Store::fail(const char* what, int rc) {
    std::string message =
        std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    throw Error(reasonForSqlite(rc), message);
}

sqlite3_stmt* Store::prepare(const char* sql) {
    // Each statement passes this test, which stops a forked child from using its parent's
    // connection.
    if (db_ == nullptr || forkGeneration_ != forkGeneration.load(std::memory_order_relaxed)) {
        throw Error(MQRC_HCONN_ERROR, "the store was opened by another process");
    }
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        fail("prepare", rc);
    }
    statements_.emplace(sql, stmt);
    return stmt;
}

void Store::exec(const char* sql) {
    if (db_ == nullptr || forkGeneration_ != forkGeneration.load(std::memory_order_relaxed)) {
        throw Error(MQRC_HCONN_ERROR, "the store was opened by another process");
    }
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(sql, rc);
    }
}

// Puts the database log on disk for a commit that just finished. Commits run
// with synchronous=NORMAL (no sync inside the write lock); the committers that
// need durability then share one sync of the log between them. A log that was
// checkpointed and restarted meanwhile was synced into the database first.
void Store::syncLog() {
    // Asks SQLite for its open log file, so that the log alone can be synced without a checkpoint.
    // It is called after COMMIT, when the write lock is free and other processes can go on
    // committing during the sync.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        exec("PRAGMA wal_checkpoint(FULL)");  // no log open: sync through a checkpoint
        return;
    }
    volatile_->syncCommitted([&] {
        int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK) {
            fail("sync", rc);
        }
    });
}

int64_t Store::largestSeq() {
    Statement s(*this, kLargestSeq);
    // An empty table gives 0, so numbering starts at 1 when the constructor's callback adds one.
    return s.step() ? s.integer(0) : 0;
}

// ---- Store: opening and creating ----------------------------------------------------------

namespace {

sqlite3* openDatabase(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    // Without SQLite's own mutex, one connection must not be used by two threads at the same time;
    // callers have to see to that.
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite usually returns a handle even when the open fails, and it has to be closed. The
        // message is copied first because it belongs to that handle.
        sqlite3_close_v2(db);
        throw Error(reasonForSqlite(rc) == MQRC_NOT_AUTHORIZED ? MQRC_NOT_AUTHORIZED
                                                               : MQRC_Q_MGR_NOT_AVAILABLE,
                    "cannot open " + path + ": " + message);
    }
    sqlite3_busy_handler(db, busyHandler, nullptr);
    sqlite3_extended_result_codes(db, 0);
    return db;
}

}  // namespace

Store::Store(const std::string& root, const std::string& name) : name_(name) {
    // The name is checked before it becomes part of a path. The tests that follow run in an order
    // that gives each failure its own reason: no directory is a name error, a missing database
    // means not available, and files that cannot be written mean not authorized.
    if (!validQmgrName(name)) {
        throw Error(MQRC_Q_MGR_NAME_ERROR, "'" + name + "' is not a valid queue manager name");
    }
    dir_ = qmgrDirectory(root, name);
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            throw Error(MQRC_Q_MGR_NAME_ERROR, "no queue manager '" + name + "' in " + root);
        }
        throw Error(reasonForErrno(err), "cannot reach " + dir_ + ": " + strerror(err));
    }
    if (!S_ISDIR(st.st_mode)) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, dir_ + " is not a directory");
    }
    std::string dbPath = dir_ + "/qm.db";
    if (::access(dbPath.c_str(), F_OK) != 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, dbPath + " is missing");
    }
    // The directory has to be writable as well, because SQLite creates its log and shared-memory
    // files next to the database. This comes after the test for existence; otherwise a missing
    // file would be reported as a lack of permission.
    if (::access(dir_.c_str(), W_OK) != 0 || ::access(dbPath.c_str(), R_OK | W_OK) != 0) {
        throw Error(MQRC_NOT_AUTHORIZED, dir_ + " may not be written by this user");
    }
    // Has to come before the database is opened, so that the new connection takes real file locks.
    releaseInherited();
    forkGeneration_ = forkGeneration.load();
    // Opened without the create flag, so a file that vanishes after the check is an error and does
    // not come back as an empty database.
    db_ = openDatabase(dbPath, SQLITE_OPEN_READWRITE);
    try {
        exec("PRAGMA synchronous=NORMAL");  // durability comes from syncLog()
        std::string format;
        std::string storedName;
        {
            Statement s(*this, kSelectMeta);
            s.bind(1, std::string("format"));
            if (s.step()) {
                format = s.text(0);
            }
        }
        {
            Statement s(*this, kSelectMeta);
            s.bind(1, std::string("name"));
            if (s.step()) {
                storedName = s.text(0);
            }
        }
        // The stored name is compared too, so a directory that was copied or renamed to another
        // queue manager's name is refused.
        if (format != kFormat || storedName != name) {
            throw Error(MQRC_Q_MGR_NOT_AVAILABLE,
                        dbPath + " is not a queue manager store of this version");
        }
        doorbell_ = std::make_unique<Doorbell>(dir_ + "/doorbell");
        // The callback yields a number above every seq in the database, so messages numbered from
        // it sort after the ones already stored.
        volatile_ = std::make_unique<VolatileStore>(dir_, [this] { return largestSeq() + 1; });
        StoreList& list = storeList();
        std::lock_guard lock(list.mutex);
        // Entered in the list as the last step, so a constructor that fails leaves no dangling
        // pointer there.
        list.stores.push_back(this);
    } catch (const Error& e) {
        // The destructor does not run for an object whose constructor throws, so the database is
        // closed here.
        closeDatabase();
        // Anything unreadable inside the store means the queue manager is damaged.
        throw Error(
            e.reason() == MQRC_NOT_AUTHORIZED ? MQRC_NOT_AUTHORIZED : MQRC_Q_MGR_NOT_AVAILABLE,
            e.what());
    }
}

Store::~Store() {
    {
        // The store leaves the list before it closes, so releaseInherited cannot reach an object
        // that is being destroyed.
        StoreList& list = storeList();
        std::lock_guard lock(list.mutex);
        list.stores.erase(std::remove(list.stores.begin(), list.stores.end(), this),
                          list.stores.end());
    }
    closeDatabase();
}

void Store::createQmgr(const std::string& root, const std::string& name) {
    if (!validQmgrName(name)) {
        throw Error(MQRC_Q_MGR_NAME_ERROR, "'" + name + "' is not a valid queue manager name");
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        throw Error(reasonForErrno(ec.value()), "cannot create " + root + ": " + ec.message());
    }
    std::string final = qmgrDirectory(root, name);
    // This only gives an early, clear answer. When two processes create the same name at once, the
    // rename below decides, since it refuses to replace an existing directory.
    if (fs::exists(final, ec)) {
        throw Error(MQRC_Q_MGR_NAME_ERROR, "queue manager '" + name + "' already exists");
    }
    // Build it under a temporary name and rename it into place, so that it
    // appears complete or not at all.
    std::string temp = root + "/.new-" + name + "-" + std::to_string(getpid());
    // Clears what an interrupted creation by an earlier process with the same pid may have left,
    // on which mkdir would fail.
    fs::remove_all(temp, ec);
    if (::mkdir(temp.c_str(), 0700) != 0) {
        throw Error(reasonForErrno(errno), "cannot create " + temp + ": " + strerror(errno));
    }
    try {
        releaseInherited();
        sqlite3* db = openDatabase(temp + "/qm.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
        auto run = [&](const std::string& sql) {
            char* err = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
                std::string message = err ? err : "unknown error";
                sqlite3_free(err);
                throw Error(MQRC_RESOURCE_PROBLEM, "cannot create the store: " + message);
            }
        };
        // SQLite records WAL mode in the database file, so the Store constructor does not have to
        // set it again.
        run("PRAGMA journal_mode=WAL");
        run(std::string("BEGIN;") + kSchema + "COMMIT;");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kInsertMeta, -1, &stmt, nullptr);
        for (auto [key, value] : {std::pair<std::string, std::string>{"format", kFormat},
                                  {"name", name},
                                  {"created_ms", std::to_string(nowMs())}}) {
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            int rc = sqlite3_step(stmt);
            // The same statement runs for each pair and has to be reset before it can be bound
            // again.
            sqlite3_reset(stmt);
            if (rc != SQLITE_DONE) {
                sqlite3_finalize(stmt);
                throw Error(MQRC_RESOURCE_PROBLEM, "cannot create the store");
            }
        }
        sqlite3_finalize(stmt);
        // Closed before the rename, so that SQLite folds its log into the database and holds no
        // files open under the temporary name.
        guard.reset();
        Doorbell::create(temp + "/doorbell");
        VolatileStore::create(temp);
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
            int err = errno;
            throw Error(err == EEXIST ? MQRC_Q_MGR_NAME_ERROR : reasonForErrno(err),
                        err == EEXIST ? "queue manager '" + name + "' already exists"
                                      : "cannot create " + final + ": " + strerror(err));
        }
    } catch (...) {
        fs::remove_all(temp, ec);
        throw;
    }
}

void Store::deleteQmgr(const std::string& root, const std::string& name, bool force) {
    try {
        // The store lives only inside this block, so the database is closed before its directory
        // is moved.
        Store store(root, name);
        if (!force && store.liveConnections() > 0) {
            throw Error(MQRC_OPTIONS_ERROR,
                        "queue manager '" + name + "' has live connections (use --force)");
        }
        // Tells connected processes first: waiters wake up and find the deleted state before the
        // files disappear.
        store.doorbell().setState(QmgrState::deleted);
    } catch (const Error& e) {
        // A damaged queue manager cannot be opened; with --force its directory goes anyway.
        if (e.reason() != MQRC_Q_MGR_NOT_AVAILABLE) {
            throw;
        }
        if (!force) {
            throw Error(e.reason(),
                        std::string(e.what()) + " (use --force to delete it all the same)");
        }
    }
    std::string dir = qmgrDirectory(root, name);
    // The rename makes the name vanish in one step, and it is free for a new queue manager while
    // the slow removal still runs. If the removal fails, the leftover stays out of listQmgrs
    // because of its leading dot.
    std::string doomed =
        root + "/.deleted-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(nowMs());
    if (::rename(dir.c_str(), doomed.c_str()) != 0) {
        throw Error(reasonForErrno(errno), "cannot delete " + dir + ": " + strerror(errno));
    }
    std::error_code ec;
    fs::remove_all(doomed, ec);
}

std::vector<std::string> Store::listQmgrs(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a root that does not exist gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string name = entry.path().filename().string();
        if (validQmgrName(name) &&
            (fs::exists(entry.path() / "qm.db", ec) || fs::exists(entry.path() / "remote", ec))) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Store: queues ------------------------------------------------------------------------

void Store::defineQueue(const std::string& queue, const QueueAttributes& a) {
    if (!validQueueName(queue)) {
        throw Error(MQRC_OBJECT_NAME_ERROR, "'" + queue + "' is not a valid queue name");
    }
    // A default persistence of "as queue default" is refused, since it would refer to itself. The
    // longest message length allowed is 104,857,600 bytes. A depth of 0 passes, and a put to the
    // database then finds 0 >= 0 and reports a full queue.
    if (a.maxDepth < 0 || a.maxMsgLength < 0 || a.maxMsgLength > 100 * 1024 * 1024 ||
        a.defPriority < 0 || a.defPriority > MQPRI_MAX ||
        (a.defPersistence != MQPER_PERSISTENT && a.defPersistence != MQPER_NOT_PERSISTENT)) {
        throw Error(MQRC_OPTIONS_ERROR, "queue attributes out of range");
    }
    // The write lock is taken before the lookup, so two processes cannot both find the name free
    // and insert it.
    Transaction t(*this);
    if (findQueue(queue)) {
        throw Error(MQRC_OBJECT_NAME_ERROR, "queue '" + queue + "' already exists");
    }
    Statement s(*this, kInsertQueue);
    s.bind(1, queue).bind(2, a.maxDepth).bind(3, a.maxMsgLength).bind(4, a.defPersistence);
    s.bind(5, a.defPriority).run();
    t.commit();
}

void Store::deleteQueue(const std::string& queue, bool purge) {
    int64_t id = 0;
    {
        Transaction t(*this);
        auto info = findQueue(queue);
        if (!info) {
            throw Error(MQRC_UNKNOWN_OBJECT_NAME, "no queue '" + queue + "'");
        }
        // This count covers both stores and includes uncommitted messages, so a queue with open
        // work needs purge as well.
        int64_t depth = info->depth;
        if (depth > 0 && !purge) {
            throw Error(MQRC_Q_NOT_EMPTY, "queue '" + queue + "' holds " + std::to_string(depth) +
                                              " messages (use --purge)");
        }
        id = info->id;
        Statement(*this, kDeleteQueueMessages).bind(1, id).run();
        Statement(*this, kDeleteQueue).bind(1, id).run();
        t.commit();
    }
    // The memory store follows only after the commit; were it emptied earlier, a rollback would
    // leave the queue in place without its messages. The ring then lets waiting gets find out that
    // the queue is gone.
    volatile_->dropQueue(id);
    doorbell_->ring(Doorbell::slotOf(id));
}

namespace {

template <class S>
QueueInfo queueFromRow(const S& s) {
    QueueInfo q;
    // The positions follow the column list shared by kSelectQueue and kSelectQueues.
    q.id = s.integer(0);
    q.name = s.text(1);
    q.attributes.maxDepth = s.integer(2);
    q.attributes.maxMsgLength = s.integer(3);
    q.attributes.defPersistence = MQLONG(s.integer(4));
    q.attributes.defPriority = MQLONG(s.integer(5));
    q.depth = s.integer(6);
    return q;
}

}  // namespace

std::optional<QueueInfo> Store::findQueue(const std::string& queue) {
    Statement s(*this, kSelectQueue);
    s.bind(1, queue);
    if (!s.step()) {
        return std::nullopt;
    }
    QueueInfo q = queueFromRow(s);
    // Depth is the sum of both stores: 3 rows in the database and 2 messages in memory give 5.
    q.depth += volatile_->counts(q.id, nowMs()).depth;
    return q;
}

std::vector<QueueInfo> Store::listQueues() {
    // Work of programs that died inside a unit of work is not counted.
    if (recoverDeadConnections()) {
        // Messages that came back may be on any queue, and the recovery does not say which, so
        // every bell is rung.
        doorbell_->ringAll();
    }
    std::vector<QueueInfo> queues;
    {
        Statement s(*this, kSelectQueues);
        while (s.step()) {
            queues.push_back(queueFromRow(s));
        }
    }
    int64_t now = nowMs();
    for (auto& q : queues) {
        Statement c(*this, kCountAvailable);
        c.bind(1, q.id).bind(2, now);
        q.available = c.step() ? c.integer(0) : 0;
        VolatileStore::Counts v = volatile_->counts(q.id, now);
        q.depth += v.depth;  // the list's rows are read directly, without findQueue
        q.available += v.available;
    }
    return queues;
}

int64_t Store::clearQueue(const std::string& queue) {
    Transaction t(*this);
    auto info = findQueue(queue);
    if (!info) {
        throw Error(MQRC_UNKNOWN_OBJECT_NAME, "no queue '" + queue + "'");
    }
    Statement(*this, kClearQueue).bind(1, info->id).run();
    // Has to be read before another statement changes rows. SQLite does not count the updates made
    // by the trigger here.
    int64_t removed = sqlite3_changes64(db_);
    t.commit();
    return removed + volatile_->clear(info->id);
}

namespace {

template <class S>
void messageFromRow(const S& s, StoredMessage& m, int64_t now) {
    m.seq = s.integer(0);
    m.state = int(s.integer(1));
    size_t n = 0;
    const unsigned char* md = s.blob(2, n);
    // The descriptor is stored as the raw record, so a blob of any other size cannot be copied
    // into it.
    if (md == nullptr || n != sizeof(MQMD)) {
        throw Error(MQRC_UNEXPECTED_ERROR, "a stored message descriptor is damaged");
    }
    std::memcpy(&m.md, md, sizeof(MQMD));
    const unsigned char* body = s.blob(3, n);
    m.body.assign(body, body + (body ? n : 0));
    // The count comes from its own column, because back-outs raise that column and leave the
    // stored descriptor as it was at the put.
    m.md.BackoutCount = MQLONG(std::min<int64_t>(s.integer(4), INT32_MAX));
    if (!s.isNull(5)) {
        // Remaining lifetime in tenths of a second, at least one while not expired.
        int64_t tenths = (s.integer(5) - now + 99) / 100;
        m.md.Expiry = MQLONG(std::clamp<int64_t>(tenths, 1, INT32_MAX));
    }
}

}  // namespace

void Store::browse(int64_t queueId, const std::function<void(const StoredMessage&)>& visit) {
    int64_t now = nowMs();
    std::vector<StoredMessage> fast = volatile_->snapshot(queueId, now);
    // Merges two sequences by seq: memory messages older than the current row are visited first,
    // and the rest follow after the last row. This relies on the snapshot being in ascending
    // order.
    auto next = fast.begin();
    Statement s(*this, kBrowse);
    s.bind(1, queueId);
    while (s.step()) {
        StoredMessage m;
        messageFromRow(s, m, now);
        for (; next != fast.end() && next->seq < m.seq; ++next) {
            visit(*next);
        }
        visit(m);
    }
    for (; next != fast.end(); ++next) {
        visit(*next);
    }
}

// ---- Store: connections --------------------------------------------------------------------

int64_t Store::registerConnection() {
    Statement s(*this, kInsertConnection);
    // The start time is stored with the pid, so that a later process with the same pid is not
    // taken for this connection.
    s.bind(1, int64_t(getpid())).bind(2, processStartTicks(getpid())).bind(3, nowMs()).run();
    return sqlite3_last_insert_rowid(db_);
}

void Store::unregisterConnection(int64_t id) {
    Statement(*this, kDeleteConnection).bind(1, id).run();
}

namespace {

// Whether process identities can be read at all; without /proc every
// connection is taken to be alive and nothing is recovered.
bool canTellLiveProcesses() {
    return processStartTicks(getpid()) >= 0;
}

}  // namespace

int64_t Store::liveConnections() {
    int64_t live = 0;
    Statement s(*this, kSelectConnections);
    while (s.step()) {
        // Without a readable /proc each connection counts as live, so deleteQmgr then asks for
        // force rather than risk deleting a queue manager in use.
        if (!canTellLiveProcesses() || processStartTicks(long(s.integer(1))) == s.integer(2)) {
            ++live;
        }
    }
    return live;
}

// The caller has to hold a transaction. The result covers only the second statement, the returned
// gets, because only those make a message available again; removed puts were never visible.
bool Store::backoutLocked(int64_t owner) {
    Statement(*this, kBackoutPuts).bind(1, owner).run();
    Statement(*this, kBackoutGets).bind(1, owner).run();
    return sqlite3_changes64(db_) > 0;
}

bool Store::recoverDeadConnections() {
    if (!canTellLiveProcesses()) {
        return false;
    }
    // Collects connections whose process has ended as well as owners without a connection row. The
    // two cannot overlap, since the second list leaves out every id that still has a row.
    auto findDead = [this] {
        std::vector<int64_t> dead;
        {
            Statement s(*this, kSelectConnections);
            while (s.step()) {
                if (processStartTicks(long(s.integer(1))) != s.integer(2)) {
                    dead.push_back(s.integer(0));
                }
            }
        }
        Statement o(*this, kSelectOrphanOwners);
        while (o.step()) {
            dead.push_back(o.integer(0));
        }
        return dead;
    };
    std::vector<int64_t> dead = findDead();
    if (dead.empty()) {
        return false;  // the common case needs no write lock
    }
    // The memory store first: a connection row goes only after its work there
    // was backed out, so a recovery cut short is done again by the next one.
    bool restored = volatile_->backoutOwners(std::set<int64_t>(dead.begin(), dead.end()));
    // The list was read before this lock, but connection ids are not used again, so it is still
    // right. If another process has recovered the same ids meanwhile, the statements simply find
    // no rows.
    Transaction t(*this);
    for (int64_t id : dead) {
        // The call stands on the left of the "or", so that it runs for each owner; the other way
        // round, it would be skipped once something had been restored.
        restored = backoutLocked(id) || restored;
        Statement(*this, kDeleteConnection).bind(1, id).run();
    }
    t.commit();
    volatile_->noteDurableChangeEverywhere();
    return restored;
}

// ---- Store: messages ---------------------------------------------------------------------

void Store::put(const QueueInfo& queue, const MQMD& md, const void* data, size_t length,
                bool syncpoint, int64_t owner, bool persistent) {
    if (int64_t(length) > queue.attributes.maxMsgLength) {
        throw Error(MQRC_MSG_TOO_BIG_FOR_Q, "message longer than the queue allows");
    }
    int64_t now = nowMs();
    // Expiry is in tenths of a second, so 50 becomes 5000 ms from now. INT64_MAX stands for no
    // expiry and is stored as NULL in the database.
    int64_t expires = md.Expiry == MQEI_UNLIMITED ? INT64_MAX : now + int64_t(md.Expiry) * 100;
    // Both stores draw from the same numbering, which is what lets a get compare their candidates
    // and pick the older one.
    int64_t seq = volatile_->nextSeq();
    if (!persistent) {
        // The entry in volatilePending_ keeps the owner's memory work for a later commit or
        // back-out, which takes it out again.
        switch (volatile_->put(queue.id, seq, queue.attributes.maxDepth, md, expires, data, length,
                               syncpoint, owner, volatilePending_[owner])) {
            case VolatileStore::PutResult::stored:
                return;
            case VolatileStore::PutResult::queueFull:
                throw Error(MQRC_Q_FULL, "queue full");
            case VolatileStore::PutResult::queueDeleted:
                throw Error(MQRC_Q_DELETED, "the queue was deleted");
            case VolatileStore::PutResult::noRoom:
                break;  // to the database
        }
    }
    int64_t depth = 0;
    Transaction t(*this);
    {
        Statement q(*this, kPutCheck);
        q.bind(1, queue.id);
        if (!q.step()) {
            throw Error(MQRC_Q_DELETED, "the queue was deleted");
        }
        depth = q.integer(0);
        // The limit applies to both stores together: with a maximum of 5, 3 rows and 2 memory
        // messages refuse the next put. The depth is read under the write lock, because the
        // caller's QueueInfo may be out of date.
        if (depth + volatile_->counts(queue.id, now).depth >= q.integer(1)) {
            throw Error(MQRC_Q_FULL, "queue full");
        }
    }
    Statement s(*this, kInsertMessage);
    s.bind(1, queue.id).bind(2, syncpoint ? 1 : 0);
    if (syncpoint) {
        s.bind(3, owner);
    } else {
        s.bindNull(3);
    }
    s.bindBlob(4, md.MsgId, MQ_MSG_ID_LENGTH).bindBlob(5, md.CorrelId, MQ_CORREL_ID_LENGTH);
    s.bind(6, md.Persistence).bind(7, md.Priority);
    if (expires == INT64_MAX) {
        s.bindNull(8);
    } else {
        s.bind(8, expires);
    }
    s.bind(9, now).bindBlob(10, &md, sizeof md).bindBlob(11, data, length).bind(12, seq).run();
    t.commit();
    if (syncpoint) {
        // An uncommitted message is not announced or synced yet; commit() does both for the queues
        // noted here.
        durablePending_[owner].insert(queue.id);
    } else {
        // The depth was read before the insert, and the trigger has since added one. This comes
        // after the commit, so nobody is sent to look for a row that is not visible yet.
        volatile_->noteDurableChange(queue.id, depth + 1);
        // A non-persistent message that came here for lack of room in memory is not synced, since
        // it need not survive a restart of the machine.
        if (persistent) {
            syncLog();
        }
    }
}

void Store::deleteExpired(int64_t queueId, int64_t now) {
    Statement(*this, kDeleteExpired).bind(1, queueId).bind(2, now).run();
}

GetOutcome Store::get(const GetRequest& r, StoredMessage& out) {
    // A get that memory alone can answer avoids the database's write lock altogether.
    if (!volatile_->durableMayHave(r.queueId)) {
        // The database holds no available message of the queue: memory only.
        switch (volatile_->get(r, INT64_MAX, out, volatilePending_[r.owner])) {
            case VolatileStore::GetResult::got:
                return GetOutcome::got;
            case VolatileStore::GetResult::truncatedKept:
                return GetOutcome::truncatedKept;
            case VolatileStore::GetResult::queueDeleted:
                throw Error(MQRC_Q_DELETED, "the queue was deleted");
            case VolatileStore::GetResult::none:
                return GetOutcome::none;
            // Memory cannot tell whether this queue exists, so the question goes on to the
            // database.
            case VolatileStore::GetResult::unknownQueue:
                break;
        }
    }
    return getFromBoth(r, out);
}

// The older of the database's and the memory store's candidates.
GetOutcome Store::getFromBoth(const GetRequest& r, StoredMessage& out) {
    // Taken before the look at the database. If another process notes a change during that look,
    // this count is out of date by the time noteDurableEmpty receives it.
    uint64_t changesBefore = volatile_->durableChanges(r.queueId);
    Transaction t(*this);
    int64_t now = nowMs();
    // Expired messages go first, so the selections below need no test for expiry.
    deleteExpired(r.queueId, now);
    StoredMessage durable;
    bool found = false;
    {
        // A message identifier takes precedence over a correlation identifier. When both are
        // given, the first query checks the second as well, as its parameter 3; in the query by
        // correlation identifier alone it is parameter 2.
        const char* sql = r.msgId ? kGetByMsgId : r.correlId ? kGetByCorrelId : kGetAny;
        Statement s(*this, sql);
        s.bind(1, r.queueId);
        if (r.msgId) {
            s.bindBlob(2, r.msgId, MQ_MSG_ID_LENGTH);
            if (r.correlId) {
                s.bindBlob(3, r.correlId, MQ_CORREL_ID_LENGTH);
            } else {
                s.bindNull(3);
            }
        } else if (r.correlId) {
            s.bindBlob(2, r.correlId, MQ_CORREL_ID_LENGTH);
        }
        if (s.step()) {
            messageFromRow(s, durable, now);
            found = true;
        }
    }
    // With no available message of the queue in the database, later gets
    // may skip it until the next change there.
    bool empty = !found && !Statement(*this, kAnyAvailable).bind(1, r.queueId).step();
    // For the outcomes that take nothing from the database. The commit still keeps the removal of
    // expired messages, and the emptiness is noted only after it has succeeded.
    auto finish = [&](GetOutcome outcome) {
        t.commit();
        if (empty) {
            volatile_->noteDurableEmpty(r.queueId, changesBefore);
        }
        return outcome;
    };
    // The seq found in the database is the upper limit: with 12 there and 9 in memory, memory
    // supplies the message and row 12 stays untouched. The transaction is still open, so no other
    // process can take the row in the meantime.
    switch (volatile_->get(r, found ? durable.seq : INT64_MAX, out, volatilePending_[r.owner])) {
        case VolatileStore::GetResult::got:
            return finish(GetOutcome::got);
        case VolatileStore::GetResult::truncatedKept:
            return finish(GetOutcome::truncatedKept);
        case VolatileStore::GetResult::queueDeleted:
            throw Error(MQRC_Q_DELETED, "the queue was deleted");
        default:
            break;
    }
    if (!found) {
        // Tells an empty queue, on which a caller may go on waiting, from one that was deleted.
        if (!Statement(*this, kPutCheck).bind(1, r.queueId).step()) {
            throw Error(MQRC_Q_DELETED, "the queue was deleted");
        }
        return finish(GetOutcome::none);
    }
    out = std::move(durable);
    bool fits = out.body.size() <= r.bufferLength;
    // A body of 100 bytes with a buffer of 80 is kept unless truncation is accepted. The message
    // is handed out in both cases, so the caller can still report its length and first part.
    GetOutcome outcome = (fits || r.acceptTruncated) ? GetOutcome::got : GetOutcome::truncatedKept;
    if (outcome == GetOutcome::got) {
        out.underSyncpoint =
            r.syncpoint || (r.syncpointIfPersistent && out.md.Persistence == MQPER_PERSISTENT);
        if (out.underSyncpoint) {
            Statement(*this, kMarkGot).bind(1, out.seq).bind(2, r.owner).run();
            durablePending_[r.owner].insert(r.queueId);
        } else {
            Statement(*this, kDeleteMessage).bind(1, out.seq).run();
        }
    }
    // Stays at -1 when the queue has no row. It is read before the commit, so it already reflects
    // a deletion made above.
    int64_t depth = -1;
    {
        Statement d(*this, kQueueDepth);
        d.bind(1, r.queueId);
        if (d.step()) {
            depth = d.integer(0);
        }
    }
    t.commit();
    if (depth >= 0) {
        volatile_->noteDurableChange(r.queueId, depth);
    }
    return outcome;
}

namespace {

template <class T>
T taken(std::map<int64_t, T>& pending, int64_t owner) {
    // Moves the owner's record out and erases it, so the same work cannot be settled twice. An
    // owner without a record gets an empty value and no entry is added.
    auto it = pending.find(owner);
    if (it == pending.end()) {
        return T{};
    }
    T value = std::move(it->second);
    pending.erase(it);
    return value;
}

}  // namespace

void Store::commit(int64_t owner, bool flush) {
    volatile_->commit(owner, taken(volatilePending_, owner));
    // The entry is only looked up here, not taken, so it is still there for backout() if the
    // transaction throws. Without one, the commit needs no database lock.
    if (durablePending_.count(owner) == 0) {
        return;
    }
    Transaction t(*this);
    Statement(*this, kCommitGets).bind(1, owner).run();
    Statement(*this, kCommitPuts).bind(1, owner).run();
    t.commit();
    std::set<int64_t> queues = taken(durablePending_, owner);  // kept for a back-out on failure
    // Announced after the commit, when the messages put are available to other processes.
    for (int64_t q : queues) {
        volatile_->noteDurableChange(q);
    }
    if (flush) {
        syncLog();
    }
}

void Store::backout(int64_t owner) {
    volatile_->backout(owner, taken(volatilePending_, owner));
    std::set<int64_t> queues = taken(durablePending_, owner);
    // An owner with work in memory only is finished here, without taking the database's write
    // lock.
    if (queues.empty()) {
        return;
    }
    Transaction t(*this);
    // The result is not needed, since each queue the owner touched is announced below in any case.
    backoutLocked(owner);
    t.commit();
    for (int64_t q : queues) {
        volatile_->noteDurableChange(q);
    }
}

}  // namespace dkmq
