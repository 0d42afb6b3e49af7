// A queue manager on RabbitMQ over AMQP 0-9-1 (see remote.h).
#include "messaging/remote.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace dkmq {

namespace {

namespace fs = std::filesystem;

// The session splits its work over three AMQP channels. Deliveries are fetched and acknowledged on
// the get channel, because a delivery tag is valid only on the channel that produced it.
// Publishing runs on the put channel, which connect() puts in transaction mode. Existence checks
// get a channel of their own, because the broker closes the channel when a queue is missing.
constexpr uint16_t kGetChannel = 1;
constexpr uint16_t kPutChannel = 2;
constexpr uint16_t kAdminChannel = 3;
// A message carries its whole descriptor as raw MQMD bytes and its expiry as an absolute time.
// fetch() looks for these same keys, so messages already queued depend on the names staying as
// they are.
constexpr const char* kMdHeader = "dockel-md";
constexpr const char* kExpiresHeader = "dockel-expires-ms";
constexpr const char* kBackoutHeader = "dockel-backout";

amqp_connection_state_t state(void* conn) {
    return static_cast<amqp_connection_state_t>(conn);
}

// Gives two lower-case digits per byte, high half first: 0x4f becomes "4f", and a 24-byte
// identifier becomes 48 characters. fromHex() accepts only this lower-case form.
std::string hexOf(const MQBYTE* id, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

// The text must be exactly 2 * n characters. Any other length returns false before `id` is
// touched, so an identifier in a foreign format leaves the caller's default in place.
bool fromHex(const amqp_bytes_t& text, MQBYTE* id, size_t n) {
    if (text.len != 2 * n) {
        return false;
    }
    auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const char* p = static_cast<const char*>(text.bytes);
    for (size_t i = 0; i < n; ++i) {
        int hi = value(p[2 * i]), lo = value(p[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        id[i] = MQBYTE(hi * 16 + lo);
    }
    return true;
}

// AMQP byte strings carry a length and no terminating zero, so the length has to be passed. The
// result is a copy that outlives the library's buffers.
std::string text(const amqp_bytes_t& b) {
    return std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string remoteFile(const std::string& root, const std::string& name, const char* file) {
    return qmgrDirectory(root, name) + "/" + file;
}

// Writes a file of ours in the queue manager's directory: no links followed,
// mode 0600, replaced atomically.
void writePrivate(const std::string& path, const std::string& content) {
    // The temporary file sits beside its target because rename is atomic only within one file
    // system. The process id keeps two processes from writing to the same temporary file.
    std::string temp = path + ".new-" + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot write " + temp + ": " + strerror(errno));
    }
    // A short write counts as a failure, so a truncated file is not renamed over a complete one.
    bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw Error(MQRC_RESOURCE_PROBLEM, "cannot write " + path);
    }
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------------

std::optional<std::string> remoteUrl(const std::string& root, const std::string& name) {
    // The name becomes part of a path, so it is checked before any file is opened. An invalid
    // name, a missing "remote" file and an empty file all give nullopt.
    if (!validQmgrName(name)) {
        return std::nullopt;
    }
    std::ifstream in(remoteFile(root, name, "remote"));
    std::string url;
    if (!in || !std::getline(in, url)) {
        return std::nullopt;
    }
    return url;
}

// Builds the directory under a temporary name and renames it once both files are in it, so other
// processes see a complete queue manager or none. The broker is not contacted here.
void createRemoteQmgr(const std::string& root, const std::string& name, const std::string& url) {
    if (!validQmgrName(name)) {
        throw Error(MQRC_Q_MGR_NAME_ERROR, "'" + name + "' is not a valid queue manager name");
    }
    if (url.rfind("amqp://", 0) != 0 || url.find('\n') != std::string::npos) {
        throw Error(MQRC_OPTIONS_ERROR, "'" + url + "' is not an amqp:// URL");
    }
    // amqp_parse_url writes into its input and needs a terminating zero, so it gets a scratch
    // copy. The parsed fields are not used here; only the status matters.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info{};
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        throw Error(MQRC_OPTIONS_ERROR, "'" + url + "' is not a valid amqp:// URL");
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    std::string final = qmgrDirectory(root, name);
    // Valid queue manager names do not start with '.', so this name cannot collide with a real
    // one. It lies below the same root, which keeps the final rename on one file system.
    std::string temp = root + "/.new-" + name + "-" + std::to_string(getpid());
    // Clears what an earlier process with the same id may have left, since mkdir fails on an
    // existing directory.
    fs::remove_all(temp, ec);
    if (::mkdir(temp.c_str(), 0700) != 0) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "cannot create " + temp + ": " + strerror(errno));
    }
    try {
        writePrivate(temp + "/remote", url + "\n");
        writePrivate(temp + "/queues", "");
        // RENAME_NOREPLACE makes the existence check and the rename one step. A plain rename would
        // silently replace an empty directory of that name.
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
            throw Error(MQRC_Q_MGR_NAME_ERROR, "queue manager '" + name + "' already exists");
        }
    } catch (...) {
        fs::remove_all(temp, ec);
        throw;
    }
}

// Going through a set gives the names sorted and without duplicates. Lines that are not valid
// queue names are skipped, and a missing file yields an empty list.
std::vector<std::string> remoteQueues(const std::string& root, const std::string& name) {
    std::ifstream in(remoteFile(root, name, "queues"));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (validQueueName(line)) {
            names.insert(line);
        }
    }
    return {names.begin(), names.end()};
}

