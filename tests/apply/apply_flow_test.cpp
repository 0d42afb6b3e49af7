// Create and Apply nodes in the real plug-in, through the engine: the
// request/reply road, every MatchOn rule, application counts, the name
// filter, the order in which several notes are applied, and undeployment.
#include <string>
#include <vector>

#include "support/flow_fixture.h"

namespace dockeltest {
namespace {

// The main road: a request leaves a note, the reply gets the request's
// ReplyToQ written into its own and leaves through "out"; the note is used
// up, so a second reply goes to "noMatch" unchanged.
TEST_F(FlowTest, ReplyGetsRequestReplyToQueueOnce) {
    cni::Node c = create();
    cni::Node a = apply();

    ASSERT_EQ(route(c, request("REQ1", "", "CLIENT.REPLY")), "out");
    EXPECT_EQ(out(c, "out").at(0).text("MQMD.ReplyToQ"), "CLIENT.REPLY");  // passed on unchanged

    ASSERT_EQ(route(a, reply("REP1", "REQ1")), "out");
    cni::Output applied = out(a, "out").at(0);
    EXPECT_EQ(applied.text("MQMD.ReplyToQ"), "CLIENT.REPLY");
    EXPECT_EQ(applied.at("MQMD.MsgId").bytesValue, id("REP1"));
    EXPECT_EQ(applied.at("MQMD.CorrelId").bytesValue, id("REQ1"));
    EXPECT_NE(applied.find("XML.reply"), nullptr) << "the rest of the reply is kept";

    ASSERT_EQ(route(a, reply("REP2", "REQ1")), "noMatch");
    EXPECT_EQ(out(a, "noMatch").at(0).text("MQMD.ReplyToQ"), "");
    EXPECT_TRUE(errorLogs().empty());
}

// Each MatchOn rule compares its identifier of the new message with its
// stored identifier; a null identifier in the compared field means no search.
TEST_F(FlowTest, MatchOnRules) {
    struct Case {
        const char* matchOn;
        std::string requestMsgId, requestCorrelId;
        std::string replyMsgId, replyCorrelId;
        const char* expected;
    } cases[] = {
        {"MsgId=OldMsgId", "M1", "C1", "M1", "x", "out"},
        {"MsgId=OldMsgId", "M1", "C1", "C1", "M1", "noMatch"},
        {"MsgId=OldCorrelId", "M1", "C1", "C1", "x", "out"},
        {"MsgId=OldCorrelId", "M1", "C1", "M1", "C1", "noMatch"},
        {"CorrelId=OldCorrelId", "M1", "C1", "x", "C1", "out"},
        {"CorrelId=OldCorrelId", "M1", "C1", "C1", "M1", "noMatch"},
        {"CorrelId=OldMsgId", "M1", "C1", "x", "M1", "out"},
        {"CorrelId=OldMsgId", "M1", "C1", "M1", "C1", "noMatch"},
        // A null CorrelId is not searched for, even though a stored null MsgId would match it.
        {"CorrelId=OldMsgId", "", "C1", "x", "", "noMatch"},
        {"MsgId=OldMsgId", "", "C1", "", "x", "noMatch"},
        // MsgId=OldCorrelId: a null new MsgId is not searched for, though a stored null
        // CorrelId would match it; a stored null CorrelId never matches a real MsgId.
        {"MsgId=OldCorrelId", "M1", "", "", "x", "noMatch"},
        {"MsgId=OldCorrelId", "M1", "", "M1", "x", "noMatch"},
        // CorrelId=OldCorrelId: the same with the new CorrelId.
        {"CorrelId=OldCorrelId", "M1", "", "x", "", "noMatch"},
        {"CorrelId=OldCorrelId", "M1", "", "x", "M1", "noMatch"},
        {"CorrelId=OldCorrelId", "", "C1", "", "C1", "out"},
        {"MsgId+CorrelId=OldMsgId+OldCorrelId", "M1", "C1", "M1", "C1", "out"},
        {"MsgId+CorrelId=OldMsgId+OldCorrelId", "M1", "C1", "M1", "x", "noMatch"},
        // One null identifier still searches, with its zero bytes in the key.
        {"MsgId+CorrelId=OldMsgId+OldCorrelId", "M1", "", "M1", "", "out"},
        {"MsgId+CorrelId=OldMsgId+OldCorrelId", "", "", "", "", "noMatch"},
        {"AllMessages", "M1", "C1", "", "", "out"},
        {"anything else", "M1", "C1", "q", "r", "out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.matchOn) + " request " + c.requestMsgId + "/" +
                     c.requestCorrelId + " reply " + c.replyMsgId + "/" + c.replyCorrelId);
        cni::Node cr = create();
        cni::Node ap = apply({{"MatchOn", c.matchOn}});
        ASSERT_EQ(route(cr, request(c.requestMsgId, c.requestCorrelId, "STORED")), "out");
        EXPECT_EQ(route(ap, reply(c.replyMsgId, c.replyCorrelId)), c.expected);
        if (std::string(c.expected) == "out") {
            EXPECT_EQ(out(ap, "out").at(0).text("MQMD.ReplyToQ"), "STORED");
        }
        undeploy(ap);
        undeploy(cr);
        h.clear();
    }
}

// A note is removed on its NumberOfApplications-th application; 0 means
// it is applied for as long as it exists.
TEST_F(FlowTest, NumberOfApplications) {
    struct Case {
        const char* limit;
        int outs;
    } cases[] = {{"1", 1}, {"3", 3}, {"0", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("NumberOfApplications ") + c.limit);
        cni::Node cr = create({{"NumberOfApplications", c.limit}});
        cni::Node ap = apply();
        ASSERT_EQ(route(cr, request("REQ")), "out");
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(route(ap, reply("R", "REQ")), i < c.outs ? "out" : "noMatch")
                << "reply " << i;
        undeploy(ap);
        undeploy(cr);
        h.clear();
    }
}

// An Apply node with a DockelName applies only notes of Create nodes with
// that name; one without a name applies every matching note.
TEST_F(FlowTest, DockelNameFilter) {
    cni::Node d1 = create({{"DockelName", "D1"}});
    cni::Node d2 = create({{"DockelName", "D2"}});
    cni::Node unnamed = create();
    ASSERT_EQ(route(d1, request("K", "", "Q.D1")), "out");
    ASSERT_EQ(route(d2, request("K", "", "Q.D2")), "out");
    ASSERT_EQ(route(unnamed, request("K", "", "Q.NONE")), "out");

    cni::Node applyD2 = apply({{"DockelName", "D2"}});
    cni::Node applyD3 = apply({{"DockelName", "D3"}});
    cni::Node applyAny = apply();
    EXPECT_EQ(route(applyD3, reply("R", "K")), "noMatch");
    ASSERT_EQ(route(applyD2, reply("R", "K")), "out");
    EXPECT_EQ(out(applyD2, "out").at(0).text("MQMD.ReplyToQ"), "Q.D2");
    EXPECT_EQ(route(applyD2, reply("R", "K")), "noMatch");
    // The two notes left are applied in the order they were made; the last value stays.
    ASSERT_EQ(route(applyAny, reply("R", "K")), "out");
    EXPECT_EQ(out(applyAny, "out").at(0).text("MQMD.ReplyToQ"), "Q.NONE");
    EXPECT_EQ(route(applyAny, reply("R", "K")), "noMatch");
}

// Several matching notes are written one after the other into the same
// target: their stored children are appended in MsgId order, and a target
// path that does not exist yet is created.
TEST_F(FlowTest, AllMessagesAppliesEveryNoteInMsgIdOrder) {
    cni::Node cr = create({{"CopyDataFrom", "Root.XML.order"}});
    cni::Node ap = apply({{"MatchOn", "AllMessages"}, {"CopyDataTo", "Root.XML.reply.items"}});
    for (const char* id : {"B", "C", "A"}) {
        std::string body = std::string("<order><item>") + id + "</item><n>1</n></order>";
        ASSERT_EQ(route(cr, cni::InputMessage::xml(body).msgId(id)), "out");
    }
    ASSERT_EQ(route(ap, reply("R", "")), "out");
    std::vector<cni::Output> outputs = out(ap, "out");
    const cni::Element& items = outputs.at(0).at("XML.reply.items");
    std::vector<std::string> seen;
    for (const cni::Element& child : items.children)  // XML text is an unnamed value child
        seen.push_back(child.name + "=" +
                       (child.children.empty() ? "" : child.children[0].valueText()));
    std::vector<std::string> expected;
    for (const char* id : {"A", "B", "C"}) {
        expected.push_back(std::string("item=") + id);
        expected.push_back("n=1");
    }
    EXPECT_EQ(seen, expected) << items.dump();
    EXPECT_EQ(route(ap, reply("R", "")), "noMatch");
}

// "Root" stores the whole message tree, which is rebuilt below the target.
TEST_F(FlowTest, WholeMessageStoredAndRebuilt) {
    cni::Node cr = create({{"CopyDataFrom", "Root"}});
    cni::Node ap = apply({{"CopyDataTo", "Root.XML.reply.request"}});
    ASSERT_EQ(route(cr, cni::InputMessage::xml("<order><qty>3</qty></order>").msgId("W")), "out");
    ASSERT_EQ(route(ap, reply("R", "W")), "out");
    std::vector<cni::Output> outputs = out(ap, "out");
    const cni::Element& copy = outputs.at(0).at("XML.reply.request");
    EXPECT_EQ(copy.at("XML.order.qty").children.at(0).valueText(), "3") << copy.dump();
    EXPECT_NE(copy.find("MQMD.MsgId"), nullptr) << copy.dump();
}

// Undeploying a Create node frees its notes.
TEST_F(FlowTest, UndeployFreesNotes) {
    cni::Node cr = create({{"NumberOfApplications", "0"}});
    cni::Node ap = apply({{"MatchOn", "AllMessages"}});
    for (const char* id : {"U1", "U2", "U3"}) ASSERT_EQ(route(cr, request(id)), "out");
    ASSERT_EQ(route(ap, reply("R", "")), "out");
    undeploy(cr);
    EXPECT_EQ(route(ap, reply("R", "")), "noMatch");
}

// A node further down the flow that raises an exception: the exception
// reaches the broker; the Create node's note stays stored and the Apply
// node's application stays counted.
TEST_F(FlowTest, DownstreamExceptionIsPassedOn) {
    static const CciChar source[] = {'T', 'E', 'S', 'T', 0};
    auto thrower = [](CciMessage*) {
        cciThrowException(nullptr, CCI_USER_EXCEPTION, "test", 1, "thrower", source, 4242,
                          "downstream failure", static_cast<const char*>(nullptr));
    };
    cni::Node cr = make("DockelCreateNode", {}, false);
    h.sink(cr, "out", thrower);
    cni::Evaluation e = h.evaluate(cr, request("EX"));
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.messageNumber, 4242);

    cni::Node ap = make("DockelApplyNode", {}, false);
    h.sink(ap, "out", thrower);
    h.capture(ap, "noMatch");
    e = h.evaluate(ap, reply("R", "EX"));
    ASSERT_TRUE(e.threw) << "the note was stored before the exception";
    EXPECT_EQ(e.exception.messageNumber, 4242);
    EXPECT_EQ(route(ap, reply("R", "EX")), "noMatch") << "the application was counted";
}

}  // namespace
}  // namespace dockeltest
