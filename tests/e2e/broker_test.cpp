// The broker end to end: demo flows driven by the real requester, a killed
// execution group, a poison message, and flow files with errors.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "messaging/mqi.h"
#include "support/e2e.h"
#include "support/ipc_namespace.h"
#include "support/servers.h"

namespace {

// Every case runs brokers named DEMO, whose segment keys come from that name, and some use the
// machine's Platform segment: the program keeps an IPC namespace of its own (where the system
// allows it), entered before any thread starts, so that its brokers meet no other broker or
// test on this machine and whatever they leave goes with the namespace.
const bool privateIpc = shmtest::privateIpcNamespace();

// With DOCKEL_E2E_REMOTE set, the queue manager is remote: one private
// RabbitMQ node for the whole program.
servers::Rabbit* rabbit = nullptr;

class RemoteEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("DOCKEL_E2E_REMOTE") == nullptr)
            return;
        rabbit = new servers::Rabbit;
        ASSERT_TRUE(rabbit->ok()) << rabbit->why();
        setenv("DOCKEL_E2E_AMQP_URL", rabbit->url().c_str(), 1);
    }
    void TearDown() override {
        delete rabbit;
        rabbit = nullptr;
    }
};
const auto* const remoteEnvironment = ::testing::AddGlobalTestEnvironment(new RemoteEnvironment);

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::readFile;

e2e::Programs programs() {
    return {DOCKEL_BROKER_BIN, DOCKEL_MQ_BIN, DOCKEL_REQUESTER_BIN, DOCKEL_PLUGIN_DIR,
            DOCKEL_EXAMPLES_DIR};
}

std::string example(const char* name) {
    return std::string(DOCKEL_EXAMPLES_DIR) + "/" + name;
}

// Runs the requester with the defaults; its replies must all come within the
// limit.
struct RequesterRun {
    int status = -1;
    std::string out, err;
};
RequesterRun runRequester(e2e::Sandbox& box) {
    RequesterRun r;
    r.status = box.run({box.p.requester}, &r.out, &r.err, 120s);
    return r;
}

void expectTwentyReplies(const RequesterRun& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, "Putting request message '<outer>"), 20) << r.out;
    EXPECT_EQ(countOf(r.err, "Reply message is:"), 20) << r.err;
    // Every reply went through the back end and back through the reply flow.
    EXPECT_EQ(countOf(r.err, "<status>answered by the back end</status>"), 20) << r.err;
    EXPECT_NE(r.err.find("about to read reply 20 from queue O1.Q"), std::string::npos);
}

int sumOf(const std::map<std::string, int>& depths, std::initializer_list<const char*> queues) {
    int n = 0;
    for (const char* q : queues) n += depths.count(q) ? depths.at(q) : 0;
    return n;
}

class BrokerDemo : public ::testing::Test {
  protected:
    // Sanitizer builds: reports of the broker's processes land in its log.
    void TearDown() override {
        box.stopBroker();
        std::string log = box.log.empty() ? std::string() : box.logText();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }
    e2e::Sandbox box{programs()};
};

TEST_F(BrokerDemo, ExecutionGroupScopeRequestsGetTheirReplies) {
    box.setupQueues();
    ASSERT_TRUE(box.startBroker(example("demo-eg.toml"))) << box.logText();
    std::map<std::string, pid_t> groups = box.groups();
    EXPECT_EQ(groups.size(), 2u);

    expectTwentyReplies(runRequester(box));

    ASSERT_TRUE(box.stopBroker()) << box.logText();
    EXPECT_TRUE(box.groupsGone());
    std::string log = box.logText();
    EXPECT_EQ(countOf(log, " ERROR "), 0) << log;
    EXPECT_NE(log.find("FLOWV2_dockel:11"), std::string::npos) << log;  // plug-in loaded
    // Undeploy ran for the Create and the Apply node before the process ended.
    EXPECT_EQ(countOf(log, "FLOWV2_dockel:10"), 2) << log;
    EXPECT_NE(log.find("DEMO/default INFO execution group stopped"), std::string::npos) << log;
    std::map<std::string, int> depths = box.depths();
    for (auto& [queue, depth] : depths) EXPECT_EQ(depth, 0) << queue;
    std::string status;
    EXPECT_EQ(box.run({box.p.broker, "status", "DEMO"}, &status), 3) << status;
}

TEST_F(BrokerDemo, BrokerScopeAcrossExecutionGroups) {
    box.setupQueues();
    ASSERT_TRUE(box.startBroker(example("demo-broker.toml"))) << box.logText();
    expectTwentyReplies(runRequester(box));
    ASSERT_TRUE(box.stopBroker()) << box.logText();
    EXPECT_EQ(countOf(box.logText(), " ERROR "), 0) << box.logText();
    EXPECT_EQ(box.segmentsOfGroups(), 0) << "the last group out removes the broker's segment";
}

