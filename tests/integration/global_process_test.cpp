// Global storage across processes: every process here is a forked child that plays one
// execution-group process of a broker whose name is unique to this test run, so its segment key
// collides with nothing else. The parent never attaches; it removes every key it handed out
// (segment and attach gate) after each test and at exit, whatever happened.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/shm.h>

#include <algorithm>
#include <random>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer's allocator
#endif

#include "integration/global_test_support.h"
#include "store/segment.h"

namespace {

using namespace globaltest;

// ---- Tests ----------------------------------------------------------------------------------

TEST_F(GlobalStorage, FreshSegmentHasOurLayoutFigures) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        unsigned char* base = reinterpret_cast<unsigned char*>(cb());
        CHILD_CHECK(cb()->length == 1336);
        CHILD_CHECK(reinterpret_cast<unsigned char*>(shmemCBP_Broker) - base == 1336);
        CHILD_CHECK(static_cast<unsigned char*>(shmGetHeapAddress(TRUE)) - base == 1384);
        CHILD_CHECK(heapReturnHeapSize(shmGetHeapAddress(TRUE)) == 64088);
        const executionGroupEntry_t* e = findExecutionGroupEntry(TRUE);
        CHILD_CHECK(e != nullptr);
        CHILD_CHECK(shmemCBP_Broker->pidListHandle == 1448);
        CHILD_CHECK(addressToHandle(e, TRUE) == 1508);
        CHILD_CHECK(e->nameHandle == 1540);
        // The MsgId index's run table: half again as many slots as 400-byte notes fit.
        CHILD_CHECK(cb()->runTableSlots == 64088 / 400 + 1 + (64088 / 400 + 1) / 2 + 1);
        CHILD_CHECK(cb()->runTableHandle == 1576);
        CHILD_CHECK(heapReturnFreeSize(shmGetHeapAddress(TRUE)) == 64088 - 128 - 242 * 8 - 16);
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

// A process that died after taking the run table's block, before the table was ready (slots
// still 0, the block holding whatever it held), leaves it to the next one: the same block is
// finished, no second one taken, and notes are found through it.
TEST_F(GlobalStorage, RunTableLeftUnfinishedIsFinishedNotTakenAgain) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        {
            ProcessLockGuard lock(shmemLock_Broker);
            const int32_t handle = cb()->runTableHandle;
            const int32_t slots = cb()->runTableSlots;
            CHILD_CHECK(handle > 0 && slots > 0);
            cb()->runTableSlots = 0;
            std::memset(handleToAddress(handle, TRUE), 0xa5, slots * sizeof(uint64_t));
            const int free = heapReturnFreeSize(shmGetHeapAddress(TRUE));
            CHILD_CHECK(segmentMakeRunTable(TRUE));
            CHILD_CHECK(cb()->runTableHandle == handle && cb()->runTableSlots == slots);
            CHILD_CHECK(heapReturnFreeSize(shmGetHeapAddress(TRUE)) == free);
        }
        dockelCreateInstance_t* note = makeSharedNote(5, false, currentPID);
        CHILD_CHECK(note != nullptr);
        {
            ProcessLockGuard lock(shmemLock_Broker);
            CHILD_CHECK(segmentFirstEqual(INDEX_MSGID, note->msgId, TRUE) == note);
            char message[256] = "";
            CHILD_CHECK(checkSegmentIndexes(TRUE, message, sizeof message) == TT_SUCCESS);
        }
        leave();
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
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

// Node threads set a scope with dockelChainMutex held: the attach (and the collector start it
// waits for) must not need that mutex, a second scope attribute changes nothing, and the
// collector then works once the mutex is free. Without a collector, a wake-up does not wait.
TEST_F(GlobalStorage, AttachUnderTheChainMutexStartsTheCollector) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        dockelCreateInstance_t& instanceChain = handMadeNotesNode().instanceChainAnchor;
        {
            ThreadMutexGuard chain(dockelChainMutex);
            CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
            CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        }
        CHILD_CHECK(makeOwnDeadNote(4, &instanceChain) != nullptr);
        CHILD_CHECK(wakeGarbageCollectorAndWait() == TRUE);
        CHILD_CHECK(deadIds().empty());
        leave();
        CHILD_CHECK(wakeGarbageCollectorAndWait() == FALSE);  // none runs: no wait at all
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
}

