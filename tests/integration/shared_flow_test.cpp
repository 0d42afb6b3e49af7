// Notes of scope Broker between execution groups: every execution group is a forked child
// that loads the real libdockel.so through the engine under a broker name unique to this
// run, and the parent drives them one step at a time over pipes. The parent never attaches;
// it removes the run's segment and attach gate after every test, also when a child failed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/engine.h"
#include "integration/global_test_support.h"
#include "integration/scripted_group.h"
#include "sharedscope/sharedscope.h"
#include "store/segment.h"
#include "support/segments.h"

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
    cni::FlowEngineOptions options;
    options.broker = broker;
    options.executionGroup = group;
    cni::FlowEngine h(options);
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
    static void SetUpTestSuite() { shmtest::privateIpcNamespace(); }  // as GlobalStorage does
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

// What a checker process of the broker finds in the Broker segment, attached as its own
// execution group through this program's own copy of the modules: the registry's groups, and
// whether the heap checker passes and every note on the segment's chains belongs to a process
// on the pid list.
std::string inspectBrokerSegment(const std::string& broker, bool withFreeBytes = false,
                                 bool withReclaimed = false) {
    using namespace globaltest;
    const std::string path = "/tmp/dockel-check-" + std::to_string(getpid());
    Child checker([&](Child&) {
        become(broker, "CHECK");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        std::string report = heapSound() ? "heap sound" : "heap damaged";
        {
            ProcessLockGuard lock(shmemLock_Broker);
            placeSegmentIndexes(TRUE);  // every note on the chains walked below
            const auto* list = static_cast<const pidList_t*>(
                handleToAddress(shmemCBP_Broker->pidListHandle, TRUE));
            auto listed = [&](int pid) {
                for (int i = 0; list != nullptr && i < list->numSlots; ++i)
                    if (list->slots[i] == pid)
                        return true;
                return false;
            };
            int notes = 0;
            bool owned = true;
            for (auto [anchor, chain] :
                 {std::pair{&cb()->indexAnchor.instance, &GLOBAL_MSGID_CHAIN},
                  std::pair{&cb()->deadAnchor.instance, &GLOBAL_DEAD_CHAIN}})
                for (dockelCreateInstance_t* n = globalNextOf(anchor, *chain, TRUE); n != nullptr;
                     n = globalNextOf(n, *chain, TRUE), ++notes)
                    owned = owned &&
                            listed(reinterpret_cast<globalDockelCreateInstance_t*>(n)->ownerPid);
            report += "; " + std::to_string(notes) + " notes" + (owned ? "" : " of dead processes");
            char indexes[256] = "";
            if (checkSegmentIndexes(TRUE, indexes, sizeof indexes) != TT_SUCCESS)
                report += std::string("; indexes damaged: ") + indexes;
            if (withFreeBytes)
                report += "; free " + std::to_string(heapReturnFreeSize(shmGetHeapAddress(TRUE)));
            if (withReclaimed)
                report += "; reclaimed " + std::to_string(segmentCounters(cb())->reclaimed);
        }
        for (const std::string& entry : registry()) {
            if (entry.rfind(broker + "_CHECK:", 0) != 0)
                report +=
                    "; " + entry.substr(broker.size() + 1, entry.find(':') - broker.size() - 1);
        }
        leave();
        FILE* out = std::fopen(path.c_str(), "w");
        CHILD_CHECK(out != nullptr);
        std::fputs(report.c_str(), out);
        std::fclose(out);
        return 0;
    });
    const int status = checker.exitStatus();
    std::string report = "checker exit " + std::to_string(status);
    if (FILE* in = std::fopen(path.c_str(), "r")) {
        char text[512] = "";
        report = std::fgets(text, sizeof text, in) != nullptr ? text : "";
        std::fclose(in);
    }
    std::remove(path.c_str());
    return report;
}

class SharedScopes : public globaltest::GlobalStorage {
  protected:
    // Starts an execution-group process of broker under group.
    std::unique_ptr<Child> start(const std::string& broker, const std::string& group) {
        auto child = std::make_unique<Child>(
            [broker, group](Child& self) { return scriptedGroup(self, broker, group); });
        EXPECT_EQ(readLine(*child, 30000), "ready") << group;
        return child;
    }
    static void quit(Child& child) {
        sendLine(child, "quit");
        EXPECT_EQ(child.exitStatus(), 0);
    }
};