// Kills the execution group that makes the notes while a requester run is in flight. The group
// is restarted (with scope Broker, its successor cleans up the dead process's notes in the
// shared segment); requests after the restart get every reply, and every request of the
// interrupted run is accounted for.
void killNoteMakerInFlight(e2e::Sandbox& box, const char* flowFile, const char* group) {
    box.setupQueues();
    ASSERT_TRUE(box.startBroker(example(flowFile))) << box.logText();
    pid_t first = box.groups().at(group);
    ASSERT_GT(first, 0);

    // A run in flight when the group holding the notes dies: all twenty
    // requests are put (the requester reads only after its last put).
    e2e::Process inFlight({box.p.requester}, box.dir / "r2.out", box.dir / "r2.err");
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return countOf(readFile(box.dir / "r2.err"), "about to read reply 1 ") == 1; }, 60s));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const std::string restarted = std::string("execution group ") + group + " restarted";
    ASSERT_TRUE(
        e2e::waitUntil([&] { return box.logText().find(restarted) != std::string::npos; }, 60s))
        << box.logText();
    EXPECT_NE(box.logText().find(std::string("execution group ") + group +
                                 " ended unexpectedly (killed by signal 9"),
              std::string::npos);
    pid_t second = box.groups().at(group);
    EXPECT_NE(second, first);

    // Requests after the restart get every reply.
    expectTwentyReplies(runRequester(box));

    // The requests of the interrupted run are all somewhere: replies the first
    // requester read or that wait on O1.Q, replies whose note died with the
    // process (no match), or messages that kept failing (backout queue).
    inFlight.wait(5s);
    inFlight.kill(SIGKILL);
    int read = countOf(readFile(box.dir / "r2.err"), "Reply message is:");
    const int put = 20;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            auto d = box.depths();
            return sumOf(d, {"I1.Q", "BACKEND.IN.Q", "BACKEND.REPLY.Q"}) == 0 &&
                   sumOf(d, {"O1.Q", "DEMO.NOMATCH.Q", "DEMO.BACKOUT.Q"}) + read == put;
        },
        60s))
        << "put " << put << ", read " << read << ", depths: O1.Q " << box.depths()["O1.Q"]
        << " NOMATCH " << box.depths()["DEMO.NOMATCH.Q"] << " I1.Q " << box.depths()["I1.Q"] << "\n"
        << box.logText();
    ASSERT_TRUE(box.stopBroker()) << box.logText();
    EXPECT_TRUE(box.groupsGone());
    EXPECT_EQ(box.segmentsOfGroups(), 0);
}

TEST_F(BrokerDemo, KilledExecutionGroupIsRestartedAndNothingIsLost) {
    killNoteMakerInFlight(box, "demo-eg.toml", "default");
}

TEST_F(BrokerDemo, KilledOwnerOfBrokerScopeNotesIsCleanedUpAfterAndNothingIsLost) {
    killNoteMakerInFlight(box, "demo-broker.toml", "requests");
}

TEST_F(BrokerDemo, SigtermStopsInOrderWhileStartingAndUnderLoad) {
    box.setupQueues();
    // While the execution groups are still deploying.
    box.launchBroker(example("demo-eg.toml"));
    ASSERT_TRUE(e2e::waitUntil([&] { return e2e::fs::exists(box.log); }, 30s));
    box.brokerProcess().kill(SIGTERM);
    ASSERT_TRUE(box.brokerProcess().wait(90s)) << box.logText();
    EXPECT_EQ(box.brokerProcess().exitStatus(), 0) << box.logText();
    // The signal may land before, during or after the groups deploy (that is
    // up to the scheduler); whichever it was, every group that deployed also
    // undeployed and stopped, and nothing went wrong on the way.
    {
        std::string log = box.logText();
        EXPECT_EQ(countOf(log, "INFO execution group deployed"),
                  countOf(log, "INFO execution group stopped"))
            << log;
        EXPECT_EQ(countOf(log, " ERROR "), 0) << log;
    }

    // While requests flow: whatever was in flight is committed or backed out,
    // and a new broker answers every request.
    e2e::fs::remove(box.log);
    ASSERT_TRUE(box.startBroker(example("demo-eg.toml"))) << box.logText();
    e2e::Process load({box.p.requester}, box.dir / "r1.out", box.dir / "r1.err");
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return countOf(readFile(box.dir / "r1.err"), "about to read reply 1 ") == 1; }, 60s));
    box.noteGroups();
    box.brokerProcess().kill(SIGTERM);
    ASSERT_TRUE(box.brokerProcess().wait(90s)) << box.logText();
    EXPECT_EQ(box.brokerProcess().exitStatus(), 0) << box.logText();
    EXPECT_TRUE(box.groupsGone());
    std::string log = box.logText();
    EXPECT_EQ(countOf(log, "INFO execution group stopped"), 2) << log;
    EXPECT_EQ(countOf(log, " ERROR "), 0) << log;

    ASSERT_TRUE(box.startBroker(example("demo-eg.toml"))) << box.logText();
    // The interrupted requester still gets the replies of requests whose notes
    // survived; a fresh run gets all of its own.
    expectTwentyReplies(runRequester(box));
    load.kill(SIGKILL);
    ASSERT_TRUE(box.stopBroker());
}

// ------------------------------------------------------- poison message

const char kPoisonFlow[] = R"(
[broker]
name = "DEMO"
queue_manager = "NT_QM"

[groups.main.flows.Pass]
connections = ["input.out -> output"]

[groups.main.flows.Pass.nodes.input]
class = "QueueInputNode"
threads = 2
attributes = { queueName = "IN.Q", backoutQueue = "BACKOUT.Q", backoutThreshold = "2" }

[groups.main.flows.Pass.nodes.output]
class = "QueueOutputNode"
attributes = { queueName = "OUT.Q", messageId = "keep" }
)";

