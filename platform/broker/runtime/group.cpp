// The execution-group process: deployment, input threads, broker log, stop.

#include "broker/runtime/group.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "broker/engine.h"
#include "broker/runtime/admin.h"
#include "broker/runtime/builtins.h"
#include "broker/runtime/log.h"

namespace broker {

namespace {

// Carries every cciLog record of the process to the broker log as it is
// written, from whichever thread writes it, while it lives.
class LogSink {
  public:
    LogSink();
    ~LogSink() { cni::removeLogSink(id_); }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

  private:
    int id_;
};

void takeRecord(const cni::Record& r);

LogSink::LogSink() : id_(cni::addLogSink(takeRecord)) {}

struct InputNode {
    cni::Node node;
    std::string flow;
    std::string name;
    int threads = 1;
    InputSettings settings;
};

std::atomic<bool> stopping{false};
std::mutex pauseMutex;
std::condition_variable pauseWake;

// Waits up to ms unless the group stops first.
void pause(int ms) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    pauseWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping.load(); });
}

std::string identity(const MQMD& md) {
    return hex(md.MsgId, sizeof md.MsgId);
}

class InputThread {
  public:
    InputThread(cni::FlowEngine* engine, const InputNode* input, std::string queueManager)
        : engine_(engine), input_(input), queueManager_(std::move(queueManager)) {}

    void run() {
        std::string where = "flow " + input_->flow + " node " + input_->name;
        while (!stopping) {
            MQHCONN connection = MQHC_UNUSABLE_HCONN;
            MQHOBJ queue = MQHO_UNUSABLE_HOBJ;
            std::string why = connect(&connection, &queue);
            if (!why.empty()) {
                logLine(Level::Error, where + ": " + why + "; trying again in 5 seconds");
                pause(5000);
                continue;
            }
            {
                UnitOfWork unit(connection);
                setCurrentUnitOfWork(&unit);
                serve(&unit, queue, where);
                setCurrentUnitOfWork(nullptr);
            }
            MQLONG cc = 0, reason = 0;
            MQDISC(&connection, &cc, &reason);
        }
    }

  private:
    std::string connect(MQHCONN* connection, MQHOBJ* queue) {
        MQCHAR48 name{};
        setField(name, sizeof name, queueManager_);
        MQLONG cc = 0, reason = 0;
        MQCONN(name, connection, &cc, &reason);
        if (cc == MQCC_FAILED)
            return format("cannot connect to queue manager '%s' (reason %d)", queueManager_.c_str(),
                          static_cast<int>(reason));
        MQOD od = {MQOD_DEFAULT};
        setField(od.ObjectName, sizeof od.ObjectName, input_->settings.queueName);
        MQOPEN(*connection, &od, MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING, queue, &cc, &reason);
        if (cc == MQCC_FAILED) {
            MQDISC(connection, &cc, &reason);
            return format("cannot open queue '%s' for input (reason %d)",
                          input_->settings.queueName.c_str(), static_cast<int>(reason));
        }
        return {};
    }

    // Gets and processes messages until the group stops or the connection
    // fails.
    void serve(UnitOfWork* unit, MQHOBJ queue, const std::string& where) {
        std::vector<unsigned char> buffer(64 * 1024);
        while (!stopping) {
            MQMD md = {MQMD_DEFAULT};
            md.Version = 2;
            MQGMO gmo = {MQGMO_DEFAULT};
            gmo.Options = MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING;
            gmo.WaitInterval = 500;
            MQLONG length = 0, cc = 0, reason = 0;
            MQGET(unit->connection(), queue, &md, &gmo, static_cast<MQLONG>(buffer.size()),
                  buffer.data(), &length, &cc, &reason);
            if (reason == MQRC_NO_MSG_AVAILABLE)
                continue;
            if (reason == MQRC_TRUNCATED_MSG_FAILED) {
                buffer.resize(static_cast<std::size_t>(length));  // the message stays queued
                continue;
            }
            if (cc == MQCC_FAILED) {
                logLine(Level::Error, format("%s: MQGET from '%s' failed (reason %d); "
                                             "reconnecting in 2 seconds",
                                             where.c_str(), input_->settings.queueName.c_str(),
                                             static_cast<int>(reason)));
                pause(2000);
                return;
            }
            process(unit, md, buffer.data(), static_cast<std::size_t>(length), where);
        }
    }

