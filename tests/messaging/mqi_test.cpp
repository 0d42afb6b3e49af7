// The messaging calls against a real queue manager in a private root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "messaging/volatile.h"
#include "support/messaging.h"

// Drives the MQ calls against a real queue manager in a private directory and compares codes,
// message contents and queue depths with exact values. The Messaging fixture gives its tests a
// fresh QM1 with two empty queues and one connection with an output and an input handle on A.Q. A
// second party is a thread or a forked child with its own connection. Both sides are kept in step
// through pipes or by watching how many gets wait on the doorbell, so that a put, kill or state
// change comes at the intended moment. This C function supplies the record defaults that the first
// test compares with C++.
extern "C" void dockelMqCDefaults(MQMD* md, MQOD* od, MQPMO* pmo, MQGMO* gmo);

namespace {

using namespace mqtest;

// The records' default initialisers give the same bytes in C and C++.
TEST(MessagingRecords, DefaultsAreTheSameInCAndCpp) {
    MQMD md;
    MQOD od;
    MQPMO pmo;
    MQGMO gmo;
    // Filled with a non-zero pattern first, so that a byte the C function failed to write could
    // not match merely by having been zero already.
    std::memset(&md, 0x5a, sizeof md);
    std::memset(&od, 0x5a, sizeof od);
    std::memset(&pmo, 0x5a, sizeof pmo);
    std::memset(&gmo, 0x5a, sizeof gmo);
    dockelMqCDefaults(&md, &od, &pmo, &gmo);
    MQMD cppMd = {MQMD_DEFAULT};
    MQOD cppOd = {MQOD_DEFAULT};
    MQPMO cppPmo = {MQPMO_DEFAULT};
    MQGMO cppGmo = {MQGMO_DEFAULT};
    // Compares whole records, sized by the C++ side. A difference in field order, padding or any
    // default value shows up, which a comparison field by field could miss.
    EXPECT_EQ(0, std::memcmp(&md, &cppMd, sizeof md));
    EXPECT_EQ(0, std::memcmp(&od, &cppOd, sizeof od));
    EXPECT_EQ(0, std::memcmp(&pmo, &cppPmo, sizeof pmo));
    EXPECT_EQ(0, std::memcmp(&gmo, &cppGmo, sizeof gmo));
    // Ties the length constants to the layout: version 2 is the whole record, and version 1 ends
    // exactly where GroupId begins.
    EXPECT_EQ(sizeof(MQMD), size_t(MQMD_LENGTH_2));
    EXPECT_EQ(offsetof(MQMD, GroupId), size_t(MQMD_LENGTH_1));
}

// Tests may disconnect h and connect again. Handles in out and in belong to the old connection, so
// a test that reconnects must open again those it goes on using.
class Messaging : public ::testing::Test {
  protected:
    // Stops at the first failure, since the queue handles depend on the connection. Valid queue
    // handles are positive.
    void SetUp() override {
        root.qmgr("QM1", {"A.Q", "B.Q"});
        h = connect("QM1", &codes);
        ASSERT_EQ(codes.rc, MQRC_NONE);
        // Failing while quiescing applies to the open alone: the quiescing test later puts through
        // this handle without that option and succeeds.
        out = open(h, "A.Q", MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING);
        in = open(h, "A.Q", MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING);
        ASSERT_GT(out, 0);
        ASSERT_GT(in, 0);
    }
    void TearDown() override {
        // disconnect() sets the handle to the unusable value, so a test that has already
        // disconnected, or a connect that failed, leaves nothing to do here.
        if (h != MQHC_UNUSABLE_HCONN) {
            disconnect(h);
        }
    }
    // Opens a store of its own on each call and so reads the shared state rather than the view of
    // connection h. Messages got under syncpoint still count until the commit. The queue must
    // exist, because the result of the lookup is dereferenced as it is.
    int64_t depth(const std::string& queue = "A.Q") {
        dkmq::Store store(root.path(), "QM1");
        return store.findQueue(queue)->depth;
    }
    // Copies at most 24 bytes and leaves the rest zero: "red" becomes three letters and 21 zero
    // bytes. The MsgId stays zero, so as a selection this matches on the CorrelId alone.
    static MQMD withCorrel(const std::string& tag) {
        MQMD md = {MQMD_DEFAULT};
        std::memcpy(md.CorrelId, tag.data(), std::min(tag.size(), sizeof md.CorrelId));
        return md;
    }

    // Lives until after TearDown, so the connection is closed before this object is destroyed.
    TempRoot root;
    Codes codes;
    // Starts as unusable because TearDown also runs when SetUp has failed, and must then not
    // disconnect a handle that was never obtained.
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQHOBJ out = 0;
    MQHOBJ in = 0;
};

// ---- Round trips ---------------------------------------------------------------------

TEST_F(Messaging, DescriptorFieldsSurviveTheRoundTrip) {
    MQMD md = {MQMD_DEFAULT};
    // GroupId and MsgSeqNumber lie beyond the end of a version 1 record, so both the put and the
    // later get have to ask for version 2.
    md.Version = MQMD_VERSION_2;
    md.Report = 0x100;
    md.MsgType = MQMT_REQUEST;
    md.Feedback = 7;
    md.Encoding = 0x111;
    md.CodedCharSetId = 819;
    std::memcpy(md.Format, MQFMT_STRING, 8);
    md.Priority = 4;
    md.Persistence = MQPER_PERSISTENT;
    std::memset(md.CorrelId, 0xc5, sizeof md.CorrelId);
    // ReplyToQMgr is left blank on purpose; the put has to fill in the local name, and the get
    // must return it.
    setName(md.ReplyToQ, "B.Q");
    std::memset(md.GroupId, 0x11, sizeof md.GroupId);
    md.MsgSeqNumber = 3;
    // The put writes into md. The checks that follow read what it assigned, and md then serves as
    // the expected value for the get.
    ASSERT_EQ(put(h, out, md, "hello").rc, MQRC_NONE);

    // The put reports the assigned identifier and the context it filled in.
    EXPECT_FALSE(dkmq::isZeroId(md.MsgId));
    EXPECT_EQ(dkmq::fieldText(md.ReplyToQMgr, 48), "QM1");
    EXPECT_EQ(md.PutApplType, MQAT_UNIX);
    EXPECT_FALSE(dkmq::fieldText(md.PutApplName, 28).empty());
    // Date and time are fixed fields of 8 characters without a terminator, so the length must be
    // given.
    std::string date(md.PutDate, 8);
    std::string time(md.PutTime, 8);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;

    // Both identifiers are zero, so this selects whatever message comes first.
    MQMD selection = {MQMD_DEFAULT};
    selection.Version = MQMD_VERSION_2;
    Got g = get(h, in, selection);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "hello");
    EXPECT_EQ(g.dataLength, 5);
    EXPECT_EQ(0, std::memcmp(g.md.MsgId, md.MsgId, 24));
    EXPECT_EQ(0, std::memcmp(g.md.CorrelId, md.CorrelId, 24));
    EXPECT_EQ(0, std::memcmp(g.md.GroupId, md.GroupId, 24));
    EXPECT_EQ(0, std::memcmp(g.md.PutDate, md.PutDate, 8));
    EXPECT_EQ(0, std::memcmp(g.md.Format, MQFMT_STRING, 8));
    EXPECT_EQ(g.md.Report, 0x100);
    EXPECT_EQ(g.md.MsgType, MQMT_REQUEST);
    EXPECT_EQ(g.md.Feedback, 7);
    EXPECT_EQ(g.md.Encoding, 0x111);
    EXPECT_EQ(g.md.CodedCharSetId, 819);
    EXPECT_EQ(g.md.Priority, 4);
    EXPECT_EQ(g.md.Persistence, MQPER_PERSISTENT);
    EXPECT_EQ(g.md.BackoutCount, 0);
    // Never set above, so this checks that the default of no expiry also survives.
    EXPECT_EQ(g.md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(g.md.MsgSeqNumber, 3);
    EXPECT_EQ(dkmq::fieldText(g.md.ReplyToQ, 48), "B.Q");
    EXPECT_EQ(dkmq::fieldText(g.md.ReplyToQMgr, 48), "QM1");
}

TEST_F(Messaging, DefaultsAreResolvedAndIdentifiersAreUnique) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        // Made anew in each round, because put() writes the assigned MsgId back. A reused
        // descriptor would carry the previous identifier into the next put instead of asking for a
        // new one.
        MQMD md = {MQMD_DEFAULT};
        ASSERT_EQ(put(h, out, md, "x").rc, MQRC_NONE);
        // Taken as 24 raw bytes, since an identifier may contain zero bytes that would cut a C
        // string short. A repeated identifier would leave the set smaller than 50.
        ids.insert(std::string(reinterpret_cast<char*>(md.MsgId), 24));
    }
    EXPECT_EQ(ids.size(), 50u);
    Got g = getAny(h, in);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.md.Priority, 0);                        // the queue's default
    EXPECT_EQ(g.md.Persistence, MQPER_NOT_PERSISTENT);  // the queue's default
    // The character set was left at its default too; the get names the real one, UTF-8.
    EXPECT_EQ(g.md.CodedCharSetId, MQCCSI_UTF8);
}

