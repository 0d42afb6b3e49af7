// What a user sees when a Create or Apply node cannot do its work: the route
// the message takes, the log entries with their texts and inserts, and the
// exceptions -- through the real plug-in and the engine.
#include <string>
#include <vector>

#include "support/flow_fixture.h"

namespace dockeltest {
namespace {

std::vector<CciChar> wide(const std::string& text) {
    std::vector<CciChar> w(text.begin(), text.end());
    w.push_back(0);
    return w;
}

// Detaches MQMD.<field> from the message before the node sees it.
std::function<void(CciMessage*)> withoutDescriptorField(const std::string& field) {
    return [field](CciMessage* message) {
        int rc = 0;
        CciElement* root = cniRootElement(&rc, message);
        CciElement* md =
            cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, 0, wide("MQMD").data());
        ASSERT_NE(md, nullptr);
        CciElement* element =
            cniSearchFirstChild(&rc, md, CCI_COMPARE_MODE_NAME, 0, wide(field).data());
        ASSERT_NE(element, nullptr);
        cniDetach(&rc, element);
        ASSERT_EQ(rc, 0);
    };
}

// Adds Root.Odd: an element of a type no parser knows, holding an integer --
// something the serialised tree format cannot hold.
void addUnserialisableElement(CciMessage* message) {
    int rc = 0;
    CciElement* root = cniRootElement(&rc, message);
    CciElement* odd = cniCreateElementAsLastChild(&rc, root);
    cniSetElementName(&rc, odd, wide("Odd").data());
    cniSetElementType(&rc, odd, 0x7F000000);
    cniSetElementIntegerValue(&rc, odd, 7);
    ASSERT_EQ(rc, 0);
}

struct LogCase {
    const char* what;
    Attributes attributes;
    std::function<void(CciMessage*)> prepare;
    const char* terminal;
    int messageNumber;
    std::string text;
    std::vector<std::string> inserts;
};

TEST_F(FlowTest, CreateReportsUnusableMessages) {
    const LogCase cases[] = {
        {"CopyDataFrom element missing",
         {{"CopyDataFrom", "Root.XML.missing"}},
         {},
         "noDataCopied",
         12,
         "Failed to locate specified syntax element 'Root.XML.missing' in message",
         {"TESTBROKER", "Root.XML.missing"}},
        {"element cannot be serialised",
         {{"CopyDataFrom", "Root.Odd"}},
         addUnserialisableElement,
         "failure",
         13,
         "Failed to serialise data from syntax element 'Root.Odd' in message",
         {"TESTBROKER", "Root.Odd"}},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.what);
        cni::Node cr = create(c.attributes);
        cni::Node ap = apply({{"MatchOn", "AllMessages"}});
        cni::Evaluation e = h.evaluate(cr, request("L1"), c.prepare);
        EXPECT_FALSE(e.threw);
        ASSERT_EQ(out(cr, c.terminal).size(), 1u);
        EXPECT_EQ(h.outputs().size(), 1u);
        std::vector<cni::Record> logs = errorLogs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].type, CCI_LOG_ERROR);
        EXPECT_EQ(logs[0].messageSource, "FLOWV2_dockel");
        EXPECT_EQ(logs[0].messageNumber, c.messageNumber);
        EXPECT_EQ(logs[0].traceText, c.text);
        EXPECT_EQ(logs[0].inserts, c.inserts);
        EXPECT_EQ(route(ap, reply("R", "")), "noMatch") << "no note was stored";
        undeploy(ap);
        undeploy(cr);
        h.clear();
    }
}

// Without a MsgId or CorrelId element a Create node stores nothing and the
// message goes nowhere, silently.
TEST_F(FlowTest, CreateWithoutIdentifierStoresNothing) {
    for (const char* field : {"MsgId", "CorrelId"}) {
        SCOPED_TRACE(field);
        cni::Node cr = create();
        cni::Node ap = apply({{"MatchOn", "AllMessages"}});
        cni::Evaluation e = h.evaluate(cr, request("N1"), withoutDescriptorField(field));
        EXPECT_FALSE(e.threw);
        EXPECT_TRUE(h.outputs().empty());
        EXPECT_TRUE(errorLogs().empty());
        EXPECT_EQ(route(ap, reply("R", "")), "noMatch");
        undeploy(ap);
        undeploy(cr);
        h.clear();
    }
}

// An Apply node logs a missing identifier element (message 21) and sends the
// message to "failure" unchanged.
TEST_F(FlowTest, ApplyReportsMissingIdentifier) {
    struct Case {
        const char* field;
        const char* text;
        const char* insert;
    } cases[] = {{"MsgId", "MessageId field missing in input message", "MessageId"},
                 {"CorrelId", "CorrelId field missing in input message", "CorrelId"}};
    cni::Node cr = create();
    ASSERT_EQ(route(cr, request("REQ")), "out");
    cni::Node ap = apply();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        h.clear();
        cni::Evaluation e = h.evaluate(ap, reply("R", "REQ"), withoutDescriptorField(c.field));
        EXPECT_FALSE(e.threw);
        ASSERT_EQ(out(ap, "failure").size(), 1u);
        EXPECT_EQ(out(ap, "failure").at(0).find(std::string("MQMD.") + c.field), nullptr);
        std::vector<cni::Record> logs = errorLogs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].messageNumber, 21);
        EXPECT_EQ(logs[0].traceText, c.text);
        EXPECT_EQ(logs[0].inserts, (std::vector<std::string>{"TESTBROKER", c.insert}));
    }
    h.clear();
    EXPECT_EQ(route(ap, reply("R", "REQ")), "out") << "the note was left alone";
}

// Shared scopes need shared memory, which this build does not have: the
// attribute is refused and a Create node left with the scope refuses each
// message with an exception instead of pretending to store it.
// Within one execution group a shared note behaves like a local one: found by name, applied
// NumberOfApplications times, then gone; the segment goes with the last node.
TEST_F(FlowTest, SharedNoteIsAppliedAndUsedUpInItsOwnGroup) {
    cni::Node cr = create(
        {{"DockelScope", "Broker"}, {"DockelName", "shared"}, {"NumberOfApplications", "2"}});
    cni::Node other = apply({{"DockelScope", "Broker"}, {"DockelName", "other"}});
    cni::Node ap = apply({{"DockelScope", "Broker"}, {"DockelName", "shared"}});
    ASSERT_EQ(route(cr, request("S1", "", "STORED.S1")), "out");
    EXPECT_EQ(route(other, reply("R0", "S1")), "noMatch");
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(route(ap, reply("R1", "S1")), "out") << i;
        EXPECT_EQ(out(ap, "out").back().text("MQMD.ReplyToQ"), "STORED.S1");
    }
    EXPECT_EQ(route(ap, reply("R2", "S1")), "noMatch");
    EXPECT_TRUE(errorLogs().empty());
}

}  // namespace
}  // namespace dockeltest
