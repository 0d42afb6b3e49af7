// dockel-mq: administration of the embedded queue managers.
//
// Exit status: 0 done, 1 the operation failed, 2 bad command line.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/mqi.h"
#include "messaging/qmgr.h"
#include "messaging/remote.h"

namespace {

using dkmq::Error;

constexpr const char* kUsage =
    "Usage: dockel-mq <command> [arguments]\n"
    "\n"
    "Administers the embedded queue managers. Each queue manager is a directory\n"
    "below the messaging root: $DOCKEL_MQ_ROOT, else $XDG_STATE_HOME/dockel/mq,\n"
    "else $HOME/.local/state/dockel/mq.\n"
    "\n"
    "Commands:\n"
    "  root                                 show the messaging root in use\n"
    "  create-qmgr <qmgr> [--url amqp://user:password@host:port/vhost]\n"
    "                                       create a queue manager (--url: on that\n"
    "                                       RabbitMQ broker instead of embedded)\n"
    "  delete-qmgr <qmgr> [--force]         delete a queue manager and its messages\n"
    "                                       (--force: even while programs are connected\n"
    "                                       or when it is damaged)\n"
    "  list-qmgrs                           list the queue managers and their state\n"
    "  quiesce-qmgr <qmgr>                  refuse new connections; calls that ask to fail\n"
    "                                       when quiescing end with reason 2161\n"
    "  start-qmgr <qmgr>                    accept connections again\n"
    "  define-queue <qmgr> <queue> [--max-depth N] [--max-msg-length N]\n"
    "               [--persistent] [--priority N]\n"
    "                                       define a local queue (defaults: depth 5000,\n"
    "                                       length 4194304, not persistent, priority 0)\n"
    "  delete-queue <qmgr> <queue> [--purge]\n"
    "                                       delete a queue (--purge: even if not empty)\n"
    "  list-queues <qmgr>                   list queues with depths and attributes\n"
    "  depth <qmgr> [<queue>]               show current depths\n"
    "  clear-queue <qmgr> <queue>           remove the messages available on a queue\n"
    "  browse-queue <qmgr> <queue> [--limit N]\n"
    "                                       show messages without removing them\n"
    "  put <qmgr> <queue> [<body>] [--file PATH] [--msg-id HEX] [--correl-id HEX]\n"
    "      [--reply-to QUEUE] [--reply-to-qmgr QMGR] [--persistent | --not-persistent]\n"
    "      [--type datagram|request|reply|N] [--format NAME] [--priority N]\n"
    "                                       put one message: the body is <body>, the\n"
    "                                       file (--file -: standard input), else\n"
    "                                       standard input; without --msg-id the queue\n"
    "                                       manager assigns one. Shows the identifiers\n"
    "  get <qmgr> <queue> [--wait SECONDS|unlimited] [--msg-id HEX] [--correl-id HEX]\n"
    "      [--body-only]\n"
    "                                       remove and show the first message (with\n"
    "                                       --msg-id/--correl-id: the first with those\n"
    "                                       identifiers), waiting up to --wait (default\n"
    "                                       0); --body-only writes the body alone\n"
    "\n"
    "Names: queue managers 1-48 of A-Z a-z 0-9 . _ % (not starting with '.');\n"
    "queues 1-48 of A-Z a-z 0-9 . _ %; neither holds \"..\". Identifiers (HEX): 1 to\n"
    "24 bytes in hexadecimal, as browse-queue shows them; shorter ones are padded\n"
    "with zeros.\n"
    "Options: --help (also after any command).\n"
    "Exit status: 0 done, 1 the operation failed, 2 bad command line,\n"
    "3 (get) no message came within the wait.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line after the command word: positional words and --options.
struct Arguments {
    std::vector<std::string> words;
    std::map<std::string, std::string> options;

    bool flag(const std::string& name) const { return options.count(name) != 0; }
    int64_t number(const std::string& name, int64_t fallback, int64_t low, int64_t high) const {
        auto it = options.find(name);
        if (it == options.end()) {
            return fallback;
        }
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
            throw UsageError("--" + name + " needs a number from " + std::to_string(low) + " to " +
                             std::to_string(high));
        }
        return v;
    }
};

