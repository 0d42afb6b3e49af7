// The node framework linked in statically (dk_dockel), so that its
// globals can be inspected and the garbage collector's body supplied by the
// test: worker-thread start-up and shutdown, concurrent node contexts, the
// unknown class, the broker identity and the deployed-record chains.

#include "workers/workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm.h"
#include "broker/engine.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "dockel/thread_count.h"

namespace {

// How the test's collector behaves.
std::atomic<bool> collectorLate{false};  // waits for a byte on collectorGate before reporting in
std::atomic<int> collectorStarts{0};
int collectorGate[2] = {-1, -1};

// An alarm thread body that waits for a byte on alarmGate before it runs the real one, so
// that it reports in late.
int alarmGate[2] = {-1, -1};

void* heldAlarmBody(void* dataP) {
    char byte;
    (void)!read(alarmGate[0], &byte, 1);
    return processAlarms(dataP);
}

// An alarm thread body that, once the real one has ended, tells so on alarmExited and then
// waits for a byte on alarmGate before the thread ends: it keeps a stop waiting in its join.
int alarmExited[2] = {-1, -1};

void* slowExitAlarmBody(void* dataP) {
    void* result = processAlarms(dataP);
    char byte = 1;
    (void)!write(alarmExited[1], &byte, 1);
    (void)!read(alarmGate[0], &byte, 1);
    return result;
}

using threadtest::threadCount;
using threadtest::threadCountSettledAt;

std::string narrow(const CciChar* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

// Runs the stop checks as deleteNodeContext does.
void runStopChecks() {
    threadMutexLock(dockelChainMutex);
    alarmWorker.stopIfIdle();
    collectorWorker.stopIfIdle();
    threadMutexUnlock(dockelChainMutex);
}

class DockelWorkers : public ::testing::Test {
  protected:
    void SetUp() override {
        factory = bipGetMessageflowNodeFactory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(pipe(collectorGate), 0);
        engine.clear();
    }
    void TearDown() override {
        char byte = 1;
        if (collectorLate) {
            (void)!write(collectorGate[1], &byte, 1);  // never leave a collector blocked
        }
        runStopChecks();
        close(collectorGate[0]);
        close(collectorGate[1]);
        collectorLate = false;
        collectorStarts = 0;
        workerStartWaitMilliseconds = 10000;
    }

    cni::FlowEngine engine;
    CciFactory* factory = nullptr;
};

}  // namespace

// A collector body following the protocol of the real one, which the factory call registers
// (this definition takes the place of the garbage module's in the link).
void* sharedMemoryGarbageCollection(void*) {
    ++collectorStarts;
    if (collectorLate) {
        char byte;
        (void)!read(collectorGate[0], &byte, 1);
    }
    collectorWorker.initialised = TRUE;
    threadMutexLock(shmemThreadSyncMutex);
    threadCondSignal(shmemThreadSyncCondVar);
    threadMutexUnlock(shmemThreadSyncMutex);
    threadMutexLock(shmemThreadWorkMutex);
    while (!collectorWorker.shutdownRequested) threadCondTimedWait(shmemThreadWorkCondVar, 10000);
    threadMutexUnlock(shmemThreadWorkMutex);
    return nullptr;
}

namespace {

TEST_F(DockelWorkers, CollectorStartsOnceAndStopsWithTheLastCreateOrApplyNode) {
    const int base = threadCount();
    EXPECT_EQ(createSharedMemoryGarbageCollectionThread(nullptr), 0);
    EXPECT_TRUE(collectorWorker.created);
    EXPECT_EQ(createSharedMemoryGarbageCollectionThread(nullptr), 0) << "already running";
    EXPECT_EQ(collectorStarts, 1);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1);

    // A deployed Apply node keeps both threads; removing it stops both.
    cni::Node apply = engine.createNode("flow", "DockelApplyNode", "a");
    EXPECT_EQ(threadCountSettledAt(base + 2), base + 2) << "collector and alarm thread";
    runStopChecks();
    EXPECT_TRUE(collectorWorker.created);
    EXPECT_TRUE(alarmWorker.created);
    engine.deleteNode(apply);
    EXPECT_FALSE(collectorWorker.created);
    EXPECT_FALSE(collectorWorker.initialised);
    EXPECT_FALSE(collectorWorker.shuttingDown);
    EXPECT_FALSE(collectorWorker.shutdownRequested);
    EXPECT_FALSE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base), base);

    // After a stop, the next start makes a fresh thread.
    EXPECT_EQ(createSharedMemoryGarbageCollectionThread(nullptr), 0);
    EXPECT_EQ(collectorStarts, 2);
}

