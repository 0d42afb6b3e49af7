/*
 * Cluster scope: the note store in Redis (see cluster.h for the layout and
 * the promises).  The connection pool, the four scripts and the expiry
 * thread.
 */
#include "cluster/cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "cluster/link.h"
#include "node/node.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

namespace {

/* ---- the scripts ---------------------------------------------------------------------------- */

/* Shared by every script: KEYS[1] is the prefix.  The scripts run for every note made and
 * applied, so they keep the server's work small: a note is one string (its record, laid out
 * below) in the hash of its MsgId, found through one hash per key, so that making and using up a
 * note is a handful of constant-time hash operations; nothing ordered is kept for every note.
 *
 * A note's record (big-endian; byte offsets; the client builds it, the Create script fills in
 * the deadline):
 *    0 deadline   i8, ms of the server clock; -1: none
 *    8 applied    i8, applications so far
 *   16 limit      i4, NumberOfApplications
 *   20 made at    i8, ms since the epoch by the maker's clock (only shown)
 *   28 MsgId      24 bytes
 *   52 CorrelId   24 bytes
 *   76 lengths    u4 each: name, group, maker
 *   88 flags      1 byte: 1 when the note has a name (an empty one included)
 *   89 name, group, maker, then the serialised tree to the end */
const char kPrelude[] = R"lua(
local p = KEYS[1]
local RECORD = '>i8i8i4i8c24c24I4I4I4B'
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function nameOf(v, nl) return string.sub(v, 90, 89 + nl) end
local function groupOf(v, nl, gl) return string.sub(v, 90 + nl, 89 + nl + gl) end
local function makerOf(v, nl, gl, kl) return string.sub(v, 90 + nl + gl, 89 + nl + gl + kl) end
local function unlink(m, s, v, why, x, c, nl, gl, kl)
  if not x then
    local _
    x, _, _, _, _, c, nl, gl, kl = struct.unpack(RECORD, v)
  end
  redis.call('HDEL', p .. ':m:' .. m, s)
  redis.call('HDEL', p .. ':c:' .. c, s)
  if gl > 0 then redis.call('SREM', p .. ':g:' .. groupOf(v, nl, gl), m .. s) end
  if x >= 0 then redis.call('ZREM', p .. ':ex', m .. s) end
  redis.call('HINCRBY', p .. ':cnt', makerOf(v, nl, gl, kl) .. '\0' .. why, '1')
end
local function remove(ms, why)
  local m, s = string.sub(ms, 1, 24), string.sub(ms, 25)
  local v = redis.call('HGET', p .. ':m:' .. m, s)
  if not v then
    redis.call('ZREM', p .. ':ex', ms)
    return false
  end
  unlink(m, s, v, why)
  return true
end
)lua";

/* ARGV: the record (deadline -1, applied 0), timeout ms ('' none). */
const char kCreate[] = R"lua(
local v = ARGV[1]
local s = struct.pack('>I8', redis.call('INCR', p .. ':seq'))
local _, _, _, _, m, c, nl, gl, kl = struct.unpack(RECORD, v)
if ARGV[2] ~= '' then
  local x = math.max(0, now() + tonumber(ARGV[2]))
  v = struct.pack('>i8', x) .. string.sub(v, 9)
  redis.call('ZADD', p .. ':ex', x, m .. s)
end
redis.call('HSET', p .. ':m:' .. m, s, v)
redis.call('HSET', p .. ':c:' .. c, s, m)
if gl > 0 then redis.call('SADD', p .. ':g:' .. groupOf(v, nl, gl), m .. s) end
redis.call('HINCRBY', p .. ':cnt', makerOf(v, nl, gl, kl) .. '\0c', '1')
return 1
)lua";

/* ARGV: index ('m', 'c', or 'a' for every note), key, has name ('1'), name, and the CorrelId
 * that the notes must have too ('' for any): MsgId+CorrelId looks in the MsgId's hash.
 * Returns {notes expired here, for each note handed out: '1' when that was its last application,
 * else '0', its MsgId, its creation number s, then its tree}, in no order: the client sorts. */
const char kSearch[] = R"lua(
local t = nil
local out = {0}
local function visit(m, s, v)
  local x, u, l, _, _, c, nl, gl, kl, f = struct.unpack(RECORD, v)
  if x >= 0 then
    t = t or now()
    if x <= t then
      unlink(m, s, v, 'x', x, c, nl, gl, kl)
      out[1] = out[1] + 1
      return
    end
  end
  if ARGV[3] == '1' and (f % 2 == 0 or nameOf(v, nl) ~= ARGV[4]) then return end
  if ARGV[5] ~= '' and c ~= ARGV[5] then return end
  local last = '0'
  if l ~= 0 then
    u = u + 1
    if u == l then
      unlink(m, s, v, 'u', x, c, nl, gl, kl)
      last = '1'
    else
      redis.call('HSET', p .. ':m:' .. m, s,
                 string.sub(v, 1, 8) .. struct.pack('>i8', u) .. string.sub(v, 17))
    end
  end
  out[#out + 1] = last .. m .. s .. string.sub(v, 90 + nl + gl + kl)
end
local function visitAll(m, b)
  local all = redis.call('HGETALL', b)
  for i = 1, #all, 2 do visit(m, all[i], all[i + 1]) end
end
if ARGV[1] == 'm' then
  visitAll(ARGV[2], p .. ':m:' .. ARGV[2])
elseif ARGV[1] == 'c' then
  local b = p .. ':c:' .. ARGV[2]
  local all = redis.call('HGETALL', b)
  for i = 1, #all, 2 do
    local s, m = all[i], all[i + 1]
    local v = redis.call('HGET', p .. ':m:' .. m, s)
    if v then visit(m, s, v) else redis.call('HDEL', b, s) end
  end
else
  local from = #p + 4
  for _, b in ipairs(redis.call('KEYS', p .. ':m:*')) do visitAll(string.sub(b, from), b) end
end
return out
)lua";