struct Client {
    MQHCONN connection = MQHC_UNUSABLE_HCONN;
    Client() {
        MQCHAR48 name = "NT_QM";
        MQLONG cc = 0, reason = 0;
        MQCONN(name, &connection, &cc, &reason);
    }
    ~Client() {
        MQLONG cc = 0, reason = 0;
        MQDISC(&connection, &cc, &reason);
    }
    MQLONG put(const char* queue, const std::string& body, MQBYTE24* msgId) {
        MQOD od = {MQOD_DEFAULT};
        std::strncpy(od.ObjectName, queue, sizeof od.ObjectName - 1);
        MQMD md = {MQMD_DEFAULT};
        MQPMO pmo = {MQPMO_DEFAULT};
        MQLONG cc = 0, reason = 0;
        MQPUT1(connection, &od, &md, &pmo, static_cast<MQLONG>(body.size()),
               const_cast<char*>(body.data()), &cc, &reason);
        std::memcpy(*msgId, md.MsgId, sizeof md.MsgId);
        return reason;
    }
    // Gets the message with that id without waiting; its body, or "(none)".
    std::string get(const char* queue, const MQBYTE24& msgId) {
        MQOD od = {MQOD_DEFAULT};
        std::strncpy(od.ObjectName, queue, sizeof od.ObjectName - 1);
        MQHOBJ object = MQHO_UNUSABLE_HOBJ;
        MQLONG cc = 0, reason = 0, length = 0;
        MQOPEN(connection, &od, MQOO_INPUT_SHARED, &object, &cc, &reason);
        MQMD md = {MQMD_DEFAULT};
        std::memcpy(md.MsgId, msgId, sizeof md.MsgId);
        MQGMO gmo = {MQGMO_DEFAULT};
        gmo.Options = MQGMO_NO_SYNCPOINT;
        char buffer[4096];
        MQGET(connection, object, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
        MQCLOSE(connection, &object, MQCO_NONE, &cc, &reason);
        return reason == MQRC_NONE ? std::string(buffer, static_cast<std::size_t>(length))
                                   : "(none)";
    }
};

TEST_F(BrokerDemo, PoisonMessageEndsOnTheBackoutQueueAndOthersStillPass) {
    box.setupQueues({"IN.Q", "OUT.Q", "BACKOUT.Q"});
    e2e::writeFile(box.dir / "pass.toml", kPoisonFlow);
    ASSERT_TRUE(box.startBroker((box.dir / "pass.toml").string())) << box.logText();

    Client client;
    const std::string poison = "<order><item>1</item>";  // not well-formed
    const std::string good = "<order><item>2</item></order>";
    MQBYTE24 poisonId, goodId;
    ASSERT_EQ(client.put("IN.Q", poison, &poisonId), MQRC_NONE);
    ASSERT_EQ(client.put("IN.Q", good, &goodId), MQRC_NONE);

    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            auto d = box.depths();
            return d["BACKOUT.Q"] == 1 && d["OUT.Q"] == 1 && d["IN.Q"] == 0;
        },
        60s))
        << box.logText();
    EXPECT_EQ(client.get("BACKOUT.Q", poisonId), poison);  // unchanged, same id
    EXPECT_EQ(client.get("OUT.Q", goodId), good);

    std::string log = box.logText();
    // Each failed attempt is logged with the parser's message and backed out.
    EXPECT_EQ(countOf(log, "failed and is backed out"), 2) << log;
    EXPECT_NE(log.find("DockelBroker:1001"), std::string::npos) << log;
    EXPECT_NE(log.find("backed out 2 times; moved from queue IN.Q to backout queue BACKOUT.Q"),
              std::string::npos)
        << log;
    ASSERT_TRUE(box.stopBroker());
}

