// Notes of scope Cluster through the real plug-in: execution groups of two brokers (forked
// children loading libdockel.so) share them through a private redis-server on loopback, which
// the test starts and stops.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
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
    // A Create node's note counts are the store's, for its notes wherever they ended.
    const std::string created = ask(*xa, "counters DockelCreateNode");
    EXPECT_NE(created.find(" node=cm class=DockelCreateNode scope=Cluster copyFailures=0 "
                           "storageFull=0 created=2 usedUp=0 expired=0 deleted=2 outstanding=0"),
              std::string::npos)
        << created;
    EXPECT_NE(created.find(" node=c class=DockelCreateNode scope=Cluster copyFailures=0 "
                           "storageFull=0 created=1 usedUp=1 expired=0 deleted=0 outstanding=0"),
              std::string::npos)
        << created;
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

    std::unique_ptr<Child> successor = start(x, "A", {kCreate, kCreateMany, timed, kDelete});
    EXPECT_EQ(ask(*other, "apply a K1"), "out K1");
    EXPECT_TRUE(deadlinesGone(std::chrono::seconds(10))) << "T1 did not expire";
    EXPECT_EQ(ask(*other, "apply a T1"), "noMatch");
    EXPECT_EQ(ask(*successor, "delete d"), "out");
    EXPECT_EQ(ask(*other, "apply a K2"), "noMatch") << "deleted by the maker's successor";
    // The successor's nodes show how their predecessor's notes ended, though other processes
    // applied and expired them.
    const std::string counters = ask(*successor, "counters DockelCreateNode");
    for (const char* expected :
         {" node=c class=DockelCreateNode scope=Cluster copyFailures=0 storageFull=0 created=1 "
          "usedUp=1 expired=0 deleted=0 outstanding=0",
          " node=cm class=DockelCreateNode scope=Cluster copyFailures=0 storageFull=0 created=1 "
          "usedUp=0 expired=0 deleted=1 outstanding=0",
          " node=ct class=DockelCreateNode scope=Cluster copyFailures=0 storageFull=0 created=1 "
          "usedUp=0 expired=1 deleted=0 outstanding=0"})
        EXPECT_NE(counters.find(expected), std::string::npos) << expected << "\n" << counters;
    quit(*successor);
    quit(*other);
}

// The fields of each record of a report answer ("record=kind name=value ... | record=...").
std::vector<std::map<std::string, std::string>> records(const std::string& answer) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream words(answer);
    std::string word;
    out.emplace_back();
    while (words >> word) {
        if (word == "|") {
            out.emplace_back();
            continue;
        }
        const std::size_t eq = word.find('=');
        out.back()[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return out;
}

// The hex of an identifier as the engine makes it: its text, then zero bytes.
std::string hexId(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) out += std::string{digits[c >> 4], digits[c & 15]};
    return out + std::string(48 - out.size(), '0');
}

// The listing of the store's notes, asked of one process: every note of every broker, with its
// maker, in MsgId order, read in bounded steps (more notes than one step holds), each once; the
// filters apply to the store's notes as to the others.
TEST_F(ClusterScope, ListingShowsEveryNoteInTheStoreWithItsMaker) {
    const std::string x = globaltest::newBrokerName(), y = globaltest::newBrokerName();
    const std::string timed =
        createNode("ct", "Cluster", "NumberOfApplications=2 TimeoutSeconds=60");
    std::unique_ptr<Child> a = start(x, "A", {kCreate, timed, kApply});
    std::unique_ptr<Child> b = start(y, "B", {kCreateMany});
    ASSERT_EQ(ask(*a, "create c K1"), "out");
    ASSERT_EQ(ask(*a, "create ct T1"), "out");
    constexpr int kMany = 600;  // more than two steps of the walk
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(ask(*b, "create cm Y" + std::to_string(i)), "out");

    auto listing = records(ask(*a, "report notes store"));
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.back()["record"], "storeCount");
    EXPECT_EQ(listing.back()["notes"], std::to_string(kMany + 2));
    std::vector<std::string> ids;
    std::map<std::string, std::string> k1, t1;
    for (auto& r : listing)
        if (r["record"] == "note") {
            EXPECT_EQ(r["scope"], "Cluster");
            ids.push_back(r["msgId"]);
            if (r["msgId"] == hexId("K1"))
                k1 = r;
            if (r["msgId"] == hexId("T1"))
                t1 = r;
        }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kMany + 2));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a note listed twice";
    EXPECT_EQ(k1["broker"], x);
    EXPECT_EQ(k1["group"], "A");
    EXPECT_EQ(k1["flow"], "flow");
    EXPECT_EQ(k1["node"], "c");
    EXPECT_EQ(k1["applied"], "0");
    EXPECT_EQ(k1["allowed"], "1");
    EXPECT_EQ(k1.count("leftMs"), 0u) << "no timeout";
    EXPECT_GE(std::stoll(k1["ageMs"]), 0);
    EXPECT_GT(std::stoll(k1["storedBytes"]), 0);
    EXPECT_GT(std::stoll(t1["leftMs"]), 50000);
    EXPECT_LE(std::stoll(t1["leftMs"]), 60000);

    // Applied once of two: the listing shows it.
    ASSERT_EQ(ask(*a, "apply a T1"), "noMatch") << "T1 has no DockelName";
    ASSERT_EQ(ask(*a, "node at DockelApplyNode DockelScope=Cluster CopyDataTo=Root.XML.reply"),
              "ok");
    ASSERT_EQ(ask(*a, "apply at T1"), "out T1");
    struct Case {
        std::string filters;
        std::string count;  // storeCount's notes; "none": the store is not listed
    } cases[] = {
        {"store count", std::to_string(kMany + 2)},
        {"store count node=ct", "1"},
        {"store count node=cm", std::to_string(kMany)},
        {"store count flow=flow", std::to_string(kMany + 2)},
        {"store count flow=other", "0"},
        {"store count scope=Cluster", std::to_string(kMany + 2)},
        {"store count scope=Broker", "none"},
        {"store count id=" + hexId("K1").substr(0, 4), "1"},
        {"store count id=59", std::to_string(kMany)},
        {"count", "none"},
    };
    for (const Case& c : cases) {
        std::string count = "none";
        for (auto& r : records(ask(*a, "report notes " + c.filters)))
            if (r["record"] == "storeCount")
                count = r["notes"];
        EXPECT_EQ(count, c.count) << c.filters;
    }
    for (auto& r : records(ask(*a, "report notes store id=" + hexId("T1").substr(0, 4)))) {
        if (r["record"] == "note") {
            EXPECT_EQ(r["applied"], "1");
        }
    }

    // The process's counters answer carries the store's totals.
    const auto counters = records(ask(*a, "report counters"));
    const auto store = std::find_if(counters.begin(), counters.end(),
                                    [](auto r) { return r["record"] == "store"; });
    ASSERT_NE(store, counters.end());
    EXPECT_EQ(store->at("address"), "redis://127.0.0.1:" + std::to_string(redis->port()) + "/0");
    EXPECT_EQ(store->at("notes"), std::to_string(kMany + 2));
    EXPECT_EQ(store->at("timed"), "1");
    quit(*b);
    quit(*a);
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