/* ARGV: group. Returns the number removed. */
const char kDelete[] = R"lua(
local g = p .. ':g:' .. ARGV[1]
local n = 0
for _, ms in ipairs(redis.call('SMEMBERS', g)) do
  if remove(ms, 'd') then n = n + 1 end
end
redis.call('DEL', g)
return n
)lua";

/* ARGV: most notes to remove. Returns {removed, ms to the next deadline or -1}. */
const char kExpire[] = R"lua(
local t = now()
local due = redis.call('ZRANGEBYSCORE', p .. ':ex', '-inf', t, 'LIMIT', 0, tonumber(ARGV[1]))
local n = 0
for _, ms in ipairs(due) do
  if remove(ms, 'x') then n = n + 1 end
end
local first = redis.call('ZRANGE', p .. ':ex', 0, 0, 'WITHSCORES')
local wait = -1
if first[2] then
  wait = tonumber(first[2]) - t
  if wait < 0 then wait = 0 end
end
return {n, wait}
)lua";

/* ARGV: the cursor of a walk over the MsgIds' hashes ('0' at the start), how many keys to look
 * at.  Returns {server time ms, the next cursor ('0': the walk is over), then 9 fields per note:
 * MsgId, creation number s, CorrelId, maker, created ms, deadline ms (-1: none), limit,
 * applications, bytes of its tree}. */
const char kList[] = R"lua(
local r = redis.call('SCAN', ARGV[1], 'MATCH', p .. ':m:*', 'COUNT', tonumber(ARGV[2]))
local out = {now(), r[1]}
local from = #p + 4
for _, b in ipairs(r[2]) do
  local all = redis.call('HGETALL', b)
  for i = 1, #all, 2 do
    local v = all[i + 1]
    local x, u, l, made, _, c, nl, gl, kl = struct.unpack(RECORD, v)
    for _, f in ipairs({string.sub(b, from), all[i], c, makerOf(v, nl, gl, kl), made, x, l, u,
                        #v - 89 - nl - gl - kl}) do
      out[#out + 1] = f
    end
  end
end
return out
)lua";

/* ARGV: makers. Returns {notes, notes with a deadline, then per maker: created, used up,
 * expired, deleted}.  The notes in the store are those made less those removed, over every
 * maker. */
const char kCounts[] = R"lua(
local notes = 0
local all = redis.call('HGETALL', p .. ':cnt')
for i = 1, #all, 2 do
  if string.sub(all[i], -1) == 'c' then
    notes = notes + tonumber(all[i + 1])
  else
    notes = notes - tonumber(all[i + 1])
  end
end
local out = {notes, redis.call('ZCARD', p .. ':ex')}
for _, k in ipairs(ARGV) do
  local v = redis.call('HMGET', p .. ':cnt', k .. '\0c', k .. '\0u', k .. '\0x', k .. '\0d')
  for i = 1, 4 do out[#out + 1] = tonumber(v[i]) or 0 end
end
return out
)lua";

enum script_t {
    SCRIPT_CREATE,
    SCRIPT_SEARCH,
    SCRIPT_DELETE,
    SCRIPT_EXPIRE,
    SCRIPT_LIST,
    SCRIPT_COUNTS,
    SCRIPT_COUNT
};

const std::string& scriptBody(script_t which) {
    /* Never destroyed: an expiry thread may still run while the process exits. */
    static const std::string* const bodies = new std::string[SCRIPT_COUNT]{
        std::string(kPrelude) + kCreate, std::string(kPrelude) + kSearch,
        std::string(kPrelude) + kDelete, std::string(kPrelude) + kExpire,
        std::string(kPrelude) + kList,   std::string(kPrelude) + kCounts};
    return bodies[which];
}

/* ---- settings ------------------------------------------------------------------------------- */

constexpr int kDefaultTimeoutMs = 2000;
constexpr int kLongestTimeoutMs = 600000;
constexpr const char* kPrefix = "dockel";

struct settings_t {
    bool loaded = false;
    bool usable = false;
    std::string why;
    std::string host;
    int port = 6379;
    bool tls = false;                 /* rediss:// */
    cluster::tlsContext_t tlsContext; /* with tls: verifies the server, holds our identity */
    int database = 0;
    std::string password; /* never traced, logged or put in an error text */
    int timeoutMs = kDefaultTimeoutMs;
    std::string prefix = kPrefix; /* every key of the store begins with prefix and ':' */
    std::string where() const { return host + ":" + std::to_string(port); }
};

/* A whole number in [low, high] and nothing else. */
bool parseNumber(const std::string& text, long low, long high, long* valueP) {
    if (text.empty() || text.size() > 9)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *valueP = value;
    return true;
}

/* redis://host[:port][/db], or rediss:// for TLS; a user or password in the address is refused,
 * so that it cannot end up in a log with the address. */
bool parseAddress(const std::string& url, settings_t* s) {
    const std::string plain = "redis://", tls = "rediss://";
    if (url.compare(0, tls.size(), tls) == 0) {
        s->tls = true;
    } else if (url.compare(0, plain.size(), plain) != 0) {
        s->why = "the note store address must start with redis:// (or rediss:// for TLS)";
        return false;
    }
    std::string rest = url.substr(s->tls ? tls.size() : plain.size());
    if (rest.find('@') != std::string::npos) {
        s->why =
            "the note store address may not hold a user or password (give the password "
            "in DOCKEL_NOTE_STORE_PASSWORD or a password file)";
        return false;
    }
    std::string db;
    if (std::size_t slash = rest.find('/'); slash != std::string::npos) {
        db = rest.substr(slash + 1);
        rest.resize(slash);
    }
    std::string port;
    if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
        port = rest.substr(colon + 1);
        rest.resize(colon);
    }
    long value = 0;
    if (rest.empty() || rest.find_first_of(" \t[]") != std::string::npos) {
        s->why = "the note store address has no host";
        return false;
    }
    s->host = rest;
    if (!port.empty()) {
        if (!parseNumber(port, 1, 65535, &value)) {
            s->why = "the note store port must be 1-65535";
            return false;
        }
        s->port = static_cast<int>(value);
    }
    if (!db.empty()) {
        if (!parseNumber(db, 0, 1000000, &value)) {
            s->why = "the note store database must be a whole number";
            return false;
        }
        s->database = static_cast<int>(value);
    }
    return true;
}

/* The password file: ours, a regular file, not a link, readable by nobody else. */
bool readPasswordFile(const char* path, settings_t* s) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        s->why = std::string("cannot open the note store password file ") + path + ": " +
                 std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size < 4096;
    if (!ok) {
        close(fd);
        s->why = std::string("the note store password file ") + path +
                 " must be a regular file of this user that no one else may read or write";
        return false;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n < 0) {
        s->why = std::string("cannot read the note store password file ") + path;
        return false;
    }
    s->password.assign(buffer, static_cast<std::size_t>(n));
    while (!s->password.empty() && (s->password.back() == '\n' || s->password.back() == '\r'))
        s->password.pop_back();
    return true;
}