// A process that dies inside a link leaves the forward chain whole but may leave its successor's
// back link pointing at a block that is not on the chain; unlinking that successor must still
// take it off the chain (else it would stay reachable after being freed).
TEST_F(GlobalStorage, UnlinkRepairsABackLinkLeftStaleByADeadProcess) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        dockelCreateInstance_t* first = makeSharedNote(1, true, currentPID);
        dockelCreateInstance_t* second = makeSharedNote(2, true, currentPID);
        // The half-linked note: allocated, the first note's back link set to it, never reachable.
        dockelCreateInstance_t* orphan = makeSharedNote(3, false, currentPID);
        CHILD_CHECK(first != nullptr && second != nullptr && orphan != nullptr);
        CHILD_CHECK(deadIds() == (std::vector<int>{2, 1}));
        ProcessLockGuard lock(shmemLock_Broker);
        unchainGlobalDockel(orphan);
        first->prevGlobalP = addressToHandle(orphan, TRUE);
        unlinkGlobalNote(GLOBAL_DEAD_CHAIN, first, TRUE);
        CHILD_CHECK(cb()->deadAnchor.instance.nextGlobalP == addressToHandle(second, TRUE));
        CHILD_CHECK(second->nextGlobalP == -1);
        // A note that is on no chain is left alone.
        orphan->prevGlobalP = addressToHandle(second, TRUE);
        orphan->nextGlobalP = -1;
        unlinkGlobalNote(GLOBAL_DEAD_CHAIN, orphan, TRUE);
        CHILD_CHECK(second->nextGlobalP == -1);
        CHILD_CHECK(cb()->deadAnchor.instance.nextGlobalP == addressToHandle(second, TRUE));
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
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

// A process killed inside a change of the segment indexes, after each chain of the change:
// the next holder of the lock repairs the chains, and its successor's clean-up leaves none of
// its notes anywhere; the other group's notes stay, each where the change left it.
// PLACE_OWN makes a second note with the key of a note waiting out of the order: the waiting
// note is placed first, a change of its own (step 1: off the waiting list, not yet placed).
enum class IndexChange { INSERT_OWN, RELEASE_OWN, MOVE_OTHERS_TO_DEAD, PLACE_OWN };
struct KillPoint {
    IndexChange change;
    int step;                        // the hook's step at which the process stops
    std::vector<int> indexed, dead;  // what the other group has afterwards
};
void PrintTo(const KillPoint& point, std::ostream* os) {
    *os << "change " << static_cast<int>(point.change) << " step " << point.step;
}
class KilledInsideIndexChange : public GlobalStorage,
                                public testing::WithParamInterface<KillPoint> {};

int stopStep = 0;
Child* stoppingChild = nullptr;
void stopAtStep(int step) {
    if (step == stopStep) {
        stoppingChild->tell('h');
        stoppingChild->hear();  // until killed
    }
}

// The note with this id on the MsgId index, placed or waiting out of the order (left there).
dockelCreateInstance_t* noteWithId(int id) {
    for (dockelCreateInstance_t* anchor :
         {&cb()->indexAnchor.instance, &cb()->unorderedAnchor.instance})
        for (dockelCreateInstance_t* n = globalNextOf(anchor, GLOBAL_MSGID_CHAIN, TRUE);
             n != nullptr; n = globalNextOf(n, GLOBAL_MSGID_CHAIN, TRUE))
            if (n->msgId[0] == id)
                return n;
    return nullptr;
}

