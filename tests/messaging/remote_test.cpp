// The messaging interface on a RabbitMQ node (a remote queue manager): one
// private node for the whole program, on loopback.
#include "messaging/remote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "messaging/mqi.h"
#include "support/messaging.h"
#include "support/servers.h"

namespace {

using namespace mqtest;

// Runs the messaging calls against a RabbitMQ node that a global test environment starts once and
// deletes after the last test; this pointer is null outside that span. For each test the fixture
// creates queue manager RQM, empties its queues through an admin session and opens A.Q once for
// output and once for input. Some tests add a second connection to see what another reader sees.
// The node is shared by the tests, so the one that stops it has to come last.
servers::Rabbit* rabbit = nullptr;

class RabbitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { rabbit = new servers::Rabbit; }
    void TearDown() override {
        delete rabbit;
        rabbit = nullptr;
    }
};
// GoogleTest owns the registered environment and deletes it. The initializer runs before main, so
// SetUp has made the node before the first test starts.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RabbitEnvironment);

// A remote queue manager RQM with fresh queues A.Q and B.Q (emptied first:
// the node outlives each test).
class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        if (rabbit == nullptr || !rabbit->ok()) {
            GTEST_SKIP() << (rabbit ? rabbit->why() : "no broker");
        }
        dkmq::createRemoteQmgr(root.path(), "RQM", rabbit->url());
        dkmq::RemoteSession admin(rabbit->url(), "RQM");
        for (const char* q : {"A.Q", "B.Q"}) {
            // The queue has to exist before it can be cleared. Each test repeats this pair, so
            // defining a queue that an earlier test left behind must succeed.
            admin.defineQueue(q);
            admin.clearQueue(q);
        }
        h = connect("RQM", &codes);
        ASSERT_EQ(codes.rc, MQRC_NONE);
        out = open(h, "A.Q", MQOO_OUTPUT);
        in = open(h, "A.Q", MQOO_INPUT_AS_Q_DEF);
    }
    void TearDown() override {
        // TearDown runs even after SetUp has skipped the test; h then still has its unusable
        // initial value and there is no connection to end.
        if (h != MQHC_UNUSABLE_HCONN) {
            disconnect(h);
        }
    }
    static MQMD withCorrel(const std::string& tag) {
        MQMD md = {MQMD_DEFAULT};
        // Copies at most the 24 bytes of the field. A shorter tag leaves the default zeros behind
        // it: "c1" becomes two characters and 22 zero bytes.
        std::memcpy(md.CorrelId, tag.data(), std::min(tag.size(), sizeof md.CorrelId));
        return md;
    }

    TempRoot root;
    Codes codes;
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQHOBJ out = 0;
    MQHOBJ in = 0;
};