/* The TLS files, and the context made of them for an address rediss://.  TLS files with a
 * plain address are refused: the user meant the connection to be protected. */
bool readTlsSettings(settings_t* s) {
    const auto get = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    cluster::tlsFiles_t files;
    files.caFile = get("DOCKEL_NOTE_STORE_TLS_CA_FILE");
    files.certFile = get("DOCKEL_NOTE_STORE_TLS_CERT_FILE");
    files.keyFile = get("DOCKEL_NOTE_STORE_TLS_KEY_FILE");
    if (!s->tls) {
        if (!files.caFile.empty() || !files.certFile.empty() || !files.keyFile.empty()) {
            s->why =
                "the note store TLS files are given but the address is not rediss:// (TLS); "
                "write rediss://host[:port][/db]";
            return false;
        }
        return true;
    }
    s->tlsContext = cluster::makeTlsContext(files, &s->why);
    return s->tlsContext != nullptr;
}

settings_t readSettings() {
    settings_t s;
    s.loaded = true;
    const char* url = std::getenv("DOCKEL_NOTE_STORE");
    if (url == nullptr || *url == 0) {
        s.why =
            "no note store is configured (set note_store in the [broker] section of the flow "
            "file, for example note_store = \"redis://127.0.0.1:6379/0\")";
        return s;
    }
    if (!parseAddress(url, &s))
        return s;
    if (const char* t = std::getenv("DOCKEL_NOTE_STORE_TIMEOUT_MS"); t != nullptr && *t != 0) {
        long value = 0;
        if (!parseNumber(t, 1, kLongestTimeoutMs, &value)) {
            s.why = "the note store timeout must be 1-600000 milliseconds";
            return s;
        }
        s.timeoutMs = static_cast<int>(value);
    }
    if (const char* p = std::getenv("DOCKEL_NOTE_STORE_PREFIX"); p != nullptr && *p != 0) {
        const std::string prefix = p;
        if (prefix.size() > 64 ||
            prefix.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                std::string::npos) {
            s.why = "the note store prefix must be 1-64 of A-Z a-z 0-9 . _ -";
            return s;
        }
        s.prefix = prefix;
    }
    if (!readTlsSettings(&s))
        return s;
    if (const char* file = std::getenv("DOCKEL_NOTE_STORE_PASSWORD_FILE");
        file != nullptr && *file != 0) {
        if (!readPasswordFile(file, &s))
            return s;
    } else if (const char* password = std::getenv("DOCKEL_NOTE_STORE_PASSWORD")) {
        s.password = password;
    }
    s.usable = true;
    return s;
}

/* ---- connections ---------------------------------------------------------------------------- */

