// The messaging calls over the embedded queue manager.
//
// Process-wide state: the registry of connections (guarded by
// Registry::mutex). Each Connection has its own mutex, held for the whole of
// every call made on it, which guards all its fields and its Store.
#include "messaging/mqi.h"

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "messaging/qmgr.h"
#include "messaging/remote.h"

using dkmq::Error;

namespace {

using Clock = std::chrono::steady_clock;

// What one object handle stands for. The queue details are taken when the object is opened and
// later puts and gets read them from here, while options decides which of those calls the handle
// permits.
struct Object {
    dkmq::QueueInfo queue;
    MQLONG options = 0;
    // Doorbell slot worked out from the queue id at open. It stays 0 for a remote queue, where no
    // doorbell is rung.
    int slot = 0;
};

// MQCONN sets exactly one of store and remote, and MQDISC resets it, so both being null marks a
// connection that has ended. Code that finds store null on an open connection may therefore use
// remote.
struct Connection {
    // Process that made the connection. findConnection compares it with the caller's, so a handle
    // inherited across a fork is refused in the child.
    pid_t pid = 0;
    std::mutex mutex;
    std::unique_ptr<dkmq::Store> store;           // GUARDED_BY(mutex); embedded, or
    std::unique_ptr<dkmq::RemoteSession> remote;  // GUARDED_BY(mutex) remote
    std::string qmgrName;
    // Names this connection as the owner of its uncommitted work in the store. A remote connection
    // registers no row and keeps 0.
    int64_t id = 0;                    // connection row in the store
    std::map<MQHOBJ, Object> objects;  // GUARDED_BY(mutex)
    MQHOBJ nextObject = 1;             // GUARDED_BY(mutex)
    bool pending = false;              // syncpoint work waits for commit or back-out
    bool pendingFlush = false;         // ... and it includes persistent puts
    std::set<int> ringOnCommit;        // doorbell slots of queues with pending puts
    std::set<int> ringOnBackout;       // doorbell slots of queues with pending gets
};

struct Registry {
    std::mutex mutex;
    std::map<MQHCONN, std::shared_ptr<Connection>> connections;  // GUARDED_BY(mutex)
    MQHCONN next = 1;                                            // GUARDED_BY(mutex)
};

// Plain pointer beside the function-local static, because the fork handler takes no arguments. It
// is set before the handler is registered, so the handler never finds it null.
Registry* theRegistry = nullptr;

// Another thread of the parent may have held the registry's mutex at a fork.
void resetRegistryMutexInChild() {
    // Builds a fresh mutex over the old one without unlocking or destroying it, since the thread
    // that held it does not exist in the child.
    new (&theRegistry->mutex) std::mutex;
}

// Never destroyed: exit handlers may still make calls.
Registry& registry() {
    static Registry* r = [] {
        theRegistry = new Registry;
        pthread_atfork(nullptr, nullptr, resetRegistryMutexInChild);
        return theRegistry;
    }();
    return *r;
}

// Mask of accepted open bits: the low fourteen. An option value of 0x4000, for example, leaves a
// bit after masking and fails with MQRC_OPTIONS_ERROR.
constexpr MQLONG kOpenOptions = 0x3fff;
constexpr MQLONG kInputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
constexpr MQLONG kPutOptions =
    MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT | MQPMO_DEFAULT_CONTEXT | MQPMO_NEW_MSG_ID |
    MQPMO_NEW_CORREL_ID | MQPMO_PASS_IDENTITY_CONTEXT | MQPMO_PASS_ALL_CONTEXT |
    MQPMO_SET_IDENTITY_CONTEXT | MQPMO_SET_ALL_CONTEXT | MQPMO_ALTERNATE_USER_AUTHORITY |
    MQPMO_FAIL_IF_QUIESCING | MQPMO_NO_CONTEXT;
// At most one of these may be given on a put, as each chooses a different source for the context
// fields. putMessage counts the bits to enforce that.
constexpr MQLONG kContextOptions = MQPMO_DEFAULT_CONTEXT | MQPMO_PASS_IDENTITY_CONTEXT |
                                   MQPMO_PASS_ALL_CONTEXT | MQPMO_SET_IDENTITY_CONTEXT |
                                   MQPMO_SET_ALL_CONTEXT | MQPMO_NO_CONTEXT;
constexpr MQLONG kGetOptions = MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT |
                               MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_SYNCPOINT_IF_PERSISTENT |
                               MQGMO_FAIL_IF_QUIESCING | MQGMO_CONVERT;
// A waiting get looks again this often even when nothing rang, to give back
// messages held by processes that ended inside a unit of work.
constexpr auto kRecheck = std::chrono::seconds(5);

// mdLength feeds these two lengths to memcpy, so they must match the real layout: a version 1
// descriptor ends exactly where GroupId begins.
static_assert(sizeof(MQMD) == MQMD_LENGTH_2);
static_assert(offsetof(MQMD, GroupId) == MQMD_LENGTH_1);

// Compares four bytes with memcmp because a structure identifier in a caller's field has no
// terminating null.
bool strucIs(const char* field, const char* id) {
    return std::memcmp(field, id, 4) == 0;
}

int popcount(MQLONG v) {
    return __builtin_popcount(uint32_t(v));
}

// ---- Results ------------------------------------------------------------------------

void setCodes(PMQLONG cc, PMQLONG rc, MQLONG c, MQLONG r) {
    *cc = c;
    *rc = r;
}

// Runs `body`, which returns a warning reason or MQRC_NONE, and turns
// exceptions into failure codes.
template <class F>
void guarded(PMQLONG cc, PMQLONG rc, F&& body) {
    // No exception may leave this function, because its callers are extern "C" functions. The
    // order of the handlers matters too: the catch-all has to come last or the specific reasons
    // would be lost.
    try {
        MQLONG warning = body();
        // A body that returns a reason has done its work and reports MQCC_WARNING; one that could
        // not do it has to throw, which gives MQCC_FAILED.
        setCodes(cc, rc, warning == MQRC_NONE ? MQCC_OK : MQCC_WARNING, warning);
    } catch (const Error& e) {
        setCodes(cc, rc, MQCC_FAILED, e.reason());
    } catch (const std::bad_alloc&) {
        setCodes(cc, rc, MQCC_FAILED, MQRC_STORAGE_NOT_AVAILABLE);
    } catch (...) {
        setCodes(cc, rc, MQCC_FAILED, MQRC_UNEXPECTED_ERROR);
    }
}

// Leaves the calling function by exception, so the checks that use it need no return after them.
// It belongs inside a body run by guarded().
[[noreturn]] void failWith(MQLONG reason) {
    throw Error(reason, "call failed");
}

// ---- Connections ---------------------------------------------------------------------

std::shared_ptr<Connection> findConnection(MQHCONN hconn) {
    Registry& r = registry();
    // Held for the lookup only and released before the caller takes the connection's mutex, so a
    // long wait on one connection does not hold up calls on others.
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(hconn);
    if (it == r.connections.end() || it->second->pid != getpid()) {
        failWith(MQRC_HCONN_ERROR);
    }
    // The shared pointer keeps the connection and its mutex alive for this call even if MQDISC
    // erases the registry entry meanwhile.
    return it->second;
}

// Fails when the connection ended (another thread disconnected it) while the
// caller waited for its mutex. REQUIRES conn.mutex.
void checkOpen(const Connection& conn) {
    if (!conn.store && !conn.remote) {
        failWith(MQRC_HCONN_ERROR);
    }
}

// Fails when the queue manager has gone, or is quiescing and the caller asked
// to fail then. REQUIRES conn.mutex.
void checkState(Connection& conn, bool failIfQuiescing) {
    if (!conn.store) {
        return;  // a remote broker reports its state through its calls
    }
    // A deleted queue manager fails the call whatever the caller asked for; quiescing fails it
    // only on request. Commit and back-out pass false so that open work can still be finished.
    dkmq::QmgrState state = conn.store->doorbell().state();
    if (state == dkmq::QmgrState::deleted) {
        failWith(MQRC_CONNECTION_BROKEN);
    }
    if (failIfQuiescing && state == dkmq::QmgrState::quiescing) {
        failWith(MQRC_Q_MGR_QUIESCING);
    }
}

// The common frame of a call on an open connection: does nothing when cc or rc
// is null; otherwise looks hconn up, takes its mutex, checks that it is still
// open and runs `body(conn)` with the mutex held, reporting as guarded() does.
template <class F>
void onConnection(MQHCONN hconn, PMQLONG cc, PMQLONG rc, F&& body) {
    if (cc == nullptr || rc == nullptr) {
        return;
    }
    guarded(cc, rc, [&]() -> MQLONG {
        std::shared_ptr<Connection> conn = findConnection(hconn);
        // Declared after conn so that it is destroyed first: the mutex is unlocked before the last
        // reference to the connection can go away.
        std::lock_guard lock(conn->mutex);
        checkOpen(*conn);
        return body(*conn);
    });
}

// The reference points into conn.objects and holds while the connection's mutex is held and the
// handle is not closed.
Object& findObject(Connection& conn, const MQHOBJ* hobj) {
    if (hobj == nullptr) {
        failWith(MQRC_HOBJ_ERROR);
    }
    auto it = conn.objects.find(*hobj);
    if (it == conn.objects.end()) {
        failWith(MQRC_HOBJ_ERROR);
    }
    return it->second;
}

// ---- Opening -----------------------------------------------------------------------

// Checks the descriptor and options and looks the queue up. REQUIRES conn.mutex.
Object openObject(Connection& conn, const MQOD* od, MQLONG options) {
    if (od == nullptr || !strucIs(od->StrucId, MQOD_STRUC_ID) || od->Version < MQOD_VERSION_1) {
        failWith(MQRC_OD_ERROR);
    }
    if (od->ObjectType != MQOT_Q) {
        failWith(MQRC_OBJECT_TYPE_ERROR);
    }
    // Refuses unknown bits, more than one way of opening for input, and a request for no access at
    // all. MQOO_INPUT_SHARED with MQOO_INPUT_EXCLUSIVE counts two bits and fails;
    // MQOO_INPUT_SHARED with MQOO_OUTPUT counts one and passes.
    if ((options & ~kOpenOptions) != 0 || popcount(options & kInputOptions) > 1 ||
        (options & (kInputOptions | MQOO_BROWSE | MQOO_OUTPUT)) == 0) {
        failWith(MQRC_OPTIONS_ERROR);
    }
    checkState(conn, (options & MQOO_FAIL_IF_QUIESCING) != 0);
    std::string name = dkmq::fieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    if (name.empty()) {
        failWith(MQRC_UNKNOWN_OBJECT_NAME);
    }
    if (!dkmq::validQueueName(name)) {
        failWith(MQRC_OBJECT_NAME_ERROR);
    }
    std::string qmgr = dkmq::fieldText(od->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
    // An empty name means the connected queue manager. Any other name must equal it, since
    // messages are not routed onward from here.
    if (!qmgr.empty() && qmgr != conn.qmgrName) {
        failWith(MQRC_UNKNOWN_REMOTE_Q_MGR);
    }
    if (conn.remote) {
        if (!conn.remote->queueExists(name)) {
            failWith(MQRC_UNKNOWN_OBJECT_NAME);
        }
        // Only the name identifies a remote queue in later calls, so the queue id, attributes and
        // slot keep their defaults.
        Object object;
        object.queue.name = name;
        object.options = options;
        return object;
    }
    auto queue = conn.store->findQueue(name);
    if (!queue) {
        failWith(MQRC_UNKNOWN_OBJECT_NAME);
    }
    Object object;
    object.queue = *queue;
    object.options = options;
    object.slot = dkmq::Doorbell::slotOf(queue->id);
    return object;
}

// ---- Putting -----------------------------------------------------------------------

struct ProcessContext {
    std::string user;
    std::string program;
};

// Worked out on first use and then kept for the life of the process, so a later change of
// effective user does not show in messages. The static initialisation is safe with several threads
// putting at once.
const ProcessContext& processContext() {
    static const ProcessContext context = [] {
        ProcessContext c;
        passwd pw{};
        passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
        // The user name then stays empty and the put still goes on.
        if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) {
            c.user = found->pw_name;
        }
        c.program = program_invocation_short_name;
        return c;
    }();
    return context;
}

// Overwrites the origin part of the context: which program put the message, and when. The date and
// time are in UTC.
void fillOriginContext(MQMD& md) {
    md.PutApplType = MQAT_UNIX;
    dkmq::setField(md.PutApplName, sizeof md.PutApplName, processContext().program);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    // Copies the eight digits without the null, because the field is exactly filled. 7 March 2031
    // gives 20310307.
    std::memcpy(md.PutDate, text, 8);
    // The last two digits are hundredths of a second. For 14:05:09 with 370000000 ns, the division
    // gives 37 and the text is 14050937.
    snprintf(text, sizeof text, "%02d%02d%02d%02d", utc.tm_hour, utc.tm_min, utc.tm_sec,
             int(ts.tv_nsec / 10000000));
    std::memcpy(md.PutTime, text, 8);
    std::memset(md.ApplOriginData, ' ', sizeof md.ApplOriginData);
}

void fillIdentityContext(MQMD& md) {
    dkmq::setField(md.UserIdentifier, sizeof md.UserIdentifier, processContext().user);
    std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
    std::memset(md.ApplIdentityData, ' ', sizeof md.ApplIdentityData);
}

// Chooses who supplies the context. With all-context options the caller supplies everything; with
// identity options the caller supplies identity and the origin is filled in; with no context both
// parts become defaults; otherwise both are filled in from this process.
void applyContext(MQMD& md, MQLONG options) {
    if (options & (MQPMO_SET_ALL_CONTEXT | MQPMO_PASS_ALL_CONTEXT)) {
        return;  // the caller's context stands
    }
    if (options & MQPMO_NO_CONTEXT) {
        MQMD blank = {MQMD_DEFAULT};
        // The identity and origin fields lie together from UserIdentifier up to GroupId, so one
        // copy from a default descriptor resets them all.
        std::memcpy(md.UserIdentifier, blank.UserIdentifier,
                    offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
        return;
    }
    if (!(options & (MQPMO_SET_IDENTITY_CONTEXT | MQPMO_PASS_IDENTITY_CONTEXT))) {
        fillIdentityContext(md);
    }
    fillOriginContext(md);
}

// How much of a caller's descriptor may be touched. A version 1 caller may have allocated only the
// shorter structure, so copies in either direction must use this length. Call checkDescriptor
// first, as the pointer and version are taken on trust here.
size_t mdLength(const MQMD* md) {
    return md->Version >= MQMD_VERSION_2 ? MQMD_LENGTH_2 : MQMD_LENGTH_1;
}

void checkDescriptor(const MQMD* md) {
    if (md == nullptr || !strucIs(md->StrucId, MQMD_STRUC_ID) || md->Version < MQMD_VERSION_1 ||
        md->Version > MQMD_VERSION_2) {
        failWith(MQRC_MD_ERROR);
    }
}

// Checks the message fields; returns a warning reason or MQRC_NONE.
MQLONG checkPutFields(const MQMD& md) {
    bool typeOk = md.MsgType == MQMT_REQUEST || md.MsgType == MQMT_REPLY ||
                  md.MsgType == MQMT_REPORT || md.MsgType == MQMT_DATAGRAM ||
                  (md.MsgType >= MQMT_APPL_FIRST && md.MsgType <= MQMT_APPL_LAST);
    if (!typeOk) {
        failWith(MQRC_MSG_TYPE_ERROR);
    }
    if (md.MsgType == MQMT_REQUEST && dkmq::fieldText(md.ReplyToQ, MQ_Q_NAME_LENGTH).empty()) {
        failWith(MQRC_MISSING_REPLY_TO_Q);
    }
    // Zero is refused along with the negative values, except for MQEI_UNLIMITED, which is itself
    // negative.
    if (md.Expiry <= 0 && md.Expiry != MQEI_UNLIMITED) {
        failWith(MQRC_EXPIRY_ERROR);
    }
    if (md.Priority < MQPRI_PRIORITY_AS_Q_DEF) {
        failWith(MQRC_PRIORITY_ERROR);
    }
    // The range check works because the as-queue-default value is the highest of the three
    // persistence values.
    if (md.Persistence < MQPER_NOT_PERSISTENT || md.Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
        failWith(MQRC_PERSISTENCE_ERROR);
    }
    // Too high a priority is only a warning: putMessage lowers it to MQPRI_MAX and still puts the
    // message, so MQPRI_MAX + 3 is stored as MQPRI_MAX.
    return md.Priority > MQPRI_MAX ? MQRC_PRIORITY_EXCEEDS_MAXIMUM : MQRC_NONE;
}

// Puts one message through an open object. REQUIRES conn.mutex.
MQLONG putMessage(Connection& conn, Object& object, PMQMD callerMd, PMQPMO pmo, MQLONG length,
                  const void* buffer) {
    checkDescriptor(callerMd);
    if (pmo == nullptr || !strucIs(pmo->StrucId, MQPMO_STRUC_ID) ||
        pmo->Version < MQPMO_VERSION_1) {
        failWith(MQRC_PMO_ERROR);
    }
    if (length < 0) {
        failWith(MQRC_BUFFER_LENGTH_ERROR);
    }
    if (buffer == nullptr && length > 0) {
        failWith(MQRC_BUFFER_ERROR);
    }
    MQLONG options = pmo->Options;
    // Neither syncpoint option is needed; with both absent the put takes effect outside the unit
    // of work.
    if ((options & ~kPutOptions) != 0 ||
        ((options & MQPMO_SYNCPOINT) && (options & MQPMO_NO_SYNCPOINT)) ||
        popcount(options & kContextOptions) > 1) {
        failWith(MQRC_OPTIONS_ERROR);
    }
    if (!(object.options & MQOO_OUTPUT)) {
        failWith(MQRC_NOT_OPEN_FOR_OUTPUT);
    }
    checkState(conn, (options & MQPMO_FAIL_IF_QUIESCING) != 0);

    // Starting from defaults gives the version 2 fields proper values when a version 1 caller's
    // shorter descriptor is copied over the front. Working on a copy also leaves the caller's
    // descriptor unchanged if the put fails.
    MQMD md = {MQMD_DEFAULT};
    std::memcpy(&md, callerMd, mdLength(callerMd));
    MQLONG warning = checkPutFields(md);
    const dkmq::QueueAttributes& attributes = object.queue.attributes;
    // Settles the queue defaults before the put, so the stored message carries a real priority and
    // persistence and the persistence test below sees the final value.
    md.Priority = md.Priority == MQPRI_PRIORITY_AS_Q_DEF ? attributes.defPriority
                                                         : std::min(md.Priority, MQPRI_MAX);
    if (md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF) {
        md.Persistence = attributes.defPersistence;
    }
    if (md.CodedCharSetId == MQCCSI_Q_MGR) {
        md.CodedCharSetId = MQCCSI_UTF8;
    }
    // An all-zero message id asks for a new one even without the option. The correlation id has no
    // such rule and is replaced only on request.
    if ((options & MQPMO_NEW_MSG_ID) || dkmq::isZeroId(md.MsgId)) {
        dkmq::newMessageId(md.MsgId);
    }
    if (options & MQPMO_NEW_CORREL_ID) {
        dkmq::newMessageId(md.CorrelId);
    }
    // Completes the reply address: a reply queue without a queue manager is taken to be on the
    // connected one.
    if (!dkmq::fieldText(md.ReplyToQ, MQ_Q_NAME_LENGTH).empty() &&
        dkmq::fieldText(md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH).empty()) {
        dkmq::setField(md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH, conn.qmgrName);
    }
    md.BackoutCount = 0;
    applyContext(md, options);

    bool syncpoint = (options & MQPMO_SYNCPOINT) != 0;
    bool persistent = md.Persistence == MQPER_PERSISTENT;
    if (conn.remote) {
        conn.remote->put(object.queue.name, md, buffer, size_t(length), syncpoint);
        conn.pending = conn.pending || syncpoint;
    } else {
        // A put under syncpoint is recorded against conn.id, which is what commit and back-out
        // later use to find it.
        conn.store->put(object.queue, md, buffer, size_t(length), syncpoint, conn.id, persistent);
        if (syncpoint) {
            // The doorbell waits for the commit, because getters woken now would not find the
            // message yet. pendingFlush stays set once any put in the unit is persistent, so one
            // persistent put among many is enough for the commit to be told.
            conn.pending = true;
            conn.pendingFlush = conn.pendingFlush || persistent;
            conn.ringOnCommit.insert(object.slot);
        } else {
            conn.store->doorbell().ring(object.slot);
        }
    }

    // Output fields: identifiers, reply-to queue manager and context.
    std::memcpy(callerMd->MsgId, md.MsgId, sizeof md.MsgId);
    // These copies run only after the put has succeeded, and all the fields lie within the version
    // 1 length, so they fit either version of the caller's descriptor.
    std::memcpy(callerMd->CorrelId, md.CorrelId, sizeof md.CorrelId);
    std::memcpy(callerMd->ReplyToQMgr, md.ReplyToQMgr, sizeof md.ReplyToQMgr);
    std::memcpy(callerMd->UserIdentifier, md.UserIdentifier,
                offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
    dkmq::setField(pmo->ResolvedQName, MQ_Q_NAME_LENGTH, object.queue.name);
    dkmq::setField(pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgrName);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;
    return warning;
}

// ---- Getting -----------------------------------------------------------------------

struct WaitScope {
    dkmq::Doorbell* bell = nullptr;
    // Ends the waiting state on every way out of getWithWait, including exceptions from checkState
    // and the store. bell stays null until beginWaiting has run, so the two calls remain paired.
    ~WaitScope() {
        if (bell) {
            bell->endWaiting();
        }
    }
};

// Looks for a matching message until one is there or the wait ends.
// REQUIRES conn.mutex.
dkmq::GetOutcome getWithWait(Connection& conn, Object& object, const dkmq::GetRequest& request,
                             const MQGMO& gmo, dkmq::StoredMessage& message) {
    bool wait = (gmo.Options & MQGMO_WAIT) != 0;
    bool failIfQuiescing = (gmo.Options & MQGMO_FAIL_IF_QUIESCING) != 0;
    bool unlimited = gmo.WaitInterval == MQWI_UNLIMITED;
    if (conn.remote) {
        // The remote session does its own waiting: 0 means one look, -1 means no limit, and other
        // values are milliseconds.
        auto limit = std::chrono::milliseconds(!wait ? 0 : unlimited ? -1 : gmo.WaitInterval);
        return conn.remote->get(object.queue.name, request, message, limit);
    }
    // Used only for a limited wait. Without MQGMO_WAIT the loop returns after its first look and
    // never reads it.
    Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(unlimited ? 0 : gmo.WaitInterval);
    dkmq::Doorbell& bell = conn.store->doorbell();
    WaitScope scope;
    if (wait) {
        bell.beginWaiting();  // before the first look, so that no put goes unrung
        scope.bell = &bell;
    }
    for (;;) {
        // Repeated on each pass, so a waiter notices that the queue manager was deleted or began
        // to quiesce while it slept.
        checkState(conn, failIfQuiescing);
        // Must be read before the look at the store. If a put rings after the look but before the
        // wait, the sequence has moved on from seen and the wait can tell; read afterwards, that
        // ring would be missed.
        uint32_t seen = bell.sequence(object.slot);
        dkmq::GetOutcome outcome = conn.store->get(request, message);
        if (outcome != dkmq::GetOutcome::none || !wait) {
            return outcome;
        }
        auto slice = std::chrono::nanoseconds(kRecheck);
        if (!unlimited) {
            auto remaining = deadline - Clock::now();
            if (remaining <= Clock::duration::zero()) {
                return outcome;
            }
            // Sleeps for the shorter of the recheck period and the time left. If nothing rings, a
            // 12 second wait becomes slices of about 5, 5 and 2 seconds.
            slice = std::min<std::chrono::nanoseconds>(slice, remaining);
        }
        // Recovery runs only after a full recheck period of silence, so short waits and the last
        // partial slice do not pay for it.
        if (!bell.wait(object.slot, seen, slice) && slice == kRecheck) {
            // Nothing rang for a while: give back what ended processes held.
            if (conn.store->recoverDeadConnections()) {
                // The messages given back may belong to other queues, so waiters on every slot are
                // woken; this loop looks again by itself.
                bell.ringAll();
            }
        }
    }
}

MQLONG getMessage(Connection& conn, Object& object, PMQMD md, PMQGMO gmo, MQLONG length,
                  void* buffer, PMQLONG dataLength) {
    checkDescriptor(md);
    if (gmo == nullptr || !strucIs(gmo->StrucId, MQGMO_STRUC_ID) ||
        gmo->Version < MQGMO_VERSION_1) {
        failWith(MQRC_GMO_ERROR);
    }
    if (length < 0) {
        failWith(MQRC_BUFFER_LENGTH_ERROR);
    }
    if (buffer == nullptr && length > 0) {
        failWith(MQRC_BUFFER_ERROR);
    }
    if (dataLength == nullptr) {
        failWith(MQRC_DATA_LENGTH_ERROR);
    }
    MQLONG options = gmo->Options;
    int syncChoices =
        popcount(options & (MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT));
    // A version 1 structure has no MatchOptions field to read, so both ids are matched, as if both
    // options had been given.
    MQLONG match = gmo->Version >= MQGMO_VERSION_2 ? gmo->MatchOptions
                                                   : MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
    if ((options & ~kGetOptions) != 0 || syncChoices > 1 ||
        (match & ~(MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID)) != 0) {
        failWith(MQRC_OPTIONS_ERROR);
    }
    if ((options & MQGMO_WAIT) && gmo->WaitInterval < 0 && gmo->WaitInterval != MQWI_UNLIMITED) {
        failWith(MQRC_WAIT_INTERVAL_ERROR);
    }
    if (!(object.options & kInputOptions)) {
        failWith(MQRC_NOT_OPEN_FOR_INPUT);
    }

    // The request points at these local arrays rather than holding the ids, so they must live
    // until getWithWait returns.
    MQBYTE msgId[MQ_MSG_ID_LENGTH];
    MQBYTE correlId[MQ_CORREL_ID_LENGTH];
    std::memcpy(msgId, md->MsgId, sizeof msgId);
    std::memcpy(correlId, md->CorrelId, sizeof correlId);
    dkmq::GetRequest request;
    request.queueId = object.queue.id;
    // An id takes part in the match only if its option is on and it is not all zeros; a null
    // pointer leaves it out. With both null, the request names no particular message.
    request.msgId = (match & MQMO_MATCH_MSG_ID) && !dkmq::isZeroId(msgId) ? msgId : nullptr;
    request.correlId =
        (match & MQMO_MATCH_CORREL_ID) && !dkmq::isZeroId(correlId) ? correlId : nullptr;
    request.bufferLength = size_t(length);
    request.acceptTruncated = (options & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    request.syncpoint = (options & MQGMO_SYNCPOINT) != 0;
    request.syncpointIfPersistent = (options & MQGMO_SYNCPOINT_IF_PERSISTENT) != 0;
    // Lets the store hold a message got under syncpoint for this connection until commit or
    // back-out.
    request.owner = conn.id;

    dkmq::StoredMessage message;
    dkmq::GetOutcome outcome = getWithWait(conn, object, request, *gmo, message);
    if (outcome == dkmq::GetOutcome::none) {
        failWith(MQRC_NO_MSG_AVAILABLE);
    }
    // Goes by what the store did, not by the options, since MQGMO_SYNCPOINT_IF_PERSISTENT is
    // settled only when the message is found. Back-out makes the message available again, so its
    // queue's slot is kept for ringing then.
    if (message.underSyncpoint) {
        conn.pending = true;
        conn.ringOnBackout.insert(object.slot);
    }
    // Everything after StrucId and Version, as far as the caller's version reaches.
    size_t skip = offsetof(MQMD, Report);
    // Keeps the caller's StrucId and Version and stops at the end of the caller's version, so a
    // version 1 descriptor is not overrun.
    std::memcpy(reinterpret_cast<char*>(md) + skip,
                reinterpret_cast<const char*>(&message.md) + skip, mdLength(md) - skip);
    // With a 20 byte message and an 8 byte buffer, 8 bytes are copied and the data length is set
    // to 20. The caller thus learns the size it needs, and the result is a truncation warning.
    size_t copied = std::min(message.body.size(), size_t(length));
    if (copied > 0) {
        std::memcpy(buffer, message.body.data(), copied);
    }
    *dataLength = MQLONG(message.body.size());
    dkmq::setField(gmo->ResolvedQName, MQ_Q_NAME_LENGTH, object.queue.name);
    if (message.body.size() <= size_t(length)) {
        return MQRC_NONE;
    }
    return outcome == dkmq::GetOutcome::got ? MQRC_TRUNCATED_MSG_ACCEPTED
                                            : MQRC_TRUNCATED_MSG_FAILED;
}

// ---- Units of work -------------------------------------------------------------------

void ringAll(dkmq::Doorbell& bell, std::set<int>& slots) {
    // Wakes waiters on each collected slot once, however many messages the unit of work had there,
    // then empties the set for the next unit.
    for (int slot : slots) {
        bell.ring(slot);
    }
    slots.clear();
}

// REQUIRES conn.mutex.
void backoutWork(Connection& conn) {
    if (conn.remote) {
        conn.remote->backout();
    } else if (conn.pending) {
        // The store gives the messages back before the bell rings, so a woken getter can find
        // them. Slots with pending puts are not rung, as those messages never became available.
        conn.store->backout(conn.id);
        ringAll(conn.store->doorbell(), conn.ringOnBackout);
    }
    conn.pending = conn.pendingFlush = false;
    conn.ringOnCommit.clear();
    conn.ringOnBackout.clear();
}

// REQUIRES conn.mutex. On failure the work is backed out and Error(MQRC_BACKED_OUT) thrown.
void commitWork(Connection& conn) {
    // With nothing pending, a commit succeeds without touching the store or the remote broker.
    if (!conn.pending) {
        return;
    }
    try {
        if (conn.remote) {
            conn.remote->commit();
        } else {
            conn.store->commit(conn.id, conn.pendingFlush);
        }
    } catch (const Error&) {
        // Backs out before reporting, so the connection is ready for a new unit of work and
        // MQRC_BACKED_OUT is true when the caller sees it.
        backoutWork(conn);
        failWith(MQRC_BACKED_OUT);
    }
    // Rings only after the commit has succeeded, when the new messages can be seen. The slots of
    // committed gets are dropped unrung, since those messages are gone for good.
    if (conn.store) {
        ringAll(conn.store->doorbell(), conn.ringOnCommit);
    }
    conn.ringOnBackout.clear();
    conn.pending = conn.pendingFlush = false;
}

}  // namespace

// Adds a new connection to the registry and hands out its handle.
MQLONG enrol(std::shared_ptr<Connection> conn, PMQHCONN hconn) {
    // The last step of a connect. The connection must be complete by now, as other threads can
    // find it once it is in the map.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    MQHCONN handle = r.next++;
    if (r.next <= 0) {
        r.next = 1;
    }
    r.connections.emplace(handle, std::move(conn));
    *hconn = handle;
    return MQRC_NONE;
}

// ---- The calls ------------------------------------------------------------------------

extern "C" {

MQ_API void MQCONN(PMQCHAR QMgrName, PMQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason) {
    if (CompCode == nullptr || Reason == nullptr) {
        return;
    }
    guarded(CompCode, Reason, [&]() -> MQLONG {
        if (Hconn == nullptr) {
            failWith(MQRC_HCONN_ERROR);
        }
        *Hconn = MQHC_UNUSABLE_HCONN;
        if (QMgrName == nullptr) {
            failWith(MQRC_Q_MGR_NAME_ERROR);
        }
        std::string name = dkmq::fieldText(QMgrName, MQ_Q_MGR_NAME_LENGTH);
        if (!dkmq::validQmgrName(name)) {
            failWith(MQRC_Q_MGR_NAME_ERROR);
        }
        auto conn = std::make_shared<Connection>();
        conn->pid = getpid();
        conn->qmgrName = name;
        std::string root = dkmq::messagingRoot();
        // A configured remote address takes precedence, and no embedded store is opened for that
        // name.
        if (std::optional<std::string> url = dkmq::remoteUrl(root, name)) {
            conn->remote = std::make_unique<dkmq::RemoteSession>(*url, name);
            return enrol(std::move(conn), Hconn);
        }
        conn->store = std::make_unique<dkmq::Store>(root, name);
        dkmq::QmgrState state = conn->store->doorbell().state();
        if (state == dkmq::QmgrState::quiescing) {
            failWith(MQRC_Q_MGR_QUIESCING);
        }
        if (state != dkmq::QmgrState::running) {
            failWith(MQRC_Q_MGR_NOT_AVAILABLE);
        }
        // Gives back what ended processes held before this connection registers its own row, then
        // wakes waiters to look for those messages.
        if (conn->store->recoverDeadConnections()) {
            conn->store->doorbell().ringAll();
        }
        conn->id = conn->store->registerConnection();
        return enrol(std::move(conn), Hconn);
    });
}

MQ_API void MQDISC(PMQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason) {
    if (CompCode == nullptr || Reason == nullptr) {
        return;
    }
    guarded(CompCode, Reason, [&]() -> MQLONG {
        if (Hconn == nullptr) {
            failWith(MQRC_HCONN_ERROR);
        }
        std::shared_ptr<Connection> conn = findConnection(*Hconn);
        {
            // Erased before the connection's mutex is taken, so later calls no longer find the
            // handle while one already running is allowed to finish. The registry's lock is
            // dropped first, so the two mutexes are not held together.
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            r.connections.erase(*Hconn);
        }
        *Hconn = MQHC_UNUSABLE_HCONN;
        std::lock_guard lock(conn->mutex);
        // Of two threads disconnecting the same handle at once, the second gets here after the
        // first has closed the connection, and fails with MQRC_HCONN_ERROR.
        checkOpen(*conn);
        MQLONG outcome = MQRC_NONE;
        if (conn->remote) {
            try {
                commitWork(*conn);
            } catch (const Error& e) {
                // A failed commit does not stop the disconnect. Its reason is returned rather than
                // thrown, so the caller sees a warning and the handle is gone.
                outcome = e.reason();
            }
            conn->objects.clear();
            conn->remote.reset();
            return outcome;
        }
        // Nothing can be committed to a deleted queue manager, so the connection is just dropped.
        // Only a caller with pending work is told of a failure.
        if (conn->store->doorbell().state() == dkmq::QmgrState::deleted) {
            bool lost = conn->pending;
            conn->objects.clear();
            conn->store.reset();
            if (lost) {
                failWith(MQRC_CONNECTION_BROKEN);  // the unit of work went with the queue manager
            }
            return MQRC_NONE;
        }
        try {
            commitWork(*conn);
        } catch (const Error& e) {
            outcome = e.reason();
        }
        try {
            conn->store->unregisterConnection(conn->id);
        } catch (const Error&) {
            // The row is removed by the next connect's recovery.
        }
        conn->objects.clear();
        conn->store.reset();
        return outcome;
    });
}

MQ_API void MQOPEN(MQHCONN Hconn, PMQOD ObjDesc, MQLONG Options, PMQHOBJ Hobj, PMQLONG CompCode,
                   PMQLONG Reason) {
    if (CompCode == nullptr || Reason == nullptr) {
        return;
    }
    guarded(CompCode, Reason, [&]() -> MQLONG {
        std::shared_ptr<Connection> conn = findConnection(Hconn);
        // Checked before the mutex is taken, so a null pointer is reported without waiting for
        // another call on the connection.
        if (Hobj == nullptr) {
            failWith(MQRC_HOBJ_ERROR);
        }
        std::lock_guard lock(conn->mutex);
        checkOpen(*conn);
        // Runs before a handle is taken, so a failed open uses up no number and leaves the
        // caller's Hobj as it was.
        Object object = openObject(*conn, ObjDesc, Options);
        MQHOBJ handle = conn->nextObject++;
        conn->objects.emplace(handle, std::move(object));
        *Hobj = handle;
        return MQRC_NONE;
    });
}

MQ_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ Hobj, MQLONG Options, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        // Called only for its checks: after it, Hobj is known to be non-null and to name an open
        // object.
        findObject(conn, Hobj);
        if (Options != MQCO_NONE) {
            failWith(MQRC_OPTIONS_ERROR);
        }
        // Pending work outlives the handle. The slots to ring are kept in the connection, so a
        // later commit or back-out still wakes the right waiters.
        conn.objects.erase(*Hobj);
        *Hobj = MQHO_UNUSABLE_HOBJ;
        return MQRC_NONE;
    });
}

MQ_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD MsgDesc, PMQPMO PutMsgOpts, MQLONG BufferLength,
                  PMQVOID Buffer, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        Object& object = findObject(conn, &Hobj);
        return putMessage(conn, object, MsgDesc, PutMsgOpts, BufferLength, Buffer);
    });
}

