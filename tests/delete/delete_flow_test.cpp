// Delete nodes in the real plug-in: which Create nodes' notes they remove
// and where the message goes.
#include <string>
#include <vector>

#include "support/flow_fixture.h"

namespace dockeltest {
namespace {

// A Delete node matches a Create node by equal DockelName, CopyDataFrom and
// scope; it empties every matching node and leaves the others alone.
TEST_F(FlowTest, DeleteRemovesNotesOfMatchingCreateNodes) {
    struct Case {
        const char* what;
        Attributes deleteAttributes;
        const char* terminal;
        std::vector<bool> remaining;  // per Create node below: does its note survive?
    } cases[] = {
        {"name and path match two nodes",
         {{"DockelName", "D1"}},
         "out",
         {false, false, true, true}},
        {"same name, other path",
         {{"DockelName", "D1"}, {"CopyDataFrom", "Root.MQMD.ReplyToQMgr"}},
         "noMatch",
         {true, true, true, true}},
        {"other name", {{"DockelName", "D9"}}, "noMatch", {true, true, true, true}},
        {"no name matches nothing, not even unnamed nodes",
         {},
         "noMatch",
         {true, true, true, true}},
        {"path Root",
         {{"DockelName", "D2"}, {"CopyDataFrom", "Root"}},
         "out",
         {true, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cni::Node> creates = {
            create({{"DockelName", "D1"}, {"NumberOfApplications", "0"}}),
            create({{"DockelName", "D1"}, {"NumberOfApplications", "0"}}),
            create({{"DockelName", "D2"}, {"CopyDataFrom", "Root"}, {"NumberOfApplications", "0"}}),
            create({{"NumberOfApplications", "0"}}),
        };
        for (size_t i = 0; i < creates.size(); ++i)
            ASSERT_EQ(route(creates[i], request("K" + std::to_string(i))), "out");
        cni::Node del = remover(c.deleteAttributes);
        EXPECT_EQ(route(del, request("anything")), c.terminal);
        EXPECT_EQ(out(del, c.terminal).at(0).text("MQMD.ReplyToQ"), "REPLYQ")
            << "passed on unchanged";
        cni::Node ap = apply();
        for (size_t i = 0; i < creates.size(); ++i)
            EXPECT_EQ(route(ap, reply("R", "K" + std::to_string(i))),
                      c.remaining[i] ? "out" : "noMatch")
                << "note of Create node " << i;
        undeploy(ap);
        undeploy(del);
        for (auto it = creates.rbegin(); it != creates.rend(); ++it) undeploy(*it);
        h.clear();
    }
}

// A matching Create node without notes still counts: the message goes to "out".
TEST_F(FlowTest, DeleteWithMatchingEmptyNodeGoesToOut) {
    create({{"DockelName", "E"}});
    cni::Node del = remover({{"DockelName", "E"}});
    EXPECT_EQ(route(del, request("X")), "out");
    EXPECT_TRUE(errorLogs().empty());
}

}  // namespace
}  // namespace dockeltest