/* Module state, guarded by poolMutex: the settings, the idle connections and the scripts' SHA1
 * digests (the same on every server, learnt from the first SCRIPT LOAD). */
typedef char sha_t[41]; /* 40 hex digits and a NUL */
struct poolState_t {
    std::mutex mutex;
    std::shared_ptr<const settings_t> settings; /* null until first used; replaced, not changed */
    std::vector<cluster::link_t*> idle;
    sha_t scriptSha[SCRIPT_COUNT];
};
/* Never destroyed: an expiry thread may still run while the process exits. */
poolState_t& pool = *new poolState_t;
std::mutex& poolMutex = pool.mutex;
std::shared_ptr<const settings_t>& settings = pool.settings;
std::vector<cluster::link_t*>& idle = pool.idle;
sha_t (&scriptSha)[SCRIPT_COUNT] = pool.scriptSha;

std::atomic<long> createdCount{0}, appliedCount{0}, expiredCount{0}, deletedCount{0},
    failureCount{0};

/* The arguments of a script call; they stay valid until the call returns. */
typedef std::vector<std::string_view> args_t;

using cluster::link_t;
using cluster::reply_t;

typedef std::chrono::steady_clock clock_t_;

long remainingMs(clock_t_::time_point deadline) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count());
}

/* The settings (loading them on first use); they stay valid while the caller holds them. */
std::shared_ptr<const settings_t> currentSettings() {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (settings == nullptr)
        settings = std::make_shared<const settings_t>(readSettings());
    return settings;
}

/* Sends AUTH, SELECT and SCRIPT LOAD of every script in one round trip. */
bool prepareConnection(link_t* c, const settings_t& s, clock_t_::time_point deadline,
                       std::string* errorP) {
    int expected = 0;
    if (!s.password.empty()) {
        const std::string_view auth[] = {"AUTH", s.password};
        c->append(auth, 2);
        ++expected;
    }
    const std::string database = std::to_string(s.database);
    if (s.database != 0) {
        const std::string_view select[] = {"SELECT", database};
        c->append(select, 2);
        ++expected;
    }
    for (int i = 0; i < SCRIPT_COUNT; ++i) {
        const std::string_view load[] = {"SCRIPT", "LOAD", scriptBody(static_cast<script_t>(i))};
        c->append(load, 3);
    }
    if (!c->flush(deadline, errorP))
        return false;
    std::string shas[SCRIPT_COUNT];
    for (int i = 0; i < expected + SCRIPT_COUNT; ++i) {
        reply_t r = c->read(deadline, errorP);
        if (r == nullptr)
            return false;
        if (r->type == REDIS_REPLY_ERROR) {
            /* An AUTH error says nothing of the password itself. */
            *errorP = "the note store at " + s.where() + " refused the connection (" +
                      std::string(r->str, r->len) + ")";
            return false;
        }
        if (i >= expected && r->type == REDIS_REPLY_STRING)
            shas[i - expected].assign(r->str, r->len);
    }
    std::lock_guard<std::mutex> lock(poolMutex);
    for (int i = 0; i < SCRIPT_COUNT; ++i)
        std::snprintf(scriptSha[i], sizeof scriptSha[i], "%s", shas[i].c_str());
    return true;
}

/* The addresses to try for the store's host, in the resolver's order: the host itself when it
 * is an IP address, else what the resolver gives within the deadline.  The lookup runs in the C
 * library's own thread (getaddrinfo_a), so a resolver that does not answer holds the caller no
 * longer than the deadline; a lookup that cannot be cancelled is left to end by itself, and
 * its request is left allocated for it. */
bool resolveHost(const std::string& host, clock_t_::time_point deadline,
                 std::vector<std::string>* addressesP, std::string* errorP) {
    unsigned char probe[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), probe) == 1 ||
        inet_pton(AF_INET6, host.c_str(), probe) == 1) {
        addressesP->push_back(host);
        return true;
    }
    struct lookup_t {
        gaicb request;
        addrinfo hints;
        std::string name;
    };
    auto* lookup = new lookup_t{};
    lookup->name = host;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete lookup;
        *errorP = "cannot look up the note store host " + host;
        return false;
    }
    int rc = EAI_INPROGRESS;
    while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const long leftMs = remainingMs(deadline);
        if (leftMs <= 0)
            break;
        const timespec wait{leftMs / 1000, (leftMs % 1000) * 1000000};
        gai_suspend(list, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        if (gai_cancel(&lookup->request) == EAI_CANCELED)
            delete lookup;
        /* else the C library still uses it: left to it */
        *errorP = "the note store host " + host + " was not resolved in time";
        return false;
    }
    std::unique_ptr<lookup_t> owned(lookup);
    addrinfo* found = lookup->request.ar_result;
    if (rc != 0 || found == nullptr) {
        *errorP = "cannot resolve the note store host " + host + " (" + gai_strerror(rc) + ")";
        return false;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes =
            a->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                : &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            inet_ntop(a->ai_family, bytes, text, sizeof text) != nullptr &&
            std::find(addressesP->begin(), addressesP->end(), text) == addressesP->end())
            addressesP->push_back(text);
    }
    freeaddrinfo(found);
    if (addressesP->empty()) {
        *errorP = "cannot resolve the note store host " + host;
        return false;
    }
    return true;
}