TEST_F(Messaging, BodiesOfEveryShapeComeBackIntact) {
    // Holds each byte value once, so a body cut at a zero byte or changed by a text conversion is
    // noticed.
    std::string binary(256, '\0');
    for (int i = 0; i < 256; ++i) {
        binary[i] = char(i);
    }
    std::string big(3 * 1024 * 1024, 'b');
    // The stride is one more than 4096, so the marks move along by a byte from page to page. As
    // 4097 leaves 1 when divided by 256, their values run 0, 1, 2 and so on, which exposes
    // exchanged or shifted pieces.
    for (size_t i = 0; i < big.size(); i += 4097) {
        big[i] = char(i);
    }
    for (const std::string& body : {std::string(), std::string(200, 'x'), binary, big}) {
        MQMD md = {MQMD_DEFAULT};
        ASSERT_EQ(put(h, out, md, body).rc, MQRC_NONE);
        // After the put, md holds the assigned MsgId, so this gets exactly that message. The 4 MiB
        // buffer is larger than the biggest body of 3 MiB, which rules out truncation.
        Got g = get(h, in, md, MQGMO_NO_SYNCPOINT, 0, 4 * 1024 * 1024);
        ASSERT_EQ(g.codes.rc, MQRC_NONE) << body.size();
        EXPECT_EQ(g.dataLength, MQLONG(body.size()));
        // Compared as a truth value, so that a failure prints the size and not up to 3 MiB of
        // body.
        EXPECT_TRUE(g.body == body) << body.size();
    }
}

TEST_F(Messaging, CallerChosenIdentifiersAndContextAreKept) {
    MQMD md = {MQMD_DEFAULT};
    std::memset(md.MsgId, 0x42, 24);
    setName(md.PutApplName, "someone-else");
    // With this option the caller's application name is stored as given; without it the put fills
    // in the name itself.
    ASSERT_EQ(put(h, out, md, "a", MQPMO_SET_ALL_CONTEXT).rc, MQRC_NONE);
    MQMD again = {MQMD_DEFAULT};
    std::memset(again.MsgId, 0x42, 24);
    // The options win over the descriptor: the MsgId set above is replaced, and a CorrelId is
    // generated where the field was zero.
    ASSERT_EQ(put(h, out, again, "b", MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID).rc, MQRC_NONE);
    EXPECT_NE(again.MsgId[0], 0x42);
    EXPECT_FALSE(dkmq::isZeroId(again.CorrelId));

    Got g = getAny(h, in);
    // Checks the last of the 24 bytes, so an identifier cut short would not pass.
    EXPECT_EQ(g.md.MsgId[23], 0x42);
    EXPECT_EQ(dkmq::fieldText(g.md.PutApplName, 28), "someone-else");
}

// ---- Selection ---------------------------------------------------------------------

TEST_F(Messaging, GetsSelectByIdentifiersInArrivalOrder) {
    // Messages 0..5 with correlation tags; ids remembered in arrival order.
    const std::vector<std::string> tags = {"red", "blue", "red", "green", "blue", "red"};
    std::vector<MQMD> sent;
    for (size_t i = 0; i < tags.size(); ++i) {
        MQMD md = withCorrel(tags[i]);
        ASSERT_EQ(put(h, out, md, "m" + std::to_string(i)).rc, MQRC_NONE);
        sent.push_back(md);
    }
    struct Case {
        const char* what;
        int msgIdOf;  // -1: zero MsgId
        const char* correl;
        MQLONG reason;
        const char* body;
    };
    // The rows depend on their order, as each successful get removes its message. After m1, m2 and
    // m5 are gone, the next red is m0; then m3 is the oldest left, and m4 is the last blue. A get
    // that matches nothing removes nothing.
    const Case cases[] = {
        {"first blue", -1, "blue", MQRC_NONE, "m1"},
        {"message 2 by MsgId", 2, nullptr, MQRC_NONE, "m2"},
        {"message 5 by both", 5, "red", MQRC_NONE, "m5"},
        {"MsgId with other CorrelId", 3, "red", MQRC_NO_MSG_AVAILABLE, nullptr},
        {"unknown CorrelId", -1, "purple", MQRC_NO_MSG_AVAILABLE, nullptr},
        {"next red", -1, "red", MQRC_NONE, "m0"},
        {"any", -1, nullptr, MQRC_NONE, "m3"},
        {"second blue", -1, "blue", MQRC_NONE, "m4"},
        {"blue gone", -1, "blue", MQRC_NO_MSG_AVAILABLE, nullptr},
    };
    for (const Case& c : cases) {
        MQMD selection = c.correl ? withCorrel(c.correl) : MQMD{MQMD_DEFAULT};
        if (c.msgIdOf >= 0) {
            // Uses the identifier that put() wrote into the remembered descriptor. Message 3 is
            // green, so its MsgId together with "red" must match nothing: both identifiers have to
            // agree.
            std::memcpy(selection.MsgId, sent[size_t(c.msgIdOf)].MsgId, 24);
        }
        Got g = get(h, in, selection);
        EXPECT_EQ(g.codes.rc, c.reason) << c.what;
        // Rows that expect no message have a null body, which must not be compared with a string.
        if (c.body) {
            EXPECT_EQ(g.body, c.body) << c.what;
        }
    }
    // Six puts and six successful gets, so nothing may be left over.
    EXPECT_EQ(depth(), 0);
}