Arguments parse(int argc, char** argv, int first, const std::vector<std::string>& flags,
                const std::vector<std::string>& valued, size_t minWords, size_t maxWords) {
    Arguments a;
    for (int i = first; i < argc; ++i) {
        std::string word = argv[i];
        if (word.rfind("--", 0) == 0) {
            std::string name = word.substr(2);
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                a.options[name] = "";
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (i + 1 >= argc) {
                    throw UsageError(word + " needs a value");
                }
                a.options[name] = argv[++i];
            } else {
                throw UsageError("unknown option " + word);
            }
        } else {
            a.words.push_back(word);
        }
    }
    if (a.words.size() < minWords || a.words.size() > maxWords) {
        throw UsageError("wrong number of arguments");
    }
    return a;
}

std::string checkedQmgr(const std::string& name) {
    if (!dkmq::validQmgrName(name)) {
        throw UsageError("'" + name + "' is not a valid queue manager name");
    }
    return name;
}

std::string checkedQueue(const std::string& name) {
    if (!dkmq::validQueueName(name)) {
        throw UsageError("'" + name + "' is not a valid queue name");
    }
    return name;
}

// Text safe for a terminal: printable ASCII as is, everything else escaped.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

const char* stateName(dkmq::QmgrState s) {
    switch (s) {
        case dkmq::QmgrState::running:
            return "running";
        case dkmq::QmgrState::quiescing:
            return "quiescing";
        default:
            return "deleted";
    }
}

const char* typeName(MQLONG t) {
    switch (t) {
        case MQMT_REQUEST:
            return "request";
        case MQMT_REPLY:
            return "reply";
        case MQMT_REPORT:
            return "report";
        case MQMT_DATAGRAM:
            return "datagram";
        default:
            return "application";
    }
}

bool isText(const std::vector<unsigned char>& body) {
    for (unsigned char c : body) {
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
            return false;
        }
        if (c == 0x7f) {
            return false;
        }
    }
    return true;
}

void printBody(const std::vector<unsigned char>& body) {
    if (isText(body)) {
        std::string text(body.begin(), body.end());
        std::printf("  Body (text)     : '%s'\n", printable(text).c_str());
        return;
    }
    std::printf("  Body (hex)      :\n");
    for (size_t off = 0; off < body.size(); off += 16) {
        std::printf("    %08zx ", off);
        std::string ascii;
        for (size_t i = off; i < off + 16; ++i) {
            if (i < body.size()) {
                std::printf(" %02x", body[i]);
                ascii += (body[i] >= 0x20 && body[i] < 0x7f) ? char(body[i]) : '.';
            } else {
                std::printf("   ");
            }
        }
        std::printf("  %s\n", ascii.c_str());
    }
}

// number 0: a message just removed by get.
void printMessage(int64_t number, const dkmq::StoredMessage& m) {
    static const char* states[] = {"available", "put, awaiting commit", "got, awaiting commit"};
    const MQMD& md = m.md;
    if (number == 0) {
        std::printf("Message got\n");
    } else {
        std::printf("Message %lld (%s)\n", static_cast<long long>(number),
                    states[std::clamp(m.state, 0, 2)]);
    }
    std::printf("  MsgId           : %s\n", hex(md.MsgId, sizeof md.MsgId).c_str());
    std::printf("  CorrelId        : %s\n", hex(md.CorrelId, sizeof md.CorrelId).c_str());
    std::printf("  MsgType         : %d (%s)\n", md.MsgType, typeName(md.MsgType));
    std::printf("  Persistence     : %d (%s)\n", md.Persistence,
                md.Persistence == MQPER_PERSISTENT ? "persistent" : "not persistent");
    std::printf("  Priority        : %d\n", md.Priority);
    if (md.Expiry == MQEI_UNLIMITED) {
        std::printf("  Expiry          : unlimited\n");
    } else {
        std::printf("  Expiry          : %d (tenths of a second left)\n", md.Expiry);
    }
    std::printf("  BackoutCount    : %d\n", md.BackoutCount);
    std::printf("  Format          : '%s'\n",
                printable(std::string(md.Format, sizeof md.Format)).c_str());
    std::printf("  Encoding        : %d\n", md.Encoding);
    std::printf("  CodedCharSetId  : %d\n", md.CodedCharSetId);
    std::printf("  ReplyToQ        : '%s'\n",
                printable(dkmq::fieldText(md.ReplyToQ, sizeof md.ReplyToQ)).c_str());
    std::printf("  ReplyToQMgr     : '%s'\n",
                printable(dkmq::fieldText(md.ReplyToQMgr, sizeof md.ReplyToQMgr)).c_str());
    std::printf("  UserIdentifier  : '%s'\n",
                printable(dkmq::fieldText(md.UserIdentifier, sizeof md.UserIdentifier)).c_str());
    std::printf("  PutApplName     : '%s'\n",
                printable(dkmq::fieldText(md.PutApplName, sizeof md.PutApplName)).c_str());
    std::printf("  PutDate PutTime : %s %s\n",
                printable(std::string(md.PutDate, sizeof md.PutDate)).c_str(),
                printable(std::string(md.PutTime, sizeof md.PutTime)).c_str());
    std::printf("  Length          : %zu\n", m.body.size());
    printBody(m.body);
}