TEST_P(KilledInsideIndexChange, LeavesNoNoteOfTheDeadProcessAnywhere) {
    const KillPoint point = GetParam();
    const std::string broker = newBrokerName();
    Child other([&](Child& self) {  // EG2
        become(broker, "EG2");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        CHILD_CHECK(makeSharedNote(20, false, currentPID) != nullptr);
        CHILD_CHECK(makeSharedNote(21, true, currentPID) != nullptr);
        self.tell('o');
        CHILD_CHECK(self.hear() == 'q');
        leave();
        return 0;
    });
    ASSERT_EQ(other.await(), 'o');
    Child victim([&](Child& self) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        for (unsigned char id : {1, 2, 30})
            CHILD_CHECK(makeSharedNote(id, false, currentPID) != nullptr);
        stopStep = point.step;
        stoppingChild = &self;
        segmentSetIndexHook(stopAtStep);
        if (point.change == IndexChange::INSERT_OWN) {
            makeSharedNote(3, false, currentPID);
        } else if (point.change == IndexChange::PLACE_OWN) {
            makeSharedNote(30, false, currentPID);
        } else {
            ProcessLockGuard lock(shmemLock_Broker);
            if (point.change == IndexChange::RELEASE_OWN)
                segmentUnchain(noteWithId(2), TRUE);
            else
                segmentMoveToDeadChain(noteWithId(20), TRUE);
        }
        self.tell('x');  // the hook did not stop it
        self.hear();
        return 0;
    });
    ASSERT_EQ(victim.await(), 'h') << "the change has no step " << point.step;
    victim.killAndReap();

    Child successor([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        char message[256] = "";
        {
            ProcessLockGuard lock(shmemLock_Broker);
            CHILD_CHECK(checkSegmentIndexes(TRUE, message, sizeof message) == TT_SUCCESS);
        }
        for (const globalChain_t* c :
             {&GLOBAL_MSGID_CHAIN, &GLOBAL_CORRELID_CHAIN, &GLOBAL_BOTH_CHAIN})
            CHILD_CHECK(indexIds(*c) == point.indexed);
        CHILD_CHECK(deadIds() == point.dead);
        CHILD_CHECK(heapSound());
        leave();
        return 0;
    });
    EXPECT_EQ(successor.exitStatus(), 0);
    other.say('q');
    EXPECT_EQ(other.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
}
std::string killPointName(const testing::TestParamInfo<KillPoint>& i) {
    static const char* const names[] = {"Insert", "Release", "MoveToDead", "Place"};
    return std::string(names[static_cast<int>(i.param.change)]) + "AfterStep" +
           std::to_string(i.param.step);
}
INSTANTIATE_TEST_SUITE_P(
    , KilledInsideIndexChange,
    testing::Values(KillPoint{IndexChange::INSERT_OWN, 1, {20}, {21}},
                    KillPoint{IndexChange::INSERT_OWN, 2, {20}, {21}},
                    KillPoint{IndexChange::INSERT_OWN, 3, {20}, {21}},
                    KillPoint{IndexChange::RELEASE_OWN, 1, {20}, {21}},
                    KillPoint{IndexChange::RELEASE_OWN, 2, {20}, {21}},
                    KillPoint{IndexChange::MOVE_OTHERS_TO_DEAD, 1, {}, {20, 21}},
                    KillPoint{IndexChange::MOVE_OTHERS_TO_DEAD, 3, {}, {20, 21}},
                    KillPoint{IndexChange::MOVE_OTHERS_TO_DEAD, 4, {}, {20, 21}},
                    KillPoint{IndexChange::PLACE_OWN, 1, {20}, {21}},
                    KillPoint{IndexChange::PLACE_OWN, 2, {20}, {21}}),
    killPointName);