TEST_F(Messaging, MatchOptionsCanIgnoreTheIdentifiers) {
    MQMD md = withCorrel("one");
    ASSERT_EQ(put(h, out, md, "x").rc, MQRC_NONE);
    MQMD selection = withCorrel("other");
    MQGMO gmo = {MQGMO_DEFAULT};
    // MatchOptions belongs to version 2 of the record; under version 1 the field is not looked at
    // and the differing CorrelId would prevent a match.
    gmo.Version = MQGMO_VERSION_2;
    gmo.MatchOptions = MQMO_NONE;
    char buffer[8];
    MQLONG length = 0;
    MQLONG cc = 0;
    MQLONG rc = 0;
    MQGET(h, in, &selection, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    // The descriptor is output as well: "other" has been overwritten with the CorrelId of the
    // message that was got.
    EXPECT_EQ(0, std::memcmp(selection.CorrelId, "one", 3));
}

// ---- Truncation -----------------------------------------------------------------------

TEST_F(Messaging, ShortBufferKeepsTheMessageUnlessTruncationIsAccepted) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "0123456789").rc, MQRC_NONE);

    // A buffer of 4 bytes for a message of 10. The caller gets the first 4 bytes, the descriptor
    // and the full length, so it can come back with a larger buffer; the message stays on the
    // queue.
    Got kept = get(h, in, MQMD{MQMD_DEFAULT}, MQGMO_NO_SYNCPOINT, 0, 4);
    EXPECT_EQ(kept.codes.cc, MQCC_WARNING);
    EXPECT_EQ(kept.codes.rc, MQRC_TRUNCATED_MSG_FAILED);
    EXPECT_EQ(kept.dataLength, 10);
    EXPECT_EQ(kept.body, "0123");
    EXPECT_EQ(0, std::memcmp(kept.md.MsgId, md.MsgId, 24));
    EXPECT_EQ(depth(), 1);

    // The option turns the same shortage into a delivery: the remaining 6 bytes are lost and the
    // message is removed.
    Got accepted =
        get(h, in, MQMD{MQMD_DEFAULT}, MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG, 0, 4);
    EXPECT_EQ(accepted.codes.cc, MQCC_WARNING);
    EXPECT_EQ(accepted.codes.rc, MQRC_TRUNCATED_MSG_ACCEPTED);
    EXPECT_EQ(accepted.dataLength, 10);
    EXPECT_EQ(accepted.body, "0123");
    EXPECT_EQ(depth(), 0);
}

TEST_F(Messaging, ZeroLengthBufferReportsTheLength) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "abc").rc, MQRC_NONE);
    MQMD selection = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    // Starts at -1, so a length that was never written cannot be taken for a result.
    MQLONG length = -1;
    MQLONG cc = 0;
    MQLONG rc = 0;
    // A null buffer is allowed when its length is 0. This is how a caller asks for the size of the
    // next message without taking it.
    MQGET(h, in, &selection, &gmo, 0, nullptr, &length, &cc, &rc);
    EXPECT_EQ(rc, MQRC_TRUNCATED_MSG_FAILED);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(depth(), 1);
}

// ---- Waiting ---------------------------------------------------------------------------

TEST_F(Messaging, WaitIntervalsExpire) {
    struct Case {
        MQLONG options;
        MQLONG wait;
        MQLONG reason;
        std::chrono::milliseconds atLeast;
    };
    // The first row would take 5 seconds if the interval counted without the wait option, more
    // than the 4 seconds of slack allowed below. In the last row, -2 is refused because the only
    // negative interval with a meaning is the unlimited one.
    const Case cases[] = {
        {MQGMO_NO_WAIT, 5000, MQRC_NO_MSG_AVAILABLE, 0ms},  // no wait: interval ignored
        {MQGMO_WAIT, 0, MQRC_NO_MSG_AVAILABLE, 0ms},
        {MQGMO_WAIT, 300, MQRC_NO_MSG_AVAILABLE, 300ms},
        {MQGMO_WAIT, -2, MQRC_WAIT_INTERVAL_ERROR, 0ms},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        Got g = getAny(h, in, c.options, c.wait);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(g.codes.rc, c.reason) << c.wait;
        EXPECT_GE(took, c.atLeast) << c.wait;
        EXPECT_LT(took, c.atLeast + 4s) << c.wait;
    }
}

TEST_F(Messaging, WaitingGetIsWokenByAPutFromAnotherProcess) {
    // Opened before the child is forked and used on both sides: the child watches the number of
    // waiting gets, and the parent checks at the end that it has gone back to zero.
    dkmq::Store store(root.path(), "QM1");
    Child putter([&] {
        // Put only once this process's get is asleep on the doorbell.
        if (!eventually([&] { return store.doorbell().waiting() > 0; })) {
            return 3;
        }
        // A child needs a connection of its own, as the parent's handles do not work in it. The
        // exit values 3 and 4 tell a get that never went to sleep from a failed put.
        MQHCONN ph = connect("QM1");
        MQHOBJ po = open(ph, "A.Q", MQOO_OUTPUT);
        MQMD md = withCorrel("wake");
        Codes c = put(ph, po, md, "wake up");
        disconnect(ph);
        return c.rc == MQRC_NONE ? 0 : 4;
    });
    auto start = std::chrono::steady_clock::now();
    // The interval of 60 seconds is far above the 4 allowed below, so a get that merely ran to the
    // end of its wait cannot pass.
    Got g = get(h, in, withCorrel("wake"), MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 60000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "wake up");
    // Woken by the put's doorbell, not by the get's periodic second look.
    EXPECT_LT(took, 4s);
    EXPECT_EQ(putter.wait(), 0);
    EXPECT_EQ(store.doorbell().waiting(), 0u);
}

TEST_F(Messaging, UnlimitedWaitIsWokenByACommitInAnotherThread) {
    std::chrono::steady_clock::time_point committed;
    std::thread committer([&] {
        dkmq::Store store(root.path(), "QM1");
        // Waits until the main thread is asleep in its get. Otherwise the message might already be
        // there when the get starts, and no wake-up would be tested.
        ASSERT_TRUE(eventually([&] { return store.doorbell().waiting() > 0; }));
        MQHCONN ph = connect("QM1");
        MQHOBJ po = open(ph, "A.Q", MQOO_OUTPUT);
        MQMD md = {MQMD_DEFAULT};
        // Under syncpoint this put alone delivers nothing; the get can end only after the commit
        // below.
        EXPECT_EQ(put(ph, po, md, "late", MQPMO_SYNCPOINT).rc, MQRC_NONE);
        Codes c;
        // Taken before the commit, so the measured time includes it. The main thread reads the
        // value only after join(), which makes sharing the variable between the threads free of a
        // race.
        committed = std::chrono::steady_clock::now();
        MQCMIT(ph, &c.cc, &c.rc);
        EXPECT_EQ(c.rc, MQRC_NONE);
        disconnect(ph);
    });
    Got g = getAny(h, in, MQGMO_WAIT, MQWI_UNLIMITED);
    auto woken = std::chrono::steady_clock::now();
    committer.join();
    EXPECT_LT(woken - committed, 4s);
    EXPECT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "late");
}

TEST_F(Messaging, ExpiredMessagesAreNotDelivered) {
    MQMD shortLived = {MQMD_DEFAULT};
    shortLived.Expiry = 1;  // a tenth of a second
    ASSERT_EQ(put(h, out, shortLived, "gone").rc, MQRC_NONE);
    MQMD longLived = {MQMD_DEFAULT};
    // Counted in tenths of a second, so this message lives for 60 seconds, far longer than the
    // sleep.
    longLived.Expiry = 600;
    ASSERT_EQ(put(h, out, longLived, "kept").rc, MQRC_NONE);
    usleep(400 * 1000);  // the expiry itself is the behaviour under test
    Got g = getAny(h, in);
    ASSERT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "kept");
    // The get reports the time that is left, not the value that was put: after the sleep of 0.4
    // seconds that is at most about 596.
    EXPECT_GT(g.md.Expiry, 0);
    EXPECT_LE(g.md.Expiry, 600);
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    // The expired message no longer counts either, though no get ever returned it.
    EXPECT_EQ(depth(), 0);
}