TEST_F(DockelWorkers, ThreadThatReportsInLateIsAdoptedNotDuplicated) {
    workerStartWaitMilliseconds = 100;
    collectorLate = true;
    cni::Node create = engine.createNode("flow", "DockelCreateNode", "c");
    // The starter's exception reaches the broker through the node that called it.
    engine.sink(create, "out",
                [](CciMessage*) { createSharedMemoryGarbageCollectionThread(nullptr); });
    cni::Evaluation e =
        engine.evaluate(create, cni::InputMessage::xml("<a/>").msgId("M1").correlId("C1"));
    ASSERT_TRUE(e.threw);
    const std::string text = "Garbage collection thread failed to initialise.  Reason=''";
    EXPECT_EQ(e.exception.type, CCI_FATAL_EXCEPTION);
    EXPECT_EQ(e.exception.messageNumber, 20);
    EXPECT_EQ(e.exception.function, "createSharedMemoryGarbageCollectionThread()");
    EXPECT_EQ(e.exception.traceText, text);
    EXPECT_EQ(e.exception.inserts, (std::vector<std::string>{"TESTBROKER", text}));
    EXPECT_FALSE(collectorWorker.created);

    const int base = threadCount();
    char byte = 1;
    ASSERT_EQ(write(collectorGate[1], &byte, 1), 1);
    collectorLate = false;
    EXPECT_EQ(createSharedMemoryGarbageCollectionThread(nullptr), 0);
    EXPECT_TRUE(collectorWorker.created);
    EXPECT_EQ(collectorStarts, 1) << "the late thread was taken over, no second one started";
    EXPECT_EQ(threadCountSettledAt(base), base);
    engine.deleteNode(create);
    EXPECT_FALSE(collectorWorker.created);
}

// An alarm thread that does not report in within the limit fails the node's creation with
// message 6 and leaves no node behind; the late thread is taken over by the next node.
TEST_F(DockelWorkers, AlarmThreadThatDoesNotReportInFailsTheNodeWithMessage6) {
    ASSERT_EQ(pipe(alarmGate), 0);
    workerStartWaitMilliseconds = 100;
    alarmWorker.body = heldAlarmBody;
    const int base = threadCount();
    EXPECT_THROW(engine.createNode("flow", "DockelCreateNode", "c"), cni::FlowEngineError);
    alarmWorker.body = processAlarms;
    std::vector<cni::Record> exceptions = engine.exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    const std::string text = "Alarm thread failed to initialise.  Reason=''";
    EXPECT_EQ(exceptions[0].type, CCI_FATAL_EXCEPTION);
    EXPECT_EQ(exceptions[0].messageNumber, 6);
    EXPECT_EQ(exceptions[0].function, "createAlarmThread()");
    EXPECT_EQ(exceptions[0].traceText, text);
    EXPECT_EQ(exceptions[0].inserts, (std::vector<std::string>{"TESTBROKER", text}));
    EXPECT_EQ(numDockelCreateNodes, 0) << "the node was withdrawn";
    EXPECT_EQ(dockelCreateAnchor.prevP, nullptr);
    EXPECT_FALSE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1) << "the held thread";

    char byte = 1;
    ASSERT_EQ(write(alarmGate[1], &byte, 1), 1);
    cni::Node node = engine.createNode("flow", "DockelCreateNode", "c2");
    EXPECT_TRUE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1) << "the late thread was taken over";
    engine.deleteNode(node);
    EXPECT_FALSE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base), base);
    close(alarmGate[0]);
    close(alarmGate[1]);
}

// A node deployed while the last one's removal waits for the alarm thread to end finds the
// thread still marked running; the removal then starts a new one for it.
TEST_F(DockelWorkers, NodeDeployedDuringTheAlarmThreadStopGetsANewAlarmThread) {
    ASSERT_EQ(pipe(alarmGate), 0);
    ASSERT_EQ(pipe(alarmExited), 0);
    const int base = threadCount();
    const CciChar* createClass = dockel_internal::U_CREATE_NODE;
    alarmWorker.body = slowExitAlarmBody;
    CciContext* first = createNodeContext(factory, createClass, nullptr);
    ASSERT_NE(first, nullptr);
    alarmWorker.body = processAlarms;

    std::thread remover([&] { deleteNodeContext(first); });
    char byte;
    ASSERT_EQ(read(alarmExited[0], &byte, 1), 1);  // the remover now waits in its join
    CciContext* second = createNodeContext(factory, createClass, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(write(alarmGate[1], &byte, 1), 1);
    remover.join();

    EXPECT_TRUE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1)
        << "a new alarm thread serves the second node";
    deleteNodeContext(second);
    EXPECT_FALSE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base), base);
    for (int fd : {alarmGate[0], alarmGate[1], alarmExited[0], alarmExited[1]}) close(fd);
}

TEST_F(DockelWorkers, TwoContextsCreatedAtOnceStartOneAlarmThread) {
    const int base = threadCount();
    const CciChar* createClass = dockel_internal::U_CREATE_NODE;
    CciContext* contexts[2] = {nullptr, nullptr};
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            contexts[i] = createNodeContext(factory, createClass, nullptr);
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_NE(contexts[0], nullptr);
    ASSERT_NE(contexts[1], nullptr);
    EXPECT_TRUE(alarmWorker.created);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1);
    EXPECT_EQ(numDockelCreateNodes, 2);
    deleteNodeContext(contexts[0]);
    EXPECT_EQ(threadCountSettledAt(base + 1), base + 1);
    deleteNodeContext(contexts[1]);
    EXPECT_EQ(threadCountSettledAt(base), base);
    EXPECT_EQ(numDockelCreateNodes, 0);
}

