// Global storage across processes: every process here is a forked child that plays one
// execution-group process of a broker whose name is unique to this test run, so its segment key
// collides with nothing else. The parent never attaches; it removes every key it handed out
// (segment and attach gate) after each test and at exit, whatever happened.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "create/create.h"
#include "create/store.h"
#include "dockel/dockel.h"
#include "garbage/garbage.h"
#include "heap/heap.h"
#include "shmem/shmem.h"
#include "shmem/shmem_test_support.h"
#include "threads/threads.h"
#include "utilities/scope.h"

namespace {

using shmtest::Child;

// ---- Keys of this run ---------------------------------------------------------------------

struct RunKeys {
    pid_t owner = 0;
    std::vector<key_t> keys;
};
RunKeys& runKeys() {
    static RunKeys k;
    return k;
}
void removeRunKeys() {
    RunKeys& k = runKeys();
    if (k.owner != getpid())
        return;  // forked children leave the keys to the parent
    for (key_t key : k.keys) shmtest::removeKey(key);
    k.keys.clear();
}

// A broker name unique to this run; its segment key is registered for removal.
std::string newBrokerName() {
    static int counter = 0;
    RunKeys& k = runKeys();
    if (k.owner == 0) {
        k.owner = getpid();
        std::atexit(removeRunKeys);
    }
    const std::string name = "GT" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    const key_t key = static_cast<key_t>(brokerSegmentKey(name.c_str()));
    shmtest::removeKey(key);
    k.keys.push_back(key);
    return name;
}
key_t keyOf(const std::string& broker) {
    return static_cast<key_t>(brokerSegmentKey(broker.c_str()));
}

// ---- One execution-group process ------------------------------------------------------------

// Failing checks in a child print where and end the child with a non-zero status.
#define CHILD_CHECK(cond)                                                                       \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 10;                                                                          \
        }                                                                                       \
    } while (0)

void become(const std::string& broker, const std::string& group) {
    currentPID = static_cast<int32_t>(getpid());
    std::snprintf(brokerName, sizeof brokerName, "%s", broker.c_str());
    std::snprintf(executionGroupName, sizeof executionGroupName, "%s", group.c_str());
}

// Stops this process's collector as the framework does when no Create or Apply node is left.
void stopCollector() {
    threadMutexLock(dockelChainMutex);
    stopSharedMemoryGarbageCollectionThreadIfIdle();
    threadMutexUnlock(dockelChainMutex);
}

// What the framework does when the process's last node goes: stop the collector, remove the
// registry entry, detach.
void leave() {
    stopCollector();
    ThreadMutexGuard initTerm(shmemInitTermMutex);
    shmLock(TRUE);
    removeExecutionGroupFromGlobalStorage(TRUE);
    shmUnlock(TRUE);
    shmDetach(currentPID, TRUE);
    sharedMemoryAttached_Broker.store(FALSE);
    sharedMemoryCBP_Broker.store(nullptr);
}

sharedMemoryCB_t* cb() {
    return segmentBase(TRUE);
}