// Randomised operation sequences on the segment indexes (insert, apply under every index type,
// release, move to the dead chain, a repair) against a model that keeps the notes in creation
// order and finds them as the sorted chains define: ascending key, equal keys in creation order.
// The notes belong to another process (pid 1), whose notes a search hands out. Keys arrive
// equal, rising, falling and at random, the null identifier among them. Every search must
// return the model's notes in order; at one check in four every waiting note is placed and the
// three chains must be the model, sorted.
TEST_F(GlobalStorage, SegmentOperationsMatchTheListModel) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        setenv(sharedSegmentEnvironmentVariableName, "2048", 1);
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();
        CHILD_CHECK(cb()->runTableHandle > 0);
        enum Pattern { EQUAL, RISING, FALLING, RANDOM };
        for (Pattern pattern : {EQUAL, RISING, FALLING, RANDOM}) {
            std::mt19937 random(23 + pattern);
            std::vector<dockelCreateInstance_t*> model;  // creation order
            auto idFor = [&](unsigned n, unsigned char* id) {
                const unsigned v = pattern == EQUAL     ? 7
                                   : pattern == RISING  ? n
                                   : pattern == FALLING ? 100000 - n
                                                        : static_cast<unsigned>(random() % 16);
                std::memset(id, 0, DOCKEL_ID_LENGTH);
                for (int i = 0; i < 4; ++i) id[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
            };
            auto bytes = [](const dockelCreateInstance_t* note, std::size_t offset) {
                return reinterpret_cast<const unsigned char*>(note) + offset;
            };
            auto sortedBy = [&](std::size_t offset, std::size_t length) {
                std::vector<dockelCreateInstance_t*> sorted = model;
                std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) {
                    return std::memcmp(bytes(a, offset), bytes(b, offset), length) < 0;
                });
                return sorted;
            };
            auto release = [&](dockelCreateInstance_t* note, bool throughDeadChain) {
                ProcessLockGuard lock(shmemLock_Broker);
                if (throughDeadChain)
                    segmentMoveToDeadChain(note, TRUE);
                segmentUnchain(note, TRUE);
                shmFree(note, TRUE, TRUE);
                model.erase(std::find(model.begin(), model.end(), note));
            };
            static const struct {
                int type;
                std::size_t offset, length;
                std::size_t next;
            } types[] = {{INDEX_MSGID, offsetof(dockelCreateInstance_t, msgId), 24,
                          offsetof(dockelCreateInstance_t, nextGlobalMsgIdP)},
                         {INDEX_CORRELID, offsetof(dockelCreateInstance_t, correlId), 24,
                          offsetof(dockelCreateInstance_t, nextGlobalCorrelIdP)},
                         {INDEX_BOTH, offsetof(dockelCreateInstance_t, msgId), 48,
                          offsetof(dockelCreateInstance_t, nextGlobalBothP)},
                         {INDEX_ALL, offsetof(dockelCreateInstance_t, msgId), 24, 0}};
            for (unsigned step = 0; step < 1200; ++step) {
                const unsigned action = random() % 20;
                if (action < 10) {
                    unsigned char msgId[DOCKEL_ID_LENGTH], correlId[DOCKEL_ID_LENGTH];
                    idFor(step, msgId);
                    idFor(step / 3, correlId);
                    if (random() % 3 == 0)  // a request's: none
                        std::memset(correlId, 0, sizeof correlId);
                    dockelCreateInstance_t* note = makeSharedNoteWithIds(msgId, correlId, false, 1);
                    CHILD_CHECK(note != nullptr);
                    model.push_back(note);
                } else if (action < 16 && !model.empty()) {
                    const auto& t = types[random() % 4];
                    const dockelCreateInstance_t* probe = model[random() % model.size()];
                    std::vector<int64_t> expected;
                    for (dockelCreateInstance_t* note : sortedBy(t.offset, t.length))
                        if (t.type == INDEX_ALL ||
                            std::memcmp(bytes(note, t.offset), bytes(probe, t.offset), t.length) ==
                                0)
                            expected.push_back(note->segmentSequence);
                    unsigned char key[DOCKEL_BOTH_KEY_LENGTH] = {};
                    std::memcpy(key, bytes(probe, t.offset), t.length);
                    dockelCreateInstance_t** table = nullptr;
                    int count = 0;
                    {
                        ThreadMutexGuard chain(dockelChainMutex);
                        count = searchIndex(nullptr, key, t.type, SCOPE_BROKER, &table);
                    }
                    std::vector<int64_t> found;
                    for (int i = 0; i < count; ++i) {
                        found.push_back(table[i]->segmentSequence);
                        std::free(table[i]);
                    }
                    std::free(table);
                    if (found != expected)
                        std::fprintf(stderr,
                                     "pattern %d step %u index type %d: %zu found, %zu expected\n",
                                     pattern, step, t.type, found.size(), expected.size());
                    CHILD_CHECK(found == expected);
                } else if (action < 19 && !model.empty()) {
                    release(model[random() % model.size()], action == 18);
                } else if (!model.empty()) {
                    // A change recorded as unfinished: the next holder of the lock repairs,
                    // which places every note and rebuilds the run table.
                    ProcessLockGuard lock(shmemLock_Broker);
                    cb()->indexUpdatePid = 1;
                    cb()->indexUpdateHandle = addressToHandle(model[random() % model.size()], TRUE);
                    CHILD_CHECK(repairSegmentIndexesIfNeeded(TRUE));
                }
                ProcessLockGuard lock(shmemLock_Broker);
                char message[256] = "";
                if (checkSegmentIndexes(TRUE, message, sizeof message) != TT_SUCCESS)
                    std::fprintf(stderr, "pattern %d step %u: %s\n", pattern, step, message);
                CHILD_CHECK(message[0] == '\0');
                if (random() % 4 != 0)
                    continue;
                placeSegmentIndexes(TRUE);
                for (const auto& t : types) {
                    if (t.type == INDEX_ALL)
                        continue;
                    std::vector<dockelCreateInstance_t*> chain;
                    for (int32_t h = readHandle(&cb()->indexAnchor.instance, t.next); h != -1;
                         h = readHandle(chain.back(), t.next))
                        chain.push_back(
                            static_cast<dockelCreateInstance_t*>(handleToAddress(h, TRUE)));
                    CHILD_CHECK(chain == sortedBy(t.offset, t.length));
                }
                CHILD_CHECK(checkSegmentIndexes(TRUE, message, sizeof message) == TT_SUCCESS);
            }
            while (!model.empty()) release(model.back(), false);
        }
        CHILD_CHECK(heapSound());
        leave();
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
}