/* One connection for the caller: an idle one, or a new one made ready within the deadline. */
std::unique_ptr<link_t> takeConnection(const settings_t& s, clock_t_::time_point deadline,
                                       bool* pooledP, std::string* errorP) {
    *pooledP = false;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (!idle.empty()) {
            std::unique_ptr<link_t> c(idle.back());
            idle.pop_back();
            *pooledP = true;
            return c;
        }
    }
    std::vector<std::string> addresses;
    if (!resolveHost(s.host, deadline, &addresses, errorP))
        return nullptr;
    std::unique_ptr<link_t> c;
    for (const std::string& address : addresses) { /* each in turn, as the resolver ordered */
        c = link_t::open(address, s.port, s.tlsContext.get(), s.host, s.where(), deadline, errorP);
        if (c != nullptr)
            break;
    }
    if (c == nullptr || !prepareConnection(c.get(), s, deadline, errorP))
        return nullptr;
    return c;
}

void giveBack(std::unique_ptr<link_t> c) {
    std::lock_guard<std::mutex> lock(poolMutex);
    idle.push_back(c.release());
}

/* Drops every idle connection: after one turned out dead, the others are as old. */
void dropIdle() {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (link_t* c : idle) delete c;
    idle.clear();
}

/* Sends one script call and reads its reply: EVALSHA, then EVAL when the server does not know
 * the script. */
reply_t sendScript(link_t* c, const std::string& prefix, script_t which, const args_t& args,
                   clock_t_::time_point deadline, std::string* errorP) {
    sha_t sha;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        std::memcpy(sha, scriptSha[which], sizeof sha);
    }
    constexpr std::size_t kMostArgs = 16;
    std::string_view argvSmall[kMostArgs];
    std::vector<std::string_view> argvLarge;
    const std::size_t count = args.size() + 4;
    if (count > kMostArgs)
        argvLarge.resize(count);
    std::string_view* argv = count > kMostArgs ? argvLarge.data() : argvSmall;
    argv[0] = "EVALSHA";
    argv[1] = std::string_view(sha, std::strlen(sha));
    argv[2] = "1";
    argv[3] = prefix;
    std::copy(args.begin(), args.end(), argv + 4);
    c->append(argv, count);
    if (!c->flush(deadline, errorP))
        return nullptr;
    reply_t r = c->read(deadline, errorP);
    if (r != nullptr && r->type == REDIS_REPLY_ERROR && std::strncmp(r->str, "NOSCRIPT", 8) == 0) {
        TRACE_MID("Note store has forgotten script %d - sent in full", (int)which);
        argv[0] = "EVAL";
        argv[1] = scriptBody(which);
        c->append(argv, count);
        if (!c->flush(deadline, errorP))
            return nullptr;
        r = c->read(deadline, errorP);
    }
    return r;
}

/* Runs a script with KEYS[1] = prefix and the given arguments: EVALSHA, and EVAL when the
 * server does not know the script (it was restarted or flushed).  The whole call, connecting
 * included, ends within the timeout.  Returns the reply, or null with *errorP set. */
reply_t runScript(script_t which, const args_t& args, std::string* errorP) {
    const std::shared_ptr<const settings_t> held = currentSettings();
    const settings_t& s = *held;
    if (!s.usable) {
        *errorP = s.why;
        return nullptr;
    }
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(s.timeoutMs);
    reply_t r;
    std::unique_ptr<link_t> c;
    for (int attempt = 0; attempt < 2 && r == nullptr; ++attempt) {
        bool pooled = false;
        c = takeConnection(s, deadline, &pooled, errorP);
        if (c == nullptr)
            break;
        r = sendScript(c.get(), s.prefix, which, args, deadline, errorP);
        if (r == nullptr) {
            /* A pooled connection that the server closed while it lay idle (a restarted
             * server) never carried the call: try once more on a new one. */
            const bool retry = pooled && c->closedBeforeReply() && remainingMs(deadline) > 0;
            c.reset();
            if (!retry)
                break;
            TRACE_MID("Idle note store connection was closed - connecting again");
            dropIdle();
        }
    }
    if (r == nullptr) {
        ++failureCount;
        return nullptr;
    }
    giveBack(std::move(c));
    if (r->type == REDIS_REPLY_ERROR) {
        *errorP = "the note store at " + s.where() + " refused the operation (" +
                  std::string(r->str, r->len) + ")";
        ++failureCount;
        return nullptr;
    }
    return r;
}

/* Milliseconds since the epoch by this host's clock. */
long long wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utf8(const CciChar* text) {
    if (text == nullptr)
        return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(UClen(text)) * 4 + 1);
    UCToStr(text, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    return buffer.data();
}

std::string wideBytes(const CciChar* text) {
    if (text == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(UClen(text)) * sizeof(CciChar));
}