TEST_F(DockelWorkers, UnknownClassRaisesMessage5AndLeavesNoContext) {
    CNI_VFT table = CNI_VFT_INITIALISER;
    table.createNodeContext = createNodeContext;
    table.deleteNodeContext = deleteNodeContext;
    table.getAttributeName = getAttributeName;
    table.setAttribute = setAttribute;
    table.getAttribute = getAttribute;
    table.evaluate = evaluate;
    const CciChar bogus[] = {'B', 'o', 'g', 'u', 's', 'N', 'o', 'd', 'e', 0};
    int rc = 0;
    cniDefineNodeClass(&rc, factory, bogus, &table);
    ASSERT_EQ(rc, 0);
    const int creates = numDockelCreateNodes, applies = numDockelApplyNodes,
              deletes = numDockelDeleteNodes;

    EXPECT_THROW(engine.createNode("flow", "BogusNode", "b"), cni::FlowEngineError);
    std::vector<cni::Record> exceptions = engine.exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].type, CCI_FATAL_EXCEPTION);
    EXPECT_EQ(exceptions[0].messageNumber, 5);
    EXPECT_EQ(exceptions[0].function, "createNodeContext()");
    EXPECT_EQ(exceptions[0].messageSource, "FLOWV2_dockel");
    EXPECT_EQ(exceptions[0].traceText, "Unrecognised node ('BogusNode') passed to createContext()");
    EXPECT_EQ(exceptions[0].inserts, (std::vector<std::string>{"TESTBROKER", "'BogusNode'"}));
    EXPECT_EQ(numDockelCreateNodes, creates);
    EXPECT_EQ(numDockelApplyNodes, applies);
    EXPECT_EQ(numDockelDeleteNodes, deletes);
}

TEST_F(DockelWorkers, LongBrokerNamesAreCutAtACharacterBoundary) {
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";  // U+00E9, two bytes each
    cni::FlowEngineOptions options;
    options.broker = "a" + accented;                 // 301 bytes
    options.executionGroup = std::string(300, 'g');  // 300 bytes
    options.queueManager = std::string(60, 'q');     // 60 bytes
    brokerInfoObtained = FALSE;
    {
        cni::FlowEngine longNames(options);
        longNames.createNode("flow", "DockelDeleteNode", "d");
        EXPECT_EQ(std::string(brokerName), "a" + accented.substr(0, 254));  // 255 bytes
        EXPECT_EQ(std::string(executionGroupName), std::string(256, 'g'));
        EXPECT_EQ(std::string(queueManagerName), std::string(48, 'q'));
        EXPECT_EQ(narrow(executionGroupNameUC), std::string(256, 'g'));
        EXPECT_EQ(narrow(queueManagerNameUC), std::string(48, 'q'));
        int units = 0;
        while (brokerNameUC[units] != 0) ++units;
        EXPECT_EQ(units, 128);
        EXPECT_EQ(brokerNameUC[1], 0xE9);
    }
    brokerInfoObtained = FALSE;  // the next node context fills the identity again
}

TEST_F(DockelWorkers, DeployedRecordChainsFollowDeployAndUndeploy) {
    std::vector<cni::Node> creates, applies;
    for (int i = 0; i < 4; ++i) {
        creates.push_back(engine.createNode("flow", "DockelCreateNode", "c" + std::to_string(i)));
        applies.push_back(engine.createNode("flow", "DockelApplyNode", "a" + std::to_string(i)));
    }
    engine.deleteNode(creates[1]);
    engine.deleteNode(applies[3]);
    engine.deleteNode(creates[0]);

    threadMutexLock(dockelChainMutex);
    EXPECT_EQ(checkDeployedChains(), TT_SUCCESS);
    EXPECT_EQ(numDockelCreateNodes, 2);
    EXPECT_EQ(numDockelApplyNodes, 3);
    // Walking prevP from the anchor visits the records newest first.
    std::vector<void*> walked;
    for (deployedDockelCreate_t* r = dockelCreateAnchor.prevP; r != nullptr; r = r->prevP)
        walked.push_back(r);
    std::vector<void*> expected = {static_cast<nodeContext_t*>(creates[3].context())->deployedP,
                                   static_cast<nodeContext_t*>(creates[2].context())->deployedP};
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(dockelCreateAnchor.scope, SCOPE_EXECUTION_GROUP);
    EXPECT_EQ(dockelCreateAnchor.instanceChainAnchor.scope, SCOPE_EXECUTION_GROUP);
    threadMutexUnlock(dockelChainMutex);

    for (cni::Node n :
         std::vector<cni::Node>{creates[2], creates[3], applies[0], applies[1], applies[2]}) {
        engine.deleteNode(n);
    }
    threadMutexLock(dockelChainMutex);
    EXPECT_EQ(checkDeployedChains(), TT_SUCCESS);
    EXPECT_EQ(dockelCreateAnchor.prevP, nullptr);
    EXPECT_EQ(dockelApplyAnchor.prevP, nullptr);
    threadMutexUnlock(dockelChainMutex);
}

}  // namespace
