// Notes of scope Cluster through the real plug-in: execution groups of two brokers (forked
// children loading libdockel.so) share them through a private redis-server on loopback, which
// the test starts and stops.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/global_test_support.h"
#include "integration/scripted_group.h"
#include "support/servers.h"

namespace {

servers::Redis* redis = nullptr;

// An integer reply of a raw command on a connection of the test's own; -1 when it failed.
long long rawInteger(const char* command) {
    redisContext* c = redisConnect("127.0.0.1", redis->port());
    long long value = -1;
    if (c != nullptr && c->err == 0) {
        if (auto* r = static_cast<redisReply*>(redisCommand(c, command))) {
            value = r->type == REDIS_REPLY_INTEGER ? r->integer
                                                   : (r->type == REDIS_REPLY_STATUS ? 0 : -1);
            freeReplyObject(r);
        }
    }
    if (c != nullptr)
        redisFree(c);
    return value;
}

class ClusterScope : public globaltest::GlobalStorage {
  protected:
    static void SetUpTestSuite() {
        globaltest::GlobalStorage::SetUpTestSuite();
        redis = new servers::Redis();
    }
    static void TearDownTestSuite() {
        delete redis;
        redis = nullptr;
    }
    void SetUp() override {
        if (!redis->ok())
            GTEST_SKIP() << redis->why();
        ASSERT_EQ(rawInteger("FLUSHALL"), 0);
        // The children read these when their plug-in first meets scope Cluster.
        setenv("DOCKEL_NOTE_STORE", redis->url().c_str(), 1);
        setenv("DOCKEL_NOTE_STORE_TIMEOUT_MS", "500", 1);
    }
    void TearDown() override { unsetenv("DOCKEL_NOTE_STORE"); }

