// The node framework as the broker sees it: libdockel.so loaded with dlopen
// through the flow engine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/engine.h"
#include "dockel/dockel.h"
#include "dockel/thread_count.h"
#include "sharedscope/sharedscope.h"
#include "support/segments.h"

namespace {

// Deploys the three node classes in a flow engine and compares what the broker sees with what the
// plug-in holds internally. Attributes, return codes, exceptions and logs come from the engine,
// while contextOf and recordOf reach into the node's context to read the translated values. A
// fixture test starts with a freshly loaded engine and cleared records; the table tests clear the
// records again before the call they examine. Tests of the Broker scope also look at the System V
// segment under the key of "TESTBROKER", so they need that key to be free at the start.
const std::string kLibrary = DOCKEL_LIBRARY_PATH;

// A null pointer becomes "<null>", which keeps a value that was never set apart from an empty one.
std::string text(const CciChar* s) {
    if (s == nullptr)
        return "<null>";
    std::string out;
    for (; *s != 0; ++s) out += static_cast<char>(*s);  // the tests use ASCII only
    return out;
}

// The engine hands back the plug-in's own context pointer, so the tests read and even change live
// plug-in state. It must not be used once the node is deleted.
nodeContext_t* contextOf(const cni::Node& node) {
    return static_cast<nodeContext_t*>(node.context());
}

template <class Record>
Record* recordOf(const cni::Node& node) {
    // Nothing checks this cast: the caller must name the record type that belongs to the node's
    // class.
    return static_cast<Record*>(contextOf(node)->deployedP);
}

using threadtest::threadCount;
using threadtest::threadCountSettledAt;

class DockelLibrary : public ::testing::Test {
  protected:
    // Scopes Broker and Platform attach segments whose keys are fixed by the broker name
    // "TESTBROKER" and by the machine: kept apart from every other process.
    static void SetUpTestSuite() { shmtest::privateIpcNamespace(); }

    void SetUp() override {
        engine.loadPlugin(kLibrary);
        // Drops what the load itself recorded, such as its information message, so that the tests
        // can expect exact record counts.
        engine.clear();
    }

    cni::Node create(std::string_view className, std::string_view name,
                     std::string_view flow = "flow1") {
        return engine.createNode(flow, className, name);
    }

    // Folds a failure into the returned string, for example "rc=65", so one comparison covers both
    // the value and the return code.
    std::string attribute(cni::Node node, std::string_view name) {
        std::string value;
        int rc = engine.getAttribute(node, name, &value);
        return rc == CCI_SUCCESS ? value : "rc=" + std::to_string(rc);
    }

