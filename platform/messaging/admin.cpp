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
#include <optional>
#include <string>
#include <vector>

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
    "\n"
    "Names: queue managers 1-48 of A-Z a-z 0-9 . _ % (not starting with '.');\n"
    "queues 1-48 of A-Z a-z 0-9 . _ %; neither holds \"..\".\n"
    "Options: --help (also after any command).\n"
    "Exit status: 0 done, 1 the operation failed, 2 bad command line.\n";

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

void printMessage(int64_t number, const dkmq::StoredMessage& m) {
    static const char* states[] = {"available", "put, awaiting commit", "got, awaiting commit"};
    const MQMD& md = m.md;
    std::printf("Message %lld (%s)\n", static_cast<long long>(number),
                states[std::clamp(m.state, 0, 2)]);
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
               command != "root") {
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