    void process(UnitOfWork* unit, MQMD& md, const unsigned char* data, std::size_t length,
                 const std::string& where) {
        const InputSettings& s = input_->settings;
        if (md.BackoutCount >= s.backoutThreshold) {
            moveToBackoutQueue(unit, md, data, length, where);
            return;
        }
        cni::InputMessage in;
        in.md = descriptorFromMq(md);
        in.bodyParser = s.bodyParser;
        in.body.assign(data, data + length);
        cni::Evaluation e;
        try {
            e = engine_->evaluate(input_->node, in);
        } catch (const std::exception& why) {
            e.threw = true;
            e.exception.messageSource = "DockelBroker";
            e.exception.traceText = why.what();
        }
        MQLONG cc = 0, reason = 0;
        if (e.threw) {
            logRecord(Level::Error, e.exception,
                      format("%s: message %s failed and is backed out (backout count %d of %d)",
                             where.c_str(), identity(md).c_str(),
                             static_cast<int>(md.BackoutCount) + 1, s.backoutThreshold));
            engine_->clear();  // logged here: the engine need not keep it
            MQBACK(unit->connection(), &cc, &reason);
            if (cc == MQCC_FAILED)
                logLine(Level::Error, format("%s: MQBACK failed (reason %d)", where.c_str(),
                                             static_cast<int>(reason)));
            return;
        }
        MQCMIT(unit->connection(), &cc, &reason);
        if (cc != MQCC_OK)
            logLine(
                Level::Error,
                format("%s: MQCMIT failed (reason %d); message %s stays on queue %s", where.c_str(),
                       static_cast<int>(reason), identity(md).c_str(), s.queueName.c_str()));
    }

    void moveToBackoutQueue(UnitOfWork* unit, MQMD& md, const unsigned char* data,
                            std::size_t length, const std::string& where) {
        const InputSettings& s = input_->settings;
        MQLONG cc = 0, reason = unit->put(s.backoutQueue, &md, MQPMO_SYNCPOINT, data, length);
        if (reason == MQRC_NONE) {
            MQCMIT(unit->connection(), &cc, &reason);
            if (cc == MQCC_OK) {
                logLine(
                    Level::Warning,
                    format("%s: message %s backed out %d times; moved from queue %s to "
                           "backout queue %s",
                           where.c_str(), identity(md).c_str(), static_cast<int>(md.BackoutCount),
                           s.queueName.c_str(), s.backoutQueue.c_str()));
                return;
            }
        }
        MQBACK(unit->connection(), &cc, &reason);
        logLine(Level::Error, format("%s: message %s cannot be moved to backout queue %s "
                                     "(reason %d); it stays on queue %s, retry in 5 seconds",
                                     where.c_str(), identity(md).c_str(), s.backoutQueue.c_str(),
                                     static_cast<int>(reason), s.queueName.c_str()));
        pause(5000);
    }

    cni::FlowEngine* engine_;
    const InputNode* input_;
    std::string queueManager_;
};

std::string lastException(const cni::FlowEngine& h) {
    std::vector<cni::Record> all = h.exceptions();
    if (all.empty())
        return "no exception data";
    const cni::Record& r = all.back();
    std::string text = r.messageSource + ":" + std::to_string(r.messageNumber) + " " + r.traceText;
    // The inserts the text does not show already (a reason inserted into the text would
    // otherwise be read twice).
    for (const std::string& i : r.inserts)
        if (r.traceText.find(i) == std::string::npos)
            text += " [" + i + "]";
    return text;
}