// ---- Syncpoint -----------------------------------------------------------------------------

TEST_F(Messaging, SyncpointPutsAppearAtCommitAndVanishAtBackout) {
    // A second connection, to see what others see. Before the commit the put is hidden from it and
    // equally from the connection that made it.
    MQHCONN other = connect("QM1");
    MQHOBJ otherIn = open(other, "A.Q", MQOO_INPUT_SHARED);
    for (bool commit : {true, false}) {
        MQMD md = {MQMD_DEFAULT};
        ASSERT_EQ(put(h, out, md, "pending", MQPMO_SYNCPOINT).rc, MQRC_NONE);
        EXPECT_EQ(getAny(other, otherIn).codes.rc, MQRC_NO_MSG_AVAILABLE);
        EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
        Codes c;
        if (commit) {
            MQCMIT(h, &c.cc, &c.rc);
        } else {
            MQBACK(h, &c.cc, &c.rc);
        }
        EXPECT_EQ(c.rc, MQRC_NONE);
        // In the first round this get also takes the committed message, so the second round starts
        // with an empty queue and its backed-out put would be noticed.
        EXPECT_EQ(getAny(other, otherIn).codes.rc, commit ? MQRC_NONE : MQRC_NO_MSG_AVAILABLE);
    }
    disconnect(other);
}

TEST_F(Messaging, BackedOutGetsReturnToTheirPlaceWithBackoutCount) {
    for (const char* body : {"first", "second"}) {
        MQMD md = {MQMD_DEFAULT};
        ASSERT_EQ(put(h, out, md, body).rc, MQRC_NONE);
    }
    // Each round gets the same message, because a backout returns it to its place ahead of
    // "second". The count goes up with each backout: 0 in round 1, 1 in round 2, and 2 in the get
    // after the loop.
    for (int round = 1; round <= 2; ++round) {
        Got g = getAny(h, in, MQGMO_SYNCPOINT);
        ASSERT_EQ(g.body, "first");
        EXPECT_EQ(g.md.BackoutCount, round - 1);
        EXPECT_EQ(depth(), 2);  // removed only at commit
        Codes c;
        MQBACK(h, &c.cc, &c.rc);
        EXPECT_EQ(c.rc, MQRC_NONE);
    }
    Got g = getAny(h, in, MQGMO_SYNCPOINT);
    EXPECT_EQ(g.body, "first");
    EXPECT_EQ(g.md.BackoutCount, 2);
    Codes c;
    MQCMIT(h, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(getAny(h, in).body, "second");
}

TEST_F(Messaging, SyncpointIfPersistentCoversOnlyPersistentMessages) {
    for (MQLONG persistence : {MQPER_PERSISTENT, MQPER_NOT_PERSISTENT}) {
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = persistence;
        // The body is the persistence value itself, "1" or "0", so the later gets show which of
        // the two messages they received.
        ASSERT_EQ(put(h, out, md, std::to_string(persistence)).rc, MQRC_NONE);
    }
    EXPECT_EQ(getAny(h, in, MQGMO_SYNCPOINT_IF_PERSISTENT).body, "1");
    // This message is not persistent, so the option takes it outside the unit of work. It is gone
    // at once, and the backout below cannot bring it back.
    EXPECT_EQ(getAny(h, in, MQGMO_SYNCPOINT_IF_PERSISTENT).body, "0");
    Codes c;
    MQBACK(h, &c.cc, &c.rc);
    EXPECT_EQ(c.rc, MQRC_NONE);
    Got g = getAny(h, in);
    EXPECT_EQ(g.body, "1");  // only the persistent one was under syncpoint
    EXPECT_EQ(g.md.BackoutCount, 1);
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
}

TEST_F(Messaging, DisconnectCommitsPendingPuts) {
    MQHCONN other = connect("QM1");
    MQHOBJ otherOut = open(other, "A.Q", MQOO_OUTPUT);
    MQMD md = {MQMD_DEFAULT};
    md.Persistence = MQPER_PERSISTENT;
    ASSERT_EQ(put(other, otherOut, md, "committed by disconnect", MQPMO_SYNCPOINT).rc, MQRC_NONE);
    // The put is still pending here, so it is the disconnect and nothing earlier that makes the
    // message visible.
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    EXPECT_EQ(disconnect(other).rc, MQRC_NONE);
    EXPECT_EQ(other, MQHC_UNUSABLE_HCONN);
    EXPECT_EQ(getAny(h, in).body, "committed by disconnect");
}

TEST_F(Messaging, DisconnectCommitsAndAKilledProcessBacksOut) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "held").rc, MQRC_NONE);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    // A child gets the message and puts another under syncpoint, says so, and is killed.
    Child child([&] {
        MQHCONN ch = connect("QM1");
        MQHOBJ ci = open(ch, "A.Q", MQOO_INPUT_SHARED);
        MQHOBJ co = open(ch, "B.Q", MQOO_OUTPUT);
        Got g = getAny(ch, ci, MQGMO_SYNCPOINT);
        MQMD p = {MQMD_DEFAULT};
        Codes c = put(ch, co, p, "never", MQPMO_SYNCPOINT);
        // Reports success only if both calls worked, so that the parent does not draw conclusions
        // from a unit of work that was never started.
        char ok = (g.codes.rc == MQRC_NONE && c.rc == MQRC_NONE) ? 'y' : 'n';
        (void)!write(pipeFd[1], &ok, 1);
        // Keeps the unit of work open until the kill. Returning instead would let the child end in
        // an orderly way, which is not the case under test.
        pause();
        return 0;
    });
    // The parent gives up its copy of the writing end. If the child died before it wrote, read()
    // would then return 0 instead of blocking for ever.
    close(pipeFd[1]);
    char ok = 0;
    ASSERT_EQ(read(pipeFd[0], &ok, 1), 1);
    close(pipeFd[0]);
    ASSERT_EQ(ok, 'y');
    // While the child lives, the message it got under syncpoint is hidden from others, though not
    // yet removed.
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    child.kill();

    // The next connection backs out the dead process's work.
    MQHCONN later = connect("QM1");
    Got g = getAny(later, open(later, "A.Q", MQOO_INPUT_SHARED), MQGMO_SYNCPOINT);
    EXPECT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.md.BackoutCount, 1);
    // The other half of the dead child's work: its put to B.Q was never committed and must leave
    // no trace.
    EXPECT_EQ(depth("B.Q"), 0);
    EXPECT_EQ(disconnect(later).rc, MQRC_NONE);  // commits the get
    EXPECT_EQ(depth("A.Q"), 0);
}

TEST_F(Messaging, WaitingGetSeesMessagesOfAProcessThatDiedMidUnitOfWork) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "orphan").rc, MQRC_NONE);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    Child child([&] {
        MQHCONN ch = connect("QM1");
        Got g = getAny(ch, open(ch, "A.Q", MQOO_INPUT_SHARED), MQGMO_SYNCPOINT);
        char ok = g.codes.rc == MQRC_NONE ? 'y' : 'n';
        (void)!write(pipeFd[1], &ok, 1);
        pause();
        return 0;
    });
    close(pipeFd[1]);
    char ok = 0;
    ASSERT_EQ(read(pipeFd[0], &ok, 1), 1);
    close(pipeFd[0]);
    ASSERT_EQ(ok, 'y');
    // The kill has to come from a second thread, because this one is blocked in the get. Unlike in
    // the test before, no new connection is made that could clear up after the child; the get
    // already waiting must find the message.
    std::thread killer([&] {
        dkmq::Store store(root.path(), "QM1");
        eventually([&] { return store.doorbell().waiting() > 0; });
        child.kill();
    });
    // Begins while the child still holds the only message, so it finds nothing at first and goes
    // to sleep, which is the sign the killer thread waits for.
    Got g = getAny(h, in, MQGMO_WAIT, 30000);
    killer.join();
    EXPECT_EQ(g.codes.rc, MQRC_NONE);
    EXPECT_EQ(g.body, "orphan");
    EXPECT_EQ(g.md.BackoutCount, 1);
}

