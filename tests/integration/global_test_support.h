// Helpers for tests of global storage across processes. Every process is a forked child that
// plays one execution-group process of a broker whose name is unique to the test run, so its
// segment key collides with nothing else; the parent never attaches and removes every key it
// handed out (segment and attach gate) after each test and at exit.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alarm/alarm.h"
#include "garbage/garbage.h"
#include "heap/heap.h"
#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/segment.h"
#include "store/store.h"
#include "support/segments.h"
#include "threads/threads.h"
#include "workers/workers.h"

namespace globaltest {

using shmtest::Child;

// ---- Keys of this run ---------------------------------------------------------------------

struct RunKeys {
    pid_t owner = 0;
    std::vector<key_t> keys;
};
inline RunKeys& runKeys() {
    static RunKeys k;
    return k;
}
inline void removeRunKeys() {
    RunKeys& k = runKeys();
    if (k.owner != getpid())
        return;  // forked children leave the keys to the parent
    for (key_t key : k.keys) shmtest::removeKey(key);
    k.keys.clear();
}

// A broker name unique to this run; its segment key is registered for removal.
inline std::string newBrokerName() {
    static int counter = 0;
    RunKeys& k = runKeys();
    if (k.owner == 0) {
        k.owner = getpid();
        std::atexit(removeRunKeys);
    }
    // Fixed width, so the registry entry's name takes the same heap block whatever the pid: the
    // layout test checks exact free sizes.
    char name[32];
    std::snprintf(name, sizeof name, "GT%07dx%03d", static_cast<int>(getpid()), counter++ % 1000);
    const key_t key = static_cast<key_t>(brokerSegmentKey(name));
    shmtest::removeKey(key);
    k.keys.push_back(key);
    return name;
}
inline key_t keyOf(const std::string& broker) {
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

inline void become(const std::string& broker, const std::string& group) {
    currentPID = static_cast<int32_t>(getpid());
    std::snprintf(brokerName, sizeof brokerName, "%s", broker.c_str());
    std::snprintf(executionGroupName, sizeof executionGroupName, "%s", group.c_str());
    registerWorkerThreadBodies(processAlarms, sharedMemoryGarbageCollection);
}

// Stops this process's collector as the framework does when no Create or Apply node is left.
inline void stopCollector() {
    threadMutexLock(dockelChainMutex);
    collectorWorker.stopIfIdle();
    threadMutexUnlock(dockelChainMutex);
}

// What the framework does when the process's last node goes: stop the collector, remove the
// registry entry, detach.
inline void leave() {
    stopCollector();
    detachSharedMemory();
}

// Where the global lock sits in a segment of this build.
constexpr std::size_t GLOBAL_LOCK_OFFSET =
    shmemCBOffset(sizeof(sharedMemoryCB_t)) + offsetof(shmemCB_t, globalLock);
static_assert(GLOBAL_LOCK_OFFSET % alignof(pthread_mutex_t) == 0);
static_assert(sizeof(pthread_mutex_t) <= SHMEM_GLOBAL_LOCK_SIZE);

// Maps the broker's segment with a mapping of this process's own, apart from the modules, and
// takes its global lock the way any process of the segment does (taking it over from a dead
// owner). Returns the mapping's start, or null when there is no segment or no lock; the lock
// stays held (the caller is usually killed holding it).
inline unsigned char* lockSegmentDirectly(const std::string& broker) {
    const int id = shmget(static_cast<key_t>(brokerSegmentKey(broker.c_str())), 0, 0);
    void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1))
        return nullptr;
    auto* base = static_cast<unsigned char*>(at);
    auto* lock = reinterpret_cast<pthread_mutex_t*>(base + GLOBAL_LOCK_OFFSET);
    int rc = pthread_mutex_lock(lock);
    if (rc == EOWNERDEAD)
        rc = pthread_mutex_consistent(lock);
    if (rc != 0) {
        shmdt(at);
        return nullptr;
    }
    return base;
}

inline sharedMemoryCB_t* cb() {
    return segmentBase(TRUE);
}