struct Deployment {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;  // filled by a check only; running logs them
    std::vector<InputNode> inputs;
};

// Where the deployment on this thread is (a flow file position and what is being set), for
// the log records a node writes meanwhile; and, in a check, the deployment that collects them.
thread_local std::string deployingAt;
thread_local Deployment* checking = nullptr;

// Sends each cciLog record to the broker log, or, during a check, to the check's report.
void takeRecord(const cni::Record& r) {
    Level level = levelOfLogType(r.type);
    if (checking && level == Level::Info)
        return;  // a check reports problems only
    if (checking) {
        // A record logged while deploying does not stop a start: the check shows it, and
        // it does not fail the check either.
        std::string text =
            r.messageSource + ":" + std::to_string(r.messageNumber) + " " + r.traceText;
        for (const std::string& i : r.inserts) text += " [" + i + "]";
        checking->warnings.push_back(
            std::string(level == Level::Error ? "logged error: " : "warning: ") + deployingAt +
            (deployingAt.empty() ? "" : ": ") + text);
        return;
    }
    logRecord(level, r, deployingAt);
}

// Sets deployingAt while it lives.
class DeployingAt {
  public:
    explicit DeployingAt(std::string where) { deployingAt = std::move(where); }
    ~DeployingAt() { deployingAt.clear(); }
    DeployingAt(const DeployingAt&) = delete;
    DeployingAt& operator=(const DeployingAt&) = delete;
};

bool isBuiltinClass(const std::string& className) {
    return className == kQueueInputClass || className == kQueueOutputClass ||
           className == kSetFieldsClass || className == kTraceClass || className == kThrowClass;
}

// Sets one attribute; a refusal becomes an error of d. An unknown attribute is an error unless
// quietIfUnknown. Returns the node's return code.
int setOne(cni::FlowEngine& h, cni::Node node, const NodeConfig& config, const Attribute& a,
           bool quietIfUnknown, Deployment* d) {
    std::string aat = a.where.text() + ": node '" + config.name + "' (" + config.className +
                      ") attribute " + a.name + " = '" + a.value + "'";
    int rc = 0;
    {
        DeployingAt at(aat);
        rc = h.setAttribute(node, a.name, a.value);
    }
    if (rc == CCI_EXCEPTION)
        d->errors.push_back(aat + ": rejected: " + lastException(h));
    else if (rc == CCI_ATTRIBUTE_UNKNOWN && !quietIfUnknown)
        d->errors.push_back(aat + ": the node has no such attribute");
    else if (rc != CCI_SUCCESS && rc != CCI_ATTRIBUTE_UNKNOWN)
        d->errors.push_back(aat + ": rejected (return code " + std::to_string(rc) + ")");
    return rc;
}

// Sets the node's attributes: its label first (the flow's "label", else the node's name), so
// that every message about the node names it, then the others in the order of the flow file.
bool setAttributes(cni::FlowEngine& h, cni::Node node, const NodeConfig& config, Deployment* d) {
    const Attribute* label = nullptr;
    for (const Attribute& a : config.attributes)
        if (a.name == "label")
            label = &a;
    bool ok = true;
    if (label) {
        ok = setOne(h, node, config, *label, false, d) == CCI_SUCCESS;
    } else {
        // A class without a label attribute is not an error: the label is the broker's idea.
        Attribute implicit{"label", config.name, config.where};
        int rc = setOne(h, node, config, implicit, true, d);
        ok = rc == CCI_SUCCESS || rc == CCI_ATTRIBUTE_UNKNOWN;
    }
    for (const Attribute& a : config.attributes)
        if (&a != label)
            ok = setOne(h, node, config, a, false, d) == CCI_SUCCESS && ok;
    return ok;
}