// ---- Persistence and concurrency ------------------------------------------------------

TEST_F(Messaging, PersistentMessagesSurviveAKilledPutterAndARestart) {
    Child putter([&] {
        MQHCONN ph = connect("QM1");
        MQHOBJ po = open(ph, "A.Q", MQOO_OUTPUT);
        for (int i = 0; i < 20; ++i) {
            MQMD md = {MQMD_DEFAULT};
            md.Persistence = MQPER_PERSISTENT;
            // Put without syncpoint, so each message is committed when its call returns, and the
            // kill that follows may not lose any of the 20.
            if (put(ph, po, md, "p" + std::to_string(i)).rc != MQRC_NONE) {
                return 2;
            }
        }
        raise(SIGKILL);  // no disconnect, no exit handlers
        return 0;
    });
    // wait() reports a death by signal as 128 plus the signal number, here 137. A value of 2 would
    // mean that a put had failed.
    EXPECT_EQ(putter.wait(), 128 + SIGKILL);
    disconnect(h);
    {
        // Quiesce and start again, as an operator restarting it would.
        dkmq::Store store(root.path(), "QM1");
        // Passes through both states with no connection open. The store is closed at the end of
        // this block, before the test connects again.
        store.doorbell().setState(dkmq::QmgrState::quiescing);
        store.doorbell().setState(dkmq::QmgrState::running);
    }
    h = connect("QM1");
    in = open(h, "A.Q", MQOO_INPUT_AS_Q_DEF);
    // Reads them back in the order they were put, so a message that is lost, repeated or moved
    // fails at its own number.
    for (int i = 0; i < 20; ++i) {
        Got g = getAny(h, in);
        ASSERT_EQ(g.codes.rc, MQRC_NONE) << i;
        EXPECT_EQ(g.body, "p" + std::to_string(i));
        EXPECT_EQ(g.md.Persistence, MQPER_PERSISTENT);
    }
}

TEST_F(Messaging, CommittedMessagesSurviveAProcessKilledHoldingTheMemoryStore) {
    // Both kinds of message, one too long for a memory slot, then a child that
    // leaves a put pending and is killed while it holds the memory store's lock.
    const std::string big(dkmq::VolatileStore::kBodyCapacity + 1, 'b');
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) {
        MQMD md = {MQMD_DEFAULT};
        // Even numbers are not persistent and odd ones are. Message 4, the big one, is therefore
        // of the kind kept in memory, which is what makes its length matter.
        md.Persistence = i % 2 ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        bodies.push_back(i == 4 ? big : "m" + std::to_string(i));
        ASSERT_EQ(put(h, out, md, bodies.back()).rc, MQRC_NONE);
    }
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    Child child([&] {
        MQHCONN ch = connect("QM1");
        MQMD md = {MQMD_DEFAULT};
        if (put(ch, open(ch, "A.Q", MQOO_OUTPUT), md, "pending", MQPMO_SYNCPOINT).rc != MQRC_NONE) {
            return 2;
        }
        dkmq::Store store(root.path(), "QM1");
        // The child writes to the pipe from inside the lock and then sleeps there. Once the parent
        // has read that byte, the kill is certain to hit a process that holds the lock.
        store.memoryStore().whileLocked([&] {
            (void)!write(pipeFd[1], "y", 1);
            pause();
        });
        return 0;
    });
    close(pipeFd[1]);
    char ok = 0;
    ASSERT_EQ(read(pipeFd[0], &ok, 1), 1);
    close(pipeFd[0]);
    child.kill();

    // The depth an operator sees leaves out the dead child's uncommitted put.
    dkmq::Store store(root.path(), "QM1");
    for (const dkmq::QueueInfo& q : store.listQueues()) {
        // Six committed messages and not seven, since the child's put was still pending; B.Q was
        // never used.
        EXPECT_EQ(q.depth, q.name == "A.Q" ? 6 : 0) << q.name;
    }
    // The two kinds alternate, so getting them in the order they were put shows that arrival order
    // holds across both ways of keeping messages.
    for (const std::string& body : bodies) {
        Got g = getAny(h, in);
        ASSERT_EQ(g.codes.rc, MQRC_NONE);
        EXPECT_EQ(g.body, body);
    }
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
    // A put and a get after the recovery show that the abandoned lock no longer blocks anyone and
    // that the queue is usable again.
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "after").rc, MQRC_NONE);
    EXPECT_EQ(getAny(h, in).body, "after");
}

TEST_F(Messaging, NonPersistentMessagesEndWithTheBootTheyWerePutIn) {
    MQMD md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "gone").rc, MQRC_NONE);
    md = {MQMD_DEFAULT};
    md.Persistence = MQPER_PERSISTENT;
    ASSERT_EQ(put(h, out, md, "kept").rc, MQRC_NONE);
    // The connection is closed before the file is changed, so that the next connect meets the
    // altered identity as it would after a real restart.
    disconnect(h);
    // As after a restart of the machine: the memory store's boot identity (a
    // text 24 bytes into the file) no longer matches.
    int fd = ::open((root.path() + "/QM1/volatile").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "?", 1, 24), 1);
    close(fd);

    h = connect("QM1");
    out = open(h, "A.Q", MQOO_OUTPUT);
    in = open(h, "A.Q", MQOO_INPUT_AS_Q_DEF);
    md = {MQMD_DEFAULT};
    ASSERT_EQ(put(h, out, md, "new").rc, MQRC_NONE);
    // "gone" was put first but is skipped, because only persistent messages outlast the change of
    // boot identity.
    EXPECT_EQ(getAny(h, in).body, "kept");
    EXPECT_EQ(getAny(h, in).body, "new");  // numbered after the kept one
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_NO_MSG_AVAILABLE);
}

TEST(MessagingNames, OnlyQueueNameCharactersAndNoPathsAreAccepted) {
    struct Case {
        const char* name;
        bool queue;
        bool qmgr;
    };
    // A leading dot is allowed for a queue but not for a queue manager, whose name is also the
    // name of its directory. Two dots in a row and slashes of either kind are refused for both.
    const Case cases[] = {
        {"A.Q", true, true},    {"a_b%9", true, true},  {".Q", true, false},
        {"../x", false, false}, {"A..B", false, false}, {"A/B", false, false},
        {"..", false, false},   {"", false, false},     {"A Q", false, false},
        {"A\\B", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dkmq::validQueueName(c.name), c.queue) << c.name;
        EXPECT_EQ(dkmq::validQmgrName(c.name), c.qmgr) << c.name;
    }
    TempRoot root;
    root.qmgr("QM1", {"A.Q"});
    MQHCONN h = connect("QM1");
    Codes codes;
    // Repeats the check through the calls themselves, which must refuse such names with a name
    // error instead of looking for them.
    EXPECT_EQ(open(h, "../A.Q", MQOO_OUTPUT, &codes), MQHO_UNUSABLE_HOBJ);
    EXPECT_EQ(codes.rc, MQRC_OBJECT_NAME_ERROR);
    disconnect(h);
    connect("../QM1", &codes);
    EXPECT_EQ(codes.rc, MQRC_Q_MGR_NAME_ERROR);
}