void recordRemoteQueue(const std::string& root, const std::string& name, const std::string& queue,
                       bool defined) {
    std::vector<std::string> names = remoteQueues(root, name);
    // Removing the name first serves both cases: a deletion is then complete, and defining a queue
    // again leaves one entry for it.
    names.erase(std::remove(names.begin(), names.end(), queue), names.end());
    if (defined) {
        names.push_back(queue);
    }
    std::string content;
    for (const std::string& q : names) content += q + "\n";
    writePrivate(remoteFile(root, name, "queues"), content);
}

// ---- Session -----------------------------------------------------------------------------

RemoteSession::RemoteSession(const std::string& url, const std::string& qmgrName)
    : url_(url), name_(qmgrName) {
    // Any failure of the first connection is reported as "not available", whatever reason
    // connect() gave. Later reconnects through ensure() keep the original reason. The destructor
    // does not run when a constructor throws, so connect() has to release the connection on its
    // own error paths.
    try {
        connect();
    } catch (const Error& e) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, e.what());
    }
}

// Work still pending is not committed here. Buffered puts are discarded, and the broker requeues
// the unacknowledged gets without a raised backout count.
RemoteSession::~RemoteSession() {
    if (conn_ != nullptr) {
        amqp_connection_close(state(conn_), AMQP_REPLY_SUCCESS);
        drop();
    }
}

void RemoteSession::drop() {
    if (conn_ != nullptr) {
        amqp_destroy_connection(state(conn_));
        conn_ = nullptr;
    }
    // Delivery tags mean nothing on a new connection and the buffered puts belonged to the same
    // unit of work, so both lists go. The flag remembers that work was lost until commit() or
    // backout() clears it. A connection lost with nothing pending leaves it unchanged.
    lostWork_ = lostWork_ || !puts_.empty() || !gets_.empty();
    puts_.clear();
    gets_.clear();  // the broker returns unacknowledged deliveries to their queues
}

void RemoteSession::broken(const std::string& what) {
    drop();
    throw Error(MQRC_CONNECTION_BROKEN, "the connection to the broker was lost: " + what);
}

// Checks the last RPC; a lost connection or a closed channel ends the
// connection (the next call makes a new one).
void RemoteSession::check(const char* what) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(state(conn_));
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        return;
    }
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* close = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        // The reply text and code lie in memory owned by the connection, so they are copied before
        // drop() frees it.
        std::string why = text(close->reply_text);
        int code = close->reply_code;
        drop();
        // The broker answers 404 when the named queue does not exist, which is reported as a
        // deleted queue. Other channel errors count as a broken connection.
        throw Error(code == AMQP_NOT_FOUND ? MQRC_Q_DELETED : MQRC_CONNECTION_BROKEN,
                    std::string(what) + ": " + why);
    }
    broken(std::string(what) + (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                    ? std::string(": ") + amqp_error_string2(r.library_error)
                                    : std::string(": refused by the broker")));
}