/* `value` in `bytes` bytes, most significant first. */
void appendBigEndian(std::string* out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

/* A note as a search hands it out: '1' or '0' for its last application, its MsgId and creation
 * number s (which order the matches), then its tree. */
constexpr std::size_t kMatchTree = 1 + DOCKEL_ID_LENGTH + 8;

bool isMatch(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STRING && reply->len >= kMatchTree;
}

/* A private copy of a note handed out by a search: the record and its tree in one block.  A
 * last application reads as limit 1, applied 0 times before, as a shared note's copy does. */
dockelCreateInstance_t* privateCopy(const redisReply* reply) {
    const bool last = reply->str[0] == '1';
    const char* const tree = reply->str + kMatchTree;
    const std::size_t treeLength = reply->len - kMatchTree;
    const std::size_t length = sizeof(globalDockelCreateInstance_t) + treeLength;
    auto* block = static_cast<globalDockelCreateInstance_t*>(std::calloc(1, length));
    if (block == nullptr)
        return nullptr;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block + 1);
    if (treeLength > 0)
        std::memcpy(bytes, tree, treeLength);
    block->globalLength = static_cast<int32_t>(length);
    block->ownerPid = -1;
    block->numberOfApplications = last ? 1 : 0;
    dockelCreateInstance_t* note = &block->instance;
    note->isGlobal = TRUE;
    note->scope = SCOPE_CLUSTER;
    note->savedDataP = bytes;
    note->savedDataLength = static_cast<uint32_t>(treeLength);
    return note;
}

/* ---- expiry thread -------------------------------------------------------------------------- */

constexpr long kExpiryBatch = 1000;
constexpr long kLongestExpiryWaitMs = 1000; /* other hosts may add earlier deadlines */

/* Never destroyed, as the pool. */
std::mutex& expiryMutex = *new std::mutex;
std::condition_variable& expiryWake = *new std::condition_variable;
bool expiryStopRequested = false;    /* expiryMutex */
std::thread* expiryThread = nullptr; /* expiryMutex; left to the process at exit */

void expiryLoop() {
    std::unique_lock<std::mutex> lock(expiryMutex);
    while (!expiryStopRequested) {
        lock.unlock();
        long expired = 0, nextMs = -1;
        std::string error;
        long waitMs = kLongestExpiryWaitMs;
        if (clusterExpireDue(kExpiryBatch, &expired, &nextMs, &error) != TT_SUCCESS) {
            TRACE_ERR("Cluster expiry pass failed: %s", error.c_str());
        } else if (expired == kExpiryBatch) {
            waitMs = 0;
        } else if (nextMs >= 0 && nextMs < waitMs) {
            waitMs = nextMs;
        }
        lock.lock();
        if (waitMs > 0)
            expiryWake.wait_for(lock, std::chrono::milliseconds(waitMs),
                                [] { return expiryStopRequested; });
    }
}

}  // namespace

/* ---- interface ------------------------------------------------------------------------------ */

bool_t clusterConfigured(std::string* whyP) {
    const std::shared_ptr<const settings_t> held = currentSettings();
    const settings_t& s = *held;
    if (!s.usable && whyP != nullptr)
        *whyP = s.why;
    return s.usable ? TRUE : FALSE;
}

void clusterReloadSettings(void) {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (link_t* c : idle) delete c;
    idle.clear();
    settings = std::make_shared<const settings_t>(readSettings());
}

std::string clusterGroupOf(const CciChar* dockelName, const CciChar* copyDataFrom) {
    if (dockelName == nullptr)
        return std::string(); /* no Delete node reaches a note without a name */
    std::string group = brokerName;
    group += '\0';
    group += executionGroupName;
    group += '\0';
    group += wideBytes(dockelName);
    group += std::string("\0\0", 2);
    group += wideBytes(copyDataFrom);
    return group;
}

int clusterCreateNote(const clusterNoteSpec_t& spec, std::string* errorP) {
    TRACE_ENTRY("dataLength=%u, timeoutSeconds=%d", spec.dataLength, spec.timeoutSeconds);
    std::string timeout;
    if (spec.timeoutSeconds != DOCKEL_NO_TIMEOUT)
        timeout = std::to_string(static_cast<long long>(spec.timeoutSeconds) * 1000);
    const std::string name = wideBytes(spec.dockelName);
    /* The record as the scripts read it (kPrelude), with no deadline and no application yet;
     * the buffer is the thread's own, so a note costs no allocation once it is large enough. */
    thread_local std::string record;
    record.clear();
    appendBigEndian(&record, static_cast<uint64_t>(-1), 8); /* deadline: none */
    appendBigEndian(&record, 0, 8);                         /* applied */
    appendBigEndian(&record, static_cast<uint32_t>(spec.numberOfApplications), 4);
    appendBigEndian(&record, static_cast<uint64_t>(wallClockMs()), 8);
    record.append(reinterpret_cast<const char*>(spec.msgId), DOCKEL_ID_LENGTH);
    record.append(reinterpret_cast<const char*>(spec.correlId), DOCKEL_ID_LENGTH);
    appendBigEndian(&record, name.size(), 4);
    appendBigEndian(&record, spec.group.size(), 4);
    appendBigEndian(&record, spec.maker.size(), 4);
    record += spec.dockelName != nullptr ? '\1' : '\0';
    record += name;
    record += spec.group;
    record += spec.maker;
    record.append(reinterpret_cast<const char*>(spec.data), spec.dataLength);
    if (runScript(SCRIPT_CREATE, {record, timeout}, errorP) == nullptr)
        return TRACE_RETURN_INT(1, TT_FAILED);
    ++createdCount;
    return TRACE_RETURN_INT(2, TT_SUCCESS);
}