TEST_F(BrokerDemo, RemoteRequestsPutBeforeABrokerRestartAreAnswered) {
    if (rabbit == nullptr)
        GTEST_SKIP() << "needs the remote queue manager (DOCKEL_E2E_REMOTE, label rabbitmq)";
    box.setupQueues();
    std::vector<MQMD> sent;
    {
        Client client;
        MQOD od = {MQOD_DEFAULT};
        std::strncpy(od.ObjectName, "I1.Q", sizeof od.ObjectName - 1);
        for (int i = 0; i < 3; ++i) {
            MQMD md = {MQMD_DEFAULT};
            md.Persistence = MQPER_PERSISTENT;
            std::memcpy(md.ReplyToQ, "O1.Q", 4);
            MQPMO pmo = {MQPMO_DEFAULT};
            std::string body = "<outer><n>" + std::to_string(i) + "</n></outer>";
            MQLONG cc = 0, reason = 0;
            MQPUT1(client.connection, &od, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(),
                   &cc, &reason);
            ASSERT_EQ(reason, MQRC_NONE);
            sent.push_back(md);
        }
    }
    ASSERT_TRUE(rabbit->restart()) << rabbit->why();
    ASSERT_TRUE(box.startBroker(example("demo-eg.toml"))) << box.logText();
    Client client;
    MQOD od = {MQOD_DEFAULT};
    std::strncpy(od.ObjectName, "O1.Q", sizeof od.ObjectName - 1);
    MQHOBJ replies = MQHO_UNUSABLE_HOBJ;
    MQLONG cc = 0, reason = 0;
    MQOPEN(client.connection, &od, MQOO_INPUT_SHARED, &replies, &cc, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    for (const MQMD& request : sent) {
        MQMD md = {MQMD_DEFAULT};
        std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
        MQGMO gmo = {MQGMO_DEFAULT};
        gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
        gmo.WaitInterval = 60000;
        char buffer[4096];
        MQLONG length = 0;
        MQGET(client.connection, replies, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
        ASSERT_EQ(reason, MQRC_NONE) << box.logText();
        EXPECT_NE(
            std::string(buffer, static_cast<std::size_t>(length)).find("answered by the back end"),
            std::string::npos);
        EXPECT_EQ(md.Persistence, MQPER_PERSISTENT);
    }
    ASSERT_TRUE(box.stopBroker());
}

const char kTraceThrowFlow[] = R"(
[broker]
name = "DEMO"
queue_manager = "NT_QM"

[groups.main.flows.Check]
connections = ["input.out -> set", "set.out -> show", "show.out -> stop"]

[groups.main.flows.Check.nodes.input]
class = "QueueInputNode"
attributes = { queueName = "IN.Q", backoutQueue = "BACKOUT.Q", backoutThreshold = "1" }

[groups.main.flows.Check.nodes.set]
class = "SetFieldsNode"
attributes = { "Root.XML.order.copy" = "Root.XML.order.item", "Root.MQMD.ReplyToQ" = "'R.Q'" }

[groups.main.flows.Check.nodes.show]
class = "TraceNode"
attributes = { label = "after set" }

[groups.main.flows.Check.nodes.stop]
class = "ThrowNode"
attributes = { messageNumber = "2042", text = "stopped on purpose" }
)";

TEST_F(BrokerDemo, TraceNodeLogsTheTreeAndThrowNodeBacksTheMessageOut) {
    box.setupQueues({"IN.Q", "BACKOUT.Q"});
    e2e::writeFile(box.dir / "check.toml", kTraceThrowFlow);
    ASSERT_TRUE(box.startBroker((box.dir / "check.toml").string())) << box.logText();
    Client client;
    MQBYTE24 id;
    ASSERT_EQ(client.put("IN.Q", "<order><item>42</item></order>", &id), MQRC_NONE);
    ASSERT_TRUE(e2e::waitUntil([&] { return box.depths()["BACKOUT.Q"] == 1; }, 60s))
        << box.logText();
    EXPECT_EQ(client.get("BACKOUT.Q", id), "<order><item>42</item></order>");  // the original
    std::string log = box.logText();
    EXPECT_NE(log.find("trace node 'show' (after set):"), std::string::npos) << log;
    EXPECT_NE(log.find("    ReplyToQ = 'R.Q'"), std::string::npos) << log;
    EXPECT_NE(log.find("copy\n            (text) = '42'"), std::string::npos) << log;
    EXPECT_NE(log.find("DockelBroker:2042 stopped on purpose [stop] [stopped on purpose]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("moved from queue IN.Q to backout queue BACKOUT.Q"), std::string::npos);
}

// ------------------------------------------------------- flow file errors

const char kGoodHead[] = R"([broker]
name = "DEMO"
queue_manager = "NT_QM"
plugins = ["libdockel.so"]
)";

// A flow "F" in group "g" with the node table given.
std::string flowWith(const std::string& nodes, const std::string& connections = "[]") {
    return std::string(kGoodHead) + "\n[groups.g.flows.F]\nconnections = " + connections + "\n" +
           nodes;
}

const char kInput[] = R"([groups.g.flows.F.nodes.in]
class = "QueueInputNode"
attributes = { queueName = "I1.Q", backoutQueue = "DEMO.BACKOUT.Q" }
)";

struct BadFlow {
    const char* what;
    std::string text;
    const char* expected;  // in the report, with the line
};

TEST_F(BrokerDemo, FlowFileErrorsAreReportedWithTheirLineBeforeAnythingStarts) {
    const std::vector<BadFlow> checked = {
        {"syntax", "[broker]\nname = \"DEMO\nqueue_manager = \"NT_QM\"\n", "flow.toml:2:"},
        {"no broker name",
         "[broker]\nqueue_manager = \"QM\"\n[groups.g.flows.F.nodes.a]\nclass = \"TraceNode\"\n",
         "flow.toml:1:1: [broker] has no 'name'"},
        {"unknown key", flowWith(std::string(kInput) + "colour = \"red\"\n"),
         "flow.toml:11:10: unknown key 'colour' in node 'in' of flow 'F'"},
        {"attribute not a string",
         flowWith(
             "[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\nattributes = { label = 5 }\n"),
         "flow.toml:10:24: attribute 'label' of node 't' of flow 'F' must be a string"},
        {"threads on a non-input node",
         flowWith("[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\nthreads = 2\n"),
         "flow.toml:10:11: 'threads' is only for input nodes"},
        {"connection to an unknown node", flowWith(kInput, "[\"in.out -> nowhere\"]"),
         "flow.toml:7:16: connection 'in.out -> nowhere': flow 'F' has no node 'nowhere'"},
        {"a node wired to itself", flowWith(kInput, "[\"in.out -> in\"]"),
         "flow.toml:7:16: connection 'in.out -> in.in' of flow 'F' closes a loop (in -> in)"},
        {"plug-in not found",
         std::string(kGoodHead).replace(std::string(kGoodHead).find("libdockel.so"), 12,
                                        "libnothere.so") +
             "[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\n",
         "flow.toml:4:12: plug-in 'libnothere.so' not found"},
    };
    for (const BadFlow& c : checked) {
        SCOPED_TRACE(c.what);
        e2e::writeFile(box.dir / "flow.toml", c.text);
        std::string err;
        EXPECT_EQ(box.run({box.p.broker, "check", "--plugin-dir", box.p.pluginDir,
                           (box.dir / "flow.toml").string()},
                          nullptr, &err),
                  2);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    }

    // Errors only deployment finds: 'check' finds them without starting anything, and 'start'
    // refuses the flow file with the same message.
    box.setupQueues();
    const std::vector<BadFlow> deployed = {
        {"unknown class", flowWith("[groups.g.flows.F.nodes.x]\nclass = \"NoSuchNode\"\n"),
         "flow.toml:8:1: node 'x' (NoSuchNode): cannot create node 'x' of class 'NoSuchNode': no "
         "loaded factory defines the class"},
        {"attribute rejected by the plug-in",
         flowWith("[groups.g.flows.F.nodes.c]\nclass = \"DockelCreateNode\"\n"
                  "attributes = { CopyDataFrom = \"MQMD.ReplyToQ\" }\n"),
         "flow.toml:10:31: node 'c' (DockelCreateNode) attribute CopyDataFrom = 'MQMD.ReplyToQ': "
         "rejected: FLOWV2_dockel:15 The syntax element name specified in the CopyDataFrom "
         "property of node DockelCreateNode(c) is invalid"},
        {"path rejected, the node labelled",
         flowWith("[groups.g.flows.F.nodes.c]\nclass = \"DockelCreateNode\"\n"
                  "attributes = { label = \"Create requests\", CopyDataFrom = \"Root.\" }\n"),
         "flow.toml:10:58: node 'c' (DockelCreateNode) attribute CopyDataFrom = 'Root.': "
         "rejected: FLOWV2_dockel:15 The syntax element name specified in the CopyDataFrom "
         "property of node DockelCreateNode(Create requests) is invalid"},
        {"scope Cluster without a note store",
         flowWith("[groups.g.flows.F.nodes.c]\nclass = \"DockelCreateNode\"\n"
                  "attributes = { DockelScope = \"Cluster\" }\n"),
         "flow.toml:10:30: node 'c' (DockelCreateNode) attribute DockelScope = 'Cluster': "
         "rejected: FLOWV2_dockel:24 Note store failure: scope Cluster needs a note store: no "
         "note store is configured (set note_store in the [broker] section"},
        {"attribute the node does not have",
         flowWith("[groups.g.flows.F.nodes.c]\nclass = \"DockelCreateNode\"\n"
                  "attributes = { Colour = \"red\" }\n"),
         "flow.toml:10:25: node 'c' (DockelCreateNode) attribute Colour = 'red': the node has no "
         "such attribute"},
        {"queue manager that does not exist",
         std::string(kGoodHead).replace(std::string(kGoodHead).find("NT_QM"), 5, "NO_QM") +
             "[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\n",
         "flow.toml: cannot connect to queue manager 'NO_QM' (reason 2058)"},
        {"queue that does not exist",
         flowWith(
             "[groups.g.flows.F.nodes.in]\nclass = \"QueueInputNode\"\n"
             "attributes = { queueName = \"NO.SUCH.Q\", backoutQueue = \"DEMO.BACKOUT.Q\" }\n"),
         "flow.toml:8:1: node 'in' (QueueInputNode): the input queue 'NO.SUCH.Q' cannot be "
         "opened (reason 2085: no such queue)"},
        {"plug-in that cannot be loaded",
         std::string(kGoodHead).replace(std::string(kGoodHead).find("libdockel.so"), 12,
                                        (box.dir / "flow.toml").string()) +
             "[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\n",
         "flow.toml: cannot load plug-in"},
        {"unknown terminal",
         flowWith(std::string(kInput) + "[groups.g.flows.F.nodes.t]\nclass = \"TraceNode\"\n",
                  "[\"in.nowhere -> t\"]"),
         "flow.toml:7:16: connection in.nowhere -> t.in: node 'in' has no output terminal "
         "'nowhere'"},
    };
    for (const BadFlow& c : deployed) {
        SCOPED_TRACE(c.what);
        e2e::writeFile(box.dir / "flow.toml", c.text);
        std::string err;
        EXPECT_EQ(box.run({box.p.broker, "check", "--plugin-dir", box.p.pluginDir,
                           (box.dir / "flow.toml").string()},
                          nullptr, &err),
                  2);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        const std::string expected = c.expected;
        const std::string reason =
            expected.substr(expected.size() - std::min<std::size_t>(30, expected.size()));
        EXPECT_EQ(err.find(reason, err.find(reason) + 1), std::string::npos)
            << "the reason is given once: " << err;
        EXPECT_NE(err.find("'start' would refuse this flow file"), std::string::npos) << err;
        EXPECT_FALSE(box.startBroker((box.dir / "flow.toml").string()));
        std::string log = box.logText();
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        EXPECT_NE(log.find("broker DEMO not started"), std::string::npos) << log;
        EXPECT_EQ(log.find("execution group started"), std::string::npos) << log;
        std::filesystem::remove(box.log);
    }
    EXPECT_EQ(box.depths()["I1.Q"], 0);
}

// Values that fall back (here a misspelt MatchOn and a timeout with a unit) keep their specified
// effect, but 'check' shows a warning and the running broker logs the same one.
TEST_F(BrokerDemo, FallbackValuesWarnInCheckAndInTheLog) {
    std::string flow = readFile(example("demo-eg.toml"));
    auto change = [&flow](const std::string& from, const std::string& to) {
        std::size_t at = flow.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        flow.replace(at, from.size(), to);
    };
    change("MatchOn = \"CorrelId=OldMsgId\"", "MatchOn = \"CorrelID=OldMsgId\"");
    change("TimeoutSeconds = \"300\"", "TimeoutSeconds = \"300s\"");
    e2e::writeFile(box.dir / "flow.toml", flow);
    const std::vector<std::string> warnings = {
        "node 'apply' (DockelApplyNode) attribute MatchOn = 'CorrelID=OldMsgId': "
        "FLOWV2_dockel:23 The value 'CorrelID=OldMsgId' of the MatchOn property of node "
        "DockelApplyNode(apply) is not one of the values the node knows; the node uses "
        "AllMessages.",
        "node 'create' (DockelCreateNode) attribute TimeoutSeconds = '300s': FLOWV2_dockel:23 "
        "The value '300s' of the TimeoutSeconds property of node DockelCreateNode(create) is not "
        "a whole number from -2147483648 to 2147483647; the node uses 300.",
    };
    box.setupQueues();
    std::string out, err;
    EXPECT_EQ(box.run({box.p.broker, "check", "--plugin-dir", box.p.pluginDir,
                       (box.dir / "flow.toml").string()},
                      &out, &err),
              0)
        << err;
    EXPECT_NE(out.find("no errors"), std::string::npos) << out;
    EXPECT_EQ(countOf(err, "warning: "), 2) << err;
    for (const std::string& w : warnings) EXPECT_NE(err.find(w), std::string::npos) << err;
    // In the order of the file: the Request flow's node before the Reply flow's.
    EXPECT_LT(err.find(warnings[1]), err.find(warnings[0])) << err;

    ASSERT_TRUE(box.startBroker((box.dir / "flow.toml").string())) << box.logText();
    ASSERT_TRUE(box.stopBroker()) << box.logText();
    std::string log = box.logText();
    for (const std::string& w : warnings) {
        std::size_t at = log.find(w);
        ASSERT_NE(at, std::string::npos) << log;
        std::size_t lineStart = log.rfind('\n', at) + 1;
        EXPECT_NE(log.substr(lineStart, at - lineStart).find(" WARNING "), std::string::npos)
            << log;
    }
    // The node's label (its name in the flow file) is in the undeploy message too.
    EXPECT_NE(log.find("Successfully deleted node context for DockelApplyNode (apply)"),
              std::string::npos)
        << log;
}

// ------------------------------------------------------- worked examples

// The example flows of docs/flows.md are clean: no error, no warning.
TEST_F(BrokerDemo, WorkedExamplesCheckWithoutErrorsOrWarnings) {
    box.setupQueues();
    for (const char* file : {"demo-eg.toml", "demo-broker.toml", "platform-front.toml",
                             "platform-back.toml", "cluster-front.toml", "cluster-back.toml"}) {
        SCOPED_TRACE(file);
        std::string out, err;
        EXPECT_EQ(box.run({box.p.broker, "check", "--plugin-dir", box.p.pluginDir, example(file)},
                          &out, &err),
                  0);
        EXPECT_EQ(err, "");
        EXPECT_NE(out.find(": no errors"), std::string::npos) << out;
    }
}

// Two brokers share notes through the machine's segment: the front broker notes each request,
// the back broker's Apply node finds the note. The requester shows each reply's CorrelId beside
// its request's MsgId.
TEST_F(BrokerDemo, PlatformScopeAcrossTwoBrokers) {
    // The machine's segment has one fixed key: without a namespace of its own (not root), this
    // test shares the machine's, where the example's DockelName keeps its notes apart.
    box.setupQueues();
    ASSERT_TRUE(box.startBroker(example("platform-front.toml"))) << box.logText();
    std::filesystem::path backLog = box.dir / "back.log";
    e2e::Process back({box.p.broker, "start", "--plugin-dir", box.p.pluginDir, "--log",
                       backLog.string(), example("platform-back.toml")},
                      box.dir / "back.out", box.dir / "back.err");
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            return readFile(backLog).find("INFO broker DEMO_BACK started: ") != std::string::npos ||
                   !back.running();
        },
        60s));
    ASSERT_TRUE(back.running()) << readFile(backLog);

    setenv("DOCKEL_REQUESTER_SHOW_IDS", "1", 1);
    RequesterRun r = runRequester(box);
    unsetenv("DOCKEL_REQUESTER_SHOW_IDS");
    expectTwentyReplies(r);
    for (int i = 1; i <= 20; ++i) {
        std::string request = "Request " + std::to_string(i) + " MsgId ";
        std::size_t at = r.out.find(request);
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string msgId = r.out.substr(at + request.size(), 48);
        EXPECT_NE(r.err.find(" CorrelId " + msgId + " for request " + std::to_string(i) +
                             " MsgId " + msgId),
                  std::string::npos)
            << r.err;
    }

    EXPECT_EQ(box.run({box.p.broker, "stop", "DEMO_BACK"}), 0);
    EXPECT_TRUE(back.wait(90s));
    ASSERT_TRUE(box.stopBroker()) << box.logText();
    std::string backText = readFile(backLog);
    EXPECT_EQ(countOf(backText, " ERROR "), 0) << backText;
    EXPECT_EQ(countOf(box.logText(), " ERROR "), 0) << box.logText();
    EXPECT_NE(backText.find("DockelApplyNode (Restore the reply-to queue)"), std::string::npos)
        << backText;
    EXPECT_EQ(box.depths()["DEMO.NOMATCH.Q"], 0);
    if (privateIpc) {
        EXPECT_EQ(e2e::sharedSegments().size(), 0u) << "the last process out removes the segment";
    }
}

