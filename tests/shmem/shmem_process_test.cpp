// Segments shared by several processes: joining, the pid list across processes, last-out
// removal, processes that die holding the global lock, inside a heap update or while creating a
// segment, and attach racing the last detach. Children are forked before the parent attaches so
// that they do not inherit its attachment; every child is reaped and every key removed.
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "heap/heap.h"
#include "shmem/shmem.h"
#include "support/segments.h"

namespace {

using shmtest::attach;
using shmtest::Child;
using shmtest::Keys;
using shmtest::SegmentTest;

constexpr int kSegment = 65536;

// Follows the handle, which is an offset from the start of the segment and so means the same in
// every process whatever its mapping address. The first int is the number of slots, used or free,
// and the slots follow it. The copy is made without the lock, so callers read it only while no
// other process is attaching or detaching.
std::vector<int> pidList(bool_t broker) {
    if (shmemCBP_Broker == nullptr && broker) {
        return {};
    }
    const shmemCB_t* cb = broker ? shmemCBP_Broker : shmemCBP_Platform;
    if (cb->pidListHandle == -1) {
        return {};
    }
    const auto* list = reinterpret_cast<const std::int32_t*>(
        static_cast<const char*>(shmGetCBAddress(broker)) + cb->pidListHandle);
    return std::vector<int>(list + 1, list + 1 + list[0]);
}

// Returns a snapshot; heap calls made later do not show in it, so call it again after each change.
heapHeader_t heapHeader(bool_t broker) {
    heapHeader_t h;
    std::memcpy(&h, shmGetHeapAddress(broker), sizeof h);
    return h;
}

// Returns an empty string for a sound heap and the checker's message otherwise. Pass TRUE for
// locked when the calling thread already holds the global lock, so that it is not taken a second
// time.
std::string checkHeap(bool_t broker, bool_t locked = FALSE) {
    char message[256];
    return shmCheckHeap(locked, broker, message, sizeof message) == 0 ? "" : message;
}

// A child that attaches on 'a', tells 'A' (or 'F' on failure), detaches on 'd' and exits.
std::unique_ptr<Child> attachingChild(key_t key) {
    // The child blocks in hear() until the parent allows the next step, which lets the parent fix
    // the order of attaches and detaches. Exit codes 10 to 13 tell which step failed, and 0 means
    // the whole exchange went through.
    return std::make_unique<Child>([key](Child& self) {
        if (self.hear() != 'a') {
            return 10;
        }
        if (attach(key, kSegment, TRUE) != TT_SUCCESS) {
            self.tell('F');
            return 11;
        }
        self.tell('A');
        if (self.hear() != 'd') {
            return 12;
        }
        return shmDetach(getpid(), TRUE) == TT_SUCCESS ? 0 : 13;
    });
}

class ShmemProcessTest : public SegmentTest {};

// Slots are filled in attach order. Waiting for each 'A' before the next attach is what makes
// slots 0, 1 and 2 predictable.
TEST_F(ShmemProcessTest, CreatorTakesSlotZeroAndJoinerSlotOne) {
    const key_t key = Keys::next();
    auto creator = attachingChild(key);
    auto joiner = attachingChild(key);
    creator->say('a');
    ASSERT_EQ(creator->await(), 'A');
    joiner->say('a');
    ASSERT_EQ(joiner->await(), 'A');
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    const std::vector<int> list = pidList(TRUE);
    EXPECT_EQ(list[0], creator->pid());
    EXPECT_EQ(list[1], joiner->pid());
    EXPECT_EQ(list[2], getpid());
    creator->say('d');
    // exitStatus() waits for the child to end, so its detach is complete before the list is read
    // again.
    EXPECT_EQ(creator->exitStatus(), 0);
    EXPECT_EQ(pidList(TRUE)[0], joiner->pid()) << "the list stays packed";
    EXPECT_EQ(pidList(TRUE)[1], getpid());
    joiner->say('d');
    EXPECT_EQ(joiner->exitStatus(), 0);
    EXPECT_TRUE(shmIsOnlyPidInList(getpid(), FALSE, TRUE));
    EXPECT_EQ(checkHeap(TRUE), "");
}

// A new list has 10 slots. The parent takes slot 0 and the eleven children slots 1 to 11, so the
// eleventh id forces growth to 20, and slots 12 to 19 stay 0.
TEST_F(ShmemProcessTest, TwelveProcessesGrowThePidListAndTheLastOneOutRemovesIt) {
    const key_t key = Keys::next();
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 11; ++i) {
        children.push_back(attachingChild(key));
    }
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    for (auto& c : children) {
        // One child at a time, so that slot 1 + i belongs to child i.
        c->say('a');
        ASSERT_EQ(c->await(), 'A');
    }
    const std::vector<int> list = pidList(TRUE);
    ASSERT_EQ(list.size(), 20u) << "grown by 10 slots";
    EXPECT_EQ(list[0], getpid());
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(list[1 + i], children[i]->pid());
    }
    for (int i = 12; i < 20; ++i) {
        EXPECT_EQ(list[i], 0);
    }
    EXPECT_EQ(checkHeap(TRUE), "");
    for (auto& c : children) {
        c->say('d');
        EXPECT_EQ(c->exitStatus(), 0);
        // The parent is still attached, so no child is the last one out and the segment must
        // survive each of these detaches.
        EXPECT_TRUE(shmtest::segmentExists(key));
    }
    EXPECT_TRUE(shmIsOnlyPidInList(getpid(), FALSE, TRUE));
    ASSERT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_FALSE(shmtest::segmentExists(key));
    EXPECT_FALSE(shmtest::gateExists(key));
}