void RemoteSession::connect() {
    // The host, user, password and vhost pointers in `info` point into this buffer, so it has to
    // live until the login is done.
    std::vector<char> buffer(url_.begin(), url_.end());
    buffer.push_back('\0');
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        throw Error(MQRC_Q_MGR_NOT_AVAILABLE, "'" + url_ + "' is not a valid amqp:// URL");
    }
    amqp_connection_state_t c = amqp_new_connection();
    // Stored before anything can fail, so that drop() and check() can release the connection on
    // every later error path.
    conn_ = c;
    amqp_socket_t* socket = amqp_tcp_socket_new(c);
    timeval timeout{10, 0};
    if (socket == nullptr ||
        amqp_socket_open_noblock(socket, info.host, info.port, &timeout) != AMQP_STATUS_OK) {
        drop();
        throw Error(MQRC_CONNECTION_BROKEN, "cannot reach the broker at " + url_);
    }
    amqp_set_handshake_timeout(c, &timeout);
    amqp_set_rpc_timeout(c, &timeout);
    // The zero after the frame size of 131072 turns heartbeats off. Nothing services the
    // connection between calls, so with heartbeats on, the broker could take an idle session for
    // dead.
    amqp_rpc_reply_t r =
        amqp_login(c, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        drop();
        throw Error(MQRC_CONNECTION_BROKEN, "the broker at " + url_ + " refused the login");
    }
    amqp_channel_open(c, kGetChannel);
    check("channel.open");
    amqp_channel_open(c, kPutChannel);
    check("channel.open");
    // Only the put channel is transactional. Publishes on it stay invisible until tx.commit, while
    // acknowledgements on the get channel take effect without one.
    amqp_tx_select(c, kPutChannel);
    check("tx.select");
}

// Reconnects after a loss, but does not restore pending work; lostWork_ still tells the next
// commit about it.
void RemoteSession::ensure() {
    if (conn_ == nullptr) {
        connect();
    }
}

// ---- Queues --------------------------------------------------------------------------------