// A copy of an example flow file in dir with its note store pointed at url, and `settings`
// (lines of the [broker] section) after it.
std::string withNoteStore(const std::filesystem::path& dir, const char* name,
                          const std::string& url, const std::string& settings = "") {
    std::string text = readFile(example(name));
    const std::string line = "note_store = \"redis://127.0.0.1:6379/0\"";
    const std::size_t at = text.find(line);
    if (at != std::string::npos)
        text.replace(at, line.size(), "note_store = \"" + url + "\"\n" + settings);
    const std::filesystem::path copy = dir / name;
    e2e::writeFile(copy, text);
    return copy.string();
}

// Two brokers that share only a Redis server (and, with the remote queue manager, the message
// broker: then each has a messaging root and run directory of its own, as on two hosts): the
// front broker notes each request in the store, the back broker's Apply node finds the note
// there and the reply goes back to the requester. Every note is gone from the store at the end.
// The back broker reaches the store over TLS with a client certificate, as from a remote host
// (when openssl can make the test's certificates), and its status says so.
TEST_F(BrokerDemo, ClusterScopeAcrossTwoBrokersSharingOnlyTheStore) {
    const servers::Certificates certificates;
    const int tlsPort = certificates.ok() ? servers::freePort() : 0;
    servers::Redis redis(tlsPort != 0 ? certificates.redisTlsOptions(tlsPort)
                                      : std::vector<std::string>{});
    ASSERT_TRUE(redis.ok()) << redis.why();
    box.setupQueues();
    const std::string front = withNoteStore(box.dir, "cluster-front.toml", redis.url());
    const std::string backStore =
        tlsPort != 0 ? "rediss://127.0.0.1:" + std::to_string(tlsPort) + "/0" : redis.url();
    const std::string back = withNoteStore(
        box.dir, "cluster-back.toml", backStore,
        tlsPort != 0
            ? "note_store_tls_ca_file = \"" + certificates.path("ca.crt") +
                  "\"\nnote_store_tls_cert_file = \"" + certificates.path("client.crt") +
                  "\"\nnote_store_tls_key_file = \"" + certificates.path("client.key") + "\"\n"
            : "");
    ASSERT_TRUE(box.startBroker(front)) << box.logText();

    // The back broker as on another host: with a remote queue manager it shares nothing on
    // this machine with the front broker.
    const std::string mqRoot = std::getenv("DOCKEL_MQ_ROOT"),
                      runDir = std::getenv("DOCKEL_BROKER_RUN_DIR");
    const char* url = std::getenv("DOCKEL_E2E_AMQP_URL");
    const bool twoHosts = url != nullptr && *url != '\0';
    // Commands that follow run as on the front host or as on the back host.
    const auto onHost = [&](bool backHost) {
        if (!twoHosts)
            return;
        setenv("DOCKEL_MQ_ROOT", backHost ? (box.dir / "mq-back").c_str() : mqRoot.c_str(), 1);
        setenv("DOCKEL_BROKER_RUN_DIR", backHost ? (box.dir / "run-back").c_str() : runDir.c_str(),
               1);
    };
    if (twoHosts) {
        onHost(true);
        box.run({box.p.mq, "create-qmgr", "NT_QM", "--url", url});
        box.run({"/bin/sh", box.p.examples + "/setup-queues", box.p.mq, "NT_QM"});
    }
    std::filesystem::path backLog = box.dir / "back.log";
    e2e::Process backBroker(
        {box.p.broker, "start", "--plugin-dir", box.p.pluginDir, "--log", backLog.string(), back},
        box.dir / "back.out", box.dir / "back.err");
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            return readFile(backLog).find("INFO broker DEMO_BACK started: ") != std::string::npos ||
                   !backBroker.running();
        },
        60s));
    ASSERT_TRUE(backBroker.running()) << readFile(backLog);
    onHost(false);

    expectTwentyReplies(runRequester(box));

    // The front broker's Create node shows what became of its notes in the store: all twenty
    // used up by the other broker, none left; the listing of the store finds none.
    std::string out;
    ASSERT_EQ(box.run({box.p.broker, "status", "DEMO", "--json"}, &out), 0) << out;
    const nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
    const nlohmann::json& create = status["groups"][0]["flows"][0]["nodes"][0];
    EXPECT_EQ(create["node"], "Note the reply-to queue") << out;
    EXPECT_EQ(create["counters"]["created"], 20) << out;
    EXPECT_EQ(create["counters"]["usedUp"], 20) << out;
    EXPECT_EQ(create["counters"]["outstanding"], 0) << out;
    EXPECT_EQ(status["noteStore"]["notes"], 0) << out;
    EXPECT_EQ(status["noteStore"]["address"], redis.url()) << out;
    ASSERT_EQ(box.run({box.p.broker, "notes", "DEMO", "--scope", "Cluster", "--json"}, &out), 0);
    const nlohmann::json notes = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(notes["noteStore"]["listedBy"], "front") << out;
    EXPECT_EQ(notes["noteStore"]["count"], 0) << out;

    onHost(true);
    ASSERT_EQ(box.run({box.p.broker, "status", "DEMO_BACK", "--json"}, &out), 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false)["noteStore"]["address"], backStore) << out;
    EXPECT_EQ(box.run({box.p.broker, "stop", "DEMO_BACK"}), 0);
    EXPECT_TRUE(backBroker.wait(90s));
    onHost(false);
    ASSERT_TRUE(box.stopBroker()) << box.logText();
    const std::string backText = readFile(backLog);
    EXPECT_EQ(countOf(backText, " ERROR "), 0) << backText;
    EXPECT_EQ(countOf(box.logText(), " ERROR "), 0) << box.logText();
    EXPECT_EQ(box.depths()["DEMO.NOMATCH.Q"], 0);
    // Every note was applied once and so removed: only the creation sequence and the nodes'
    // counts are left.
    std::string keys;
    EXPECT_EQ(box.run({"/usr/bin/redis-cli", "-p", std::to_string(redis.port()), "--raw", "keys",
                       "dockel:*"},
                      &keys),
              0);
    EXPECT_TRUE(keys == "dockel:seq\ndockel:cnt\n" || keys == "dockel:cnt\ndockel:seq\n") << keys;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The demo's Broker-scope flows without the back end, and with notes that expire after 10