// A shared note of ownerPid with these identifiers (DOCKEL_ID_LENGTH bytes each), no limit to
// its applications, on the segment indexes, or on the dead chain when dead. Global lock taken
// here.
inline dockelCreateInstance_t* makeSharedNoteWithIds(
    const unsigned char* msgId, const unsigned char* correlId, bool dead, int32_t ownerPid,
    int size = sizeof(globalDockelCreateInstance_t)) {
    ProcessLockGuard lock(shmemLock_Broker);
    int rc = TT_FAILED;
    auto* g = static_cast<globalDockelCreateInstance_t*>(shmMalloc(size, TRUE, TRUE, &rc));
    if (g == nullptr)
        return nullptr;
    std::memset(g, 0, sizeof *g);
    dockelCreateInstance_t* n = &g->instance;
    std::memcpy(n->msgId, msgId, DOCKEL_ID_LENGTH);
    std::memcpy(n->correlId, correlId, DOCKEL_ID_LENGTH);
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
    segmentIndexInsert(n, TRUE);
    if (dead)
        segmentMoveToDeadChain(n, TRUE);
    return n;
}

// A shared note of ownerPid with id as the first byte of both identifiers.
inline dockelCreateInstance_t* makeSharedNote(unsigned char id, bool dead, int32_t ownerPid,
                                              int size = sizeof(globalDockelCreateInstance_t)) {
    unsigned char ids[DOCKEL_ID_LENGTH] = {id};
    return makeSharedNoteWithIds(ids, ids, dead, ownerPid, size);
}

// Ids of the notes on a segment chain from its anchor, checking every back link on the way;
// {-1} when a back link is wrong.
inline std::vector<int> chainIds(const globalChain_t& chain, dockelCreateInstance_t* anchor) {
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
// The index's notes in its order: the notes waiting out of it are placed first.
inline std::vector<int> indexIds(const globalChain_t& chain) {
    {
        ProcessLockGuard lock(shmemLock_Broker);
        placeSegmentIndexes(TRUE);
    }
    return chainIds(chain, &cb()->indexAnchor.instance);
}
inline std::vector<int> deadIds() {
    return chainIds(GLOBAL_DEAD_CHAIN, &cb()->deadAnchor.instance);
}

// The deployed record of a Create node for the notes a test makes by hand, on the process's
// chain of Create records as every note's node is (the store's checks walk that chain). It is
// not counted as a deployed node, so the worker threads' stop checks do not see it.
inline deployedDockelCreate_t& handMadeNotesNode() {
    static deployedDockelCreate_t* node = [] {
        static deployedDockelCreate_t record{};
        ThreadMutexGuard chain(dockelChainMutex);
        record.scope = SCOPE_BROKER;
        record.prevP = dockelCreateAnchorP->prevP;
        record.nextP = dockelCreateAnchorP;
        if (record.prevP != nullptr)
            record.prevP->nextP = &record;
        dockelCreateAnchorP->prevP = &record;
        return &record;
    }();
    return *node;
}

// A note of this process that another process used up: on the dead chain and still on this
// process's local chains (the instance chain of handMadeNotesNode() and the local indexes).
// Built under dockelChainMutex, so the collector never sees it half linked.
inline dockelCreateInstance_t* makeOwnDeadNote(unsigned char id,
                                               dockelCreateInstance_t* instanceChain,
                                               int size = sizeof(globalDockelCreateInstance_t)) {
    ThreadMutexGuard chain(dockelChainMutex);
    dockelCreateInstance_t* n = makeSharedNote(id, true, currentPID, size);
    if (n == nullptr)
        return nullptr;
    n->deployedCreateP = &handMadeNotesNode();
    linkNoteAfter(INSTANCE_CHAIN, instanceChain, n);
    for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH}) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        linkIntoLocalIndex(index, n);
    }
    return n;
}

inline bool pidListed(int pid) {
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

inline bool heapSound() {
    char message[256] = "";
    const bool sound = shmCheckHeap(FALSE, TRUE, message, sizeof message) == 0;
    if (!sound)
        std::fprintf(stderr, "heap checker: %s\n", message);
    return sound;
}

// Registry entries from the anchor as "name:pid", checking the back links; {"broken"} if wrong.
inline std::vector<std::string> registry() {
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
inline std::string entryText(const std::string& broker, const std::string& group, int pid) {
    return broker + "_" + group + ":" + std::to_string(pid);
}

class GlobalStorage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Broker segment keys come from broker names through a short hash, so test programs
        // running side by side can meet in one segment; an IPC namespace of this program's own
        // (where the system allows one) keeps its segments and gates apart from theirs.
        shmtest::privateIpcNamespace();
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
        // What the factory call registers: the collector's body, started by the attach.
        registerWorkerThreadBodies(processAlarms, sharedMemoryGarbageCollection);
    }
    void TearDown() override { removeRunKeys(); }
};

}  // namespace globaltest