    cni::FlowEngine engine;
};

TEST(DockelExports, OnlyTheEntryPointIsExported) {
    std::string command = "nm -D --defined-only '" + kLibrary + "'";
    // The pointer's deleter is pclose, so the pipe is closed and the nm process reaped on each way
    // out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string entry(line);
        // nm prints the name last on the line, so the text after the last space is the symbol,
        // still with its line end.
        std::string name = entry.substr(entry.find_last_of(' ') + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        symbols.insert(name);
    }
    // Comparing whole sets catches an extra export as well as a missing entry point; if nm printed
    // nothing, the empty set fails too.
    EXPECT_EQ(symbols, std::set<std::string>{"bipGetMessageflowNodeFactory"});
}

TEST_F(DockelLibrary, ClassesHaveTheirTerminalsAndAttributes) {
    struct Case {
        std::string className;
        std::vector<std::string> outputs;
        // The order matters, since the vectors are compared element by element; it is the reverse
        // of the order in which the defaults below are listed.
        std::vector<std::string> attributeNames;  // as getAttributeName enumerates them
        std::vector<std::pair<std::string, std::string>> defaults;
    };
    const std::vector<Case> cases = {
        {"DockelCreateNode",
         {"out", "failure", "noDataCopied"},
         {"DockelScope", "NumberOfApplications", "TimeoutSeconds", "CopyDataFrom", "DockelName"},
         {{"DockelName", ""},
          {"CopyDataFrom", "Root.MQMD.ReplyToQ"},
          {"TimeoutSeconds", "0"},
          {"NumberOfApplications", "1"},
          {"DockelScope", "ExecutionGroup"}}},
        {"DockelApplyNode",
         {"out", "failure", "noMatch"},
         {"DockelScope", "MatchOn", "CopyDataTo", "DockelName"},
         {{"DockelName", ""},
          {"CopyDataTo", "Root.MQMD.ReplyToQ"},
          {"MatchOn", "CorrelId=OldMsgId"},
          {"DockelScope", "ExecutionGroup"}}},
        {"DockelDeleteNode",
         {"out", "failure", "noMatch"},
         {"DockelScope", "CopyDataFrom", "DockelName"},
         {{"DockelName", ""},
          {"CopyDataFrom", "Root.MQMD.ReplyToQ"},
          {"DockelScope", "ExecutionGroup"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        cni::Node node = create(c.className, "n-" + c.className);
        EXPECT_EQ(engine.inputTerminals(node), std::vector<std::string>{"in"});
        EXPECT_EQ(engine.outputTerminals(node), c.outputs);
        EXPECT_EQ(engine.attributeNames(node), c.attributeNames);
        for (const auto& [name, value] : c.defaults) {
            EXPECT_EQ(attribute(node, name), value) << name;
        }
        // The broker's own properties exist but have no value until it sets them.
        for (const char* name :
             {"label", "userTraceLevel", "traceLevel", "userTraceFilter", "traceFilter"}) {
            // The same result as for the unknown name checked below, so a caller cannot tell an
            // unset broker property from one that does not exist.
            EXPECT_EQ(attribute(node, name), "rc=65") << name;
        }
        EXPECT_EQ(attribute(node, "NoSuchAttribute"), "rc=65");
        // nodeNameP holds the class name, not the instance name "n-..." given to createNode.
        EXPECT_EQ(text(contextOf(node)->nodeNameP), c.className);
        EXPECT_EQ(contextOf(node)->labelP, nullptr);
    }
    EXPECT_TRUE(engine.exceptions().empty());
}

TEST_F(DockelLibrary, DeployedRecordsStartWithDefaults) {
    cni::Node c = create("DockelCreateNode", "c");
    auto* createRecord = recordOf<deployedDockelCreate_t>(c);
    EXPECT_EQ(contextOf(c)->nodeType, NODE_TYPE_CREATE);
    // The attribute reads as an empty string while the record holds null: an empty name is not
    // stored in the record.
    EXPECT_EQ(createRecord->dockelNameP, nullptr);
    EXPECT_EQ(text(createRecord->copyDataFromP), "Root.MQMD.ReplyToQ");
    // The attribute's default is "0", but the record holds the largest int, because 0 stands for
    // no timeout.
    EXPECT_EQ(createRecord->timeoutSeconds, 2147483647);
    EXPECT_EQ(createRecord->numberOfApplications, 1);
    EXPECT_EQ(createRecord->scope, SCOPE_EXECUTION_GROUP);
    EXPECT_EQ(createRecord->instanceChainAnchor.nextInstanceP, nullptr);

    cni::Node a = create("DockelApplyNode", "a");
    auto* applyRecord = recordOf<deployedDockelApply_t>(a);
    EXPECT_EQ(contextOf(a)->nodeType, NODE_TYPE_APPLY);
    EXPECT_EQ(applyRecord->dockelNameP, nullptr);
    EXPECT_EQ(text(applyRecord->copyDataToP), "Root.MQMD.ReplyToQ");
    // The translated form of the default text "CorrelId=OldMsgId"; the property table below shows
    // it as 4.
    EXPECT_EQ(applyRecord->matchValue, MATCH_TYPE_CORRELID_MSGID);
    EXPECT_EQ(applyRecord->scope, SCOPE_EXECUTION_GROUP);

    cni::Node d = create("DockelDeleteNode", "d");
    auto* deleteRecord = recordOf<deployedDockelDelete_t>(d);
    EXPECT_EQ(contextOf(d)->nodeType, NODE_TYPE_DELETE);
    EXPECT_EQ(deleteRecord->dockelNameP, nullptr);
    EXPECT_EQ(text(deleteRecord->copyDataFromP), "Root.MQMD.ReplyToQ");
    EXPECT_EQ(deleteRecord->scope, SCOPE_EXECUTION_GROUP);
}

// Each case sets one property on a fresh node and checks what setAttribute
// returned, which exception (if any) the broker saw, and the deployed record.
TEST_F(DockelLibrary, PropertiesTranslateIntoTheDeployedRecord) {
    struct Case {
        std::string className;
        std::string attribute;
        std::string value;
        int rc;               // setAttribute's result as the broker sees it
        int exceptionNumber;  // 0: none
        // A function rather than a value, because the node whose record it reads is created later,
        // inside the loop.
        std::function<std::string(nodeContext_t*)> field;
        std::string expected;  // the field afterwards
    };
    // Turns a pointer to a member into a reader that returns the field as text, so strings and
    // numbers fit in one table. The type fixes the record, so a createField reader may be used
    // only in rows for DockelCreateNode.
    auto createField = [](auto member) {
        return [member](nodeContext_t* c) {
            auto* r = static_cast<deployedDockelCreate_t*>(c->deployedP);
            // r->*member is an lvalue, so decltype yields a reference type; comparing with plain
            // CciChar* would never match and the pointer would go to std::to_string.
            if constexpr (std::is_same_v<decltype(r->*member), CciChar*&>)
                return text(r->*member);
            else
                return std::to_string(r->*member);
        };
    };
    // The same reader for Apply records; using it on a node of another class would read the wrong
    // layout.
    auto applyField = [](auto member) {
        return [member](nodeContext_t* c) {
            auto* r = static_cast<deployedDockelApply_t*>(c->deployedP);
            if constexpr (std::is_same_v<decltype(r->*member), CciChar*&>)
                return text(r->*member);
            else
                return std::to_string(r->*member);
        };
    };
    // The same reader for Delete records, under the same condition on the node's class.
    auto deleteField = [](auto member) {
        return [member](nodeContext_t* c) {
            auto* r = static_cast<deployedDockelDelete_t*>(c->deployedP);
            if constexpr (std::is_same_v<decltype(r->*member), CciChar*&>)
                return text(r->*member);
            else
                return std::to_string(r->*member);
        };
    };
    const auto timeout = createField(&deployedDockelCreate_t::timeoutSeconds);
    const auto applications = createField(&deployedDockelCreate_t::numberOfApplications);
    const auto createFrom = createField(&deployedDockelCreate_t::copyDataFromP);
    const auto createName = createField(&deployedDockelCreate_t::dockelNameP);
    const auto createScope = createField(&deployedDockelCreate_t::scope);
    const auto applyTo = applyField(&deployedDockelApply_t::copyDataToP);
    const auto match = applyField(&deployedDockelApply_t::matchValue);
    const auto applyScope = applyField(&deployedDockelApply_t::scope);
    const auto applyName = applyField(&deployedDockelApply_t::dockelNameP);
    const auto deleteFrom = deleteField(&deployedDockelDelete_t::copyDataFromP);
    const auto deleteScope = deleteField(&deployedDockelDelete_t::scope);
    const std::string C = "DockelCreateNode", A = "DockelApplyNode", D = "DockelDeleteNode";
    const int X = CCI_EXCEPTION;
    // 300 characters, more than the node can read back, so the set is expected to fail and leave
    // the name null.
    const std::string longName(300, 'n');

    const std::vector<Case> cases = {
        // TimeoutSeconds: 0, no leading number and empty mean no timeout; others kept as given.
        {C, "TimeoutSeconds", "0", 0, 0, timeout, "2147483647"},
        {C, "TimeoutSeconds", "abc", 0, 0, timeout, "2147483647"},
        {C, "TimeoutSeconds", "", 0, 0, timeout, "2147483647"},
        {C, "TimeoutSeconds", "-5", 0, 0, timeout, "-5"},
        {C, "TimeoutSeconds", "30", 0, 0, timeout, "30"},
        {C, "TimeoutSeconds", "12s", 0, 0, timeout, "12"},
        {C, "TimeoutSeconds", std::string(128, '1'), CCI_INVALID_DATA_VALUE, 0, timeout,
         "2147483647"},
        {C, "NumberOfApplications", "3", 0, 0, applications, "3"},
        {C, "NumberOfApplications", "0", 0, 0, applications, "0"},
        {C, "NumberOfApplications", "-1", 0, 0, applications, "-1"},
        // Paths: "Root" only for CopyDataFrom; "Root." needs one more character.
        {C, "CopyDataFrom", "Root", 0, 0, createFrom, "Root"},
        {C, "CopyDataFrom", "Root.X", 0, 0, createFrom, "Root.X"},
        {C, "CopyDataFrom", "Root.", X, 15, createFrom, "Root.MQMD.ReplyToQ"},
        {C, "CopyDataFrom", "root.X", X, 15, createFrom, "Root.MQMD.ReplyToQ"},
        {C, "CopyDataFrom", "RootX", X, 15, createFrom, "Root.MQMD.ReplyToQ"},
        {C, "CopyDataFrom", "", X, 15, createFrom, "Root.MQMD.ReplyToQ"},
        {D, "CopyDataFrom", "Root", 0, 0, deleteFrom, "Root"},
        {D, "CopyDataFrom", "Environment.X", X, 15, deleteFrom, "Root.MQMD.ReplyToQ"},
        {A, "CopyDataTo", "Root.X", 0, 0, applyTo, "Root.X"},
        {A, "CopyDataTo", "Root", X, 16, applyTo, "Root.MQMD.ReplyToQ"},
        {A, "CopyDataTo", "Root.", X, 16, applyTo, "Root.MQMD.ReplyToQ"},
        // DockelName: an empty value leaves the record alone.
        {C, "DockelName", "D1", 0, 0, createName, "D1"},
        {C, "DockelName", "", 0, 0, createName, "<null>"},
        {A, "DockelName", "D2", 0, 0, applyName, "D2"},
        // A value the node cannot read back is refused, not silently ignored.
        {C, "DockelName", longName, CCI_INVALID_DATA_VALUE, 0, createName, "<null>"},
        // MatchOn by exact text; anything else matches all messages.
        {A, "MatchOn", "MsgId=OldMsgId", 0, 0, match, "1"},
        {A, "MatchOn", "MsgId=OldCorrelId", 0, 0, match, "2"},
        {A, "MatchOn", "CorrelId=OldCorrelId", 0, 0, match, "3"},
        {A, "MatchOn", "CorrelId=OldMsgId", 0, 0, match, "4"},
        {A, "MatchOn", "MsgId+CorrelId=OldMsgId+OldCorrelId", 0, 0, match, "5"},
        {A, "MatchOn", "AllMessages", 0, 0, match, "6"},
        {A, "MatchOn", "msgid=oldmsgid", 0, 0, match, "6"},
        // Scope: a shared scope attaches its segment (detached again when the nodes go).
        {C, "DockelScope", "ExecutionGroup", 0, 0, createScope, "1"},
        {C, "DockelScope", "Broker", 0, 0, createScope, "2"},
        {C, "DockelScope", "broker", 0, 0, createScope, "3"},
        {A, "DockelScope", "Platform", 0, 0, applyScope, "3"},
        {D, "DockelScope", "anything", 0, 0, deleteScope, "3"},
        // Names that are not the class's own properties change nothing.
        {C, "label", "L1", 0, 0, timeout, "2147483647"},
        {A, "CopyDataFrom", "Root.X", CCI_ATTRIBUTE_UNKNOWN, 0, applyTo, "Root.MQMD.ReplyToQ"},
        {D, "TimeoutSeconds", "5", CCI_ATTRIBUTE_UNKNOWN, 0, deleteFrom, "Root.MQMD.ReplyToQ"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className + " " + c.attribute + "='" + c.value + "'");
        engine.clear();
        // A fresh node with its own name, so the record starts from the defaults and the expected
        // field shows the effect of this one set.
        cni::Node node = create(c.className, "node" + std::to_string(n++));
        EXPECT_EQ(engine.setAttribute(node, c.attribute, c.value), c.rc);
        std::vector<cni::Record> exceptions = engine.exceptions();
        if (c.exceptionNumber == 0) {
            EXPECT_TRUE(exceptions.empty());
        } else {
            // The count is asserted before the first element is read, because indexing an empty
            // vector would be undefined.
            ASSERT_EQ(exceptions.size(), 1u);
            EXPECT_EQ(exceptions[0].messageNumber, c.exceptionNumber);
            EXPECT_EQ(exceptions[0].messageSource, "FLOWV2_dockel");
        }
        // In rows with an unknown attribute the reader looks at some other field of the class,
        // which has to keep its default.
        EXPECT_EQ(c.field(contextOf(node)), c.expected);
        // Left out for the two codes with which the set is refused: there the attribute need not
        // read back as the given text.
        if (c.rc != CCI_ATTRIBUTE_UNKNOWN && c.rc != CCI_INVALID_DATA_VALUE) {
            // The table keeps the text that was set, accepted or not.
            EXPECT_EQ(attribute(node, c.attribute), c.value);
        }
    }
}

// The attribute table and the deployed record part ways on a bad path: the table shows "Bad",
// while the record, which this test takes as the valid setting, stays at "Root.A".
TEST_F(DockelLibrary, RejectedPathKeepsThePreviousValidPath) {
    cni::Node node = create("DockelCreateNode", "c");
    ASSERT_EQ(engine.setAttribute(node, "CopyDataFrom", "Root.A"), 0);
    EXPECT_EQ(engine.setAttribute(node, "CopyDataFrom", "Bad"), CCI_EXCEPTION);
    EXPECT_EQ(text(recordOf<deployedDockelCreate_t>(node)->copyDataFromP), "Root.A");
    EXPECT_EQ(attribute(node, "CopyDataFrom"), "Bad");
    // The mutex was let go before the exception: the node keeps working.
    EXPECT_EQ(engine.setAttribute(node, "CopyDataFrom", "Root.B"), 0);
    EXPECT_EQ(text(recordOf<deployedDockelCreate_t>(node)->copyDataFromP), "Root.B");
}

TEST_F(DockelLibrary, InvalidPathExceptionsNameAttributeNodeAndLabel) {
    struct Case {
        std::string className;
        std::string attribute;
        std::string label;  // empty: never set
        int number;
        std::string text;
        // Class name and label in brackets, with "(null)" standing in when no label was set.
        std::string nodeInsert;
    };
    const std::vector<Case> cases = {
        {"DockelCreateNode", "CopyDataFrom", "", 15,
         "The syntax element name specified in the CopyDataFrom property of node "
         "DockelCreateNode(null) is invalid. Valid names must be either 'Root' or must begin with "
         "'Root.'.",
         "DockelCreateNode(null)"},
        {"DockelDeleteNode", "CopyDataFrom", "myDelete", 15,
         "The syntax element name specified in the CopyDataFrom property of node "
         "DockelDeleteNode(myDelete) is invalid. Valid names must be either 'Root' or must begin "
         "with 'Root.'.",
         "DockelDeleteNode(myDelete)"},
        {"DockelApplyNode", "CopyDataTo", "myApply", 16,
         "The syntax element name specified in the CopyDataTo property of node "
         "DockelApplyNode(myApply) is invalid. Valid names must begin with 'Root.'.",
         "DockelApplyNode(myApply)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        cni::Node node = create(c.className, "node" + std::to_string(n++));
        if (!c.label.empty()) {
            ASSERT_EQ(engine.setAttribute(node, "label", c.label), 0);
        }
        engine.clear();
        // "Root" alone is valid for CopyDataFrom but not for CopyDataTo, so the Apply case, number
        // 16, already raises an exception here.
        EXPECT_EQ(engine.setAttribute(node, c.attribute, "Root"),
                  c.number == 16 ? CCI_EXCEPTION : 0);
        EXPECT_EQ(engine.setAttribute(node, c.attribute, "Wrong.Path"), CCI_EXCEPTION);
        std::vector<cni::Record> exceptions = engine.exceptions();
        ASSERT_FALSE(exceptions.empty());
        // The last exception belongs to "Wrong.Path"; the Apply case has recorded one for "Root"
        // before it.
        const cni::Record& e = exceptions.back();
        EXPECT_EQ(e.type, CCI_CONFIGURATION_EXCEPTION);
        EXPECT_EQ(e.messageNumber, c.number);
        EXPECT_EQ(e.function, "processAttribute");
        EXPECT_EQ(e.messageSource, "FLOWV2_dockel");
        EXPECT_EQ(e.traceText, c.text);
        EXPECT_EQ(e.inserts, (std::vector<std::string>{"TESTBROKER", c.attribute, c.nodeInsert}));
        EXPECT_TRUE(engine.logs().empty());
    }
}

// A segment that cannot be attached (here: the broker's key is taken by a segment too small
// for the layout) raises message 19; the node keeps the new scope and can go back.
TEST_F(DockelLibrary, FailedSharedScopeAttachRaisesMessage19) {
    const key_t key = static_cast<key_t>(brokerSegmentKey("TESTBROKER"));
    ASSERT_FALSE(shmtest::segmentExists(key)) << "a TESTBROKER segment is in use";
    // IPC_EXCL makes the call fail if the key is already taken, so the test never works on a
    // segment it did not create. The 16 bytes are what makes the later attach fail.
    const int id = shmget(key, 16, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    // Removes the planted segment on every way out, including an early return from a failed
    // ASSERT; a leftover would fail the next test that needs the key free.
    struct Remove {
        key_t key;
        ~Remove() { shmtest::removeKey(key); }
    } remove{key};

    cni::Node node = create("DockelApplyNode", "a");
    engine.clear();
    EXPECT_EQ(engine.setAttribute(node, "DockelScope", "Broker"), CCI_EXCEPTION);
    std::vector<cni::Record> exceptions = engine.exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].type, CCI_FATAL_EXCEPTION);
    EXPECT_EQ(exceptions[0].messageNumber, 19);
    EXPECT_EQ(exceptions[0].function, "processAttribute");
    EXPECT_EQ(exceptions[0].traceText, "Failed to attach shared memory segment");
    EXPECT_EQ(exceptions[0].inserts, std::vector<std::string>{"TESTBROKER"});
    // The scope is changed before the attach is tried and is not rolled back, so the node now
    // names a scope whose segment it does not have.
    EXPECT_EQ(recordOf<deployedDockelApply_t>(node)->scope, SCOPE_BROKER);
    // Without its segment the Apply node finds nothing there, and a Create node refuses to
    // store (message 18) instead of writing to a segment it does not have.
    cni::Node creator = create("DockelCreateNode", "c");
    EXPECT_EQ(engine.setAttribute(creator, "DockelScope", "Broker"), CCI_EXCEPTION);
    engine.captureAll(node);
    engine.captureAll(creator);
    engine.clear();
    // Message id "M" is what the reply below carries as its correlation id, so under the default
    // match the two would meet if this one had been stored.
    cni::Evaluation stored = engine.evaluate(
        creator, cni::InputMessage::xml("<q/>").msgId("M").correlId("").replyToQ("Q"));
    EXPECT_TRUE(stored.threw);
    EXPECT_EQ(stored.exception.messageNumber, 18);
    cni::Evaluation applied =
        engine.evaluate(node, cni::InputMessage::xml("<r/>").msgId("R").correlId("M"));
    // For an Apply node the missing segment is no error: the message leaves by "noMatch", just as
    // if no note fitted.
    EXPECT_FALSE(applied.threw);
    EXPECT_EQ(engine.outputs("a", "noMatch").size(), 1u);
    // Going back to the execution group works.
    EXPECT_EQ(engine.setAttribute(node, "DockelScope", "ExecutionGroup"), 0);
    EXPECT_EQ(recordOf<deployedDockelApply_t>(node)->scope, SCOPE_EXECUTION_GROUP);
}

// A value the node does not know keeps its specified fallback, and the broker log gets a
// warning naming the node, the property, the value given and the value used.
TEST_F(DockelLibrary, FallbackValuesAreLoggedAsWarnings) {
    struct Case {
        std::string className;
        std::string attribute;
        std::string value;
        std::string used;  // the last insert of the warning; empty: no warning
    };
    const std::string C = "DockelCreateNode", A = "DockelApplyNode", D = "DockelDeleteNode";
    // A warning depends on the text as well as on the number. " 7" is used as 7 but reported
    // because of the leading space, and "99999999999" is cut to 2147483647; "+30" is a plain
    // number and passes silently. Negative values are used as given, yet reported.
    const std::vector<Case> cases = {
        {A, "MatchOn", "CorrelID=OldMsgId", "AllMessages"},
        {A, "MatchOn", "", "AllMessages"},
        {A, "MatchOn", "AllMessages", ""},
        {A, "MatchOn", "MsgId+CorrelId=OldMsgId+OldCorrelId", ""},
        {C, "DockelScope", "ExecGroup", "Platform"},
        {D, "DockelScope", "broker", "Platform"},
        {A, "DockelScope", "Platform", ""},
        {A, "DockelScope", "Broker", ""},
        {C, "DockelScope", "ExecutionGroup", ""},
        {C, "TimeoutSeconds", "5s", "5"},
        {C, "TimeoutSeconds", "abc", "0 (no timeout)"},
        {C, "TimeoutSeconds", "", "0 (no timeout)"},
        {C, "TimeoutSeconds", " 7", "7"},
        {C, "TimeoutSeconds", "99999999999", "2147483647 (no timeout)"},
        {C, "TimeoutSeconds", "-5", "-5"},
        {C, "TimeoutSeconds", "0", ""},
        {C, "TimeoutSeconds", "+30", ""},
        {C, "TimeoutSeconds", "2147483647", ""},
        {C, "NumberOfApplications", "2x", "2"},
        {C, "NumberOfApplications", "many", "0 (no limit)"},
        {C, "NumberOfApplications", "-1", "-1"},
        {C, "NumberOfApplications", "0", ""},
        {C, "NumberOfApplications", "3", ""},
        {C, "DockelName", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className + " " + c.attribute + "='" + c.value + "'");
        cni::Node node = create(c.className, "node" + std::to_string(n++));
        // The label shows up in the warning as "(L)", and the set comes before the clear so that
        // it leaves no record behind.
        ASSERT_EQ(engine.setAttribute(node, "label", "L"), 0);
        engine.clear();
        // A fallback is not an error for the broker: the set succeeds and raises no exception, and
        // the log is the one sign of it.
        EXPECT_EQ(engine.setAttribute(node, c.attribute, c.value), 0);
        EXPECT_TRUE(engine.exceptions().empty());
        std::vector<cni::Record> logs = engine.logs();
        if (c.used.empty()) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].type, CCI_LOG_WARNING);
        EXPECT_EQ(logs[0].messageSource, "FLOWV2_dockel");
        EXPECT_EQ(logs[0].messageNumber, 23);
        EXPECT_EQ(logs[0].inserts,
                  (std::vector<std::string>{"TESTBROKER", c.attribute, c.className + "(L)", c.value,
                                            c.used}));
        // The message is checked in two pieces, its start and the value used, so the reason given
        // between them may vary by property.
        EXPECT_NE(logs[0].traceText.find("The value '" + c.value + "' of the " + c.attribute +
                                         " property of node " + c.className + "(L) is "),
                  std::string::npos)
            << logs[0].traceText;
        EXPECT_NE(logs[0].traceText.find("the node uses " + c.used + "."), std::string::npos)
            << logs[0].traceText;
    }
}

// A broker that only checks a flow says so in its information record: a shared scope is
// taken as set, but no segment is attached.
TEST_F(DockelLibrary, DeploymentCheckAttachesNoSegment) {
    const key_t key = static_cast<key_t>(brokerSegmentKey("TESTBROKER"));
    ASSERT_FALSE(shmtest::segmentExists(key)) << "a TESTBROKER segment is in use";
    {
        // The inner block ends the checking engine and its node before the real deployment starts,
        // so the segment seen later can only come from the second engine.
        cni::FlowEngineOptions options;
        options.deploymentCheck = true;
        cni::FlowEngine check(options);
        check.loadPlugin(kLibrary);
        cni::Node node = check.createNode("flow1", "DockelCreateNode", "c");
        EXPECT_EQ(check.setAttribute(node, "DockelScope", "Broker"), 0);
        EXPECT_TRUE(check.exceptions().empty());
        EXPECT_EQ(recordOf<deployedDockelCreate_t>(node)->scope, SCOPE_BROKER);
        // The record already says SCOPE_BROKER at this point, so the scope value alone does not
        // prove that a segment exists.
        EXPECT_FALSE(shmtest::segmentExists(key));
    }
    // A real deployment in the same process attaches again.
    cni::Node node = create("DockelCreateNode", "c");
    EXPECT_EQ(engine.setAttribute(node, "DockelScope", "Broker"), 0);
    EXPECT_TRUE(shmtest::segmentExists(key));
    engine.deleteNode(node);
    // The deleted node was the last user of the Broker scope, and the segment is removed along
    // with it.
    EXPECT_FALSE(shmtest::segmentExists(key));
}

// A segment planted under the broker's key with access for others is not joined: message 19,
// and a log record naming the key, the owner's uid and the mode. The segment is left alone.
TEST_F(DockelLibrary, SegmentOthersMayUseIsRefusedWithMessage19AndALogRecord) {
    const key_t key = static_cast<key_t>(brokerSegmentKey("TESTBROKER"));
    ASSERT_FALSE(shmtest::segmentExists(key)) << "a TESTBROKER segment is in use";
    // Mode 0666 opens the segment to group and others, which is the condition under test. At 1 <<
    // 20 bytes it is far larger than the 16-byte segment of the message 19 test above.
    const int id = shmget(key, 1 << 20, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    struct Remove {
        key_t key;
        ~Remove() { shmtest::removeKey(key); }
    } remove{key};

    cni::Node node = create("DockelCreateNode", "c");
    engine.clear();
    EXPECT_EQ(engine.setAttribute(node, "DockelScope", "Broker"), CCI_EXCEPTION);
    std::vector<cni::Record> exceptions = engine.exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].messageNumber, 19);
    std::vector<cni::Record> logs = engine.logs();
    ASSERT_EQ(logs.size(), 1u);
    char keyText[16];
    // Eight hex digits with leading zeros, so a key of 0x1234 is expected as "0x00001234".
    std::snprintf(keyText, sizeof keyText, "0x%08x", static_cast<unsigned>(key));
    EXPECT_EQ(logs[0].messageNumber, 19);
    // The test made the segment itself, so the owner is its own effective uid; the mode is octal
    // without a leading zero.
    EXPECT_EQ(logs[0].inserts,
              (std::vector<std::string>{"TESTBROKER", keyText, std::to_string(geteuid()), "666"}));
    EXPECT_NE(logs[0].traceText.find("segment"), std::string::npos) << logs[0].traceText;
    // A size and flags of 0 look up an existing segment without creating one; the same id shows
    // that it was not replaced.
    EXPECT_EQ(shmget(key, 0, 0), id) << "left in place";
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // An attach count of 0 shows that the refusal left no mapping behind in this process.
    EXPECT_EQ(ds.shm_nattch, 0u);
}

TEST_F(DockelLibrary, UnknownClassNameInEvaluateRaisesMessage4) {
    cni::Node node = create("DockelDeleteNode", "d");
    nodeContext_t* context = contextOf(node);
    CciChar bogus[] = {'B', 'o', 'g', 'u', 's', 0};
    CciChar* saved = context->nodeNameP;
    // The name is swapped inside the live context because evaluate() picks the node's behaviour by
    // it, and no class called "Bogus" could be deployed.
    context->nodeNameP = bogus;
    cni::Evaluation e = engine.evaluate(node, cni::InputMessage::xml("<a/>").msgId("M1"));
    // Restored before the first ASSERT, which may leave the test early: the context must not keep
    // a pointer to the local array, and deleting the node still uses the name for its log.
    context->nodeNameP = saved;
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.type, CCI_CONFIGURATION_EXCEPTION);
    EXPECT_EQ(e.exception.messageNumber, 4);
    EXPECT_EQ(e.exception.function, "evaluate");
    EXPECT_EQ(e.exception.traceText, "Unrecognised node ('Bogus') passed to evaluate()");
    EXPECT_EQ(e.exception.inserts, (std::vector<std::string>{"TESTBROKER", "'Bogus'"}));
    // The exception comes before anything is sent on, so no terminal has received the message.
    EXPECT_TRUE(engine.outputs().empty());
}

