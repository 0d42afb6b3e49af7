// The flow engine with a test plug-in loaded through dlopen: factory and
// function table, attributes, broker information, propagation to wired and
// unwired terminals, exceptions thrown through nodes, logs, node deletion.

#include "broker/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "broker_test_util.h"

using namespace brokertest;

namespace {

// Drives a flow engine through nodes that come from a test plug-in. A fixture test creates nodes,
// wires or captures their terminals, evaluates an input message and reads back the outputs, logs
// and exceptions the engine h has collected. The Route attribute picks what a node does, so one
// node class can pass a message on, copy it, log, probe or throw. Records pile up in h until
// clear() or a take call empties them, so the counts depend on where a test clears. The last test
// uses no plug-in and calls the C interface directly to check function tables.
class BrokerFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so h is a fresh engine here while the plug-in
        // library is shared by the process.
        h.loadPlugin(TEST_PLUGIN_PATH);
        // MessagesTravelDepthFirstToWiredTerminalsOnly expects exactly one log record without
        // clearing first, so a leftover load message would break its count.
        h.clear();  // the factory's load message, on the first load only
    }
    // Creates the node in flow1 and sets its route in one step. The name has to be unused in
    // flow1, because creating a second node of the same name in one flow throws.
    cni::Node node(const char* name, const char* route) {
        cni::Node n = h.createNode("flow1", "TestRouteNode", name);
        EXPECT_EQ(h.setAttribute(n, "Route", route), CCI_SUCCESS);
        return n;
    }
    // The third name is longer than seven characters, which the test of the broker names needs to
    // see it cut.
    cni::FlowEngine h{cni::FlowEngineOptions{"BRK1", "group1", "QMGR_WITH_A_LONG_NAME"}};
    // The input most tests share; its msgId and replyToQ end up in the descriptor in front of the
    // XML body.
    cni::InputMessage in =
        cni::InputMessage::xml("<req><id>7</id></req>").msgId("M1").replyToQ("REPLYQ");
};

// Fetches an exported plug-in function by name. The cast is unchecked, so F has to match the
// function's real signature.
template <class F>
F pluginFunction(const char* name) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so the function
    // found works on the same static data as the nodes the engine runs.
    void* handle = dlopen(TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    F f = reinterpret_cast<F>(dlsym(handle, name));
    // Gives back only the reference taken above. The returned pointer stays usable as long as
    // another reference keeps the library loaded.
    dlclose(handle);
    return f;
}

TEST_F(BrokerFlow, NodesGetTheirTerminalsAndTheBrokerNames) {
    cni::Node a = node("a", "out");
    EXPECT_EQ(h.inputTerminals(a), std::vector<std::string>{"in"});
    EXPECT_EQ(h.outputTerminals(a), (std::vector<std::string>{"out", "other"}));
    auto name = pluginFunction<const char* (*)(CciContext*, int)>("testPluginBrokerName");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(a.context(), 0), "BRK1");
    EXPECT_STREQ(name(a.context(), 1), "group1");
    EXPECT_STREQ(name(a.context(), 2), "flow1");
    EXPECT_STREQ(name(a.context(), 3), "QMGR_WI");  // cut to its 8-byte buffer, terminated
    EXPECT_STREQ(name(a.context(), 4), "cut");
}