std::string root() {
    return dkmq::messagingRoot();
}

// The commands on a remote queue manager: queues on the broker, their names
// recorded beside the URL. Returns false for a command it does not take.
bool runRemote(const std::string& command, const Arguments& a, const std::string& url) {
    std::string qmgr = a.words[0];
    dkmq::RemoteSession session(url, qmgr);
    if (command == "define-queue") {
        std::string queue = checkedQueue(a.words[1]);
        session.defineQueue(queue);
        dkmq::recordRemoteQueue(root(), qmgr, queue, true);
        std::printf("Queue '%s' defined on '%s'\n", queue.c_str(), qmgr.c_str());
    } else if (command == "delete-queue") {
        std::string queue = checkedQueue(a.words[1]);
        session.deleteQueue(queue, a.flag("purge"));
        dkmq::recordRemoteQueue(root(), qmgr, queue, false);
        std::printf("Queue '%s' deleted from '%s'\n", queue.c_str(), qmgr.c_str());
    } else if (command == "clear-queue") {
        int64_t removed = session.clearQueue(checkedQueue(a.words[1]));
        std::printf("%lld messages removed from '%s'\n", static_cast<long long>(removed),
                    a.words[1].c_str());
    } else if (command == "list-queues" || command == "depth") {
        std::vector<std::string> queues = dkmq::remoteQueues(root(), qmgr);
        if (a.words.size() == 2) {
            queues = {checkedQueue(a.words[1])};
        }
        if (command == "list-queues") {
            std::printf("%-48s %9s\n", "QUEUE", "DEPTH");
        }
        for (const std::string& q : queues) {
            int64_t depth = 0;
            if (!session.queueExists(q, &depth)) {
                throw Error(MQRC_UNKNOWN_OBJECT_NAME, "no queue '" + q + "' on '" + qmgr + "'");
            }
            std::printf(command == "list-queues" ? "%-48s %9lld\n" : "%-48s %lld\n", q.c_str(),
                        static_cast<long long>(depth));
        }
    } else {
        return false;
    }
    return true;
}

dkmq::QueueInfo needQueue(dkmq::Store& store, const std::string& name) {
    auto q = store.findQueue(name);
    if (!q) {
        throw Error(MQRC_UNKNOWN_OBJECT_NAME,
                    "no queue '" + name + "' on queue manager '" + store.name() + "'");
    }
    return *q;
}

// ------------------------------------------------------------- put and get
//
// Through the messaging interface, as any client: what works here works for
// every queue manager a client can reach.

constexpr int kNoMessage = 3;

// An identifier of up to 24 bytes from hexadecimal text, zero padded.
void identifierFromHex(const std::string& option, const std::string& text, MQBYTE24 id) {
    auto digit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c))
                   ? (std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                   : -1;
    };
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * sizeof(MQBYTE24) ||
        !std::all_of(text.begin(), text.end(), [&](char c) { return digit(c) >= 0; })) {
        throw UsageError("--" + option + " needs 1 to 24 bytes in hexadecimal (2 to 48 digits)");
    }
    std::memset(id, 0, sizeof(MQBYTE24));
    for (size_t i = 0; i < text.size(); i += 2) {
        id[i / 2] = static_cast<MQBYTE>(digit(text[i]) * 16 + digit(text[i + 1]));
    }
}