int clusterSearch(const CciChar* dockelName, const unsigned char* key, int indexType,
                  std::vector<dockelCreateInstance_t*>* matchesP, std::string* errorP) {
    TRACE_ENTRY("dockelName=%S, indexType=%d", dockelName, indexType);
    std::string index, keyBytes, correlId;
    switch (indexType) {
        case INDEX_MSGID:
            index = "m", keyBytes.assign(reinterpret_cast<const char*>(key), DOCKEL_ID_LENGTH);
            break;
        case INDEX_CORRELID:
            index = "c", keyBytes.assign(reinterpret_cast<const char*>(key), DOCKEL_ID_LENGTH);
            break;
        case INDEX_BOTH:
            index = "m", keyBytes.assign(reinterpret_cast<const char*>(key), DOCKEL_ID_LENGTH);
            correlId.assign(reinterpret_cast<const char*>(key) + DOCKEL_ID_LENGTH,
                            DOCKEL_ID_LENGTH);
            break;
        default:
            index = "a";
            break;
    }
    reply_t r = runScript(
        SCRIPT_SEARCH,
        {index, keyBytes, dockelName != nullptr ? "1" : "0", wideBytes(dockelName), correlId},
        errorP);
    if (r == nullptr)
        return TRACE_RETURN_INT(4, TT_FAILED);
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
        r->element[0]->type != REDIS_REPLY_INTEGER) {
        *errorP = "the note store gave an answer of the wrong form";
        return TRACE_RETURN_INT(5, TT_FAILED);
    }
    /* The script hands the notes out in no order; the search's order is memcmp order of the
     * MsgId (for every index but CorrelId's, whose notes share their key), then creation order,
     * which the creation number gives. */
    std::vector<const redisReply*> found;
    for (std::size_t i = 1; i < r->elements; ++i) {
        if (!isMatch(r->element[i])) {
            *errorP = "the note store gave an answer of the wrong form";
            return TRACE_RETURN_INT(9, TT_FAILED);
        }
        found.push_back(r->element[i]);
    }
    const std::size_t from = indexType == INDEX_CORRELID ? 1 + DOCKEL_ID_LENGTH : 1;
    if (found.size() > 1)
        std::sort(found.begin(), found.end(), [from](const redisReply* a, const redisReply* b) {
            return std::memcmp(a->str + from, b->str + from, kMatchTree - from) < 0;
        });
    expiredCount += r->element[0]->integer;
    for (const redisReply* match : found) {
        dockelCreateInstance_t* copy = privateCopy(match);
        if (copy == nullptr) {
            /* The note was counted on the server: it is lost to this message, as a shared
             * note whose private copy cannot be made. */
            TRACE_ERR("Failed to copy a cluster dockel - skipped");
            continue;
        }
        matchesP->push_back(copy);
        ++appliedCount;
    }
    TRACE_MID("%zu cluster dockel(s) matched, %lld expired", found.size(), r->element[0]->integer);
    return TRACE_RETURN_INT(3, TT_SUCCESS);
}

int clusterDeleteGroup(const std::string& group, long* deletedP, std::string* errorP) {
    TRACE_ENTRY_VOID();
    *deletedP = 0;
    if (group.empty())
        return TRACE_RETURN_INT(6, TT_SUCCESS);
    reply_t r = runScript(SCRIPT_DELETE, {group}, errorP);
    if (r == nullptr)
        return TRACE_RETURN_INT(7, TT_FAILED);
    *deletedP = static_cast<long>(r->integer);
    deletedCount += *deletedP;
    return TRACE_RETURN_INT(8, TT_SUCCESS);
}

int clusterExpireDue(long limit, long* expiredP, long* nextMsP, std::string* errorP) {
    reply_t r = runScript(SCRIPT_EXPIRE, {std::to_string(limit)}, errorP);
    if (r == nullptr)
        return TT_FAILED;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        *errorP = "the note store gave an answer of the wrong form";
        return TT_FAILED;
    }
    *expiredP = static_cast<long>(r->element[0]->integer);
    *nextMsP = static_cast<long>(r->element[1]->integer);
    expiredCount += *expiredP;
    if (*expiredP > 0)
        TRACE_MID("%ld cluster dockel(s) expired", *expiredP);
    return TT_SUCCESS;
}

void throwNoteStoreFailure(const char* file, int line, const char* function,
                           const std::string& text) {
    std::string message(
        formatMessage<MSG_NOTE_STORE_FAILURE>(std::snprintf, nullptr, 0, text.c_str()), '\0');
    formatMessage<MSG_NOTE_STORE_FAILURE>(std::snprintf, message.data(), message.size() + 1,
                                          text.c_str());
    TRACE_ERR("%s", message.c_str());
    TRACE_SET_INDENTATION(0);
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, file, line, function, dockelMessageSource,
                      MSG_NOTE_STORE_FAILURE, message.c_str(), brokerName, text.c_str(),
                      static_cast<const char*>(nullptr));
    std::abort(); /* not reached: the broker's exception has left the node */
}

void clusterStartExpiryThread(void) {
    std::lock_guard<std::mutex> lock(expiryMutex);
    if (expiryThread != nullptr)
        return;
    expiryStopRequested = false;
    expiryThread = new std::thread(expiryLoop);
}