TEST_F(Messaging, ConcurrentPuttersAndGettersLoseAndDuplicateNothing) {
    constexpr int kPutters = 2;
    constexpr int kGetters = 2;
    constexpr int kEach = 300;
    constexpr int kTotal = kPutters * kEach;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<Child> children;
    for (int p = 0; p < kPutters; ++p) {
        children.emplace_back([p] {
            MQHCONN ph = connect("QM1");
            MQHOBJ po = open(ph, "B.Q", MQOO_OUTPUT);
            for (int i = 0; i < kEach; ++i) {
                MQMD md = {MQMD_DEFAULT};
                md.Persistence = (i % 2) ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
                // Putter and number make each body unique, and the tail varies its length from 0
                // to 49. Putter 1 with i = 53, for example, sends "1:53:bbb", as 53 leaves 3 when
                // divided by 50 and 1 when divided by 26.
                std::string body = std::to_string(p) + ":" + std::to_string(i) + ":" +
                                   std::string(size_t(i % 50), char('a' + i % 26));
                if (put(ph, po, md, body).rc != MQRC_NONE) {
                    return 2;
                }
            }
            return disconnect(ph).rc == MQRC_NONE ? 0 : 3;
        });
    }
    for (int g = 0; g < kGetters; ++g) {
        children.emplace_back([&] {
            MQHCONN gh = connect("QM1");
            MQHOBJ gi = open(gh, "B.Q", MQOO_INPUT_SHARED);
            // Each getter takes messages until a get waits 3 s for nothing.
            for (;;) {
                Got got = getAny(gh, gi, MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 3000);
                if (got.codes.rc == MQRC_NO_MSG_AVAILABLE) {
                    break;
                }
                if (got.codes.rc != MQRC_NONE) {
                    return 2;
                }
                std::string line = got.body + "\n";
                // A line has at most 56 bytes, short enough for a pipe to take it in one piece.
                // Lines from the two getters therefore never mix.
                if (write(results[1], line.data(), line.size()) != ssize_t(line.size())) {
                    return 3;
                }
            }
            return disconnect(gh).rc == MQRC_NONE ? 0 : 4;
        });
    }
    // As long as this process held the writing end open, the read loop below would never see the
    // end of the data.
    close(results[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before the children are waited for. In the other order a getter could
    // block on a full pipe while the parent waited for it to exit.
    while ((n = read(results[0], buf, sizeof buf)) > 0) {
        all.append(buf, size_t(n));
    }
    close(results[0]);
    for (auto& c : children) {
        EXPECT_EQ(c.wait(), 0);
    }
    std::map<std::string, int> seen;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        seen[all.substr(start, end - start)]++;
    }
    // Checked before the loop below, because seen[body] adds an entry for a body that is missing.
    // The right number of different bodies, each seen once, means none was lost, repeated or
    // damaged.
    EXPECT_EQ(seen.size(), size_t(kTotal));
    for (int p = 0; p < kPutters; ++p) {
        for (int i = 0; i < kEach; ++i) {
            std::string body = std::to_string(p) + ":" + std::to_string(i) + ":" +
                               std::string(size_t(i % 50), char('a' + i % 26));
            EXPECT_EQ(seen[body], 1) << body;
        }
    }
    EXPECT_EQ(depth("B.Q"), 0);
}

TEST_F(Messaging, ThreadsWithTheirOwnConnectionsShareAQueue) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the counter
        // is shared by reference and is atomic.
        threads.emplace_back([&, t] {
            MQHCONN th = connect("QM1");
            MQHOBJ to = open(th, "B.Q", MQOO_OUTPUT);
            MQHOBJ ti = open(th, "B.Q", MQOO_INPUT_SHARED);
            const std::string tag = "thread-" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                // All threads use the same queue, so the tag in the CorrelId is what keeps a
                // thread from taking another's message.
                MQMD md = withCorrel(tag);
                failures += put(th, to, md, tag + ":" + std::to_string(i)).rc != MQRC_NONE;
                // Every thread reads back exactly its own messages, in its own order.
                Got g = get(th, ti, withCorrel(tag), MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 10000);
                // A failed get is counted here too, since its body does not match. Failures are
                // summed up and checked once, after all threads have been joined.
                failures += g.body != tag + ":" + std::to_string(i);
            }
            failures += disconnect(th).rc != MQRC_NONE;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(depth("B.Q"), 0);
}

// ---- Queue manager state -----------------------------------------------------------------

TEST_F(Messaging, QuiescingWakesWaitersThatAskToFailAndRefusesConnections) {
    std::thread operatorThread([&] {
        dkmq::Store store(root.path(), "QM1");
        eventually([&] { return store.doorbell().waiting() > 0; });
        store.doorbell().setState(dkmq::QmgrState::quiescing);
    });
    // The wait has no limit and nothing is put, so only the change of state can end it, and only
    // because this get asks to fail when quiescing.
    Got g = getAny(h, in, MQGMO_WAIT | MQGMO_FAIL_IF_QUIESCING, MQWI_UNLIMITED);
    operatorThread.join();
    EXPECT_EQ(g.codes.rc, MQRC_Q_MGR_QUIESCING);
    Codes c;
    // The existing connection stays usable while new ones are turned away.
    EXPECT_EQ(connect("QM1", &c), MQHC_UNUSABLE_HCONN);
    EXPECT_EQ(c.rc, MQRC_Q_MGR_QUIESCING);
    // Calls that do not ask to fail go on.
    MQMD md = {MQMD_DEFAULT};
    EXPECT_EQ(put(h, out, md, "still").rc, MQRC_NONE);
    EXPECT_EQ(put(h, out, md, "no", MQPMO_FAIL_IF_QUIESCING).rc, MQRC_Q_MGR_QUIESCING);
}

TEST_F(Messaging, DeletedQueueManagerBreaksConnections) {
    // Deletes the queue manager while h is still connected. The thread is joined before the next
    // call, so h is certain to find it gone.
    std::thread operatorThread([&] { dkmq::Store::deleteQmgr(root.path(), "QM1", true); });
    operatorThread.join();
    MQMD md = {MQMD_DEFAULT};
    EXPECT_EQ(put(h, out, md, "x").rc, MQRC_CONNECTION_BROKEN);
    EXPECT_EQ(getAny(h, in).codes.rc, MQRC_CONNECTION_BROKEN);
    // Disconnecting still succeeds and makes h unusable, so TearDown does not try it a second
    // time.
    EXPECT_EQ(disconnect(h).rc, MQRC_NONE);
    Codes c;
    connect("QM1", &c);
    // For a new connection the queue manager simply does not exist; a broken connection is
    // reported only to those who had one.
    EXPECT_EQ(c.rc, MQRC_Q_MGR_NAME_ERROR);
}

TEST_F(Messaging, DeletedQueueIsReportedToOpenHandlesAndWaitingGets) {
    std::thread operatorThread([&] {
        dkmq::Store store(root.path(), "QM1");
        eventually([&] { return store.doorbell().waiting() > 0; });
        // Run from another thread while the main one waits without limit: the deletion itself has
        // to wake the get, as no message will ever come.
        store.deleteQueue("A.Q", true);
    });
    Got g = getAny(h, in, MQGMO_WAIT, MQWI_UNLIMITED);
    operatorThread.join();
    EXPECT_EQ(g.codes.rc, MQRC_Q_DELETED);
    MQMD md = {MQMD_DEFAULT};
    // The output handle was opened before the deletion and learns of it on its next use.
    EXPECT_EQ(put(h, out, md, "x").rc, MQRC_Q_DELETED);
}

TEST(MessagingLimits, FullQueueAndTooLongMessagesAreRefused) {
    TempRoot root;
    dkmq::QueueAttributes small;
    // The limits are inclusive: 10 bytes fit and 11 do not. The refused message takes up no room,
    // so two more puts succeed and the one after them finds the queue full.
    small.maxDepth = 2;
    small.maxMsgLength = 10;
    root.qmgr("QM1", {"S.Q"}, small);
    MQHCONN h = connect("QM1");
    MQHOBJ o = open(h, "S.Q", MQOO_OUTPUT);
    MQMD md = {MQMD_DEFAULT};
    EXPECT_EQ(put(h, o, md, std::string(11, 'x')).rc, MQRC_MSG_TOO_BIG_FOR_Q);
    EXPECT_EQ(put(h, o, md, std::string(10, 'x')).rc, MQRC_NONE);
    EXPECT_EQ(put(h, o, md, "y").rc, MQRC_NONE);
    EXPECT_EQ(put(h, o, md, "z").rc, MQRC_Q_FULL);
    disconnect(h);
}

// ---- Bad input -------------------------------------------------------------------------

TEST_F(Messaging, BadCallsFailWithClearReasons) {
    // Starts from valid records and spoils a single thing in each copy, so the expected reason can
    // have only one cause.
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    MQOD od = {MQOD_DEFAULT};
    setName(od.ObjectName, "A.Q");
    char buffer[16] = "abc";
    MQLONG length = 0;
    MQHOBJ hobj = 0;
    MQMD badMd = md;
    badMd.StrucId[0] = 'X';
    MQPMO badPmo = pmo;
    badPmo.StrucId[0] = 'X';
    MQGMO badGmo = gmo;
    badGmo.StrucId[0] = 'X';
    MQOD badType = od;
    badType.ObjectType = MQOT_Q_MGR;
    MQOD longName = od;
    // Fills the name field to the last byte, with no terminator. The name is still well formed, so
    // the answer is an unknown queue and not a bad name.
    std::memset(longName.ObjectName, 'Q', 48);  // 48 characters, no such queue
    MQOD badChars = od;
    setName(badChars.ObjectName, "A;DROP");
    MQOD remote = od;
    setName(remote.ObjectQMgrName, "OTHER");
    MQMD request = md;
    // A request says where its reply should go, and the reply queue is left blank here.
    request.MsgType = MQMT_REQUEST;
    MQMD badPriority = md;
    badPriority.Priority = -5;
    MQMD badExpiry = md;
    // A lifetime must be positive or the special value for unlimited; 0 is neither.
    badExpiry.Expiry = 0;
    MQMD badPersistence = md;
    badPersistence.Persistence = 7;
    MQPMO bothSync = pmo;
    bothSync.Options = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT;
    MQGMO browse = gmo;
    browse.Options = 0x10;  // browse is not offered

    struct Case {
        const char* what;
        // The calls capture the records and handles above by reference, so these must stay in
        // place until the loop has run.
        std::function<void(MQLONG*, MQLONG*)> call;
        MQLONG reason;
    };
    const Case cases[] = {
        {"open null od",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, nullptr, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_OD_ERROR},
        {"open null hobj",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &od, MQOO_OUTPUT, nullptr, c, r); },
         MQRC_HOBJ_ERROR},
        {"open no options", [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &od, 0, &hobj, c, r); },
         MQRC_OPTIONS_ERROR},
        {"open two inputs",
         [&](MQLONG* c, MQLONG* r) {
             MQOPEN(h, &od, MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE, &hobj, c, r);
         },
         MQRC_OPTIONS_ERROR},
        {"open unknown bit",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &od, MQOO_OUTPUT | 0x40000000, &hobj, c, r); },
         MQRC_OPTIONS_ERROR},
        {"open queue manager",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &badType, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_OBJECT_TYPE_ERROR},
        {"open unknown queue",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &longName, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_UNKNOWN_OBJECT_NAME},
        {"open bad characters",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &badChars, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_OBJECT_NAME_ERROR},
        {"open remote", [&](MQLONG* c, MQLONG* r) { MQOPEN(h, &remote, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_UNKNOWN_REMOTE_Q_MGR},
        {"open bad hconn",
         [&](MQLONG* c, MQLONG* r) { MQOPEN(h + 1000, &od, MQOO_OUTPUT, &hobj, c, r); },
         MQRC_HCONN_ERROR},
        {"put on input handle",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, in, &md, &pmo, 3, buffer, c, r); },
         MQRC_NOT_OPEN_FOR_OUTPUT},
        {"put bad hobj", [&](MQLONG* c, MQLONG* r) { MQPUT(h, 999, &md, &pmo, 3, buffer, c, r); },
         MQRC_HOBJ_ERROR},
        {"put null md",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, nullptr, &pmo, 3, buffer, c, r); },
         MQRC_MD_ERROR},
        {"put bad md", [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &badMd, &pmo, 3, buffer, c, r); },
         MQRC_MD_ERROR},
        {"put null pmo",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &md, nullptr, 3, buffer, c, r); },
         MQRC_PMO_ERROR},
        {"put bad pmo", [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &md, &badPmo, 3, buffer, c, r); },
         MQRC_PMO_ERROR},
        {"put null buffer",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &md, &pmo, 3, nullptr, c, r); },
         MQRC_BUFFER_ERROR},
        {"put negative length",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &md, &pmo, -1, buffer, c, r); },
         MQRC_BUFFER_LENGTH_ERROR},
        {"put both syncpoints",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &md, &bothSync, 3, buffer, c, r); },
         MQRC_OPTIONS_ERROR},
        {"request without reply queue",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &request, &pmo, 3, buffer, c, r); },
         MQRC_MISSING_REPLY_TO_Q},
        {"bad priority",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &badPriority, &pmo, 3, buffer, c, r); },
         MQRC_PRIORITY_ERROR},
        {"bad expiry",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &badExpiry, &pmo, 3, buffer, c, r); },
         MQRC_EXPIRY_ERROR},
        {"bad persistence",
         [&](MQLONG* c, MQLONG* r) { MQPUT(h, out, &badPersistence, &pmo, 3, buffer, c, r); },
         MQRC_PERSISTENCE_ERROR},
        {"put1 null od",
         [&](MQLONG* c, MQLONG* r) { MQPUT1(h, nullptr, &md, &pmo, 3, buffer, c, r); },
         MQRC_OD_ERROR},
        {"get on output handle",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, out, &md, &gmo, 16, buffer, &length, c, r); },
         MQRC_NOT_OPEN_FOR_INPUT},
        {"get null gmo",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, in, &md, nullptr, 16, buffer, &length, c, r); },
         MQRC_GMO_ERROR},
        {"get bad gmo",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, in, &md, &badGmo, 16, buffer, &length, c, r); },
         MQRC_GMO_ERROR},
        {"get null length",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, in, &md, &gmo, 16, buffer, nullptr, c, r); },
         MQRC_DATA_LENGTH_ERROR},
        {"get null md",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, in, nullptr, &gmo, 16, buffer, &length, c, r); },
         MQRC_MD_ERROR},
        {"get browse",
         [&](MQLONG* c, MQLONG* r) { MQGET(h, in, &md, &browse, 16, buffer, &length, c, r); },
         MQRC_OPTIONS_ERROR},
        {"close bad option",
         [&](MQLONG* c, MQLONG* r) {
             // MQCLOSE takes the address of the handle and may change it. The copy protects the
             // fixture's handle, which later rows and tests of the input side still need.
             MQHOBJ copy = in;
             MQCLOSE(h, &copy, 1, c, r);
         },
         MQRC_OPTIONS_ERROR},
        {"close null", [&](MQLONG* c, MQLONG* r) { MQCLOSE(h, nullptr, 0, c, r); },
         MQRC_HOBJ_ERROR},
        {"commit bad hconn", [&](MQLONG* c, MQLONG* r) { MQCMIT(-7, c, r); }, MQRC_HCONN_ERROR},
        {"disc null", [&](MQLONG* c, MQLONG* r) { MQDISC(nullptr, c, r); }, MQRC_HCONN_ERROR},
    };
    for (const Case& c : cases) {
        // Both codes start at -1, so a call that returned without setting them would fail the
        // comparison.
        MQLONG cc = -1;
        MQLONG rc = -1;
        c.call(&cc, &rc);
        EXPECT_EQ(cc, MQCC_FAILED) << c.what;
        EXPECT_EQ(rc, c.reason) << c.what;
    }
    // Nothing reached the queue, and null code pointers are survived.
    EXPECT_EQ(depth(), 0);
    MQCONN(nullptr, nullptr, nullptr, nullptr);
    // This is a valid put apart from the two null pointers. As its result could not be reported,
    // it must put nothing, which the depth confirms.
    MQPUT(h, out, &md, &pmo, 3, buffer, nullptr, nullptr);
    EXPECT_EQ(depth(), 0);
}