// A shared note of this process with id as the first byte of both identifiers, on the segment
// indexes, or on the dead chain when dead. Global lock taken here.
dockelCreateInstance_t* makeSharedNote(unsigned char id, bool dead, int32_t ownerPid,
                                       int size = sizeof(globalDockelCreateInstance_t)) {
    ProcessLockGuard lock(shmemLock_Broker);
    int rc = TT_FAILED;
    auto* g = static_cast<globalDockelCreateInstance_t*>(shmMalloc(size, TRUE, TRUE, &rc));
    if (g == nullptr)
        return nullptr;
    std::memset(g, 0, sizeof *g);
    dockelCreateInstance_t* n = &g->instance;
    n->msgId[0] = id;
    n->correlId[0] = id;
    n->scope = SCOPE_BROKER;
    n->isGlobal = TRUE;
    n->savedDataHandle = -1;
    n->nextGlobalP = n->prevGlobalP = -1;
    n->nextGlobalMsgIdP = n->prevGlobalMsgIdP = -1;
    n->nextGlobalCorrelIdP = n->prevGlobalCorrelIdP = -1;
    n->nextGlobalBothP = n->prevGlobalBothP = -1;
    g->ownerPid = ownerPid;
    g->globalLength = size;
    g->executionGroupNameHandle = g->messageFlowNameHandle = g->dockelNameHandle = -1;
    if (dead) {
        n->onDeadChain = TRUE;
        linkGlobalNoteAfter(GLOBAL_DEAD_CHAIN, &cb()->deadAnchor.instance, n, TRUE);
    } else {
        for (const globalChain_t* c :
             {&GLOBAL_MSGID_CHAIN, &GLOBAL_CORRELID_CHAIN, &GLOBAL_BOTH_CHAIN})
            linkGlobalNoteAfter(*c, &cb()->indexAnchor.instance, n, TRUE);
    }
    return n;
}

// Ids of the notes on a segment chain from its anchor, checking every back link on the way;
// {-1} when a back link is wrong.
std::vector<int> chainIds(const globalChain_t& chain, dockelCreateInstance_t* anchor) {
    ProcessLockGuard lock(shmemLock_Broker);
    std::vector<int> ids;
    dockelCreateInstance_t* previous = anchor;
    for (dockelCreateInstance_t* n = globalNextOf(anchor, chain, TRUE); n != nullptr;
         n = globalNextOf(n, chain, TRUE)) {
        int32_t back;
        std::memcpy(&back, reinterpret_cast<unsigned char*>(n) + chain.prev, sizeof back);
        if (back != addressToHandle(previous, TRUE))
            return {-1};
        ids.push_back(n->msgId[0]);
        previous = n;
    }
    return ids;
}
std::vector<int> indexIds(const globalChain_t& chain) {
    return chainIds(chain, &cb()->indexAnchor.instance);
}
std::vector<int> deadIds() {
    return chainIds(GLOBAL_DEAD_CHAIN, &cb()->deadAnchor.instance);
}

// A note of this process that another process used up: on the dead chain and still on this
// process's local chains (a Create node's instance chain and the local indexes). Built under
// dockelChainMutex, so the collector never sees it half linked.
dockelCreateInstance_t* makeOwnDeadNote(unsigned char id, dockelCreateInstance_t* instanceChain,
                                        int size = sizeof(globalDockelCreateInstance_t)) {
    ThreadMutexGuard chain(dockelChainMutex);
    dockelCreateInstance_t* n = makeSharedNote(id, true, currentPID, size);
    if (n == nullptr)
        return nullptr;
    linkNoteAfter(INSTANCE_CHAIN, instanceChain, n);
    for (const noteChain_t* lc : {&MSGID_CHAIN, &CORRELID_CHAIN, &BOTH_CHAIN})
        linkTrackedAfter(*lc, &instanceAnchor, lastOf(&instanceAnchor, *lc), n);
    return n;
}

bool pidListed(int pid) {
    ProcessLockGuard lock(shmemLock_Broker);
    const auto* list =
        static_cast<const pidList_t*>(handleToAddress(shmemCBP_Broker->pidListHandle, TRUE));
    if (list == nullptr)
        return false;
    for (int i = 0; i < list->numSlots; ++i)
        if (list->slots[i] == pid)
            return true;
    return false;
}

bool heapSound() {
    char message[256] = "";
    const bool sound = shmCheckHeap(FALSE, TRUE, message, sizeof message) == 0;
    if (!sound)
        std::fprintf(stderr, "heap checker: %s\n", message);
    return sound;
}