void deployFlow(cni::FlowEngine& h, const FlowConfig& flow, MQHCONN connection, Deployment* d) {
    std::map<std::string, cni::Node> nodes;
    for (const NodeConfig& config : flow.nodes) {
        std::string at =
            config.where.text() + ": node '" + config.name + "' (" + config.className + ")";
        cni::Node node;
        try {
            DeployingAt deploying(at);
            node = h.createNode(flow.name, config.className, config.name);
        } catch (const cni::FlowEngineError& why) {
            d->errors.push_back(at + ": " + why.what());
            continue;
        }
        nodes[config.name] = node;
        bool builtin = isBuiltinClass(config.className);
        if (builtin)
            setBuiltinNodeName(node.context(), config.name);
        bool attributesOk = setAttributes(h, node, config, d);
        if (builtin && attributesOk) {
            std::string why = checkBuiltinNode(node.context(), config.className, connection);
            if (!why.empty())
                d->errors.push_back(at + ": " + why);
        }
        if (config.className == kQueueInputClass)
            d->inputs.push_back(
                {node, flow.name, config.name, config.threads, inputSettings(node.context())});
    }
    for (const ConnectionConfig& c : flow.connections) {
        auto from = nodes.find(c.fromNode), to = nodes.find(c.toNode);
        if (from == nodes.end() || to == nodes.end())
            continue;  // the node's own error is reported
        try {
            h.connect(from->second, c.fromTerminal, to->second, c.toTerminal);
        } catch (const cni::FlowEngineError& why) {
            d->errors.push_back(c.where.text() + ": connection " + c.fromNode + "." +
                                c.fromTerminal + " -> " + c.toNode + "." + c.toTerminal + ": " +
                                why.what());
        }
    }
}

// Loads the plug-ins and deploys every flow of the group into the engine, as running and checking
// both do. Every problem found is in d->errors; nothing stops at the first. Without the queue
// manager the nodes are still deployed, only their queues are not opened.
void deployGroup(cni::FlowEngine& engine, const BrokerConfig& broker, const GroupConfig& group,
                 Deployment* d) {
    std::string why = registerBuiltinClasses();
    if (!why.empty())
        d->errors.push_back(why);
    for (const std::string& plugin : broker.plugins) {
        try {
            engine.loadPlugin(plugin);
        } catch (const cni::FlowEngineError& e) {
            d->errors.push_back(broker.file + ": " + e.what());
        }
    }
    MQCHAR48 qm{};
    setField(qm, sizeof qm, broker.queueManager);
    MQHCONN connection = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0, reason = 0;
    MQCONN(qm, &connection, &cc, &reason);
    if (cc == MQCC_FAILED) {
        connection = MQHC_UNUSABLE_HCONN;
        d->errors.push_back(broker.file + ": cannot connect to queue manager '" +
                            broker.queueManager + "' (reason " + std::to_string(reason) + ")");
    }
    for (const FlowConfig& flow : group.flows) deployFlow(engine, flow, connection, d);
    if (connection != MQHC_UNUSABLE_HCONN)
        MQDISC(&connection, &cc, &reason);
}

// The flow file position a report line begins with ("[warning: ]file:line:column: ..."), so
// that a check reports in the order of the file; lines without one (a plug-in, the queue
// manager) come first.
std::pair<long, long> positionOf(const std::string& line) {
    static const std::regex pattern(R"(^(?:warning: |logged error: )?[^:]*:(\d{1,9}):(\d{1,9}): )");
    std::smatch m;
    if (!std::regex_search(line, m, pattern))
        return {0, 0};
    return {std::stol(m[1]), std::stol(m[2])};
}

// Undeploys what the engine holds, its records still attributed to the check.
void undeploy(std::unique_ptr<cni::FlowEngine>& engine) {
    engine.reset();  // deleteNodeContext for every node, newest first
}

// Waits for SIGTERM/SIGINT or for the control socket to say or do something.
// Returns the byte read, 0 for a signal or end of file.
char waitForEvent(int signals, int controlFd) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {controlFd, POLLIN, 0}};
    while (true) {
        int n = ::poll(fds, controlFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[0].revents)
            return 0;
        if (controlFd >= 0 && fds[1].revents) {
            char c = 0;
            ssize_t got = ::read(controlFd, &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            return got == 1 ? c : 0;
        }
    }
}

}  // namespace