TEST_F(GlobalStorage, CollectorFreesOwnDeadNotesAndLeavesOthers) {
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        CHILD_CHECK(collectorWorker.created.load());
        const int freeBefore = heapReturnFreeSize(shmGetHeapAddress(TRUE));
        dockelCreateInstance_t& instanceChain = handMadeNotesNode().instanceChainAnchor;
        {
            // The collector holds its work mutex for a whole pass: holding it here keeps a pass
            // of its own from freeing the notes before they have been looked at.
            ThreadMutexGuard work(shmemThreadWorkMutex);
            for (unsigned char id : {5, 7})
                CHILD_CHECK(makeOwnDeadNote(id, &instanceChain) != nullptr);
            CHILD_CHECK(makeSharedNote(6, true, currentPID + 1000000) != nullptr);  // not ours
            CHILD_CHECK(deadIds() == (std::vector<int>{6, 7, 5}));
        }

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
        CHILD_CHECK(!collectorWorker.created.load());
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
        dockelCreateInstance_t& instanceChain = handMadeNotesNode().instanceChainAnchor;
        int rc = TT_SUCCESS;
        {
            // Held so that no collector pass frees the dead note before the segment is full.
            ThreadMutexGuard work(shmemThreadWorkMutex);
            CHILD_CHECK(makeOwnDeadNote(9, &instanceChain, 4096) != nullptr);
            while (shmMalloc(256, FALSE, TRUE, &rc) != nullptr) {
            }
            CHILD_CHECK(rc == TT_INSUFFICIENT_GLOBAL_STORAGE);
        }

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

// Bytes of process heap in use now.
std::size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Heap damage found while a search releases a used-up note raises message 22 in mid-search; the
// private copy the search had already made of an earlier note goes with the exception.
TEST_F(GlobalStorage, DamageFoundInMidSearchLeaksNoPrivateCopy) {
    if (invariantsChecked)
        GTEST_SKIP() << "the invariant-checking build ends the process at the planted damage";
    const std::string broker = newBrokerName();
    Child c([&](Child&) {
        become(broker, "EG1");
        CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
        stopCollector();  // the notes below are this test's alone
        dockelCreateInstance_t& instanceChain = handMadeNotesNode().instanceChainAnchor;
        constexpr int COPY_SIZE = 30000;
        CHILD_CHECK(makeOwnDeadNote(1, &instanceChain, COPY_SIZE) != nullptr);  // unlimited
        dockelCreateInstance_t* usedUp = makeOwnDeadNote(2, &instanceChain);
        CHILD_CHECK(usedUp != nullptr);
        reinterpret_cast<globalDockelCreateInstance_t*>(usedUp)->numberOfApplications = 1;
        usedUp->numTimesApplied = 1;
        char* eyecatcher = reinterpret_cast<char*>(usedUp) - sizeof(heapBlockHeader_t);
        char saved[4];
        std::memcpy(saved, eyecatcher, sizeof saved);
        std::memcpy(eyecatcher, "XXXX", 4);

        const std::size_t before = heapBytesInUse();
        bool raised = false;
        try {
            ThreadMutexGuard chain(dockelChainMutex);
            dockelCreateInstance_t** table = nullptr;
            searchIndex(nullptr, nullptr, INDEX_ALL, SCOPE_EXECUTION_GROUP, &table);
        } catch (...) {
            raised = true;
        }
        const std::size_t after = heapBytesInUse();
        CHILD_CHECK(raised);
        CHILD_CHECK(sharedMemoryExceptionThrown.load());
        if (after >= before + COPY_SIZE / 2) {
            std::fprintf(stderr, "%zu bytes more in use after the exception\n", after - before);
            return 12;
        }
        std::memcpy(eyecatcher, saved, sizeof saved);
        leave();
        return 0;
    });
    EXPECT_EQ(c.exitStatus(), 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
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