bool RemoteSession::queueExists(const std::string& queue, int64_t* depth) {
    ensure();
    amqp_connection_state_t c = state(conn_);
    amqp_channel_open(c, kAdminChannel);
    check("channel.open");
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(
        c, kAdminChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    if (ok == nullptr) {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
            static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code == AMQP_NOT_FOUND) {
            // The broker has closed the admin channel and waits for this confirmation before the
            // number can be opened again. Going through check() instead would drop the whole
            // connection, and the pending work with it, over a queue that is merely absent.
            amqp_channel_close_ok_t closeOk{};
            amqp_send_method(c, kAdminChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
            return false;
        }
        // The reply is known to be an error here, so this throws and `ok` is not null below.
        check("queue.declare");
    }
    if (depth != nullptr) {
        *depth = ok->message_count;
    }
    amqp_channel_close(c, kAdminChannel, AMQP_REPLY_SUCCESS);
    check("channel.close");
    return true;
}

void RemoteSession::defineQueue(const std::string& queue) {
    ensure();
    amqp_connection_state_t c = state(conn_);
    // The flags ask for a durable queue that is neither exclusive nor auto-deleted. Declaring an
    // identical queue again changes nothing, but one that exists with other properties makes the
    // broker close the channel, and check() then drops the connection.
    amqp_queue_declare(c, kGetChannel, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0,
                       amqp_empty_table);
    check("queue.declare");
}

void RemoteSession::deleteQueue(const std::string& queue, bool purge) {
    int64_t depth = 0;
    if (!queueExists(queue, &depth)) {
        throw Error(MQRC_UNKNOWN_OBJECT_NAME, "no queue '" + queue + "'");
    }
    if (depth > 0 && !purge) {
        throw Error(MQRC_Q_NOT_EMPTY, "queue '" + queue + "' holds " + std::to_string(depth) +
                                          " messages (use --purge)");
    }
    // Both conditions, if-unused and if-empty, are off; the depth test above is what protects a
    // filled queue.
    amqp_queue_delete(state(conn_), kGetChannel, amqp_cstring_bytes(queue.c_str()), 0, 0);
    check("queue.delete");
}

int64_t RemoteSession::clearQueue(const std::string& queue) {
    if (!queueExists(queue)) {
        throw Error(MQRC_UNKNOWN_OBJECT_NAME, "no queue '" + queue + "'");
    }
    // A purge removes ready messages only. Deliveries held by an uncommitted get stay, here or in
    // another session.
    amqp_queue_purge_ok_t* ok =
        amqp_queue_purge(state(conn_), kGetChannel, amqp_cstring_bytes(queue.c_str()));
    check("queue.purge");
    return ok ? int64_t(ok->message_count) : 0;
}

// ---- Messages ------------------------------------------------------------------------------

void RemoteSession::publish(const Pending& m) {
    amqp_connection_state_t c = state(conn_);
    std::string msgId = hexOf(m.md.MsgId, MQ_MSG_ID_LENGTH);
    std::string correlId = hexOf(m.md.CorrelId, MQ_CORREL_ID_LENGTH);
    std::string replyTo = fieldText(m.md.ReplyToQ, MQ_Q_NAME_LENGTH);
    int64_t now = nowMs();
    amqp_table_entry_t entries[3];
    entries[0].key = amqp_cstring_bytes(kMdHeader);
    entries[0].value.kind = AMQP_FIELD_KIND_BYTES;
    // The descriptor travels as a memory image, so reader and writer must agree on the layout of
    // MQMD. fetch() ignores an image of any other size.
    entries[0].value.value.bytes = {sizeof(MQMD), const_cast<MQMD*>(&m.md)};
    entries[1].key = amqp_cstring_bytes(kBackoutHeader);
    entries[1].value.kind = AMQP_FIELD_KIND_I32;
    entries[1].value.value.i32 = m.md.BackoutCount;
    entries[2].key = amqp_cstring_bytes(kExpiresHeader);
    entries[2].value.kind = AMQP_FIELD_KIND_I64;
    // Expiry counts tenths of a second: 50 means 5000 ms from now. The absolute time lets scan()
    // work out what is left after any time on the queue; INT64_MAX stands for no expiry.
    entries[2].value.value.i64 =
        m.md.Expiry == MQEI_UNLIMITED ? INT64_MAX : now + int64_t(m.md.Expiry) * 100;
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG |
               AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
    p.delivery_mode = m.md.Persistence == MQPER_PERSISTENT ? 2 : 1;
    p.message_id = amqp_cstring_bytes(msgId.c_str());
    p.timestamp = uint64_t(now / 1000);
    p.headers = {3, entries};
    // An all-zero correlation identifier means none was set, so the property is left out.
    if (!isZeroId(m.md.CorrelId)) {
        p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        p.correlation_id = amqp_cstring_bytes(correlId.c_str());
    }
    if (!replyTo.empty()) {
        p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        p.reply_to = amqp_cstring_bytes(replyTo.c_str());
    }
    // Declared outside the block because p.expiration points into it until the publish. AMQP wants
    // this per-message lifetime as a decimal string of milliseconds.
    std::string expiration;
    if (m.md.Expiry != MQEI_UNLIMITED) {
        expiration = std::to_string(int64_t(m.md.Expiry) * 100);
        p._flags |= AMQP_BASIC_EXPIRATION_FLAG;
        p.expiration = amqp_cstring_bytes(expiration.c_str());
    }
    amqp_bytes_t body{m.body.size(), const_cast<unsigned char*>(m.body.data())};
    // The empty exchange name is AMQP's default exchange, which routes by queue name, so queues
    // need no bindings.
    int rc = amqp_basic_publish(c, kPutChannel, amqp_empty_bytes,
                                amqp_cstring_bytes(m.queue.c_str()), 0, 0, &p, body);
    if (rc != AMQP_STATUS_OK) {
        broken(std::string("basic.publish: ") + amqp_error_string2(rc));
    }
}

void RemoteSession::commitPublished() {
    amqp_tx_commit(state(conn_), kPutChannel);
    check("tx.commit");
}

void RemoteSession::put(const std::string& queue, const MQMD& md, const void* data, size_t length,
                        bool syncpoint) {
    ensure();
    Pending m{queue, md, {}};
    const auto* bytes = static_cast<const unsigned char*>(data);
    m.body.assign(bytes, bytes + length);
    // Under syncpoint the message only waits in memory and the broker learns of it at commit().
    // The body was copied above, so the caller may reuse its buffer.
    if (syncpoint) {
        puts_.push_back(std::move(m));
        return;
    }
    publish(m);
    // The put channel is always in transaction mode, so even a single put outside syncpoint needs
    // its own commit to become visible.
    commitPublished();
}

// Takes the queue's next message without acknowledging it. False when the
// queue is empty.
bool RemoteSession::fetch(const std::string& queue, uint64_t* tag, MQMD* md,
                          std::vector<unsigned char>* body, int64_t* expiresMs) {
    amqp_connection_state_t c = state(conn_);
    // Frees library memory from earlier replies, which a long scan would otherwise pile up.
    // Pointers into those replies are invalid afterwards, which is why results are copied out.
    amqp_maybe_release_buffers(c);
    amqp_rpc_reply_t r = amqp_basic_get(c, kGetChannel, amqp_cstring_bytes(queue.c_str()), 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        check("basic.get");
    }
    if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
        return false;
    }
    *tag = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded)->delivery_tag;
    amqp_message_t message;
    // A get-ok reply is followed by the message's header and body frames, which must be read off
    // the channel before its next RPC.
    r = amqp_read_message(c, kGetChannel, &message, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        check("basic.get");
    }
    const amqp_basic_properties_t& p = message.properties;
    *md = MQMD{MQMD_DEFAULT};
    *expiresMs = INT64_MAX;
    // Stays false unless a header holds a descriptor of the right size; the standard properties
    // are then used instead. Identifiers that are not full-length hex text are ignored there.
    bool described = false;
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
        for (int i = 0; i < p.headers.num_entries; ++i) {
            const amqp_table_entry_t& e = p.headers.entries[i];
            std::string key = text(e.key);
            if (key == kMdHeader && e.value.kind == AMQP_FIELD_KIND_BYTES &&
                e.value.value.bytes.len == sizeof(MQMD)) {
                std::memcpy(md, e.value.value.bytes.bytes, sizeof(MQMD));
                described = true;
            } else if (key == kExpiresHeader && e.value.kind == AMQP_FIELD_KIND_I64) {
                *expiresMs = e.value.value.i64;
            }
        }
    }
    if (!described) {
        // A message from another publisher: its descriptor from the properties.
        md->Persistence = (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) && p.delivery_mode == 2
                              ? MQPER_PERSISTENT
                              : MQPER_NOT_PERSISTENT;
        md->Priority = 0;
        if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) {
            fromHex(p.message_id, md->MsgId, MQ_MSG_ID_LENGTH);
        }
        if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
            fromHex(p.correlation_id, md->CorrelId, MQ_CORREL_ID_LENGTH);
        }
        if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) {
            setField(md->ReplyToQ, MQ_Q_NAME_LENGTH, text(p.reply_to));
        }
    }
    const auto* bytes = static_cast<const unsigned char*>(message.body.bytes);
    body->assign(bytes, bytes + message.body.len);
    amqp_destroy_message(&message);
    return true;
}