// Two brokers on one machine share the Platform segment and nothing else.
TEST_F(SharedScopes, PlatformScopeIsSharedByBrokersAndBrokerScopeIsNot) {
    // The Platform segment has one key on the whole machine.
    if (!shmtest::privateIpcNamespace())
        GTEST_SKIP() << "no IPC namespace of our own: " << std::strerror(errno);
    const std::string brokerX = globaltest::newBrokerName();
    const std::string brokerY = globaltest::newBrokerName();
    std::unique_ptr<Child> x = start(brokerX, "EG");
    std::unique_ptr<Child> y = start(brokerY, "EG");
    for (Child* group : {x.get(), y.get()})
        for (const std::string& line : {createNode("cb", "Broker"), createNode("cp", "Platform"),
                                        applyNode("ab", "Broker"), applyNode("ap", "Platform")})
            ASSERT_EQ(ask(*group, line), "ok") << line;

    ASSERT_EQ(ask(*x, "create cb B1"), "out");
    ASSERT_EQ(ask(*x, "create cp P1"), "out");
    EXPECT_EQ(ask(*y, "apply ab B1"), "noMatch") << "another broker's Broker segment";
    EXPECT_EQ(ask(*y, "apply ap P1"), "out P1");
    // A Platform search also looks at the Broker segment of its own broker only.
    EXPECT_EQ(ask(*y, "apply ap B1"), "noMatch");
    EXPECT_EQ(ask(*x, "apply ab B1"), "out B1");

    quit(*y);
    quit(*x);
    EXPECT_FALSE(shmtest::segmentExists(static_cast<key_t>(PLATFORM_SEGMENT_KEY)));
    EXPECT_FALSE(shmtest::segmentExists(globaltest::keyOf(brokerX)));
}

// AllMessages applies this process's notes in MsgId order, then other processes' notes of the
// Broker segment in MsgId order, then those of the Platform segment.
TEST_F(SharedScopes, AllMessagesAppliesLocalThenBrokerThenPlatformNotes) {
    // The Platform segment has one key on the whole machine.
    if (!shmtest::privateIpcNamespace())
        GTEST_SKIP() << "no IPC namespace of our own: " << std::strerror(errno);
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    std::unique_ptr<Child> b = start(broker, "B");
    for (Child* group : {a.get(), b.get()})
        for (const std::string& line :
             {createNode("cb", "Broker", "NumberOfApplications=0"),
              createNode("cp", "Platform", "NumberOfApplications=0"),
              createNode("cl", "ExecutionGroup", "NumberOfApplications=0"),
              applyNode("all", "Platform", "MatchOn=AllMessages")})
            ASSERT_EQ(ask(*group, line), "ok") << line;

    for (const char* line : {"create cb M4", "create cp M1", "create cb M2", "create cl M6"})
        ASSERT_EQ(ask(*a, line), "out") << line;
    for (const char* line : {"create cp M5", "create cb M3", "create cl M0"})
        ASSERT_EQ(ask(*b, line), "out") << line;

    // A's local note M6 belongs to A alone.
    EXPECT_EQ(ask(*b, "apply all x"), "out M0,M3,M5,M2,M4,M1");
    EXPECT_EQ(ask(*a, "apply all x"), "out M1,M2,M4,M6,M3,M5");

    quit(*b);
    quit(*a);
}

// A full segment: Create wakes the collector, which frees the notes another group used up, and
// stores the note on its second attempt; when nothing can be freed it raises message 17 and
// does not hang, and the process's next shared-memory failure ends it with status 1.
TEST_F(SharedScopes, FullSegmentRecoversThroughTheCollectorThenRaises17) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");  // 64 K segment: the variable is unset
    std::unique_ptr<Child> b = start(broker, "B");
    ASSERT_EQ(ask(*a, createNode("c", "Broker", "NumberOfApplications=1")), "ok");
    ASSERT_EQ(ask(*b, applyNode("a", "Broker")), "ok");

    // Each note takes about 4 K: three segments' worth, each used up by B right away.
    for (int i = 0; i < 48; ++i) {
        const std::string id = "N" + std::to_string(i);
        ASSERT_EQ(ask(*a, "create c " + id + " 4000"), "out") << id;
        ASSERT_EQ(ask(*b, "apply a " + id), "out " + id) << id;
    }
    // Nothing used up now: the segment fills and the collector cannot help.
    std::string answer;
    int stored = 0;
    for (; stored < 32; ++stored) {
        answer = ask(*a, "create c F" + std::to_string(stored) + " 4000");
        if (answer != "out")
            break;
    }
    EXPECT_EQ(answer, "threw 17") << "after " << stored << " more notes";
    EXPECT_GT(stored, 0);
    EXPECT_EQ(ask(*b, "apply a F0"), "out F0") << "stored notes stay usable";
    sendLine(*a, "create c G 4000");
    EXPECT_EQ(a->exitStatus(), 1);
    quit(*b);
}