// seconds (long enough for three requests to be put and counted on a busy machine): every
// request put on I1.Q leaves a note that no reply uses up.
std::string demoWithoutBackEnd() {
    std::string flow = readFile(example("demo-broker.toml"));
    flow =
        std::regex_replace(flow, std::regex("TimeoutSeconds = \"300\""), "TimeoutSeconds = \"10\"");
    return flow.substr(0, flow.find("[groups.backend"));
}

nlohmann::json runJson(e2e::Sandbox& box, const std::vector<std::string>& argv) {
    std::string out, err;
    int rc = box.run(argv, &out, &err);
    EXPECT_EQ(rc, 0) << out << err;
    return nlohmann::json::parse(out, nullptr, false);
}

const nlohmann::json* createNodeOf(const nlohmann::json& status) {
    for (const auto& group : status["groups"])
        if (group["name"] == "requests")
            for (const auto& flow : group["flows"])
                for (const auto& node : flow["nodes"])
                    if (node["node"] == "create")
                        return &node;
    return nullptr;
}

}  // namespace

// What a user asks of a running broker: how many notes are outstanding, whose are they, and how
// many expired, answered by 'notes' and 'status' from the command line while the flows run.
TEST_F(BrokerDemo, StatusAndNotesTellHowManyNotesWhoseAndHowManyExpired) {
    box.setupQueues();
    const fs::path flow = box.dir / "demo-like.toml";
    std::ofstream(flow) << demoWithoutBackEnd();
    ASSERT_TRUE(box.startBroker(flow.string())) << box.logText();

    std::vector<std::string> msgIds;
    for (int i = 0; i < 3; ++i) {
        std::string out;
        ASSERT_EQ(box.run({box.p.mq, "put", "NT_QM", "I1.Q", "<q/>", "--reply-to", "O1.Q"}, &out),
                  0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("MsgId ([0-9a-f]{48})"))) << out;
        msgIds.push_back(m[1]);
    }
    const std::vector<std::string> count{box.p.broker, "notes", "DEMO", "--count", "--json"};
    ASSERT_TRUE(e2e::waitUntil([&] { return runJson(box, count)["count"] == 3; }, 30s));

    // Whose: the Create node "create" of flow Request in group "requests", at Broker scope.
    nlohmann::json notes = runJson(box, {box.p.broker, "notes", "DEMO", "--json"});
    ASSERT_EQ(notes["notes"].size(), 3u) << notes.dump(2);
    for (const auto& note : notes["notes"]) {
        EXPECT_EQ(note["group"], "requests");
        EXPECT_EQ(note["flow"], "Request");
        EXPECT_EQ(note["node"], "create");
        EXPECT_EQ(note["scope"], "Broker");
        EXPECT_NE(std::find(msgIds.begin(), msgIds.end(), note["msgId"]), msgIds.end());
        EXPECT_EQ(note["applied"], 0);
        EXPECT_EQ(note["allowed"], 1);
        EXPECT_GT(note["leftMs"].get<long>(), 0);
        EXPECT_LE(note["leftMs"].get<long>(), 10000);
    }
    std::string text;
    ASSERT_EQ(box.run({box.p.broker, "notes", "DEMO", "--id", msgIds[1].substr(0, 20)}, &text), 0);
    EXPECT_NE(text.find(msgIds[1]), std::string::npos) << text;
    EXPECT_NE(text.find("1 note(s) outstanding in broker DEMO"), std::string::npos) << text;
    ASSERT_EQ(box.run({box.p.broker, "notes", "DEMO", "--scope", "Cluster"}, &text), 0);
    EXPECT_NE(text.find("0 note(s) outstanding in broker DEMO"), std::string::npos) << text;
    ASSERT_EQ(box.run({box.p.broker, "notes", "DEMO", "--scope", "Shared"}, &text), 2);

    nlohmann::json status = runJson(box, {box.p.broker, "status", "DEMO", "--json"});
    const nlohmann::json* create = createNodeOf(status);
    ASSERT_NE(create, nullptr) << status.dump(2);
    EXPECT_EQ((*create)["counters"]["created"], 3);
    EXPECT_EQ((*create)["counters"]["outstanding"], 3);
    ASSERT_EQ(status["segments"].size(), 1u) << status.dump(2);
    EXPECT_EQ(status["segments"][0]["counters"]["outstanding"], 3);

    // How many expired: all three, ten seconds on; none is left.
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            nlohmann::json s = runJson(box, {box.p.broker, "status", "DEMO", "--json"});
            const nlohmann::json* c = createNodeOf(s);
            return c != nullptr && (*c)["counters"]["expired"] == 3;
        },
        30s));
    status = runJson(box, {box.p.broker, "status", "DEMO", "--json"});
    EXPECT_EQ((*createNodeOf(status))["counters"]["outstanding"], 0);
    EXPECT_EQ(status["segments"][0]["counters"]["expired"], 3);
    EXPECT_EQ(status["segments"][0]["counters"]["outstanding"], 0);
    EXPECT_EQ(runJson(box, count)["count"], 0);
    ASSERT_EQ(box.run({box.p.broker, "status", "DEMO"}, &text), 0);
    EXPECT_NE(text.find("expired"), std::string::npos) << text;

    ASSERT_TRUE(box.stopBroker()) << box.logText();
    for (const auto& entry : fs::directory_iterator(box.dir / "run"))
        EXPECT_NE(entry.path().extension(), ".sock") << "left behind: " << entry.path();
    ASSERT_EQ(box.run({box.p.broker, "notes", "DEMO", "--count"}, &text), 3) << text;
}