TEST_F(ShmemProcessTest, SegmentOutlivesItsCreatorAndTheNextAttachAfterTheLastIsFresh) {
    const key_t key = Keys::next();
    auto creator = attachingChild(key);
    creator->say('a');
    ASSERT_EQ(creator->await(), 'A');
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    const int firstId = sharedMemoryId_Broker;
    int rc;
    // Left allocated on purpose: if the old heap were reused, its free total would be too small in
    // the check after the second attach.
    void* p = shmMalloc(500, FALSE, TRUE, &rc);
    ASSERT_NE(p, nullptr);
    creator->say('d');
    ASSERT_EQ(creator->exitStatus(), 0);
    EXPECT_EQ(shmget(key, 0, 0), firstId) << "not the last: the segment stays";
    ASSERT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_FALSE(shmtest::segmentExists(key));

    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    // A fresh heap has given out just one block, the 60 bytes of the pid list.
    EXPECT_EQ(heapHeader(TRUE).totalFree, heapHeader(TRUE).heapSize - 60);
    EXPECT_EQ(pidList(TRUE)[0], getpid());
    EXPECT_EQ(pidList(TRUE)[1], 0);
}

TEST_F(ShmemProcessTest, LockHeldByAKilledProcessIsRecovered) {
    const key_t key = Keys::next();
    Child holder([key](Child& self) {
        if (self.hear() != 'a' || attach(key, kSegment, TRUE) != TT_SUCCESS) {
            return 1;
        }
        self.tell('A');
        if (self.hear() != 'l') {
            return 2;
        }
        shmLock(TRUE);
        self.tell('L');
        self.hear();  // holds the lock until it is killed
        return 3;
    });
    holder.say('a');
    ASSERT_EQ(holder.await(), 'A');
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    holder.say('l');
    ASSERT_EQ(holder.await(), 'L');
    // The mutex lies in the segment and is shared between processes, so the parent sees it busy
    // while the child owns it.
    EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), EBUSY);

    // A waiter blocked on the lock is woken when the holder dies.
    const int recoveries = shmGetLockRecoveries(TRUE);
    std::atomic<int> lockResult{-1};
    std::atomic<int> unlockResult{-1};
    std::string heapFault = "not checked";
    // The promise allows a wait with a time limit; joining the thread directly would hang for good
    // if the lock were never recovered.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> locked = done->get_future();
    // The holder may die before or after this thread reaches the lock. Either order must end in a
    // recovery, so the thread needs no signal that it is already waiting. The heap is checked
    // while this thread owns the lock, hence the second TRUE.
    std::thread waiter([&, done] {
        lockResult = lockGlobalStorage(TRUE);
        heapFault = checkHeap(TRUE, TRUE);
        unlockResult = unlockGlobalStorage(TRUE);
        done->set_value();
    });
    holder.killAndReap();
    ASSERT_EQ(locked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the lock of a dead holder must not hang its waiters";
    waiter.join();
    EXPECT_EQ(lockResult.load(), 0);
    EXPECT_EQ(unlockResult.load(), 0);
    EXPECT_EQ(shmGetLockRecoveries(TRUE), recoveries + 1);
    EXPECT_EQ(heapFault, "") << "the holder was not inside a heap update";
    EXPECT_EQ(shmLock(TRUE), TT_SUCCESS);
    EXPECT_EQ(shmUnlock(TRUE), TT_SUCCESS);
    EXPECT_EQ(shmGetLockRecoveries(TRUE), recoveries + 1) << "consistent again: no recovery";
}