TEST_F(BrokerFlow, AttributesGoThroughTheClassCallbacks) {
    cni::Node a = node("a", "out");
    std::string value;
    EXPECT_EQ(h.getAttribute(a, "Route", &value), CCI_SUCCESS);
    EXPECT_EQ(value, "out");
    // "out" is three characters, so a size of 3 leaves no room for the terminator.
    EXPECT_EQ(h.getAttribute(a, "Route", &value, 3), CCI_BUFFER_TOO_SMALL);
    EXPECT_EQ(h.setAttribute(a, "Unknown", "x"), CCI_ATTRIBUTE_UNKNOWN);
    // Note is unknown until it has been set; after the set below it can be read and shows up in
    // the list of names.
    EXPECT_EQ(h.getAttribute(a, "Note", &value), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(h.setAttribute(a, "Route", "sideways"), CCI_INVALID_DATA_VALUE);
    EXPECT_EQ(h.attributeNames(a), std::vector<std::string>{"Route"});
    // The accented letter is two bytes in UTF-8, and has to survive the way into broker characters
    // and back.
    EXPECT_EQ(h.setAttribute(a, "Note", "n\xC3\xA9"), CCI_SUCCESS);
    EXPECT_EQ(h.attributeNames(a), (std::vector<std::string>{"Route", "Note"}));
    EXPECT_EQ(h.getAttribute(a, "Note", &value), CCI_SUCCESS);
    EXPECT_EQ(value, "n\xC3\xA9");
    // The refusals so far were plain return codes, which leave no exception record. The raise
    // route below gives both a code and a record.
    EXPECT_TRUE(h.exceptions().empty());
    EXPECT_EQ(h.setAttribute(a, "Route", "raise"), CCI_EXCEPTION);
    ASSERT_EQ(h.exceptions().size(), 1u);
    EXPECT_EQ(h.exceptions()[0].messageNumber, 15);
}

TEST_F(BrokerFlow, MessagesTravelDepthFirstToWiredTerminalsOnly) {
    cni::Node a = node("a", "out");
    // b writes a log record and still passes the message to its out terminal, which is why it
    // appears among the outputs.
    cni::Node b = node("b", "log");
    cni::Node c = node("c", "out");
    h.connect(a, "out", b);
    h.connect(a, "out", c);  // second wire: evaluated after b's whole subtree
    h.capture(b, "out");
    h.capture(c, "out");
    h.capture(a, "other");
    cni::Evaluation e = h.evaluate(a, in);
    EXPECT_FALSE(e.threw);
    std::vector<cni::Output> outs = h.outputs();
    // Two outputs, not three: a.other is captured as well, but a sends to out.
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].node, "b");
    EXPECT_EQ(outs[1].node, "c");
    EXPECT_EQ(outs[0].flow, "flow1");
    EXPECT_EQ(outs[0].text("MQMD.ReplyToQ"), "REPLYQ");
    EXPECT_EQ(outs[0].text("Root.XML.req.id"), "7");
    EXPECT_EQ(outs[0].bitstream, in.bitstream());  // the unchanged message keeps its bytes
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].messageNumber, 8);
    EXPECT_EQ(h.logs()[0].inserts, (std::vector<std::string>{"TESTBROKER", "out"}));

    // Nothing is wired to c.other: the message goes nowhere and nothing fails.
    h.clear();
    // A new route on an existing node counts from its next evaluation.
    ASSERT_EQ(h.setAttribute(c, "Route", "other"), CCI_SUCCESS);
    EXPECT_FALSE(h.evaluate(c, in).threw);
    EXPECT_TRUE(h.outputs().empty());
    // A node that asks first sees which terminal is attached.
    ASSERT_EQ(h.setAttribute(c, "Route", "probe"), CCI_SUCCESS);
    EXPECT_FALSE(h.evaluate(c, in).threw);
    // The output arrives at c.out, captured before clear(): clearing drops the records and keeps
    // captures and wires.
    ASSERT_EQ(h.outputs().size(), 1u);
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].traceText, "not attached");
    EXPECT_EQ(h.logs()[0].inserts[0], "other");
}

TEST_F(BrokerFlow, ExceptionsComeBackThroughTheNodesThatPropagated) {
    cni::Node a = node("a", "out");
    cni::Node b = node("b", "out");
    cni::Node thrower = node("t", "throw");
    // For the throw route the Note text travels as the second insert of the exception.
    ASSERT_EQ(h.setAttribute(thrower, "Note", "second insert"), CCI_SUCCESS);
    cni::Node after = node("after", "out");
    h.connect(a, "out", b);
    h.connect(b, "out", thrower);
    h.connect(b, "out", after);  // never reached: the propagation stops at the exception
    h.capture(after, "out");
    // The exception passes from the thrower through b and a and comes back as data in the
    // Evaluation, not as a C++ exception.
    cni::Evaluation e = h.evaluate(a, in);
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.type, CCI_RECOVERABLE_EXCEPTION);
    EXPECT_EQ(e.exception.messageNumber, 42);
    EXPECT_EQ(e.exception.file, "testplugin.cpp");
    EXPECT_EQ(e.exception.line, 4242);
    EXPECT_EQ(e.exception.messageSource, "TESTCAT");
    EXPECT_EQ(e.exception.inserts, (std::vector<std::string>{"TESTBROKER", "second insert"}));
    EXPECT_TRUE(h.outputs().empty());
    // One record, although the exception passed through two propagating nodes.
    ASSERT_EQ(h.exceptions().size(), 1u);
    EXPECT_EQ(h.exceptions()[0].traceText, "thrown on purpose");
    // The same flow then runs normally again.
    ASSERT_EQ(h.setAttribute(thrower, "Route", "out"), CCI_SUCCESS);
    // The thrower now sends to its unwired out terminal, so b can go on to its second wire.
    EXPECT_FALSE(h.evaluate(a, in).threw);
}