// Notes that no group of the asking broker made are read from the shared segment itself: here
// the Platform notes of another broker, listed by a broker whose only group attaches the
// machine's segment through an Apply node.
TEST_F(BrokerDemo, NotesOfAnotherBrokerAreListedFromThePlatformSegment) {
    box.setupQueues({"LOOK.Q"});
    ASSERT_TRUE(box.startBroker(example("platform-front.toml"))) << box.logText();
    const fs::path lookFlow = box.dir / "look.toml";
    std::ofstream(lookFlow)
        << "[broker]\nname = \"LOOK\"\nqueue_manager = \"NT_QM\"\n"
           "plugins = [\"libdockel.so\"]\n\n"
           "[groups.look.flows.Look]\nconnections = [\"input.out -> apply\"]\n"
           "[groups.look.flows.Look.nodes.input]\nclass = \"QueueInputNode\"\n"
           "attributes = { queueName = \"LOOK.Q\", backoutQueue = \"DEMO.BACKOUT.Q\" }\n"
           "[groups.look.flows.Look.nodes.apply]\nclass = \"DockelApplyNode\"\n"
           "attributes = { DockelName = \"PlatformDemo\", DockelScope = "
           "\"Platform\" }\n";
    const fs::path lookLog = box.dir / "look.log";
    e2e::Process look({box.p.broker, "start", "--plugin-dir", box.p.pluginDir, "--log",
                       lookLog.string(), lookFlow.string()},
                      box.dir / "look.out", box.dir / "look.err");
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            return readFile(lookLog).find("INFO broker LOOK started: ") != std::string::npos ||
                   !look.running();
        },
        60s));
    ASSERT_TRUE(look.running()) << readFile(lookLog);

    // Two requests noted by DEMO's group "front"; nothing answers them.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(box.run({box.p.mq, "put", "NT_QM", "I1.Q", "<q/>", "--reply-to", "O1.Q"}), 0);
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            return runJson(box, {box.p.broker, "notes", "DEMO", "--count", "--json"})["count"] == 2;
        },
        30s));
    nlohmann::json listed = runJson(box, {box.p.broker, "notes", "LOOK", "--json"});
    EXPECT_EQ(listed["count"], 2) << listed.dump(2);
    for (const auto& note : listed["notes"]) {
        EXPECT_EQ(note["scope"], "Platform");
        EXPECT_EQ(note["group"], "front");
        EXPECT_EQ(note["flow"], "Request");
        EXPECT_EQ(note["node"], "");
        EXPECT_EQ(note["segment"], "0x444f434b");
        EXPECT_TRUE(note.contains("handle"));
    }
    EXPECT_EQ(runJson(box, {box.p.broker, "notes", "LOOK", "--count", "--json", "--node",
                            "Note the reply-to queue"})["count"],
              0)
        << "only the maker knows a note's node";

    EXPECT_EQ(box.run({box.p.broker, "stop", "LOOK"}), 0);
    EXPECT_TRUE(look.wait(90s));
    ASSERT_TRUE(box.stopBroker()) << box.logText();
}