// Writes text into a blank-padded field; a text longer than the field is a usage error.
void setField(const std::string& option, const std::string& text, char* field, size_t width) {
    if (text.size() > width) {
        throw UsageError("--" + option + " is longer than " + std::to_string(width));
    }
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size());
}

std::vector<unsigned char> readAll(std::FILE* in, const std::string& name) {
    std::vector<unsigned char> data;
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    if (std::ferror(in)) {
        throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    }
    return data;
}

std::vector<unsigned char> messageBody(const Arguments& a) {
    bool fromFile = a.options.count("file") != 0;
    if (a.words.size() == 3) {
        if (fromFile) {
            throw UsageError("give the body as an argument or with --file, not both");
        }
        return std::vector<unsigned char>(a.words[2].begin(), a.words[2].end());
    }
    std::string path = fromFile ? a.options.at("file") : "-";
    if (path == "-") {
        return readAll(stdin, "standard input");
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    return readAll(file.get(), path);
}

MQLONG messageType(const Arguments& a) {
    auto it = a.options.find("type");
    if (it == a.options.end()) {
        return MQMT_DATAGRAM;
    }
    const std::map<std::string, MQLONG> names = {
        {"datagram", MQMT_DATAGRAM}, {"request", MQMT_REQUEST}, {"reply", MQMT_REPLY}};
    auto named = names.find(it->second);
    return named != names.end() ? named->second
                                : MQLONG(a.number("type", 0, MQMT_DATAGRAM, MQMT_APPL_LAST));
}

// A connection and one open queue, closed and disconnected at the end.
class Client {
  public:
    Client(const std::string& qmgr, const std::string& queue, MQLONG options) : queue_(queue) {
        MQCHAR48 name;
        std::memset(name, ' ', sizeof name);
        std::memcpy(name, qmgr.data(), qmgr.size());
        MQLONG cc = 0, reason = 0;
        MQCONN(name, &connection_, &cc, &reason);
        if (cc == MQCC_FAILED) {
            throw Error(reason, "cannot connect to queue manager '" + qmgr + "'");
        }
        MQOD od = {MQOD_DEFAULT};
        std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
        std::memcpy(od.ObjectName, queue.data(), queue.size());
        MQOPEN(connection_, &od, options | MQOO_FAIL_IF_QUIESCING, &object_, &cc, &reason);
        if (cc == MQCC_FAILED) {
            MQLONG ignoredCc = 0, ignoredReason = 0;
            MQDISC(&connection_, &ignoredCc, &ignoredReason);
            throw Error(reason, "cannot open queue '" + queue + "' on '" + qmgr + "'");
        }
    }
    ~Client() {
        MQLONG cc = 0, reason = 0;
        MQCLOSE(connection_, &object_, MQCO_NONE, &cc, &reason);
        MQDISC(&connection_, &cc, &reason);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    MQHCONN connection() const { return connection_; }
    MQHOBJ object() const { return object_; }

  private:
    std::string queue_;
    MQHCONN connection_ = MQHC_UNUSABLE_HCONN;
    MQHOBJ object_ = MQHO_UNUSABLE_HOBJ;
};

int putMessage(int argc, char** argv) {
    Arguments a = parse(
        argc, argv, 2, {"persistent", "not-persistent"},
        {"file", "msg-id", "correl-id", "reply-to", "reply-to-qmgr", "type", "format", "priority"},
        2, 3);
    std::string qmgr = checkedQmgr(a.words[0]);
    std::string queue = checkedQueue(a.words[1]);
    MQMD md = {MQMD_DEFAULT};
    md.Version = MQMD_VERSION_2;
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_NO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
    if (a.options.count("msg-id")) {
        identifierFromHex("msg-id", a.options.at("msg-id"), md.MsgId);
    } else {
        pmo.Options |= MQPMO_NEW_MSG_ID;
    }
    if (a.options.count("correl-id")) {
        identifierFromHex("correl-id", a.options.at("correl-id"), md.CorrelId);
    }
    if (a.options.count("reply-to")) {
        setField("reply-to", checkedQueue(a.options.at("reply-to")), md.ReplyToQ,
                 sizeof md.ReplyToQ);
    }
    if (a.options.count("reply-to-qmgr")) {
        setField("reply-to-qmgr", checkedQmgr(a.options.at("reply-to-qmgr")), md.ReplyToQMgr,
                 sizeof md.ReplyToQMgr);
    }
    if (a.flag("persistent") && a.flag("not-persistent")) {
        throw UsageError("--persistent and --not-persistent exclude each other");
    }
    if (a.flag("persistent") || a.flag("not-persistent")) {
        md.Persistence = a.flag("persistent") ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    }
    if (a.options.count("format")) {
        setField("format", a.options.at("format"), md.Format, sizeof md.Format);
    }
    md.Priority = MQLONG(a.number("priority", MQPRI_PRIORITY_AS_Q_DEF, 0, MQPRI_MAX));
    md.MsgType = messageType(a);
    std::vector<unsigned char> body = messageBody(a);
    Client client(qmgr, queue, MQOO_OUTPUT);
    MQLONG cc = 0, reason = 0;
    MQPUT(client.connection(), client.object(), &md, &pmo, static_cast<MQLONG>(body.size()),
          body.data(), &cc, &reason);
    if (cc == MQCC_FAILED) {
        throw Error(reason, "cannot put the message on '" + queue + "'");
    }
    std::printf("Message put on '%s': MsgId %s CorrelId %s, %zu bytes\n", queue.c_str(),
                hex(md.MsgId, sizeof md.MsgId).c_str(),
                hex(md.CorrelId, sizeof md.CorrelId).c_str(), body.size());
    return 0;
}

MQLONG waitInterval(const Arguments& a) {
    auto it = a.options.find("wait");
    if (it == a.options.end()) {
        return 0;
    }
    if (it->second == "unlimited") {
        return MQWI_UNLIMITED;
    }
    return MQLONG(a.number("wait", 0, 0, 2000000) * 1000);
}

int getMessage(int argc, char** argv) {
    Arguments a = parse(argc, argv, 2, {"body-only"}, {"wait", "msg-id", "correl-id"}, 2, 2);
    std::string qmgr = checkedQmgr(a.words[0]);
    std::string queue = checkedQueue(a.words[1]);
    MQMD wanted = {MQMD_DEFAULT};
    wanted.Version = MQMD_VERSION_2;
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Version = MQGMO_VERSION_2;
    gmo.Options = MQGMO_NO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING;
    gmo.MatchOptions = MQMO_NONE;
    if (a.options.count("msg-id")) {
        identifierFromHex("msg-id", a.options.at("msg-id"), wanted.MsgId);
        gmo.MatchOptions |= MQMO_MATCH_MSG_ID;
    }
    if (a.options.count("correl-id")) {
        identifierFromHex("correl-id", a.options.at("correl-id"), wanted.CorrelId);
        gmo.MatchOptions |= MQMO_MATCH_CORREL_ID;
    }
    gmo.WaitInterval = waitInterval(a);
    if (gmo.WaitInterval != 0) {
        gmo.Options |= MQGMO_WAIT;
    }
    Client client(qmgr, queue, MQOO_INPUT_SHARED);
    dkmq::StoredMessage m;
    m.body.resize(64 * 1024);
    while (true) {
        m.md = wanted;
        MQLONG length = 0, cc = 0, reason = 0;
        MQGET(client.connection(), client.object(), &m.md, &gmo, static_cast<MQLONG>(m.body.size()),
              m.body.data(), &length, &cc, &reason);
        if (reason == MQRC_TRUNCATED_MSG_FAILED && length > static_cast<MQLONG>(m.body.size())) {
            m.body.resize(static_cast<size_t>(length));  // it stays queued: get it again
            continue;
        }
        if (reason == MQRC_NO_MSG_AVAILABLE) {
            std::fprintf(stderr, "dockel-mq: no message on '%s'%s\n", queue.c_str(),
                         gmo.MatchOptions != MQMO_NONE ? " with those identifiers" : "");
            return kNoMessage;
        }
        if (cc == MQCC_FAILED) {
            throw Error(reason, "cannot get a message from '" + queue + "'");
        }
        m.body.resize(static_cast<size_t>(length));
        break;
    }
    if (a.flag("body-only")) {
        std::fwrite(m.body.data(), 1, m.body.size(), stdout);
    } else {
        printMessage(0, m);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (command == "root") {
        parse(argc, argv, 2, {}, {}, 0, 0);
        std::printf("%s\n", root().c_str());
    } else if (command == "create-qmgr") {
        Arguments a = parse(argc, argv, 2, {}, {"url"}, 1, 1);
        if (a.options.count("url") != 0) {
            dkmq::createRemoteQmgr(root(), checkedQmgr(a.words[0]), a.options.at("url"));
        } else {
            dkmq::Store::createQmgr(root(), checkedQmgr(a.words[0]));
        }
        std::printf("Queue manager '%s' created in %s\n", a.words[0].c_str(), root().c_str());
    } else if (command == "delete-qmgr" &&
               dkmq::remoteUrl(root(), argc > 2 ? argv[2] : "").has_value()) {
        Arguments a = parse(argc, argv, 2, {"force"}, {}, 1, 1);
        std::filesystem::remove_all(dkmq::qmgrDirectory(root(), checkedQmgr(a.words[0])));
        std::printf("Queue manager '%s' deleted (its queues stay on the broker)\n",
                    a.words[0].c_str());
    } else if (command == "delete-qmgr") {
        Arguments a = parse(argc, argv, 2, {"force"}, {}, 1, 1);
        dkmq::Store::deleteQmgr(root(), checkedQmgr(a.words[0]), a.flag("force"));
        std::printf("Queue manager '%s' deleted\n", a.words[0].c_str());
    } else if (command == "list-qmgrs") {
        parse(argc, argv, 2, {}, {}, 0, 0);
        std::string r = root();
        for (const std::string& name : dkmq::Store::listQmgrs(r)) {
            if (auto url = dkmq::remoteUrl(r, name)) {
                std::printf("%-48s remote     %s\n", name.c_str(), url->c_str());
                continue;
            }
            try {
                dkmq::Store store(r, name);
                std::printf("%-48s %-10s connections=%lld\n", name.c_str(),
                            stateName(store.doorbell().state()),
                            static_cast<long long>(store.liveConnections()));
            } catch (const Error& e) {
                std::printf("%-48s damaged (%s)\n", name.c_str(), e.what());
            }
        }
    } else if (command == "quiesce-qmgr" || command == "start-qmgr") {
        Arguments a = parse(argc, argv, 2, {}, {}, 1, 1);
        dkmq::Store store(root(), checkedQmgr(a.words[0]));
        bool quiesce = command == "quiesce-qmgr";
        store.doorbell().setState(quiesce ? dkmq::QmgrState::quiescing : dkmq::QmgrState::running);
        std::printf("Queue manager '%s' %s\n", a.words[0].c_str(),
                    quiesce ? "quiescing" : "running");
    } else if (argc > 2 && dkmq::validQmgrName(argv[2]) &&
               dkmq::remoteUrl(root(), argv[2]).has_value() &&
               (command == "define-queue" || command == "delete-queue" ||
                command == "clear-queue" || command == "list-queues" || command == "depth")) {
        bool twoWords = command != "list-queues" && command != "depth";
        Arguments a = parse(argc, argv, 2, {"purge", "persistent"},
                            {"max-depth", "max-msg-length", "priority"}, twoWords ? 2 : 1,
                            command == "list-queues" ? 1 : 2);
        runRemote(command, a, *dkmq::remoteUrl(root(), argv[2]));
    } else if (argc > 2 && dkmq::validQmgrName(argv[2]) &&
               dkmq::remoteUrl(root(), argv[2]).has_value() && command != "list-qmgrs" &&
               command != "root" && command != "put" && command != "get") {
        throw Error(MQRC_OPTIONS_ERROR,
                    "'" + command + "' is not offered for a remote queue manager");
    } else if (command == "define-queue") {
        Arguments a =
            parse(argc, argv, 2, {"persistent"}, {"max-depth", "max-msg-length", "priority"}, 2, 2);
        std::string qmgr = checkedQmgr(a.words[0]);
        std::string queue = checkedQueue(a.words[1]);
        dkmq::QueueAttributes attributes;
        attributes.maxDepth = a.number("max-depth", attributes.maxDepth, 0, 999999999);
        attributes.maxMsgLength =
            a.number("max-msg-length", attributes.maxMsgLength, 0, 100 * 1024 * 1024);
        attributes.defPriority = MQLONG(a.number("priority", 0, 0, MQPRI_MAX));
        attributes.defPersistence = a.flag("persistent") ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        dkmq::Store store(root(), qmgr);
        store.defineQueue(queue, attributes);
        std::printf("Queue '%s' defined on '%s'\n", queue.c_str(), qmgr.c_str());
    } else if (command == "delete-queue") {
        Arguments a = parse(argc, argv, 2, {"purge"}, {}, 2, 2);
        std::string queue = checkedQueue(a.words[1]);
        dkmq::Store store(root(), checkedQmgr(a.words[0]));
        store.deleteQueue(queue, a.flag("purge"));
        std::printf("Queue '%s' deleted from '%s'\n", a.words[1].c_str(), a.words[0].c_str());
    } else if (command == "list-queues" || command == "depth") {
        Arguments a = parse(argc, argv, 2, {}, {}, 1, command == "depth" ? 2 : 1);
        std::optional<std::string> only;
        if (a.words.size() == 2) {
            only = checkedQueue(a.words[1]);
        }
        dkmq::Store store(root(), checkedQmgr(a.words[0]));
        if (only) {
            needQueue(store, *only);
        }
        bool full = command == "list-queues";
        if (full) {
            std::printf("%-48s %9s %9s %9s %10s %11s %8s\n", "QUEUE", "DEPTH", "AVAILABLE",
                        "MAXDEPTH", "MAXMSGLEN", "PERSISTENCE", "PRIORITY");
        }
        for (const auto& q : store.listQueues()) {
            if (only && q.name != *only) {
                continue;
            }
            if (full) {
                std::printf("%-48s %9lld %9lld %9lld %10lld %11s %8d\n", q.name.c_str(),
                            static_cast<long long>(q.depth), static_cast<long long>(q.available),
                            static_cast<long long>(q.attributes.maxDepth),
                            static_cast<long long>(q.attributes.maxMsgLength),
                            q.attributes.defPersistence == MQPER_PERSISTENT ? "yes" : "no",
                            q.attributes.defPriority);
            } else {
                std::printf("%-48s %lld\n", q.name.c_str(), static_cast<long long>(q.depth));
            }
        }
    } else if (command == "clear-queue") {
        Arguments a = parse(argc, argv, 2, {}, {}, 2, 2);
        std::string queue = checkedQueue(a.words[1]);
        dkmq::Store store(root(), checkedQmgr(a.words[0]));
        int64_t removed = store.clearQueue(queue);
        std::printf("%lld messages removed from '%s'\n", static_cast<long long>(removed),
                    a.words[1].c_str());
    } else if (command == "browse-queue") {
        Arguments a = parse(argc, argv, 2, {}, {"limit"}, 2, 2);
        int64_t limit = a.number("limit", INT64_MAX, 1, INT64_MAX);
        std::string queue = checkedQueue(a.words[1]);
        dkmq::Store store(root(), checkedQmgr(a.words[0]));
        dkmq::QueueInfo q = needQueue(store, queue);
        int64_t number = 0;
        store.browse(q.id, [&](const dkmq::StoredMessage& m) {
            if (number < limit) {
                printMessage(++number, m);
            }
        });
        std::printf("%lld messages shown, depth %lld\n", static_cast<long long>(number),
                    static_cast<long long>(q.depth));
    } else if (command == "put") {
        return putMessage(argc, argv);
    } else if (command == "get") {
        return getMessage(argc, argv);
    } else {
        throw UsageError("unknown command '" + command + "'");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dockel-mq: %s\nTry 'dockel-mq --help'.\n", e.what());
        return 2;
    } catch (const Error& e) {
        std::fprintf(stderr, "dockel-mq: %s (reason %d)\n", e.what(), e.reason());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dockel-mq: %s\n", e.what());
        return 1;
    }
}