int runGroup(const BrokerConfig& broker, const GroupConfig& group, int controlFd) {
    setLogOrigin(broker.name + "/" + group.name);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
    int signals = signalfd(-1, &set, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    cni::FlowEngineOptions options;
    options.broker = broker.name;
    options.executionGroup = group.name;
    options.queueManager = broker.queueManager;
    options.recordLogs = false;  // the log records go to the broker log instead
    LogSink sink;
    auto engine = std::make_unique<cni::FlowEngine>(options);

    Deployment d;
    deployGroup(*engine, broker, group, &d);
    if (!d.errors.empty()) {
        for (const std::string& e : d.errors) logLine(Level::Error, "deployment failed: " + e);
        undeploy(engine);
        return kGroupDeployFailed;
    }
    int inputThreads = 0;
    for (const InputNode& in : d.inputs) inputThreads += in.threads;
    logLine(Level::Info, format("execution group deployed: %zu flow(s), %d input thread(s)",
                                group.flows.size(), inputThreads));

    bool go = controlFd < 0;
    if (!go) {
        char ready = 'R';
        if (::write(controlFd, &ready, 1) == 1)
            go = waitForEvent(signals, controlFd) == 'G';
    }
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<InputThread>> bodies;
    std::unique_ptr<AdminServer> admin;
    if (go && controlFd >= 0) {
        std::string why;
        cni::FlowEngine* reporter = engine.get();
        admin = AdminServer::start(
            adminSocketPath(broker.name, group.name),
            [reporter](const std::string& request) { return reporter->report(request); }, &why);
        if (admin == nullptr)
            logLine(Level::Warning, "no counters or notes for 'status' and 'notes': " + why);
    }
    if (go) {
        for (const InputNode& in : d.inputs)
            for (int i = 0; i < in.threads; ++i) {
                bodies.push_back(
                    std::make_unique<InputThread>(engine.get(), &in, broker.queueManager));
                InputThread* body = bodies.back().get();
                threads.emplace_back([body] {
                    try {
                        body->run();
                    } catch (const std::exception& e) {
                        logLine(Level::Error, std::string("input thread ended: ") + e.what());
                    }
                });
            }
        logLine(Level::Info, "execution group started");
        while (waitForEvent(signals, controlFd) != 0) {
        }
    }
    logLine(Level::Info, "execution group stopping");
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        stopping = true;
    }
    pauseWake.notify_all();
    for (std::thread& t : threads) t.join();
    admin.reset();
    engine.reset();  // deleteNodeContext for every node, newest first
    logLine(Level::Info, "execution group stopped");
    return kGroupStopped;
}

int checkGroup(const BrokerConfig& broker, const GroupConfig& group, std::FILE* out) {
    setLogOrigin(broker.name + "/" + group.name);
    signal(SIGPIPE, SIG_IGN);
    cni::FlowEngineOptions options;
    options.broker = broker.name;
    options.executionGroup = group.name;
    options.queueManager = broker.queueManager;
    options.recordLogs = false;
    options.deploymentCheck = true;
    Deployment d;
    checking = &d;
    LogSink sink;
    auto engine = std::make_unique<cni::FlowEngine>(options);
    deployGroup(*engine, broker, group, &d);
    undeploy(engine);
    checking = nullptr;
    std::vector<std::string> report = d.errors;
    report.insert(report.end(), d.warnings.begin(), d.warnings.end());
    std::stable_sort(report.begin(), report.end(), [](const std::string& a, const std::string& b) {
        return positionOf(a) < positionOf(b);
    });
    for (const std::string& line : report) std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    return d.errors.empty() ? 0 : kGroupDeployFailed;
}

}  // namespace broker