MQ_API void MQPUT1(MQHCONN Hconn, PMQOD ObjDesc, PMQMD MsgDesc, PMQPMO PutMsgOpts,
                   MQLONG BufferLength, PMQVOID Buffer, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        MQLONG options = MQOO_OUTPUT;
        // A null PutMsgOpts is let through here because putMessage reports it with the proper
        // reason.
        if (PutMsgOpts != nullptr && (PutMsgOpts->Options & MQPMO_FAIL_IF_QUIESCING)) {
            options |= MQOO_FAIL_IF_QUIESCING;
        }
        // This object lives only for the call and gets no handle. A put under syncpoint still
        // commits correctly, since its slot is copied into the connection.
        Object object = openObject(conn, ObjDesc, options);
        return putMessage(conn, object, MsgDesc, PutMsgOpts, BufferLength, Buffer);
    });
}

MQ_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD MsgDesc, PMQGMO GetMsgOpts, MQLONG BufferLength,
                  PMQVOID Buffer, PMQLONG DataLength, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        Object& object = findObject(conn, &Hobj);
        return getMessage(conn, object, MsgDesc, GetMsgOpts, BufferLength, Buffer, DataLength);
    });
}

MQ_API void MQCMIT(MQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        // Passes false so that quiescing does not prevent a unit of work from being completed;
        // only a deleted queue manager fails the call here.
        checkState(conn, false);
        commitWork(conn);
        return MQRC_NONE;
    });
}

MQ_API void MQBACK(MQHCONN Hconn, PMQLONG CompCode, PMQLONG Reason) {
    onConnection(Hconn, CompCode, Reason, [&](Connection& conn) -> MQLONG {
        checkState(conn, false);
        backoutWork(conn);
        return MQRC_NONE;
    });
}

}  // extern "C"