TEST_F(BrokerFlow, NewMessagesLeaveWithTheirChanges) {
    cni::Node a = node("a", "copy");
    h.capture(a, "out");
    EXPECT_FALSE(h.evaluate(a, in).threw);
    std::vector<cni::Output> outs = h.outputs("a", "out");
    ASSERT_EQ(outs.size(), 1u);
    // Paths work with or without the leading Root; the depth-first test uses the long form.
    EXPECT_EQ(outs[0].text("XML.added"), "yes");
    EXPECT_EQ(outs[0].text("XML.req.id"), "7");
    // The descriptor comes first in the bit stream, so the body starts kDescriptorSizeV2 bytes in.
    std::string body(outs[0].bitstream.begin() + cni::kDescriptorSizeV2, outs[0].bitstream.end());
    // The new element stands beside req, not inside it: the writer puts out both top-level
    // elements in tree order.
    EXPECT_EQ(body, "<req><id>7</id></req><added>yes</added>");
}

TEST_F(BrokerFlow, QueueBitStreamsPassUnchangedThroughNodesThatOnlyRead) {
    cni::Node a = node("a", "out");
    h.capture(a, "out");
    std::vector<uint8_t> bits = in.bitstream();
    // ReplyToQ takes 48 bytes from offset 100. REPLYQ fills the first 6, and the other 42 become
    // zero.
    std::memset(bits.data() + 100 + 6, 0, 42);  // ReplyToQ padded with zero bytes, not blanks
    EXPECT_FALSE(h.evaluateBitstream(a, bits, "XML").threw);
    ASSERT_EQ(h.outputs().size(), 1u);
    // Writing the descriptor from the tree would pad with blanks again, so equal bytes show that
    // the original stream was passed on.
    EXPECT_EQ(h.outputs()[0].bitstream, bits);
    EXPECT_EQ(h.outputs()[0].text("MQMD.ReplyToQ"), "REPLYQ");
    // An unknown parser name is a usage error and throws to the caller, where a malformed body
    // comes back in the Evaluation.
    EXPECT_THROW(h.evaluateBitstream(a, bits, "JSON"), cni::FlowEngineError);
    EXPECT_EQ(h.takeOutputs().size(), 1u);
    EXPECT_TRUE(h.outputs().empty());
}

TEST_F(BrokerFlow, MalformedBodiesFailAtTheInputWithoutReachingTheNode) {
    cni::Node a = node("a", "out");
    h.capture(a, "out");
    cni::Evaluation e = h.evaluate(a, cni::InputMessage::xml("<a><b></a>"));
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.type, CCI_PARSER_EXCEPTION);
    EXPECT_TRUE(h.outputs().empty());
}

TEST_F(BrokerFlow, CreationFailuresAreReportedAndRecorded) {
    EXPECT_THROW(h.createNode("flow1", "NoSuchNode", "x"), cni::FlowEngineError);
    EXPECT_THROW(h.createNode("flow1", "TestFailingNode", "x"), cni::FlowEngineError);
    // Only the failing factory callback leaves a record; the unknown class name above throws
    // without one.
    ASSERT_EQ(h.exceptions().size(), 1u);
    EXPECT_EQ(h.exceptions()[0].traceText, "refusing to create");
    node("a", "out");
    // Names are unique within a flow, so the same name is accepted in flow2 below.
    EXPECT_THROW(h.createNode("flow1", "TestRouteNode", "a"), cni::FlowEngineError);
    EXPECT_NO_THROW(h.createNode("flow2", "TestRouteNode", "a"));
    // A terminal the node does not have is refused when wiring, whereas an existing but unwired
    // one is harmless at evaluation.
    EXPECT_THROW(h.connect(h.node("a"), "nowhere", h.node("a")), cni::FlowEngineError);
    EXPECT_THROW(h.loadPlugin("/nonexistent/plugin.so"), cni::FlowEngineError);
}