// Registry entries from the anchor as "name:pid", checking the back links; {"broken"} if wrong.
std::vector<std::string> registry() {
    ProcessLockGuard lock(shmemLock_Broker);
    std::vector<std::string> entries;
    int32_t previous = EXECUTION_GROUP_ANCHOR_HANDLE;
    for (int32_t h = cb()->executionGroupAnchor.nextHandle; h != -1;) {
        auto* e = static_cast<executionGroupEntry_t*>(handleToAddress(h, TRUE));
        if (e->prevHandle != previous)
            return {"broken"};
        entries.push_back(
            std::string(static_cast<const char*>(handleToAddress(e->nameHandle, TRUE))) + ":" +
            std::to_string(e->pid));
        previous = h;
        h = e->nextHandle;
    }
    return entries;
}
std::string entryText(const std::string& broker, const std::string& group, int pid) {
    return broker + "_" + group + ":" + std::to_string(pid);
}

class GlobalStorage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The locks the plug-in's factory call creates once per process.
        for (threadMutex_t* m : {&dockelChainMutex, &alarmThreadSyncMutex, &shmemInitTermMutex,
                                 &shmemThreadWorkMutex, &shmemThreadSyncMutex})
            if (*m == nullptr) {
                ASSERT_EQ(threadCreateMutex(0, m), 0);
            }
        if (shmemThreadWorkCondVar == nullptr) {
            ASSERT_EQ(threadCreateCondVar(shmemThreadWorkMutex, &shmemThreadWorkCondVar), 0);
        }
        if (shmemThreadSyncCondVar == nullptr) {
            ASSERT_EQ(threadCreateCondVar(shmemThreadSyncMutex, &shmemThreadSyncCondVar), 0);
        }
        unsetenv(sharedSegmentEnvironmentVariableName);
    }
    void TearDown() override { removeRunKeys(); }
};

// ---- Tests ----------------------------------------------------------------------------------

TEST_F(GlobalStorage, FreshSegmentHasOurLayoutFigures) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        unsigned char* base = reinterpret_cast<unsigned char*>(cb());
        CHILD_CHECK(cb()->length == 500);
        CHILD_CHECK(reinterpret_cast<unsigned char*>(shmemCBP_Broker) - base == 504);
        CHILD_CHECK(static_cast<unsigned char*>(shmGetHeapAddress(TRUE)) - base == 552);
        CHILD_CHECK(heapReturnHeapSize(shmGetHeapAddress(TRUE)) == 64920);
        const executionGroupEntry_t* e = findExecutionGroupEntry(TRUE);
        CHILD_CHECK(e != nullptr);
        CHILD_CHECK(shmemCBP_Broker->pidListHandle == 616);
        CHILD_CHECK(addressToHandle(e, TRUE) == 676);
        CHILD_CHECK(e->nameHandle == 708);
        CHILD_CHECK(heapReturnFreeSize(shmGetHeapAddress(TRUE)) == 64796);
        CHILD_CHECK(e->pid == currentPID);
        // A second attach of the scope changes nothing.
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        CHILD_CHECK(registry() == std::vector<std::string>{entryText(broker, "EG1", currentPID)});
        CHILD_CHECK(heapSound());
        leave();
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker))) << "the last process out removes it";
}

TEST_F(GlobalStorage, SizeComesFromTheVariable) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        setenv(sharedSegmentEnvironmentVariableName, "1000", 1);
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        shmid_ds ds;
        CHILD_CHECK(shmctl(sharedMemoryId_Broker, IPC_STAT, &ds) == 0);
        CHILD_CHECK(ds.shm_segsz == 1024000);
        leave();
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
}