TEST_F(DockelLibrary, UndeployLogNamesClassAndLabel) {
    struct Case {
        std::string className;
        std::string label;  // empty: never set
    };
    const std::vector<Case> cases = {{"DockelCreateNode", "createLabel"},
                                     {"DockelApplyNode", "applyLabel"},
                                     {"DockelDeleteNode", "deleteLabel"},
                                     {"DockelCreateNode", ""}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className + "(" + c.label + ")");
        cni::Node node = create(c.className, "node" + std::to_string(n++));
        if (!c.label.empty()) {
            ASSERT_EQ(engine.setAttribute(node, "label", c.label), 0);
            // Setting the broker's "label" property also fills labelP, which was null until then.
            EXPECT_EQ(text(contextOf(node)->labelP), c.label);
        }
        engine.clear();
        engine.deleteNode(node);
        // The engine keeps its records after the node is gone, so the undeploy message can be read
        // here.
        std::vector<cni::Record> logs = engine.logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].type, CCI_LOG_INFORMATION);
        EXPECT_EQ(logs[0].messageNumber, 10);
        EXPECT_EQ(logs[0].messageSource, "FLOWV2_dockel");
        EXPECT_EQ(logs[0].function, "deleteNodeContext()");
        // A label that was never set appears as an empty pair of brackets here, unlike the
        // "(null)" in the invalid path messages.
        EXPECT_EQ(logs[0].traceText,
                  "Successfully deleted node context for " + c.className + " (" + c.label + ")");
        EXPECT_EQ(logs[0].inserts, (std::vector<std::string>{"TESTBROKER", c.className, c.label}));
        EXPECT_TRUE(engine.exceptions().empty());
    }
}