// A process killed while it holds notes, or while it holds the segment's global lock: the other
// groups go on, its notes stay until a process of its execution group starts again and cleans
// up after it, and then the heap is sound and the other groups' notes are intact.
TEST_F(SharedScopes, RestartedGroupCleansUpAfterAKilledProcess) {
    for (const bool holdingLock : {false, true}) {
        SCOPED_TRACE(holdingLock ? "killed holding the global lock" : "killed holding notes");
        const std::string broker = globaltest::newBrokerName();
        std::unique_ptr<Child> a = start(broker, "A");
        std::unique_ptr<Child> b = start(broker, "B");
        for (Child* group : {a.get(), b.get()})
            for (const std::string& line : {createNode("c", "Broker"), applyNode("a", "Broker")})
                ASSERT_EQ(ask(*group, line), "ok") << line;
        for (const char* id : {"A1", "A2", "A3"})
            ASSERT_EQ(ask(*a, std::string("create c ") + id + " 500"), "out");
        ASSERT_EQ(ask(*b, "create c B1 500"), "out");
        if (holdingLock) {
            ASSERT_EQ(ask(*a, "lock"), "locked");
        }
        a->killAndReap();

        // The dead owner's notes stay until its execution group comes back.
        EXPECT_EQ(ask(*b, "apply a A2"), "out A2");
        a = start(broker, "A");
        ASSERT_EQ(ask(*a, createNode("c", "Broker")), "ok");
        ASSERT_EQ(ask(*a, applyNode("a", "Broker")), "ok");
        EXPECT_EQ(ask(*b, "apply a A1"), "noMatch");
        EXPECT_EQ(ask(*a, "apply a A3"), "noMatch");
        EXPECT_EQ(ask(*a, "apply a B1"), "out B1");
        // A1 and A3 were live when their owner died (A2 was used up by B): two reclaimed.
        EXPECT_EQ(inspectBrokerSegment(broker, false, true),
                  "heap sound; 1 notes; reclaimed 2; B; A");

        ASSERT_EQ(ask(*a, "create c A4 500"), "out");
        EXPECT_EQ(ask(*b, "apply a A4"), "out A4");
        quit(*a);
        quit(*b);
        EXPECT_FALSE(shmtest::segmentExists(globaltest::keyOf(broker)));
    }
}

// A Delete node removes the shared notes its own process made and leaves those of others.
TEST_F(SharedScopes, DeleteRemovesOnlyThisProcesssSharedNotes) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    std::unique_ptr<Child> b = start(broker, "B");
    for (Child* group : {a.get(), b.get()})
        for (const std::string& line :
             {createNode("c", "Broker", "DockelName=N NumberOfApplications=0"),
              applyNode("a", "Broker"),
              std::string("node d DockelDeleteNode DockelScope=Broker DockelName=N "
                          "CopyDataFrom=Root.XML.request")})
            ASSERT_EQ(ask(*group, line), "ok") << line;
    ASSERT_EQ(ask(*a, "create c D1"), "out");
    ASSERT_EQ(ask(*b, "create c D2"), "out");
    EXPECT_EQ(ask(*a, "delete d"), "out");
    EXPECT_EQ(ask(*b, "apply a D1"), "noMatch");
    EXPECT_EQ(ask(*a, "apply a D2"), "out D2");
    EXPECT_EQ(inspectBrokerSegment(broker), "heap sound; 1 notes; B; A");
    quit(*a);
    quit(*b);
}