// The hook is a plain function and cannot capture, so it finds its child through this pointer. It
// is set inside the forked process, and the parent's copy stays null.
Child* stoppedChild = nullptr;
void tellAndStop(void*) {
    stoppedChild->tell('M');
    stoppedChild->hear();  // stays inside the update until it is killed
}

TEST_F(ShmemProcessTest, ProcessKilledInsideAHeapUpdateIsRepairedByTheNextLockHolder) {
    const key_t key = Keys::next();
    Child victim([key](Child& self) {
        if (self.hear() != 'a' || attach(key, kSegment, TRUE) != TT_SUCCESS) {
            return 1;
        }
        self.tell('A');
        if (self.hear() != 'm') {
            return 2;
        }
        // Both are set only after the attach, which allocates from the heap itself and would
        // otherwise stop in the hook too early.
        stoppedChild = &self;
        heapSetMustCompleteHook(tellAndStop);
        int rc;
        shmMalloc(100, FALSE, TRUE, &rc);
        return 3;
    });
    victim.say('a');
    ASSERT_EQ(victim.await(), 'A');
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    int rc;
    // Allocated before the victim starts its own allocation, since from then on the victim holds
    // the global lock.
    void* mine = shmMalloc(200, FALSE, TRUE, &rc);
    ASSERT_NE(mine, nullptr);
    victim.say('m');
    // 'M' arrives from inside the hook, so the kill is certain to land in the middle of a heap
    // update.
    ASSERT_EQ(victim.await(), 'M');
    const int recoveries = shmGetLockRecoveries(TRUE);
    victim.killAndReap();

    // Taking the lock is the step that notices the dead owner and repairs the heap, so the checks
    // after it run with the lock held and pass TRUE for locked.
    ASSERT_EQ(shmLock(TRUE), TT_SUCCESS);
    EXPECT_EQ(shmGetLockRecoveries(TRUE), recoveries + 1);
    EXPECT_EQ(heapHeader(TRUE).mustCompletePid, 0) << "repaired by the new lock holder";
    EXPECT_EQ(checkHeap(TRUE, TRUE), "");
    EXPECT_EQ(shmResetWIP(victim.pid(), TRUE, TRUE), TT_SUCCESS);  // the successor's: no-op
    EXPECT_EQ(checkHeap(TRUE, TRUE), "");
    EXPECT_EQ(shmFree(mine, TRUE, TRUE), TT_SUCCESS);
    EXPECT_NE(shmMalloc(10, TRUE, TRUE, &rc), nullptr);
    // A killed process never detaches, so its id stays in the list until another process removes
    // it. Without this the parent would not be the only id left.
    EXPECT_EQ(shmRemovePidFromList(victim.pid(), TRUE, TRUE, nullptr), TT_SUCCESS);
    EXPECT_EQ(shmUnlock(TRUE), TT_SUCCESS);
    EXPECT_TRUE(shmIsOnlyPidInList(getpid(), FALSE, TRUE));
}