TEST_F(GlobalStorage, RegistryIsSharedAndLastProcessOutRemovesTheSegment) {
    const std::string broker = newBrokerName();
    Child a([&](Child& self) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        self.tell('a');
        CHILD_CHECK(self.hear() == 'q');
        leave();
        return 0;
    });
    ASSERT_EQ(a.await(), 'a');
    Child b([&](Child& self) {
        become(broker, "EG2");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        // Newest first: anchor -> EG2 -> EG1.
        CHILD_CHECK(registry() == (std::vector<std::string>{entryText(broker, "EG2", currentPID),
                                                            entryText(broker, "EG1", a.pid())}));
        CHILD_CHECK(pidListed(a.pid()) && pidListed(currentPID));
        self.tell('b');
        CHILD_CHECK(self.hear() == 'c');
        // EG1 left in order: its entry and its pid are gone, EG2's entry is first.
        CHILD_CHECK(registry() == std::vector<std::string>{entryText(broker, "EG2", currentPID)});
        CHILD_CHECK(!pidListed(a.pid()));
        CHILD_CHECK(heapSound());
        leave();
        return 0;
    });
    ASSERT_EQ(b.await(), 'b');
    a.say('q');
    ASSERT_EQ(a.exitStatus(), 0);
    EXPECT_TRUE(shmtest::segmentExists(keyOf(broker))) << "one process is still attached";
    b.say('c');
    ASSERT_EQ(b.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
}

// A process of EG1 holding notes is killed; its successor under the same name cleans up.
class KilledPredecessor : public GlobalStorage, public testing::WithParamInterface<bool> {};

TEST_P(KilledPredecessor, SuccessorFreesItsNotesOnly) {
    const bool holdLock = GetParam();
    const std::string broker = newBrokerName();
    Child other([&](Child& self) {  // EG2: its notes must survive
        become(broker, "EG2");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();  // its dead note stays where it is: no local chains behind it
        CHILD_CHECK(makeSharedNote(20, false, currentPID) != nullptr);
        CHILD_CHECK(makeSharedNote(21, true, currentPID) != nullptr);
        self.tell('o');
        CHILD_CHECK(self.hear() == 'q');
        CHILD_CHECK(indexIds(GLOBAL_MSGID_CHAIN) == std::vector<int>{20});
        CHILD_CHECK(deadIds() == std::vector<int>{21});
        leave();
        return 0;
    });
    ASSERT_EQ(other.await(), 'o');
    Child victim([&](Child& self) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        for (unsigned char id : {1, 2})
            CHILD_CHECK(makeSharedNote(id, false, currentPID) != nullptr);
        CHILD_CHECK(makeSharedNote(3, true, currentPID) != nullptr);
        if (holdLock)
            shmLock(TRUE);
        self.tell('v');
        self.hear();  // until killed
        return 0;
    });
    ASSERT_EQ(victim.await(), 'v');
    const int deadPid = victim.pid();
    victim.killAndReap();

    Child successor([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        for (const globalChain_t* c :
             {&GLOBAL_MSGID_CHAIN, &GLOBAL_CORRELID_CHAIN, &GLOBAL_BOTH_CHAIN})
            CHILD_CHECK(indexIds(*c) == std::vector<int>{20});
        CHILD_CHECK(deadIds() == std::vector<int>{21});
        CHILD_CHECK(!pidListed(deadPid));
        CHILD_CHECK(pidListed(currentPID) && pidListed(other.pid()));
        // The old EG1 entry (newer than EG2's) is taken over, not duplicated.
        CHILD_CHECK(registry() ==
                    (std::vector<std::string>{entryText(broker, "EG1", currentPID),
                                              entryText(broker, "EG2", other.pid())}));
        if (holdLock)
            CHILD_CHECK(shmGetLockRecoveries(TRUE) == 1);
        CHILD_CHECK(heapSound());
        leave();
        return 0;
    });
    EXPECT_EQ(successor.exitStatus(), 0);
    other.say('q');
    EXPECT_EQ(other.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
}
INSTANTIATE_TEST_SUITE_P(, KilledPredecessor, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "WhileHoldingTheGlobalLock" : "WhileIdle";
                         });