// Shared notes expire in their owner's process, also one that another process has used up and
// moved to the dead chain.
TEST_F(SharedScopes, SharedNotesExpireAlsoFromTheDeadChain) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    std::unique_ptr<Child> b = start(broker, "B");
    ASSERT_EQ(ask(*a, createNode("once", "Broker", "TimeoutSeconds=1 NumberOfApplications=1")),
              "ok");
    ASSERT_EQ(ask(*a, createNode("always", "Broker", "TimeoutSeconds=1 NumberOfApplications=0")),
              "ok");
    ASSERT_EQ(ask(*b, applyNode("a", "Broker")), "ok");
    ASSERT_EQ(ask(*a, "create once E1"), "out");
    ASSERT_EQ(ask(*a, "create always E2"), "out");
    ASSERT_EQ(ask(*b, "apply a E1"), "out E1");  // used up: on the dead chain
    ASSERT_EQ(ask(*b, "apply a E2"), "out E2");

    // A's alarm thread frees both about a second after they were made; A's collector sleeps
    // 20 seconds after its first pass, so the dead one goes by expiry too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string found;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = inspectBrokerSegment(broker);
    } while (found != "heap sound; 0 notes; B; A" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(found, "heap sound; 0 notes; B; A");
    EXPECT_EQ(ask(*b, "apply a E2"), "noMatch");
    quit(*a);
    quit(*b);
}

// A Delete node of a shared scope alone in a process attaches the segment; it is detached and
// the segment removed when the node goes.
TEST_F(SharedScopes, LoneDeleteNodeLeavesNoSegmentBehind) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> d = start(broker, "D");
    ASSERT_EQ(ask(*d, "node d DockelDeleteNode DockelScope=Broker DockelName=N"), "ok");
    EXPECT_TRUE(shmtest::segmentExists(globaltest::keyOf(broker)));
    quit(*d);
    EXPECT_FALSE(shmtest::segmentExists(globaltest::keyOf(broker)));
}

}  // namespace

namespace {

// "heap sound; 3 notes; free 1234; A" -> 1234
long freeBytes(const std::string& report) {
    const std::size_t at = report.find("free ");
    return at == std::string::npos ? -1 : std::stol(report.substr(at + 5));
}

}  // namespace

// Shared notes with equal keys come back from another process in the order they were made, on
// each of the three segment indexes, also when later notes sit at lower addresses than earlier
// ones (the fillers' storage is freed and reused in between).
TEST_F(SharedScopes, EqualKeysComeBackInCreationOrderOnEverySegmentIndex) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    std::unique_ptr<Child> b = start(broker, "B");
    for (const std::string& line :
         {createNode("cb", "Broker", "NumberOfApplications=0"),
          createNode("cx", "Broker", "DockelName=filler NumberOfApplications=0"),
          std::string("node dx DockelDeleteNode DockelScope=Broker DockelName=filler ") +
              "CopyDataFrom=Root.XML.request"})
        ASSERT_EQ(ask(*a, line), "ok") << line;
    for (const std::string& line :
         {applyNode("am", "Broker", "MatchOn=MsgId=OldMsgId"),
          applyNode("ac", "Broker", "MatchOn=CorrelId=OldCorrelId"),
          applyNode("ab", "Broker", "MatchOn=MsgId+CorrelId=OldMsgId+OldCorrelId")})
        ASSERT_EQ(ask(*b, line), "ok") << line;

    ASSERT_EQ(ask(*a, "note cx f1 K L"), "out");
    ASSERT_EQ(ask(*a, "note cx f2 K L"), "out");
    ASSERT_EQ(ask(*a, "note cb first K L"), "out");
    ASSERT_EQ(ask(*a, "note cb other J L"), "out");
    ASSERT_EQ(ask(*a, "delete dx"), "out");  // frees f1 and f2, ahead of "first"
    ASSERT_EQ(ask(*a, "note cb second K L"), "out");
    ASSERT_EQ(ask(*a, "note cb other2 K M"), "out");
    ASSERT_EQ(ask(*a, "note cb third K L"), "out");

    EXPECT_EQ(ask(*b, "reply am K x"), "out first,second,other2,third");
    EXPECT_EQ(ask(*b, "reply ac x L"), "out first,other,second,third");
    EXPECT_EQ(ask(*b, "reply ab K L"), "out first,second,third");
    EXPECT_EQ(inspectBrokerSegment(broker).find("indexes damaged"), std::string::npos);
    quit(*b);
    quit(*a);
}