// A creator that dies before the segment is initialised neither blocks nor poisons later attaches.
TEST_F(ShmemProcessTest, CreatorKilledMidwayIsReplacedByTheNextAttach) {
    const key_t key = Keys::next();
    Child creator([key](Child& self) {
        stoppedChild = &self;
        heapSetMustCompleteHook(tellAndStop);  // fires while the pid list is allocated
        attach(key, kSegment, TRUE);
        return 1;
    });
    ASSERT_EQ(creator.await(), 'M');
    // Size 0 and no flags only look the key up and create nothing, so this is the id of the
    // half-built segment.
    const int abandonedId = shmget(key, 0, 0);
    ASSERT_GE(abandonedId, 0);

    std::atomic<int> result{-1};
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> attached = done->get_future();
    // Started before the kill, so the attach may meet the creator alive or already dead. It sets
    // the globals of the whole process, which the checks read once the thread is joined.
    std::thread joiner([&result, done, key] {
        result = attach(key, kSegment, TRUE);
        done->set_value();
    });
    creator.killAndReap();
    ASSERT_EQ(attached.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a joiner must not wait for a dead creator";
    joiner.join();
    ASSERT_EQ(result.load(), TT_SUCCESS);
    EXPECT_NE(sharedMemoryId_Broker, abandonedId) << "created afresh";
    EXPECT_EQ(shmemCBP_Broker->initialised, 1);
    EXPECT_EQ(pidList(TRUE)[0], getpid());
    EXPECT_EQ(pidList(TRUE)[1], 0);
    EXPECT_EQ(checkHeap(TRUE), "");
}

// Attach and the last detach run against each other: nobody may ever be attached to a segment
// that is already removed, and the last one out leaves nothing behind.
TEST_F(ShmemProcessTest, AttachAndLastDetachDoNotRace) {
    const key_t key = Keys::next();
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 4; ++i) {
        // Exit codes 1 to 5 name the step of the round that failed: attach, removal check,
        // allocation, heap check or detach.
        children.push_back(std::make_unique<Child>([key](Child& self) {
            if (self.hear() != 'g') {
                return 10;
            }
            for (int round = 0; round < 150; ++round) {
                if (attach(key, kSegment, TRUE) != TT_SUCCESS) {
                    return 1;
                }
                shmid_ds ds;
                // On Linux a removed segment stays usable until its last detach, so memory access
                // alone would not reveal it. The SHM_DEST bit in the mode does.
                if (shmctl(sharedMemoryId_Broker, IPC_STAT, &ds) != 0 ||
                    (ds.shm_perm.mode & SHM_DEST) != 0) {
                    return 2;
                }
                int rc;
                void* p = shmMalloc(64, FALSE, TRUE, &rc);
                if (p == nullptr || shmFree(p, FALSE, TRUE) != TT_SUCCESS) {
                    return 3;
                }
                if (!checkHeap(TRUE).empty()) {
                    return 4;
                }
                if (shmDetach(getpid(), TRUE) != TT_SUCCESS) {
                    return 5;
                }
            }
            return 0;
        }));
    }
    // Started only when all four children exist, so that their 150 rounds overlap and the attach
    // count often falls to zero.
    for (auto& c : children) {
        c->say('g');
    }
    for (auto& c : children) {
        EXPECT_EQ(c->exitStatus(120000), 0);
    }
    // With every child gone, the last detach must have removed both the segment and its gate.
    EXPECT_FALSE(shmtest::segmentExists(key));
    EXPECT_FALSE(shmtest::gateExists(key));
}

}  // namespace