TEST_F(DockelLibrary, NodesOfOneFlowShareOneRegistryEntry) {
    cni::Node a1 = create("DockelCreateNode", "a1", "flowA");
    cni::Node a2 = create("DockelApplyNode", "a2", "flowA");
    // A node of another flow comes between those of flowA, so a3 has to find an entry that is not
    // the newest one.
    cni::Node b1 = create("DockelCreateNode", "b1", "flowB");
    cni::Node a3 = create("DockelDeleteNode", "a3", "flowA");
    cni::Node c1 = create("DockelDeleteNode", "c1", "FLOWA");
    // Kept as a plain pointer: the checks below compare addresses, because equal text alone would
    // not show that the nodes share one entry.
    const CciChar* flowA = contextOf(a1)->messageFlowNameP;
    EXPECT_EQ(text(flowA), "flowA");
    EXPECT_EQ(contextOf(a2)->messageFlowNameP, flowA);
    EXPECT_EQ(contextOf(a3)->messageFlowNameP, flowA);
    EXPECT_EQ(text(contextOf(b1)->messageFlowNameP), "flowB");
    EXPECT_NE(contextOf(b1)->messageFlowNameP, flowA);
    // Names differing only in case are different flows.
    EXPECT_EQ(text(contextOf(c1)->messageFlowNameP), "FLOWA");
    EXPECT_NE(contextOf(c1)->messageFlowNameP, flowA);
    // Entries outlive their nodes: a later node of the flow finds the same entry.
    engine.deleteNode(a1);
    engine.deleteNode(a2);
    engine.deleteNode(a3);
    cni::Node a4 = create("DockelApplyNode", "a4", "flowA");
    EXPECT_EQ(contextOf(a4)->messageFlowNameP, flowA);
}