// Walks the queue from its head until a message matches. Non-matching messages stay unacknowledged
// during the walk, so the broker offers the next one each time and the loop ends when the queue is
// empty. Rejecting them at once could bring the same message back forever.
GetOutcome RemoteSession::scan(const std::string& queue, const GetRequest& r, StoredMessage& out) {
    amqp_connection_state_t c = state(conn_);
    std::vector<uint64_t> others;  // held, not matching: returned when the scan ends
    struct Return {
        amqp_connection_state_t c;
        std::vector<uint64_t>& tags;
        ~Return() {
            // The last argument asks the broker to requeue, so skipped messages are available
            // again once the scan returns.
            for (uint64_t tag : tags) amqp_basic_reject(c, kGetChannel, tag, 1);
        }
    } giveBack{c, others};
    uint64_t tag = 0;
    MQMD md;
    std::vector<unsigned char> body;
    int64_t expires = 0;
    while (fetch(queue, &tag, &md, &body, &expires)) {
        int64_t now = nowMs();
        if (expires <= now) {
            amqp_basic_ack(c, kGetChannel, tag, 0);  // expired: removed, never delivered
            continue;
        }
        bool matches =
            (r.msgId == nullptr || std::memcmp(md.MsgId, r.msgId, MQ_MSG_ID_LENGTH) == 0) &&
            (r.correlId == nullptr ||
             std::memcmp(md.CorrelId, r.correlId, MQ_CORREL_ID_LENGTH) == 0);
        if (!matches) {
            others.push_back(tag);
            continue;
        }
        out.seq = 0;
        out.state = 0;
        out.md = md;
        if (expires != INT64_MAX) {
            // Rounds the remaining time up to tenths of a second: 1234 ms left gives (1234 + 99) /
            // 100 = 13, and 1 ms gives 1. A message still alive therefore never shows an expiry of
            // 0.
            out.md.Expiry = MQLONG(std::clamp<int64_t>((expires - now + 99) / 100, 1, INT32_MAX));
        }
        out.body = std::move(body);
        // The caller gets the full body and descriptor, so it can see the size needed, while the
        // message itself goes back to the queue.
        if (out.body.size() > r.bufferLength && !r.acceptTruncated) {
            others.push_back(tag);  // stays on the queue
            out.underSyncpoint = false;
            return GetOutcome::truncatedKept;
        }
        out.underSyncpoint =
            r.syncpoint || (r.syncpointIfPersistent && md.Persistence == MQPER_PERSISTENT);
        if (out.underSyncpoint) {
            // Keeps the tag for commit() and a full copy of the message for backout(), which has
            // to publish it again.
            gets_.push_back({tag, Pending{queue, out.md, out.body}});
        } else {
            amqp_basic_ack(c, kGetChannel, tag, 0);
        }
        return GetOutcome::got;
    }
    return GetOutcome::none;
}