TEST_F(BrokerFlow, DeletingANodeCallsItsCallbackAndRemovesItsWires) {
    auto deleted = pluginFunction<int (*)()>("testPluginDeletedCount");
    ASSERT_NE(deleted, nullptr);
    cni::Node a = node("a", "out");
    cni::Node b = node("b", "out");
    h.connect(a, "out", b);
    h.capture(b, "out");
    // The plug-in keeps this count for the whole process, so only the difference across the
    // deletion means anything.
    int before = deleted();
    h.clear();
    h.deleteNode(b);
    // deleteNode also empties the caller's handle.
    EXPECT_FALSE(b);
    EXPECT_EQ(deleted(), before + 1);
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].messageNumber, 10);
    // The wire from a went away with b, so a now sends to an unwired terminal.
    EXPECT_FALSE(h.evaluate(a, in).threw);
    EXPECT_TRUE(h.outputs().empty());
}

TEST_F(BrokerFlow, SeveralThreadsEvaluateAtOnce) {
    cni::Node a = node("a", "copy");
    h.capture(a, "out");
    constexpr int kThreads = 4, kEach = 100;
    // Atomic because the threads share it; the assertions wait until they have joined.
    std::atomic<int> threw{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (h.evaluate(a, in).threw)
                    ++threw;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(threw.load(), 0);
    EXPECT_EQ(h.outputs().size(), static_cast<std::size_t>(kThreads * kEach));
}

// The function table is checked before a class is defined.
TEST(BrokerNodeClasses, MalformedFunctionTablesAreRefused) {
    int rc = -1;
    CciFactory* f = cniCreateNodeFactory(&rc, W("TableCheckFactory").data());
    ASSERT_NE(f, nullptr);
    // Asking again under the same name returns the existing factory.
    EXPECT_EQ(cniCreateNodeFactory(&rc, W("TableCheckFactory").data()), f);
    // Lambdas without captures convert to the plain function pointers of the table. This one
    // returns a null context, which makes creating a Good node fail below.
    auto create = [](CciFactory*, const CciChar*, CciNode*) -> CciContext* { return nullptr; };
    auto del = [](CciContext*) {};
    auto name = [](CciContext*, int, CciChar*, int) { return 0; };
    auto set = [](CciContext*, const CciChar*, const CciChar*) { return 0; };
    auto get = [](CciContext*, const CciChar*, CciChar*, int) { return 0; };
    auto eval = [](CciContext*, CciMessage*, CciMessage*, CciMessage*) {};
    CNI_VFT good = CNI_VFT_INITIALISER;
    good.createNodeContext = create;
    good.deleteNodeContext = del;
    good.getAttributeName = name;
    good.setAttribute = set;
    good.getAttribute = get;
    good.evaluate = eval;
    struct Case {
        const char* what;
        void (*spoil)(CNI_VFT*);
    } cases[] = {
        {"eye-catcher", [](CNI_VFT* v) { v->eyeCatcher[0] = 'X'; }},
        {"version", [](CNI_VFT* v) { v->version = 2; }},
        {"no evaluate", [](CNI_VFT* v) { v->evaluate = nullptr; }},
        {"no createNodeContext", [](CNI_VFT* v) { v->createNodeContext = nullptr; }},
    };
    for (const Case& c : cases) {
        // Starting from a fresh copy gives each case exactly one defect.
        CNI_VFT bad = good;
        c.spoil(&bad);
        cniDefineNodeClass(&rc, f, W("Bad").data(), &bad);
        EXPECT_EQ(rc, CCI_INV_VFT) << c.what;
    }
    // From here the table is valid, so the codes come from the handle and the name.
    cniDefineNodeClass(&rc, nullptr, W("Good").data(), &good);
    EXPECT_EQ(rc, CCI_INV_HANDLE);
    cniDefineNodeClass(&rc, f, W("").data(), &good);
    EXPECT_EQ(rc, CCI_INV_NAME);
    cniDefineNodeClass(&rc, f, W("Good").data(), &good);
    EXPECT_EQ(rc, CCI_SUCCESS);
    cni::FlowEngine h;
    EXPECT_THROW(h.createNode("f", "Bad", "b"), cni::FlowEngineError);   // never defined
    EXPECT_THROW(h.createNode("f", "Good", "g"), cni::FlowEngineError);  // null context
}

}  // namespace