// A Delete node removes the notes of Create nodes of its own scope only, even when a node of
// another scope has the same name and path.
TEST_F(SharedScopes, DeleteRemovesOnlyNotesOfItsOwnScope) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    for (const std::string& line :
         {createNode("ce", "ExecutionGroup", "DockelName=n NumberOfApplications=0"),
          createNode("cb", "Broker", "DockelName=n NumberOfApplications=0"),
          std::string("node d DockelDeleteNode DockelScope=Broker DockelName=n "
                      "CopyDataFrom=Root.XML.request"),
          applyNode("all", "Broker", "MatchOn=AllMessages")})
        ASSERT_EQ(ask(*a, line), "ok") << line;
    ASSERT_EQ(ask(*a, "create ce E1"), "out");
    ASSERT_EQ(ask(*a, "create cb B1"), "out");
    EXPECT_EQ(ask(*a, "apply all x"), "out B1,E1");
    EXPECT_EQ(ask(*a, "delete d"), "out");
    EXPECT_EQ(ask(*a, "apply all x"), "out E1");
    quit(*a);
}

// The owner's own shared note is freed at its last application: the segment's free bytes come
// back to what they were before the note was made.
TEST_F(SharedScopes, OwnersLastApplicationGivesTheStorageBack) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    for (const std::string& line :
         {createNode("cb", "Broker", "NumberOfApplications=2"), applyNode("ab", "Broker")})
        ASSERT_EQ(ask(*a, line), "ok") << line;
    const long before = freeBytes(inspectBrokerSegment(broker, true));
    ASSERT_GT(before, 0);
    ASSERT_EQ(ask(*a, "create cb O1 100"), "out");
    const long stored = freeBytes(inspectBrokerSegment(broker, true));
    EXPECT_LT(stored, before - static_cast<long>(sizeof(globalDockelCreateInstance_t)));
    EXPECT_EQ(ask(*a, "apply ab O1"), "out O1");
    EXPECT_EQ(freeBytes(inspectBrokerSegment(broker, true)), stored) << "first of two applications";
    EXPECT_EQ(ask(*a, "apply ab O1"), "out O1");
    EXPECT_EQ(freeBytes(inspectBrokerSegment(broker, true)), before) << "last application";
    quit(*a);
}

// A note larger than the segment could ever hold is refused with message 17, and only that
// message is lost: the group is not marked for exit and its other notes stay usable.
TEST_F(SharedScopes, NoteLargerThanTheSegmentIsRefusedAndTheGroupGoesOn) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    for (const std::string& line : {createNode("cb", "Broker"), applyNode("ab", "Broker")})
        ASSERT_EQ(ask(*a, line), "ok") << line;
    ASSERT_EQ(ask(*a, "create cb K1"), "out");
    EXPECT_EQ(ask(*a, "create cb HUGE1 200000"), "threw 17");
    EXPECT_EQ(ask(*a, "create cb HUGE2 200000"), "threw 17") << "a second refusal, no exit";
    EXPECT_EQ(ask(*a, "apply ab K1"), "out K1");
    EXPECT_EQ(ask(*a, "create cb K2"), "out");
    EXPECT_EQ(ask(*a, "apply ab K2"), "out K2");
    quit(*a);
}

// A negative NumberOfApplications is never reached, so the note is applied any number of times,
// by its owner and by other processes alike, as a local note of such a node is.
TEST_F(SharedScopes, NegativeNumberOfApplicationsNeverUsesTheNoteUp) {
    const std::string broker = globaltest::newBrokerName();
    std::unique_ptr<Child> a = start(broker, "A");
    std::unique_ptr<Child> b = start(broker, "B");
    ASSERT_EQ(ask(*a, createNode("cb", "Broker", "NumberOfApplications=-1")), "ok");
    for (Child* group : {a.get(), b.get()}) ASSERT_EQ(ask(*group, applyNode("ab", "Broker")), "ok");
    ASSERT_EQ(ask(*a, "create cb N1"), "out");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask(*a, "apply ab N1"), "out N1") << "owner, round " << round;
        EXPECT_EQ(ask(*b, "apply ab N1"), "out N1") << "other process, round " << round;
    }
    quit(*b);
    quit(*a);
}