TEST_F(Remote, DescriptorFieldsAndExpiryTravelThroughTheBroker) {
    MQMD md = withCorrel("c1");
    md.MsgType = MQMT_REQUEST;
    md.Persistence = MQPER_PERSISTENT;
    // Expiry counts tenths of a second, so this is one minute. Time spent on the queue is taken
    // off, which is why the get accepts 1 to 600 and not exactly 600.
    md.Expiry = 600;
    setName(md.ReplyToQ, "B.Q");
    ASSERT_EQ(put(h, out, md, "hello").rc, MQRC_NONE);
    Got g = getAny(h, in);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "hello");
    // The descriptor went in with no MsgId, so this compares against the one the put generated and
    // wrote back into md.
    EXPECT_EQ(0, std::memcmp(g.md.MsgId, md.MsgId, 24));
    EXPECT_EQ(0, std::memcmp(g.md.CorrelId, md.CorrelId, 24));
    EXPECT_EQ(dkmq::fieldText(g.md.ReplyToQ, 48), "B.Q");
    // The test named only a reply queue; the put fills in the queue manager it is connected to.
    EXPECT_EQ(dkmq::fieldText(g.md.ReplyToQMgr, 48), "RQM");
    EXPECT_EQ(g.md.Persistence, MQPER_PERSISTENT);
    EXPECT_GT(g.md.Expiry, 0);
    EXPECT_LE(g.md.Expiry, 600);

    md = {MQMD_DEFAULT};
    md.Expiry = 1;  // a tenth of a second
    ASSERT_EQ(put(h, out, md, "stale").rc, MQRC_NONE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the expiry is the behaviour
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    Codes c;
    EXPECT_EQ(open(h, "NO.SUCH.Q", MQOO_OUTPUT, &c), MQHO_UNUSABLE_HOBJ);
    EXPECT_EQ(c.rc, MQRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(Remote, SelectionByCorrelIdLeavesOtherMessagesInPlaceForTheirReader) {
    for (const char* tag : {"x", "y", "z"}) {
        MQMD md = withCorrel(tag);
        ASSERT_EQ(put(h, out, md, tag).rc, MQRC_NONE);
    }
    // z was put last, so this get has to pass over x and y without consuming them.
    Got z = get(h, in, withCorrel("z"));
    ASSERT_EQ(z.codes.rc, MQRC_NONE);
    EXPECT_EQ(z.body, "z");
    EXPECT_EQ(get(h, in, withCorrel("nobody"), MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 50).codes.rc,
              MQRC_NO_MSG_AVAILABLE);
    // Another reader finds the rest in arrival order.
    MQHCONN other = connect("RQM");
    // Shared input is needed because the fixture's own input handle on A.Q is still open. Reading
    // x before y shows that the selective get did not move them.
    MQHOBJ otherIn = open(other, "A.Q", MQOO_INPUT_SHARED);
    EXPECT_EQ(getAny(other, otherIn).body, "x");
    EXPECT_EQ(getAny(other, otherIn).body, "y");
    disconnect(other);
}

TEST_F(Remote, SyncpointPutsAppearAtCommitAndBackedOutGetsComeBackCounted) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "later", MQPMO_SYNCPOINT).rc, MQRC_NONE);
    MQHCONN other = connect("RQM");
    MQHOBJ otherIn = open(other, "A.Q", MQOO_INPUT_SHARED);
    // The put is still uncommitted, so a second connection must find the queue empty until MQCMIT
    // on h.
    EXPECT_EQ(getAny(other, otherIn).codes.rc, MQRC_NO_MSG_AVAILABLE);
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);

    Got g = getAny(other, otherIn, MQGMO_SYNCPOINT);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.md.BackoutCount, 0);
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);  // held by the unit of work
    // Backing out returns the message to the queue and adds one to its count: 0 on the first
    // delivery, 1 on the next.
    MQBACK(other, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);
    g = getAny(other, otherIn, MQGMO_SYNCPOINT);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "later");
    EXPECT_EQ(g.md.BackoutCount, 1);
    MQCMIT(other, &c.cc, &c.rc);
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);

    md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "never", MQPMO_SYNCPOINT).rc, MQRC_NONE);
    MQBACK(h, &c.cc, &c.rc);
    EXPECT_EQ(getAny(other, otherIn).codes.rc, MQRC_NO_MSG_AVAILABLE);
    disconnect(other);
}

// Last: it restarts the node.
TEST_F(Remote, ZPersistentMessagesSurviveABrokerRestartAndTheConnectionComesBack) {
    MQMD md = {MQMD_DEFAULT};
    md.Persistence = MQPER_PERSISTENT;
    // Both messages are persistent, but only this one is outside a unit of work. "held" is never
    // committed, so it must not outlive the lost connection.
    ASSERT_EQ(put(h, out, md, "durable").rc, MQRC_NONE);
    ASSERT_EQ(put(h, out, md, "held", MQPMO_SYNCPOINT).rc, MQRC_NONE);
    ASSERT_TRUE(rabbit->restart()) << rabbit->why();
    // The first call finds the connection gone; the unit of work went with it.
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_CONNECTION_BROKEN);
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    // The commit reports the lost unit of work instead of success, so a caller learns that "held"
    // is gone. The empty queue after "durable" confirms it.
    EXPECT_EQ(c.rc, MQRC_BACKED_OUT);
    Got g = getAny(h, in);  // connected again
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "durable");
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    // A stopped broker: a clear reason, and no hang.
    rabbit->stop();
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_CONNECTION_BROKEN);
    // Asked twice, because the reason must stay the same after the first failed attempt to connect
    // again. A new connection gets a different reason, below.
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_CONNECTION_BROKEN);
    MQHCONN none = connect("RQM", &c);
    EXPECT_EQ(c.rc, MQRC_Q_MGR_NOT_AVAILABLE);
    (void)none;
}

}  // namespace
