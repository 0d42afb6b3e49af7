// Crash soak: four execution-group processes make, free and give up shared notes on one segment
// while the parent kills one of them at random every few hundred milliseconds with SIGKILL and
// restarts it under its execution-group name. Afterwards: no process hung, the heap checker
// passes, every note left on a chain belongs to a live process, and the last process out
// removes the segment.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "integration/global_test_support.h"

namespace {

using namespace globaltest;

constexpr int WORKERS = 4;
constexpr auto SOAK_TIME = std::chrono::seconds(8);

// Set by the parent in memory shared with every worker.
struct SoakControl {
    std::atomic<int> stop;
};

// Every note on the segment's MsgId index and dead chain belongs to a process on the pid list.
bool notesBelongToListedProcesses() {
    ProcessLockGuard lock(shmemLock_Broker);
    placeSegmentIndexes(TRUE);  // every note on the chains walked below
    for (dockelCreateInstance_t* anchor :
         {&cb()->indexAnchor.instance, &cb()->deadAnchor.instance}) {
        const globalChain_t& chain =
            anchor == &cb()->indexAnchor.instance ? GLOBAL_MSGID_CHAIN : GLOBAL_DEAD_CHAIN;
        for (dockelCreateInstance_t* n = globalNextOf(anchor, chain, TRUE); n != nullptr;
             n = globalNextOf(n, chain, TRUE)) {
            const int owner = reinterpret_cast<globalDockelCreateInstance_t*>(n)->ownerPid;
            const auto* list = static_cast<const pidList_t*>(
                handleToAddress(shmemCBP_Broker->pidListHandle, TRUE));
            bool listed = false;
            for (int i = 0; list != nullptr && i < list->numSlots; ++i)
                listed = listed || list->slots[i] == owner;
            if (!listed) {
                std::fprintf(stderr, "note of unlisted process %d\n", owner);
                return false;
            }
        }
    }
    return true;
}

// One worker: attaches, reports in, then makes and frees notes until told to stop.
int worker(Child& self, const std::string& broker, int group, SoakControl* control) {
    become(broker, "EG" + std::to_string(group));
    CHILD_CHECK(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) == TT_SUCCESS);
    self.tell('r');
    dockelCreateInstance_t& instanceChain = handMadeNotesNode().instanceChainAnchor;
    std::vector<dockelCreateInstance_t*> live;  // own notes on the segment indexes
    std::minstd_rand random(static_cast<unsigned>(getpid()));
    while (control->stop.load() == 0) {
        const unsigned action = random() % 4;
        if (action == 0 && !live.empty()) {
            ProcessLockGuard lock(shmemLock_Broker);
            dockelCreateInstance_t* n = live.back();
            live.pop_back();
            unchainGlobalDockel(n);
            shmFree(n, TRUE, TRUE);
        } else if (action == 1) {
            // Used up by another process: the collector frees it.
            makeOwnDeadNote(static_cast<unsigned char>(random()), &instanceChain);
        } else if (live.size() < 200) {
            dockelCreateInstance_t* n = makeSharedNote(
                static_cast<unsigned char>(random()), false, currentPID,
                static_cast<int>(sizeof(globalDockelCreateInstance_t)) + random() % 512);
            if (n != nullptr)
                live.push_back(n);
        }
    }
    // Own notes used up elsewhere go with the collector's next pass; then, while every worker
    // is still attached, the segment is checked.
    CHILD_CHECK(wakeGarbageCollectorAndWait() == TRUE);
    {
        ProcessLockGuard lock(shmemLock_Broker);
        for (dockelCreateInstance_t* n : live) {
            unchainGlobalDockel(n);
            shmFree(n, TRUE, TRUE);
        }
    }
    self.tell('s');
    CHILD_CHECK(self.hear() == 'c');
    CHILD_CHECK(heapSound());
    CHILD_CHECK(notesBelongToListedProcesses());
    self.tell('c');
    CHILD_CHECK(self.hear() == 'l');
    leave();
    return 0;
}

class CrashSoak : public GlobalStorage {};

TEST_F(CrashSoak, KilledProcessesAreCleanedUpByTheirSuccessors) {
    const std::string broker = newBrokerName();
    void* shared = mmap(nullptr, sizeof(SoakControl), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::unique_ptr<void, void (*)(void*)> unmap(shared,
                                                 [](void* p) { munmap(p, sizeof(SoakControl)); });
    auto* control = new (shared) SoakControl{};

    std::unique_ptr<Child> workers[WORKERS];
    auto start = [&](int i) {
        workers[i] = std::make_unique<Child>(
            [&, i](Child& self) { return worker(self, broker, i + 1, control); });
        return workers[i]->await() == 'r';
    };
    for (int i = 0; i < WORKERS; ++i) ASSERT_TRUE(start(i)) << "worker " << i << " did not attach";

    std::minstd_rand random(static_cast<unsigned>(getpid()));
    int kills = 0;
    const auto end = std::chrono::steady_clock::now() + SOAK_TIME;
    while (std::chrono::steady_clock::now() < end) {
        // The kill interval is the behaviour here, not a synchronisation.
        const timespec pause{0, static_cast<long>(100 + random() % 300) * 1000000L};
        nanosleep(&pause, nullptr);
        const int victim = static_cast<int>(random() % WORKERS);
        workers[victim]->killAndReap();
        ++kills;
        ASSERT_TRUE(start(victim))
            << "restarted worker " << victim << " did not attach after " << kills << " kills";
    }
    control->stop.store(1);
    // Every worker has stopped and freed its notes before any checks, and has checked before
    // any leaves.
    for (char step : {'s', 'c'}) {
        for (int i = 0; i < WORKERS; ++i)
            ASSERT_EQ(workers[i]->await(), step) << "worker " << i << " hung or failed";
        for (int i = 0; i < WORKERS; ++i) workers[i]->say(step == 's' ? 'c' : 'l');
    }
    for (int i = 0; i < WORKERS; ++i) EXPECT_EQ(workers[i]->exitStatus(), 0) << "worker " << i;
    std::fprintf(stderr, "kills survived: %d\n", kills);
    RecordProperty("kills", kills);
    EXPECT_GT(kills, 0);
    EXPECT_FALSE(shmtest::segmentExists(keyOf(broker)));
}

}  // namespace