// Polls, since basic.get does not block. A wait of 0 scans once, and a negative wait goes on until
// a message is found or an error is thrown.
GetOutcome RemoteSession::get(const std::string& queue, const GetRequest& request,
                              StoredMessage& out, std::chrono::milliseconds wait) {
    ensure();
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        GetOutcome outcome = scan(queue, request, out);
        if (outcome != GetOutcome::none) {
            return outcome;
        }
        auto now = std::chrono::steady_clock::now();
        if (wait.count() >= 0 && now >= deadline) {
            return GetOutcome::none;
        }
        auto nap = pause;
        if (wait.count() >= 0) {
            // The cast rounds down, so 0.4 ms left would become 0; the extra millisecond carries
            // the sleep past the deadline. One last scan follows before the get gives up.
            nap = std::min<std::chrono::milliseconds>(
                nap, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                         std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(nap);
        // The pause doubles from 1 ms through 2, 4, 8 and 16 to a ceiling of 20 ms, so a quick
        // reply is found fast and a long wait costs the broker little.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void RemoteSession::commit() {
    // Checked before ensure(), because a new connection would otherwise let an emptied unit of
    // work commit as if it had succeeded. The error is reported once.
    if (lostWork_) {
        lostWork_ = false;
        throw Error(MQRC_BACKED_OUT, "the unit of work went with the lost connection");
    }
    ensure();
    for (const Pending& m : puts_) {
        publish(m);
    }
    // Puts are committed before gets are acknowledged. A process that dies between the two has its
    // gets delivered again, but loses no puts.
    if (!puts_.empty()) {
        commitPublished();
    }
    puts_.clear();
    for (const Held& h : gets_) {
        amqp_basic_ack(state(conn_), kGetChannel, h.tag, 0);
    }
    gets_.clear();
}

void RemoteSession::backout() {
    lostWork_ = false;
    ensure();
    // Buffered puts never reached the broker, so forgetting them is all that backing them out
    // takes.
    puts_.clear();
    if (gets_.empty()) {
        return;
    }
    // Each got message again, with its backout count raised, then the
    // original acknowledged: a process that dies between leaves it twice.
    for (Held& h : gets_) {
        // The broker cannot change a queued message, and a plain reject would return it with the
        // old count. The raised count travels in the descriptor of the new copy.
        h.message.md.BackoutCount = h.message.md.BackoutCount + 1;
        publish(h.message);
    }
    // One transaction covers all the copies, and it must succeed before the originals are
    // acknowledged, or a failure could lose messages.
    commitPublished();
    for (const Held& h : gets_) {
        amqp_basic_ack(state(conn_), kGetChannel, h.tag, 0);
    }
    gets_.clear();
}

}  // namespace dkmq