// The alarm thread starts with the first node and stops when no Create and no
// Apply node remains (Delete nodes do not keep it alive).
TEST_F(DockelLibrary, AlarmThreadFollowsCreateAndApplyNodes) {
    // The checks are relative to this count, since the test process may have other threads. No
    // Create or Apply node may exist yet, or the alarm thread would already be part of the base.
    const int base = threadCount();
    cni::Node c = create("DockelCreateNode", "c");
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1);
    cni::Node a = create("DockelApplyNode", "a");
    cni::Node d = create("DockelDeleteNode", "d");
    // Two more nodes have been added and the count is still one above the base: the nodes share a
    // single alarm thread.
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1);

    engine.deleteNode(c);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1) << "an Apply node remains";
    engine.deleteNode(a);
    EXPECT_EQ(threadCountSettledAt(base), base) << "only a Delete node remains";

    // The Delete node d is still deployed here, so the thread has to start again on a new Create
    // node and not merely on the first node in the process.
    cni::Node again = create("DockelCreateNode", "again");
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1) << "a fresh alarm thread";
    engine.deleteNode(again);
    EXPECT_EQ(threadCountSettledAt(base), base);
    engine.deleteNode(d);
    // Deleting the last node, a Delete node, has no thread left to stop and must leave the count
    // at the base.
    EXPECT_EQ(threadCountSettledAt(base), base);
}

}  // namespace