TEST_F(Messaging, HandlesDoNotCrossIntoAForkedChild) {
    Child child([&] {
        MQMD md = {MQMD_DEFAULT};
        // Uses the parent's handle inside the child. The call must fail there with a handle error,
        // and the depth below shows that no message slipped through.
        Codes c = put(h, out, md, "from child");
        return c.rc == MQRC_HCONN_ERROR ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(depth(), 0);
}

TEST_F(Messaging, AChildConnectionOutlivesTheParentConnectionItWasForkedBeside) {
    // The child inherits this process's open connection; its own connection must
    // still lock the files for real, or the parent's disconnect would take the
    // log away under it and its messages would be lost.
    int ready[2];
    // Two pipes, one for each direction: the child says when it is connected, and the parent says
    // when it has disconnected.
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    Child child([&] {
        MQHCONN ch = connect("QM1");
        MQHOBJ co = open(ch, "A.Q", MQOO_OUTPUT);
        char c = 'r';
        // Holds the child between its connect and its puts, so that all 50 puts fall after the
        // parent's disconnect.
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) {
            return 2;
        }
        for (int i = 0; i < 50; ++i) {
            MQMD md = {MQMD_DEFAULT};
            if (put(ch, co, md, "child " + std::to_string(i)).rc != MQRC_NONE) {
                return 3;
            }
        }
        return disconnect(ch).rc == MQRC_NONE ? 0 : 4;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(disconnect(h).rc, MQRC_NONE);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(child.wait(), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
    // The parent's new connection must find all 50 messages in order, although the connection
    // beside which the child was forked has long been closed.
    h = connect("QM1");
    in = open(h, "A.Q", MQOO_INPUT_AS_Q_DEF);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(getAny(h, in).body, "child " + std::to_string(i));
    }
}

struct ConnectCase {
    const char* what;
    // Runs after a sound queue manager has been created and before the connect. Rows in which only
    // the name is at fault leave it empty.
    std::function<void(const std::string& root)> damage;
    std::string name;
    MQLONG reason;
};

TEST(MessagingConnect, MissingDamagedOrBadQueueManagersAreRefused) {
    // The two reasons divide the rows: a name error when there is nothing by that name or the name
    // is not allowed, and not available when something is there but cannot be used.
    const ConnectCase cases[] = {
        {"missing", [](const std::string&) {}, "NOPE", MQRC_Q_MGR_NAME_ERROR},
        {"empty name", [](const std::string&) {}, "", MQRC_Q_MGR_NAME_ERROR},
        {"path in name", [](const std::string&) {}, "../QM1", MQRC_Q_MGR_NAME_ERROR},
        {"dot name", [](const std::string&) {}, "..", MQRC_Q_MGR_NAME_ERROR},
        {"no database", [](const std::string& r) { std::filesystem::remove(r + "/QM1/qm.db"); },
         "QM1", MQRC_Q_MGR_NOT_AVAILABLE},
        {"garbage database",
         [](const std::string& r) {
             // The log and index files beside the database go too, so that the garbage is all
             // there is to read and no older contents can be recovered from them.
             std::filesystem::remove(r + "/QM1/qm.db-wal");
             std::filesystem::remove(r + "/QM1/qm.db-shm");
             std::ofstream(r + "/QM1/qm.db", std::ios::trunc) << std::string(8192, 'z');
         },
         "QM1", MQRC_Q_MGR_NOT_AVAILABLE},
        {"short doorbell",
         [](const std::string& r) { std::filesystem::resize_file(r + "/QM1/doorbell", 10); }, "QM1",
         MQRC_Q_MGR_NOT_AVAILABLE},
        {"not a directory",
         [](const std::string& r) {
             // A plain file takes the place of the directory: the name exists, so this is not
             // reported as a name error.
             std::filesystem::remove_all(r + "/QM1");
             std::ofstream(r + "/QM1") << "x";
         },
         "QM1", MQRC_Q_MGR_NOT_AVAILABLE},
    };
    for (const ConnectCase& c : cases) {
        // A fresh root for each row, since the damage is lasting and would spill over into the
        // next one.
        TempRoot root;
        root.qmgr("QM1", {"A.Q"});
        c.damage(root.path());
        Codes codes;
        MQHCONN h = connect(c.name, &codes);
        EXPECT_EQ(h, MQHC_UNUSABLE_HCONN) << c.what;
        EXPECT_EQ(codes.cc, MQCC_FAILED) << c.what;
        EXPECT_EQ(codes.rc, c.reason) << c.what;
    }
}

TEST(MessagingConnect, QueueManagerThatMayNotBeWrittenIsRefused) {
    TempRoot root;
    root.qmgr("QM1", {"A.Q"});
    std::string dir = root.path() + "/QM1";
    // Lets other users pass through the root. The unprivileged child could otherwise not reach the
    // queue manager's directory, and the refusal would come from the wrong place.
    chmod(root.path().c_str(), 0755);
    // With root rights the caller becomes an unprivileged user, for whom the
    // files are readable but not writable; otherwise the directory is made read-only.
    chmod(dir.c_str(), geteuid() == 0 ? 0755 : 0555);
    Child child([] {
        // The group has to be changed first, because after setuid() the process no longer has the
        // right to do it. This happens in a child, as the test process could not get its rights
        // back.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 10;
        }
        Codes codes;
        MQHCONN h = connect("QM1", &codes);
        // Exit value 0 needs both the unusable handle and the right reason; 10 marks a child that
        // could not change its user.
        return (h == MQHC_UNUSABLE_HCONN && codes.rc == MQRC_NOT_AUTHORIZED) ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    // Gives the owner write permission back, without which the files in the directory could not be
    // removed.
    chmod(dir.c_str(), 0700);
}

}  // namespace