void clusterStopExpiryThread(void) {
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(expiryMutex);
        thread = expiryThread;
        expiryThread = nullptr;
        expiryStopRequested = true;
    }
    if (thread == nullptr)
        return;
    expiryWake.notify_all();
    thread->join();
    delete thread;
}

std::string clusterMakerOf(const CciChar* flowName, const CciChar* label) {
    std::string maker = brokerName;
    maker += '\0';
    maker += executionGroupName;
    maker += '\0';
    maker += utf8(flowName);
    maker += '\0';
    maker += utf8(label);
    return maker;
}

std::string clusterStoreAddress(void) {
    const std::shared_ptr<const settings_t> held = currentSettings();
    const settings_t& s = *held;
    if (!s.usable)
        return std::string();
    return (s.tls ? "rediss://" : "redis://") + s.where() + "/" + std::to_string(s.database);
}

int clusterReadCounts(const std::vector<std::string>& makers, clusterStoreCounts_t* countsP,
                      std::string* errorP) {
    reply_t r = runScript(SCRIPT_COUNTS, args_t(makers.begin(), makers.end()), errorP);
    if (r == nullptr)
        return TT_FAILED;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 + 4 * makers.size()) {
        *errorP = "the note store gave an answer of the wrong form";
        return TT_FAILED;
    }
    countsP->notes = r->element[0]->integer;
    countsP->timed = r->element[1]->integer;
    countsP->nodes.clear();
    for (std::size_t i = 0; i < makers.size(); ++i) {
        const redisReply* const* v = r->element + 2 + 4 * i;
        clusterNodeCounts_t n{v[0]->integer, v[1]->integer, v[2]->integer, v[3]->integer, 0};
        n.outstanding = n.created - n.usedUp - n.expired - n.deleted;
        countsP->nodes.push_back(n);
    }
    return TT_SUCCESS;
}

namespace {

/* A whole number from a reply field; fallback when it is missing or not a number. */
long long numberOf(const redisReply* field, long long fallback) {
    if (field->type == REDIS_REPLY_INTEGER)
        return field->integer;
    if (field->type != REDIS_REPLY_STRING || field->len == 0)
        return fallback;
    const std::string text(field->str, field->len);
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' ? value : fallback;
}

std::string textOf(const redisReply* field) {
    return field->type == REDIS_REPLY_STRING ? std::string(field->str, field->len) : std::string();
}

}  // namespace

int clusterListNotes(std::vector<clusterNoteView_t>* notesP, std::string* errorP) {
    constexpr int kKeysPerStep = 256;
    const std::string step = std::to_string(kKeysPerStep);
    std::string cursor = "0";
    /* Each note with its MsgId and creation number, which order the listing. */
    std::vector<std::pair<std::string, clusterNoteView_t>> found;
    do {
        reply_t r = runScript(SCRIPT_LIST, {cursor, step}, errorP);
        if (r == nullptr)
            return TT_FAILED;
        if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 || (r->elements - 2) % 9 != 0 ||
            r->element[1]->type != REDIS_REPLY_STRING) {
            *errorP = "the note store gave an answer of the wrong form";
            return TT_FAILED;
        }
        const long long now = numberOf(r->element[0], 0);
        cursor = textOf(r->element[1]);
        for (std::size_t i = 2; i + 9 <= r->elements; i += 9) {
            const redisReply* const* v = r->element + i;
            const std::string msgId = textOf(v[0]), sequence = textOf(v[1]),
                              correlId = textOf(v[2]);
            if (msgId.size() != DOCKEL_ID_LENGTH || correlId.size() != DOCKEL_ID_LENGTH)
                continue;
            clusterNoteView_t note;
            std::memcpy(note.msgId, msgId.data(), DOCKEL_ID_LENGTH);
            std::memcpy(note.correlId, correlId.data(), DOCKEL_ID_LENGTH);
            const std::string maker = textOf(v[3]);
            std::size_t at = 0;
            for (std::string* part : {&note.broker, &note.group, &note.flow, &note.node}) {
                if (at > maker.size())
                    break;
                std::size_t end = maker.find('\0', at);
                if (end == std::string::npos)
                    end = maker.size();
                part->assign(maker, at, end - at);
                at = end + 1;
            }
            const long long created = numberOf(v[4], -1);
            note.ageMs = created < 0 ? -1 : std::max(0LL, wallClockMs() - created);
            const long long deadline = numberOf(v[5], -1);
            note.hasDeadline = deadline >= 0;
            note.leftMs = note.hasDeadline ? deadline - now : 0;
            note.allowed = numberOf(v[6], 0);
            note.applied = numberOf(v[7], 0);
            note.storedBytes = numberOf(v[8], 0);
            found.emplace_back(msgId + sequence, note);
        }
    } while (cursor != "0");
    /* A walk may meet a key twice (the server's table grew or shrank between steps): each note
     * is listed once, in MsgId order, then creation order. */
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                found.end());
    for (auto& [key, note] : found) notesP->push_back(std::move(note));
    return TT_SUCCESS;
}

clusterCounters_t clusterCounters(void) {
    return {createdCount.load(), appliedCount.load(), expiredCount.load(), deletedCount.load(),
            failureCount.load()};
}