    std::unique_ptr<Child> start(const std::string& broker, const std::string& group,
                                 const std::vector<std::string>& nodes) {
        auto child = std::make_unique<Child>(
            [broker, group](Child& self) { return scriptedGroup(self, broker, group); });
        EXPECT_EQ(readLine(*child, 30000), "ready") << group;
        for (const std::string& line : nodes) EXPECT_EQ(ask(*child, line), "ok") << line;
        return child;
    }
    static void quit(Child& child) {
        sendLine(child, "quit");
        EXPECT_EQ(child.exitStatus(), 0);
    }
    // Waits until the store holds no note with a deadline any more.
    static bool deadlinesGone(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (rawInteger("ZCARD dockel:ex") != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

const std::string kCreate = createNode("c", "Cluster", "DockelName=n NumberOfApplications=1");
const std::string kCreateMany = createNode("cm", "Cluster", "DockelName=n NumberOfApplications=0");
const std::string kApply = applyNode("a", "Cluster", "DockelName=n");
const std::string kDelete =
    "node d DockelDeleteNode DockelScope=Cluster DockelName=n CopyDataFrom=Root.XML.request";

// Two execution groups of each of two brokers: a note made in any of them is applied in any
// other, once; Delete removes only the notes of its own broker and execution group.
TEST_F(ClusterScope, ExecutionGroupsOfTwoBrokersShareNotes) {
    const std::string x = globaltest::newBrokerName(), y = globaltest::newBrokerName();
    const std::vector<std::string> nodes = {kCreate, kCreateMany, kApply, kDelete};
    std::unique_ptr<Child> xa = start(x, "A", nodes), xb = start(x, "B", nodes);
    std::unique_ptr<Child> ya = start(y, "A", nodes), yb = start(y, "B", nodes);

    ASSERT_EQ(ask(*xa, "create c M1"), "out");
    EXPECT_EQ(ask(*yb, "apply a M1"), "out M1");
    EXPECT_EQ(ask(*xb, "apply a M1"), "noMatch") << "used up on another broker";
    ASSERT_EQ(ask(*yb, "create c M2"), "out");
    EXPECT_EQ(ask(*xa, "apply a M2"), "out M2");

    ASSERT_EQ(ask(*xa, "create cm D"), "out");
    ASSERT_EQ(ask(*ya, "create cm D"), "out");
    ASSERT_EQ(ask(*xa, "note cm D2 D x"), "out");
    EXPECT_EQ(ask(*xb, "apply a D"), "out D,D,D2");
    EXPECT_EQ(ask(*xa, "delete d"), "out");
    EXPECT_EQ(ask(*xb, "apply a D"), "out D") << "y's note stays";

    // The nodes count what they did with Cluster notes.
    EXPECT_NE(
        ask(*yb, "counters DockelApplyNode").find(" scope=Cluster applied=1 usedUp=1 noMatch=0"),
        std::string::npos);
    EXPECT_NE(ask(*xb, "counters DockelApplyNode").find(" applied=4 usedUp=0 noMatch=1"),
              std::string::npos);
    EXPECT_NE(ask(*xa, "counters DockelCreateNode").find(" created=2 "), std::string::npos);
    EXPECT_NE(ask(*xa, "counters DockelDeleteNode").find(" deleted=2 "), std::string::npos);
    for (Child* c : {yb.get(), ya.get(), xb.get(), xa.get()}) quit(*c);
}

// Several processes of two brokers apply the same note with NumberOfApplications 1 at once:
// exactly one of them gets it, every time.
TEST_F(ClusterScope, NoteWithOneApplicationIsAppliedOnceUnderRaces) {
    const std::string x = globaltest::newBrokerName(), y = globaltest::newBrokerName();
    std::vector<std::unique_ptr<Child>> groups;
    for (const std::string& broker : {x, y})
        for (const char* group : {"A", "B"})
            groups.push_back(start(broker, group, {kCreate, kApply}));
    for (int round = 0; round < 15; ++round) {
        const std::string id = "R" + std::to_string(round);
        ASSERT_EQ(ask(*groups[round % groups.size()], "create c " + id), "out");
        for (auto& g : groups) sendLine(*g, "apply a " + id);
        int applied = 0;
        for (auto& g : groups) {
            const std::string answer = readLine(*g, 30000);
            EXPECT_TRUE(answer == "out " + id || answer == "noMatch") << answer;
            applied += answer == "out " + id ? 1 : 0;
        }
        EXPECT_EQ(applied, 1) << id;
    }
    for (auto& g : groups) quit(*g);
}

// Equal keys come back in creation order on each index, whoever made them; AllMessages gives
// this process's own notes of the narrower scopes first, then the Cluster notes in MsgId order.
TEST_F(ClusterScope, OrderOfEveryMatchRuleAcrossBrokers) {
    const std::string x = globaltest::newBrokerName(), y = globaltest::newBrokerName();
    const std::string many = createNode("cb", "Cluster", "NumberOfApplications=0");
    std::unique_ptr<Child> a = start(x, "A", {many});
    std::unique_ptr<Child> b = start(y, "B", {many});
    std::unique_ptr<Child> r =
        start(x, "R",
              {createNode("local", "ExecutionGroup", "NumberOfApplications=0"),
               applyNode("am", "Cluster", "MatchOn=MsgId=OldMsgId"),
               applyNode("ac", "Cluster", "MatchOn=CorrelId=OldCorrelId"),
               applyNode("ab", "Cluster", "MatchOn=MsgId+CorrelId=OldMsgId+OldCorrelId"),
               applyNode("all", "Cluster", "MatchOn=AllMessages")});
    ASSERT_EQ(ask(*a, "note cb first K L"), "out");
    ASSERT_EQ(ask(*b, "note cb other J L"), "out");
    ASSERT_EQ(ask(*b, "note cb second K L"), "out");
    ASSERT_EQ(ask(*a, "note cb other2 K M"), "out");
    ASSERT_EQ(ask(*b, "note cb third K L"), "out");
    ASSERT_EQ(ask(*r, "note local own Z Z"), "out");

    EXPECT_EQ(ask(*r, "reply am K x"), "out first,second,other2,third");
    EXPECT_EQ(ask(*r, "reply ac x L"), "out first,other,second,third");
    EXPECT_EQ(ask(*r, "reply ab K L"), "out first,second,third");
    EXPECT_EQ(ask(*r, "reply all x x"), "out own,other,first,second,other2,third");
    for (Child* c : {r.get(), b.get(), a.get()}) quit(*c);
}

// A note outlives its maker: after a kill -9 it is applied elsewhere, the successor of the
// maker's execution group does not clean it up, and the successor's Delete node reaches it.
// A note with a timeout expires even though its maker never comes back.
TEST_F(ClusterScope, NotesSurviveTheirMakersDeathAndStillExpire) {
    const std::string x = globaltest::newBrokerName(), y = globaltest::newBrokerName();
    const std::string timed =
        createNode("ct", "Cluster", "DockelName=n NumberOfApplications=0 TimeoutSeconds=1");
    std::unique_ptr<Child> maker = start(x, "A", {kCreate, kCreateMany, timed});
    std::unique_ptr<Child> other = start(y, "B", {kApply});
    ASSERT_EQ(ask(*maker, "create c K1"), "out");
    ASSERT_EQ(ask(*maker, "create cm K2"), "out");
    ASSERT_EQ(ask(*maker, "create ct T1"), "out");
    kill(maker->pid(), SIGKILL);
    EXPECT_NE(maker->exitStatus(), 0);
    maker.reset();

    std::unique_ptr<Child> successor = start(x, "A", {kCreate, kCreateMany, kDelete});
    EXPECT_EQ(ask(*other, "apply a K1"), "out K1");
    EXPECT_TRUE(deadlinesGone(std::chrono::seconds(10))) << "T1 did not expire";
    EXPECT_EQ(ask(*other, "apply a T1"), "noMatch");
    EXPECT_EQ(ask(*successor, "delete d"), "out");
    EXPECT_EQ(ask(*other, "apply a K2"), "noMatch") << "deleted by the maker's successor";
    quit(*successor);
    quit(*other);
}

// A store that is gone: Create and Apply raise message 24 without hanging, and the same
// process goes on once the store is back.
TEST_F(ClusterScope, StoreGoneRaises24AndTheNodeRecovers) {
    const std::string x = globaltest::newBrokerName();
    std::unique_ptr<Child> g = start(x, "A", {kCreate, kApply});
    ASSERT_EQ(ask(*g, "create c S1"), "out");
    redis->stop();
    EXPECT_EQ(ask(*g, "create c S2"), "threw 24");
    EXPECT_EQ(ask(*g, "apply a S1"), "threw 24");
    ASSERT_TRUE(redis->start()) << redis->why();
    EXPECT_EQ(ask(*g, "create c S3"), "out");
    EXPECT_EQ(ask(*g, "apply a S3"), "out S3");
    quit(*g);
}

// Scope Cluster without a note store is refused when the attribute is set.
TEST_F(ClusterScope, ClusterScopeWithoutAStoreIsRefused) {
    unsetenv("DOCKEL_NOTE_STORE");
    const std::string x = globaltest::newBrokerName();
    std::unique_ptr<Child> g = start(x, "A", {});
    EXPECT_EQ(ask(*g, createNode("c", "Cluster")), "refused DockelScope=Cluster");
    EXPECT_EQ(ask(*g, createNode("e", "ExecutionGroup")), "ok");
    quit(*g);
}

}  // namespace
