// Notes of scope Broker between execution groups: every execution group is a forked child
// that loads the real libdockel.so through the harness under a broker name unique to this
// run, and the parent drives them one step at a time over pipes. The parent never attaches;
// it removes the run's segment and attach gate after every test, also when a child failed.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/harness.h"
#include "shmem/shmem_test_support.h"
#include "utilities/scope.h"

namespace {

using shmtest::Child;

// Steps a child performs on a command byte, and the answers it gives.
constexpr char CREATE = 'c';  // request "M1" (ReplyToQ "STORED.<group>") into the Create node
constexpr char APPLY = 'a';   // reply with CorrelId "M1" into the Apply node
constexpr char QUIT = 'q';    // delete the nodes, unload, exit 0
constexpr char READY = 'r';
constexpr char DONE = 'k';      // the Create node passed the request on to "out"
constexpr char APPLIED = 'o';   // the reply left "out" carrying the stored ReplyToQ of group A
constexpr char NO_MATCH = 'n';  // the reply left "noMatch"
constexpr char WRONG = 'x';     // anything else

std::string uniqueBroker() {
    static int counter = 0;
    return "SF" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

cni::InputMessage request() {
    return cni::InputMessage::xml("<request/>").msgId("M1").correlId("").replyToQ("STORED.A");
}
cni::InputMessage reply() {
    return cni::InputMessage::xml("<reply/>").msgId("R1").correlId("M1").replyToQ("");
}

// The body of one execution-group process: a Create and an Apply node of scope Broker.
int executionGroup(Child& self, const std::string& broker, const std::string& group,
                   int numberOfApplications) {
    cni::HarnessOptions options;
    options.broker = broker;
    options.executionGroup = group;
    cni::Harness h(options);
    h.loadPlugin(DOCKEL_PLUGIN_PATH);
    cni::Node create = h.createNode("flow", "DockelCreateNode", "create");
    cni::Node apply = h.createNode("flow", "DockelApplyNode", "apply");
    if (h.setAttribute(create, "DockelScope", "Broker") != 0 ||
        h.setAttribute(create, "NumberOfApplications", std::to_string(numberOfApplications)) != 0 ||
        h.setAttribute(apply, "DockelScope", "Broker") != 0) {
        std::fprintf(stderr, "%s: attribute refused\n", group.c_str());
        return 2;
    }
    h.captureAll(create);
    h.captureAll(apply);
    self.tell(READY);
    for (;;) {
        const char command = self.hear();
        h.clear();
        if (command == CREATE) {
            cni::Evaluation e = h.evaluate(create, request());
            self.tell(!e.threw && h.outputs("create", "out").size() == 1 ? DONE : WRONG);
        } else if (command == APPLY) {
            cni::Evaluation e = h.evaluate(apply, reply());
            char answer = WRONG;
            if (!e.threw && h.outputs("apply", "out").size() == 1 &&
                h.outputs("apply", "out")[0].text("MQMD.ReplyToQ") == "STORED.A")
                answer = APPLIED;
            else if (!e.threw && h.outputs("apply", "noMatch").size() == 1)
                answer = NO_MATCH;
            self.tell(answer);
        } else {
            break;  // QUIT, or the parent went away
        }
    }
    h.deleteNode(apply);
    h.deleteNode(create);
    return 0;
}

class SharedNotes : public testing::Test {
  protected:
    void SetUp() override {
        broker_ = newBroker();
        key_ = keys_.back();
    }
    // The children are gone by now (a failed check kills them), so their segments can go.
    void TearDown() override {
        for (key_t key : keys_) shmtest::removeKey(key);
    }

    // A broker name unique to the run; its segment is removed when the test ends.
    std::string newBroker() {
        std::string broker = uniqueBroker();
        keys_.push_back(static_cast<key_t>(brokerSegmentKey(broker.c_str())));
        shmtest::removeKey(keys_.back());
        return broker;
    }

    // Sends a command and returns the answer (0 when the child did not answer in time).
    static char ask(Child& child, char command) {
        child.say(command);
        return child.await(30000);
    }
    // Ends a child and expects an orderly exit.
    static void finish(Child& child) {
        child.say(QUIT);
        EXPECT_EQ(child.exitStatus(30000), 0);
    }

    std::string broker_;
    key_t key_ = 0;
    std::vector<key_t> keys_;
};

TEST_F(SharedNotes, NoteMadeInOneGroupIsAppliedInAnother) {
    const std::string broker = broker_;
    Child a([&](Child& self) { return executionGroup(self, broker, "A", 0); });
    ASSERT_EQ(a.await(), READY);
    Child b([&](Child& self) { return executionGroup(self, broker, "B", 0); });
    ASSERT_EQ(b.await(), READY);

    ASSERT_EQ(ask(a, CREATE), DONE);
    EXPECT_EQ(ask(b, APPLY), APPLIED);
    // Unlimited: the note stays for both groups.
    EXPECT_EQ(ask(b, APPLY), APPLIED);
    EXPECT_EQ(ask(a, APPLY), APPLIED);

    finish(b);
    finish(a);
    // The last group to leave removes the segment.
    EXPECT_FALSE(shmtest::segmentExists(key_));
}

// NumberOfApplications counts the applications of every group against one limit.
TEST_F(SharedNotes, ApplicationsAreCountedAcrossGroups) {
    struct Case {
        int numberOfApplications;
        std::vector<std::pair<char, char>> steps;  // group ('A' or 'B'), expected answer
    };
    const Case cases[] = {
        // B uses the note up; it goes to the dead chain, and A's own search then finds it
        // used up and releases it.
        {1, {{'B', APPLIED}, {'B', NO_MATCH}, {'A', NO_MATCH}, {'B', NO_MATCH}}},
        // Once by B, once by A.
        {2, {{'B', APPLIED}, {'A', APPLIED}, {'B', NO_MATCH}, {'A', NO_MATCH}}},
        // Once by A, then the last one by B.
        {2, {{'A', APPLIED}, {'B', APPLIED}, {'A', NO_MATCH}, {'B', NO_MATCH}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("NumberOfApplications " + std::to_string(c.numberOfApplications));
        const std::string broker = newBroker();
        const key_t key = keys_.back();
        {
            Child a([&](Child& self) {
                return executionGroup(self, broker, "A", c.numberOfApplications);
            });
            ASSERT_EQ(a.await(), READY);
            Child b([&](Child& self) {
                return executionGroup(self, broker, "B", c.numberOfApplications);
            });
            ASSERT_EQ(b.await(), READY);
            ASSERT_EQ(ask(a, CREATE), DONE);
            int step = 0;
            for (const auto& [group, expected] : c.steps) {
                EXPECT_EQ(ask(group == 'A' ? a : b, APPLY), expected) << "step " << step;
                ++step;
            }
            finish(b);
            finish(a);
        }
        EXPECT_FALSE(shmtest::segmentExists(key));
    }
}

// The owner's garbage collector frees a note that another group used up. The parent looks at
// the dead chain through a read-only attachment of its own, given up before the groups leave.
TEST_F(SharedNotes, OwnersCollectorFreesANoteUsedUpElsewhere) {
    const std::string broker = broker_;
    Child a([&](Child& self) { return executionGroup(self, broker, "A", 1); });
    ASSERT_EQ(a.await(), READY);
    Child b([&](Child& self) { return executionGroup(self, broker, "B", 1); });
    ASSERT_EQ(b.await(), READY);
    ASSERT_EQ(ask(a, CREATE), DONE);
    ASSERT_EQ(ask(b, APPLY), APPLIED);

    const int id = shmget(key_, 0, 0);
    ASSERT_GE(id, 0);
    const auto* segment = static_cast<const unsigned char*>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(segment, reinterpret_cast<const unsigned char*>(-1));
    struct Detach {
        const void* at;
        ~Detach() { shmdt(at); }
    } detach{segment};
    const std::size_t firstDead = offsetof(sharedMemoryCB_t, deadAnchor) +
                                  offsetof(globalDockelCreateInstance_t, instance.nextGlobalP);
    auto deadHead = [&] {  // a 4-byte aligned word of a page-aligned mapping
        return *reinterpret_cast<const volatile int32_t*>(segment + firstDead);
    };
    // The collector sleeps up to 20 seconds between passes over a nearly empty segment.
    EXPECT_NE(deadHead(), -1) << "the used-up note waits on the dead chain";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (deadHead() != -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deadHead(), -1) << "A's collector did not free the note in time";
    EXPECT_EQ(ask(a, APPLY), NO_MATCH);
    EXPECT_EQ(ask(b, APPLY), NO_MATCH);
    shmdt(segment);
    detach.at = nullptr;

    finish(b);
    finish(a);
    EXPECT_FALSE(shmtest::segmentExists(key_));
}

}  // namespace