TEST_F(GlobalStorage, CollectorFreesOwnDeadNotesAndLeavesOthers) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        CHILD_CHECK(shmemThreadCreated.load());
        const int freeBefore = heapReturnFreeSize(shmGetHeapAddress(TRUE));
        static dockelCreateInstance_t instanceChain;
        for (unsigned char id : {5, 7}) CHILD_CHECK(makeOwnDeadNote(id, &instanceChain) != nullptr);
        CHILD_CHECK(makeSharedNote(6, true, currentPID + 1000000) != nullptr);  // not ours
        CHILD_CHECK(deadIds() == (std::vector<int>{6, 7, 5}));

        CHILD_CHECK(wakeGarbageCollectorAndWait() == TRUE);
        CHILD_CHECK(deadIds() == std::vector<int>{6});
        {
            ThreadMutexGuard chain(dockelChainMutex);
            CHILD_CHECK(countDockels() == 0);
            CHILD_CHECK(instanceChain.nextInstanceP == nullptr);
        }
        CHILD_CHECK(heapSound());
        // The foreign note stays for its owner; take it away here to leave a clean heap.
        {
            ProcessLockGuard lock(shmemLock_Broker);
            dockelCreateInstance_t* n =
                globalNextOf(&cb()->deadAnchor.instance, GLOBAL_DEAD_CHAIN, TRUE);
            unchainGlobalDockel(n);
            CHILD_CHECK(shmFree(n, TRUE, TRUE) == TT_SUCCESS);
        }
        CHILD_CHECK(heapReturnFreeSize(shmGetHeapAddress(TRUE)) == freeBefore);
        leave();
        CHILD_CHECK(!shmemThreadCreated.load());
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
}

// A full heap: the storage rule lets the collector run once and tries again; still full gives
// message 17 without hanging; a further shared-memory failure ends the process with status 1.
TEST_F(GlobalStorage, FullSegmentRecoversThroughCollectorThenRaisesThenEndsProcess) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        static dockelCreateInstance_t instanceChain;
        CHILD_CHECK(makeOwnDeadNote(9, &instanceChain, 4096) != nullptr);
        int rc = TT_SUCCESS;
        while (shmMalloc(256, FALSE, TRUE, &rc) != nullptr) {
        }
        CHILD_CHECK(rc == TT_INSUFFICIENT_GLOBAL_STORAGE);

        try {
            CHILD_CHECK(allocateGlobalStorage(2048, FALSE, TRUE, TRUE, "test") != nullptr);
        } catch (...) {
            std::fprintf(stderr, "raised; dead chain %zu\n", deadIds().size());
            return 11;
        }
        CHILD_CHECK(deadIds().empty());

        bool raised = false;
        try {
            allocateGlobalStorage(60000, FALSE, TRUE, TRUE, "test");
        } catch (...) {
            raised = true;
        }
        CHILD_CHECK(raised);
        CHILD_CHECK(sharedMemoryExceptionThrown.load());
        CHILD_CHECK(heapSound());

        stopCollector();
        allocateGlobalStorage(16, FALSE, TRUE, TRUE, "test");  // ends the process
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 1);
}

TEST_F(GlobalStorage, RegistryEntryWithoutStorageRaisesAndLeavesNothing) {
    const std::string broker = newBrokerName();
    Child first([&](Child& self) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        int rc = TT_SUCCESS;
        while (shmMalloc(16, FALSE, TRUE, &rc) != nullptr) {
        }
        self.tell('f');
        self.hear();
        return 0;
    });
    ASSERT_EQ(first.await(), 'f');
    Child second([&](Child&) {
        become(broker, "EG2");
        bool raised = false;
        try {
            attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER);
        } catch (...) {
            raised = true;
        }
        CHILD_CHECK(raised);
        CHILD_CHECK(sharedMemoryExceptionThrown.load());
        CHILD_CHECK(registry() == std::vector<std::string>{entryText(broker, "EG1", first.pid())});
        CHILD_CHECK(heapSound());
        return 0;
    });
    EXPECT_EQ(second.exitStatus(), 0);
    first.killAndReap();
}

}  // namespace
