// Segment module in one process: layout, storage, pid list, percentages, and segments that are
// not what they should be. Every test removes its segments and gates (SegmentTest).
#include "shmem/shmem.h"

#include <pthread.h>

#include <cstring>
#include <vector>

#include "heap/heap.h"
#include "support/segments.h"

namespace {

using shmtest::attach;
using shmtest::Keys;
using shmtest::SegmentTest;

constexpr int kSegment = 65536;

heapHeader_t heapHeader(bool_t broker) {
    heapHeader_t h;
    std::memcpy(&h, shmGetHeapAddress(broker), sizeof h);
    return h;
}

// An empty string means a sound heap; otherwise the checker's message comes back, so a failing
// comparison prints the reason. It takes the global lock itself and must not be called while the
// lock is held.
std::string checkHeap(bool_t broker) {
    char message[256];
    return shmCheckHeap(FALSE, broker, message, sizeof message) == 0 ? "" : message;
}

// Finds the segment control block by offset and not through the exported pointers, which also
// checks that shmemCBOffset agrees with the real layout. It holds only for segments attached with
// a 372-byte control block. The result has one entry for each slot, with 0 for a free one.
std::vector<int> pidList(bool_t broker) {
    const auto* cb = static_cast<const shmemCB_t*>(
        static_cast<void*>(static_cast<char*>(shmGetCBAddress(broker)) + shmemCBOffset(372)));
    if (cb->pidListHandle == -1) {
        return {};
    }
    const auto* list = reinterpret_cast<const std::int32_t*>(
        static_cast<const char*>(shmGetCBAddress(broker)) + cb->pidListHandle);
    return std::vector<int>(list + 1, list + 1 + list[0]);
}

// Turns an address into a handle, its distance from the start of the segment, which is the form
// stored in shared memory.
int handleOf(const void* p, bool_t broker) {
    return static_cast<int>(static_cast<const char*>(p) -
                            static_cast<const char*>(shmGetCBAddress(broker)));
}

class ShmemTest : public SegmentTest {};

// The 64-bit layout: control block, then shmemCB_t on an 8-byte boundary, then the heap.
TEST_F(ShmemTest, FreshSegmentLayout) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    char* segment = static_cast<char*>(shmGetCBAddress(TRUE));
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment, sharedMemorySegment_Broker);
    EXPECT_EQ(0, std::memcmp(segment, shmtest::controlBlockTemplate().data(), 372));
    // 372 is rounded up to the next multiple of 8, which is 376; the segment control block takes
    // 48 bytes, so the heap starts at 424.
    EXPECT_EQ(reinterpret_cast<char*>(shmemCBP_Broker) - segment, 376);
    EXPECT_EQ(static_cast<char*>(shmGetHeapAddress(TRUE)) - segment, 424);
    // The mutex is the first member of the segment control block, so the 8-byte boundary of that
    // block is what aligns the mutex too.
    EXPECT_EQ(reinterpret_cast<char*>(shmemLock_Broker), reinterpret_cast<char*>(shmemCBP_Broker));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shmemLock_Broker) % alignof(pthread_mutex_t), 0u);
    EXPECT_EQ(shmemCBP_Broker->initialised, 1);
    // 424 is the heap start, 56 the heap header and 8 the part of a block that lies before its
    // data, which gives handle 488.
    EXPECT_EQ(shmemCBP_Broker->pidListHandle, 424 + 56 + 8) << "the first heap block";

    const heapHeader_t h = heapHeader(TRUE);
    // With a segment of 65536 bytes, size is 65112, heapSize 65048 and totalFree 64988. The pid
    // list needs 4 bytes for its count and 40 for ten slots, and each block adds 16 bytes of its
    // own: 44 + 16 = 60.
    EXPECT_EQ(h.size, kSegment - 424);
    EXPECT_EQ(h.heapSize, kSegment - 424 - 64);
    EXPECT_EQ(h.totalFree, h.heapSize - 60) << "the pid list: 44 bytes in a 60-byte block";
    EXPECT_EQ(pidList(TRUE), std::vector<int>({getpid(), 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // 64988 of 65048 is 99.9%, which rounds to 100 although the pid list is allocated.
    EXPECT_EQ(shmGetPercentFree(FALSE, TRUE), 100);
    EXPECT_EQ(checkHeap(TRUE), "");

    // A registry entry (16 bytes) and a name buffer ("B_EG1") follow the pid list.
    int rc = -1;
    void* entry = shmMalloc(16, FALSE, TRUE, &rc);
    ASSERT_EQ(rc, TT_SUCCESS);
    void* name = shmMalloc(6, FALSE, TRUE, &rc);
    ASSERT_EQ(rc, TT_SUCCESS);
    // The pid list block covers offsets 480 to 539, so the next block starts at 540 and its data
    // at 548. That block is 16 + 16 = 32 bytes long, so the one after it starts at 572 with its
    // data at 580.
    EXPECT_EQ(handleOf(entry, TRUE), 548);
    EXPECT_EQ(handleOf(name, TRUE), 580);
    // The 6-byte name is rounded up to 8 and takes 8 + 16 = 24 bytes.
    EXPECT_EQ(heapReturnFreeSize(shmGetHeapAddress(TRUE)), h.heapSize - 60 - 32 - 24);
    EXPECT_EQ(checkHeap(TRUE), "");
}

TEST_F(ShmemTest, LastDetachRemovesSegmentAndGateAndNextAttachStartsAfresh) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    int rc;
    void* p = shmMalloc(1000, FALSE, TRUE, &rc);
    ASSERT_NE(p, nullptr);
    // Data and control block are overwritten so that anything carried over to the next segment
    // would show. Only the first 372 bytes of the segment are touched, because the mutex and the
    // pid list handle behind them are still needed by the detach.
    std::memset(p, 0x5A, 1000);
    std::memset(shmGetCBAddress(TRUE), 0xEE, 372);
    ASSERT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
    EXPECT_EQ(shmGetHeapAddress(TRUE), nullptr);
    EXPECT_FALSE(shmtest::segmentExists(key));
    EXPECT_FALSE(shmtest::gateExists(key));

    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    EXPECT_EQ(0, std::memcmp(shmGetCBAddress(TRUE), shmtest::controlBlockTemplate().data(), 372));
    EXPECT_EQ(heapHeader(TRUE).totalFree, heapHeader(TRUE).heapSize - 60);
    EXPECT_EQ(pidList(TRUE)[0], getpid());
    EXPECT_EQ(checkHeap(TRUE), "");
}

// Lets cleanup code detach both scopes without knowing which of them was attached.
TEST_F(ShmemTest, DetachWhenNotAttachedIsHarmless) {
    EXPECT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_EQ(shmDetach(getpid(), FALSE), TT_SUCCESS);
}

TEST_F(ShmemTest, CallsForAnUnattachedScopeAreRefusedNotFollowed) {
    // Starts at -1, so a result code that the call failed to store would be noticed.
    int rc = -1;
    EXPECT_EQ(shmMalloc(10, FALSE, TRUE, &rc), nullptr);
    EXPECT_EQ(rc, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    char old[16];
    // The old pointer comes back even on failure, so a caller may assign the result without losing
    // its block; rc alone tells whether the size changed.
    EXPECT_EQ(shmRealloc(old, 10, FALSE, TRUE, &rc), old);
    EXPECT_EQ(rc, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    EXPECT_EQ(shmFree(old, FALSE, TRUE), TT_ERROR_FREEING_GLOBAL_STORAGE);
    EXPECT_EQ(shmGetPercentFree(FALSE, TRUE), 0);
    EXPECT_EQ(shmResetWIP(1, FALSE, TRUE), TT_SUCCESS);
    // The two pairs of lock calls differ here: lockGlobalStorage and unlockGlobalStorage report 1
    // without a segment, while shmLock and shmUnlock report success and do nothing.
    EXPECT_EQ(lockGlobalStorage(TRUE), 1);
    EXPECT_EQ(unlockGlobalStorage(TRUE), 1);
    EXPECT_EQ(shmLock(TRUE), TT_SUCCESS);
    EXPECT_EQ(shmUnlock(TRUE), TT_SUCCESS);
    EXPECT_EQ(addPidToList(1, FALSE, TRUE), 1);
    bool_t last = FALSE;
    // With no segment there is no one left, so last is set to TRUE; it starts as FALSE to prove
    // that the call writes it.
    EXPECT_EQ(shmRemovePidFromList(1, FALSE, TRUE, &last), TT_SUCCESS);
    EXPECT_EQ(last, TRUE);
    EXPECT_FALSE(shmIsOnlyPidInList(1, FALSE, TRUE));
    EXPECT_EQ(shmRemoveAllPidsFromList(FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(shmFreePidList(FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
    char message[64];
    EXPECT_EQ(shmCheckHeap(FALSE, TRUE, message, sizeof message), 1);
    // Has no result to check; it only has to return when there is no heap to print.
    shmDumpHeap("nothing", TRUE);
}

// The names differ from the fifth byte on, 'x' against 'y', and still lead to the same segment.
// Each scope adds the process id on its own, so the list holds it twice, and the first detach
// removes one entry and is not the last one out.
TEST_F(ShmemTest, NamesSharingTheirFirstFourBytesNameOneSegment) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE, 'x'), TT_SUCCESS);
    ASSERT_EQ(attach(key, kSegment, FALSE, 'y'), TT_SUCCESS);
    EXPECT_EQ(sharedMemoryId_Broker, sharedMemoryId_Platform);
    EXPECT_EQ(pidList(FALSE)[0], getpid());
    EXPECT_EQ(pidList(FALSE)[1], getpid()) << "the same id may be added twice";
    ASSERT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_TRUE(shmtest::segmentExists(key)) << "one attachment is left";
    ASSERT_EQ(shmDetach(getpid(), FALSE), TT_SUCCESS);
    EXPECT_FALSE(shmtest::segmentExists(key));
}

// The creator's size stays in force. Asking for four units when the segment has two is refused,
// and asking for one is accepted. The heap size recorded is then the creator's, 131072 - 424 =
// 130648, not one worked out from the joiner's request.
TEST_F(ShmemTest, SegmentSizeIsALowerBoundForJoiners) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, 2 * kSegment, FALSE), TT_SUCCESS);
    EXPECT_EQ(attach(key, 4 * kSegment, TRUE), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE)
        << "an existing segment smaller than asked for";
    EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS) << "a bigger existing one is joined";
    EXPECT_EQ(heapHeader(TRUE).size, 2 * kSegment - 424);
    EXPECT_EQ(sharedMemoryId_Broker, sharedMemoryId_Platform);
}

TEST_F(ShmemTest, RefusedRequests) {
    const key_t key = Keys::next();
    struct Case {
        const char* what;
        int size;
        int cbLength;
        int expected;
    } cases[] = {
        {"no room for the heap", 424 + 87, 372, TT_FAILED},
        {"negative control block", kSegment, -1, TT_FAILED},
        {"control block larger than the segment", 1000, 2000, TT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const shmtest::SegmentName name(key);
        EXPECT_EQ(shmAttach(name.bytes, c.size, shmtest::controlBlockTemplate().data(), c.cbLength,
                            getpid(), "Dockel_Test", TRUE),
                  c.expected);
        EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
        EXPECT_FALSE(shmtest::segmentExists(key)) << "nothing half-built is left behind";
        EXPECT_FALSE(shmtest::gateExists(key));
    }
    const shmtest::SegmentName name(key);
    EXPECT_EQ(shmAttach(nullptr, kSegment, nullptr, 0, getpid(), nullptr, TRUE), TT_FAILED);
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    // The second attach has to be refused before the process id is added, as the free slot 1
    // checked below shows.
    EXPECT_EQ(attach(key, kSegment, TRUE), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE)
        << "a scope is attached once";
    EXPECT_EQ(pidList(TRUE)[1], 0);
}

TEST_F(ShmemTest, ForeignSegmentIsNotJoinedNorChanged) {
    const key_t key = Keys::next();
    // IPC_EXCL makes the call fail if the key is in use, so the segment is certainly the one made
    // here.
    const int id = shmget(key, kSegment, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    char* raw = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(raw, reinterpret_cast<char*>(-1));
    std::memset(raw, 0x11, kSegment);  // initialised is not 0, but nothing here is ours
    EXPECT_EQ(attach(key, kSegment, TRUE), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
    // Compares the whole segment, since a refused attach must not write a lock, a header or an id
    // anywhere in it.
    for (int i = 0; i < kSegment; ++i) {
        ASSERT_EQ(raw[i], 0x11) << "byte " << i;
    }
    shmdt(raw);
}

// Segments and gates that another user could have planted under our key are neither joined nor
// changed nor removed: access for group or others, another owner, another creator. The last two
// need root to make (a child takes another uid); without root they are skipped.
TEST_F(ShmemTest, PlantedSegmentsAndGatesAreRefusedAndLeftAlone) {
    // Only root can give a segment to another user or start a child under another uid, so the
    // cases that need this depend on it.
    const bool root = geteuid() == 0;
    constexpr uid_t kStranger = 54321;
    enum class Plant { segment, gate };
    struct Case {
        const char* what;
        Plant plant;
        int mode;
        bool foreignOwner;    // ours as creator, owner set to the stranger
        bool foreignCreator;  // created by the stranger, owner set to us
    } cases[] = {
        {"segment readable by others", Plant::segment, 0604, false, false},
        {"segment writable by the group", Plant::segment, 0620, false, false},
        {"gate usable by everyone", Plant::gate, 0666, false, false},
        {"segment of another owner", Plant::segment, 0600, true, false},
        {"segment of another creator", Plant::segment, 0600, false, true},
        {"gate of another creator", Plant::gate, 0600, false, true},
    };
    for (const Case& c : cases) {
        if ((c.foreignOwner || c.foreignCreator) && !root) {
            continue;
        }
        SCOPED_TRACE(c.what);
        // A new key for each case, so a planted object cannot decide the outcome of another one.
        const key_t key = Keys::next();
        // Creates the object with the wanted mode and, where asked, changes its owner. It returns
        // 0 or 1 and asserts nothing, because it also runs in a child process where the value
        // becomes the exit status.
        auto plant = [&] {
            ipc_perm* perm = nullptr;
            shmid_ds shm{};
            semid_ds sem{};
            int id = -1;
            if (c.plant == Plant::segment) {
                id = shmget(key, kSegment, IPC_CREAT | IPC_EXCL | c.mode);
                if (id < 0 || shmctl(id, IPC_STAT, &shm) != 0) {
                    return 1;
                }
                perm = &shm.shm_perm;
            } else {
                id = semget(key, 1, IPC_CREAT | IPC_EXCL | c.mode);
                if (id < 0 || semctl(id, 0, IPC_STAT, &sem) != 0) {
                    return 1;
                }
                perm = &sem.sem_perm;
            }
            if (!c.foreignOwner && !c.foreignCreator) {
                return 0;
            }
            // The IPC_STAT result is changed in place and written back, so IPC_SET alters the
            // owner and keeps the mode. Owner 0 is the process running the test, as these cases
            // run only as root. The creator's uid cannot be changed this way, which is why a child
            // has to create the object.
            perm->uid = c.foreignOwner ? kStranger : 0;
            const int rc = c.plant == Plant::segment ? shmctl(id, IPC_SET, &shm)
                                                     : semctl(id, 0, IPC_SET, &sem);
            return rc == 0 ? 0 : 1;
        };
        if (c.foreignCreator) {
            shmtest::Child stranger([&](shmtest::Child&) {
                // The group ids go first: once the uid is no longer root, the process may not
                // change them.
                return setresgid(kStranger, kStranger, kStranger) == 0 &&
                               setresuid(kStranger, kStranger, kStranger) == 0
                           ? plant()
                           : 1;
            });
            ASSERT_EQ(stranger.exitStatus(), 0);
        } else {
            ASSERT_EQ(plant(), 0);
        }
        // This is -1 in the gate cases, where no segment exists, so the later comparison also
        // proves that the refused attach created none.
        const int segmentBefore = shmget(key, 0, 0);
        EXPECT_EQ(attach(key, kSegment, TRUE), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        EXPECT_EQ(shmGetCBAddress(TRUE), nullptr);
        shmRefusal_t r{};
        // The refusal record keeps what was found, so a log can name the object, its mode and both
        // uids.
        ASSERT_TRUE(shmGetAttachRefusal(TRUE, &r));
        EXPECT_STREQ(r.what, c.plant == Plant::segment ? "segment" : "semaphore");
        EXPECT_EQ(r.key, static_cast<unsigned>(key));
        EXPECT_EQ(r.mode, static_cast<unsigned>(c.mode));
        // Owner and creator are compared separately because each case changes only one of them,
        // and either one being foreign must be enough to refuse.
        EXPECT_EQ(r.ownerUid, c.foreignOwner ? kStranger : geteuid());
        EXPECT_EQ(r.creatorUid, c.foreignCreator ? kStranger : geteuid());
        EXPECT_EQ(shmget(key, 0, 0), segmentBefore) << "the planted segment stays as it was";
        if (segmentBefore >= 0) {
            shmid_ds ds{};
            ASSERT_EQ(shmctl(segmentBefore, IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.shm_nattch, 0u) << "never attached";
            // shm_lpid holds the process that last attached or detached, so 0 rules out even a
            // short attach. The permissions must therefore be judged from IPC_STAT before shmat.
            EXPECT_EQ(ds.shm_lpid, 0) << "never attached";
        }
        // The attach leaves planted objects in place, so they are removed here.
        shmtest::removeKey(key);
    }
    // A clean attach afterwards reports no refusal.
    ASSERT_EQ(attach(Keys::next(), kSegment, TRUE), TT_SUCCESS);
    // A null record pointer is accepted when only the yes or no answer is wanted. The earlier
    // refusals of this scope must no longer be reported.
    EXPECT_FALSE(shmGetAttachRefusal(TRUE, nullptr));
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(sharedMemoryId_Broker, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "created private";
}

// A segment whose creator ended before it was initialised is removed and created afresh.
TEST_F(ShmemTest, AbandonedHalfBuiltSegmentIsRecreated) {
    const key_t key = Keys::next();
    const int id = shmget(key, kSegment, IPC_CREAT | IPC_EXCL | 0600);
    // A new System V segment is filled with zeros, so initialised reads 0, just as when a creator
    // dies before finishing.
    ASSERT_GE(id, 0);  // zero-filled, initialised 0, nobody attached
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    // A different id shows that the old segment was replaced and not completed in place.
    EXPECT_NE(sharedMemoryId_Broker, id);
    EXPECT_EQ(shmemCBP_Broker->initialised, 1);
    EXPECT_EQ(pidList(TRUE)[0], getpid());
    EXPECT_EQ(checkHeap(TRUE), "");
}

TEST_F(ShmemTest, HalfBuiltSegmentStillAttachedElsewhereIsNotTaken) {
    const key_t key = Keys::next();
    const int id = shmget(key, kSegment, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    // The attach count of 1 is the difference from the abandoned case: whoever is attached may
    // still be setting the segment up, so it must be neither joined nor removed.
    void* raw = shmat(id, nullptr, 0);  // someone still has it
    ASSERT_NE(raw, reinterpret_cast<void*>(-1));
    EXPECT_EQ(attach(key, kSegment, TRUE), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    EXPECT_EQ(shmget(key, 0, 0), id) << "left in place";
    shmdt(raw);
}

TEST_F(ShmemTest, PidListGrowsAndStaysPacked) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    const int me = getpid();
    // Nine ids and the process's own fill the ten slots of a new list exactly, so the next one has
    // to grow it.
    for (int pid = 1001; pid <= 1009; ++pid) {
        ASSERT_EQ(addPidToList(pid, FALSE, TRUE), 0);
    }
    std::vector<int> expected = {me, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009};
    EXPECT_EQ(pidList(TRUE), expected);
    const int oldHandle = shmemCBP_Broker->pidListHandle;

    ASSERT_EQ(addPidToList(1010, FALSE, TRUE), 0) << "the eleventh id grows the list";
    std::vector<int> grown = expected;
    grown.push_back(1010);
    // Growth adds ten slots, and the nine not yet used must be 0, since 0 marks a free slot.
    grown.resize(20, 0);
    EXPECT_EQ(pidList(TRUE), grown);
    // The larger list lies in a new block. Code that kept the old handle or a pointer to the list
    // would read freed storage, so the handle must be fetched again after each addition.
    EXPECT_NE(shmemCBP_Broker->pidListHandle, oldHandle);
    EXPECT_EQ(checkHeap(TRUE), "");

    // Starts as TRUE to prove that the call stores FALSE while other ids remain.
    bool_t last = TRUE;
    ASSERT_EQ(shmRemovePidFromList(1003, FALSE, TRUE, &last), TT_SUCCESS);
    EXPECT_EQ(last, FALSE);
    // Index 3 holds 1003, after the own id, 1001 and 1002. The 0 added at the end keeps the length
    // at 20, because removing an id never shrinks the list.
    grown.erase(grown.begin() + 3);
    grown.push_back(0);
    EXPECT_EQ(pidList(TRUE), grown) << "later slots move down by one";

    ASSERT_EQ(shmRemovePidFromList(4242, FALSE, TRUE, &last), TT_SUCCESS);
    EXPECT_EQ(pidList(TRUE), grown) << "an absent id changes nothing";
    EXPECT_EQ(last, FALSE);

    EXPECT_FALSE(shmIsOnlyPidInList(me, FALSE, TRUE));
    // Clears the slots but keeps the block, so the list still has its 20 slots afterwards.
    ASSERT_EQ(shmRemoveAllPidsFromList(FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(pidList(TRUE), std::vector<int>(20, 0));
    ASSERT_EQ(shmRemovePidFromList(4242, FALSE, TRUE, &last), TT_SUCCESS);
    // Whether anyone is left is judged by slot 0 alone, which works only because the list is kept
    // packed.
    EXPECT_EQ(last, TRUE) << "slot 0 is free";
    ASSERT_EQ(addPidToList(me, FALSE, TRUE), 0);
    EXPECT_TRUE(shmIsOnlyPidInList(me, FALSE, TRUE));
    EXPECT_FALSE(shmIsOnlyPidInList(me + 1, FALSE, TRUE));

    const int freeBefore = heapReturnFreeSize(shmGetHeapAddress(TRUE));
    ASSERT_EQ(shmFreePidList(FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(shmemCBP_Broker->pidListHandle, -1);
    // The freed list block must return to the heap, so the free total has to rise.
    EXPECT_GT(heapReturnFreeSize(shmGetHeapAddress(TRUE)), freeBefore);
    EXPECT_EQ(shmFreePidList(FALSE, TRUE), TT_SUCCESS) << "without a list nothing is freed";
    ASSERT_EQ(shmRemovePidFromList(me, FALSE, TRUE, &last), TT_SUCCESS);
    EXPECT_EQ(last, TRUE) << "no list";
    // Without a list the answer is no even for the single attached process, while removing an id
    // reports it as the last one.
    EXPECT_FALSE(shmIsOnlyPidInList(me, FALSE, TRUE));
    EXPECT_EQ(checkHeap(TRUE), "");
    // The detach has to cope with the missing list and still find that it is the last one out.
    ASSERT_EQ(shmDetach(me, TRUE), TT_SUCCESS);
    EXPECT_FALSE(shmtest::segmentExists(key)) << "no list: the last one out removes it";
}

TEST_F(ShmemTest, ReallocCopiesOrLeavesTheOldBlockIntact) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    int rc;
    auto* old = static_cast<unsigned char*>(shmMalloc(100, FALSE, TRUE, &rc));
    ASSERT_NE(old, nullptr);
    // Each byte holds its own index, so a copy that is shifted or cut short shows at the first
    // wrong byte.
    for (int i = 0; i < 100; ++i) {
        old[i] = static_cast<unsigned char>(i);
    }
    auto* bigger = static_cast<unsigned char*>(shmRealloc(old, 300, FALSE, TRUE, &rc));
    ASSERT_EQ(rc, TT_SUCCESS);
    ASSERT_NE(bigger, old);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(bigger[i], i);
    }
    EXPECT_EQ(checkHeap(TRUE), "");

    // Shrinking also copies into another block, so the amount copied must be the smaller of the
    // two sizes; 300 bytes would run past a block made for 10.
    auto* smaller = static_cast<unsigned char*>(shmRealloc(bigger, 10, FALSE, TRUE, &rc));
    ASSERT_EQ(rc, TT_SUCCESS) << "a smaller request copies only what fits";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(smaller[i], i);
    }
    EXPECT_EQ(checkHeap(TRUE), "");

    // Taken before the failing call; an equal value afterwards shows that nothing was allocated
    // and left behind, and that the old block was not freed.
    const int before = heapReturnFreeSize(shmGetHeapAddress(TRUE));
    // A request as large as the whole segment cannot fit, since the control blocks and the heap
    // header already use part of it.
    void* same = shmRealloc(smaller, kSegment, FALSE, TRUE, &rc);
    EXPECT_EQ(rc, TT_INSUFFICIENT_GLOBAL_STORAGE);
    EXPECT_EQ(same, smaller);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(smaller[i], i);
    }
    EXPECT_EQ(heapReturnFreeSize(shmGetHeapAddress(TRUE)), before);
    // The mutex is not recursive, so a lock still held by this same thread would also answer
    // EBUSY; 0 proves that the failure path released it.
    EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), 0) << "the lock was released";
    pthread_mutex_unlock(shmemLock_Broker);
    EXPECT_EQ(checkHeap(TRUE), "");
}

TEST_F(ShmemTest, MallocReportsNoStorage) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    int rc = -1;
    EXPECT_EQ(shmMalloc(kSegment, FALSE, TRUE, &rc), nullptr);
    EXPECT_EQ(rc, TT_INSUFFICIENT_GLOBAL_STORAGE);
    // A negative size gets the same code as a full heap, so callers have one failure to handle.
    EXPECT_EQ(shmMalloc(-4, FALSE, TRUE, &rc), nullptr);
    EXPECT_EQ(rc, TT_INSUFFICIENT_GLOBAL_STORAGE);
    EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), 0);
    pthread_mutex_unlock(shmemLock_Broker);
}

TEST_F(ShmemTest, FreeMapsHeapResultsAndAlwaysReleasesTheLock) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    int rc;
    void* blocks[4];
    for (void*& b : blocks) {
        b = shmMalloc(40, FALSE, TRUE, &rc);
        ASSERT_NE(b, nullptr);
    }
    // Addresses a word by its offset from the start of the block, which lies 8 bytes before the
    // data. A 40-byte request gives a block of 40 + 16 = 56 bytes, so offset 48 is the eyecatcher
    // at its end.
    auto word = [](void* block, int offset) { return static_cast<char*>(block) - 8 + offset; };
    // The order of the cases matters, as each works on the heap left by those before it. The first
    // frees blocks[0], which the double free and the damaged free neighbour of blocks[1] both rely
    // on, and the damage is never undone.
    struct Case {
        const char* what;
        // Runs just before its own shmFree and not while the table is built, so no damage shows up
        // before its turn.
        std::function<void*()> prepare;
        int expected;
    } cases[] = {
        {"sound block", [&] { return blocks[0]; }, TT_SUCCESS},
        {"double free", [&] { return blocks[0]; }, TT_INVALID_EYECATCHER_ON_START},
        {"address outside the heap", [&] { return shmGetCBAddress(TRUE); },
         TT_INVALID_EYECATCHER_ON_START},
        {"end eyecatcher damaged",
         [&] {
             std::memcpy(word(blocks[2], 56 - 8), "JUNK", 4);
             return blocks[2];
         },
         TT_INVALID_EYECATCHER_ON_END},
        {"free block before damaged",
         [&] {
             std::memcpy(word(blocks[0], 4), "\x10\x00\x00\x00", 4);
             return blocks[1];
         },
         TT_EYECATCHER_MISMATCH_ON_HEAP_1},
        {"must-complete set",
         [&] {
             heapHeader_t* h = nullptr;
             (void)h;
             // Stands for another process that is inside a heap update. The id is written straight
             // into the header and stays there after the case, for the shmResetWIP checks that
             // follow the loop.
             const int pid = 4242;
             std::memcpy(static_cast<char*>(shmGetHeapAddress(TRUE)) +
                             offsetof(heapHeader_t, mustCompletePid),
                         &pid, 4);
             return blocks[3];
         },
         TT_MUST_COMPLETE_STILL_SET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* p = c.prepare();
        EXPECT_EQ(shmFree(p, FALSE, TRUE), c.expected);
        // Repeated for every result, because one path that kept the lock would block all processes
        // using the segment.
        EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), 0);
        pthread_mutex_unlock(shmemLock_Broker);
    }
    // Only the process named in the record may clear it; 4243 leaves it standing and 4242 resets
    // it to 0.
    EXPECT_EQ(shmResetWIP(4243, FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(heapHeader(TRUE).mustCompletePid, 4242) << "another process's record stays";
    EXPECT_EQ(shmResetWIP(4242, FALSE, TRUE), TT_SUCCESS);
    EXPECT_EQ(heapHeader(TRUE).mustCompletePid, 0);
}

// 1 of 8 is 12.5% and gives 13, 5 of 1000 is 0.5% and gives 1, but 4 of 1000 is 0.4% and gives 0.
// A result of 100 therefore does not mean an empty heap: 2999 of 3000 gives it too.
TEST_F(ShmemTest, PercentFreeRoundsHalfUp) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, TRUE), TT_SUCCESS);
    char* heap = static_cast<char*>(shmGetHeapAddress(TRUE));
    heapHeader_t saved;
    std::memcpy(&saved, heap, sizeof saved);
    struct Case {
        int heapSize;
        int totalFree;
        int expected;
    } cases[] = {{3000, 2999, 100}, {8, 1, 13},    {1000, 5, 1}, {1000, 4, 0},
                 {1000, 0, 0},      {64, 64, 100}, {3, 1, 33},   {3, 2, 67}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.totalFree << "/" << c.heapSize);
        // Writes the two fields directly, because real allocations could not produce such small or
        // exact ratios. The heap is inconsistent until the header is restored, so nothing may be
        // allocated or freed in the loop.
        std::memcpy(heap + offsetof(heapHeader_t, heapSize), &c.heapSize, 4);
        std::memcpy(heap + offsetof(heapHeader_t, totalFree), &c.totalFree, 4);
        EXPECT_EQ(shmGetPercentFree(FALSE, TRUE), c.expected);
    }
    // Must come before the heap check and before the segment is detached, both of which need the
    // true header.
    std::memcpy(heap, &saved, sizeof saved);
    EXPECT_EQ(checkHeap(TRUE), "");
}

TEST_F(ShmemTest, LockFunctionsTakeAndReleaseTheGlobalLock) {
    const key_t key = Keys::next();
    ASSERT_EQ(attach(key, kSegment, FALSE), TT_SUCCESS);
    EXPECT_EQ(shmLock(FALSE), TT_SUCCESS);
    // EBUSY comes back although the same thread is the owner, which shows that the lock does not
    // nest. Calls made while holding it therefore need TRUE for locked, or they would wait for
    // themselves.
    EXPECT_EQ(pthread_mutex_trylock(shmemLock_Platform), EBUSY);
    int rc;
    void* p = shmMalloc(10, TRUE, FALSE, &rc);  // lock already taken: not taken again
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(shmFree(p, TRUE, FALSE), TT_SUCCESS);
    EXPECT_EQ(shmUnlock(FALSE), TT_SUCCESS);
    EXPECT_EQ(lockGlobalStorage(FALSE), 0);
    EXPECT_EQ(unlockGlobalStorage(FALSE), 0);
    EXPECT_EQ(pthread_mutex_trylock(shmemLock_Platform), 0);
    pthread_mutex_unlock(shmemLock_Platform);
    // Ordinary locking and unlocking must not count as a recovery, which is kept for an owner that
    // died.
    EXPECT_EQ(shmGetLockRecoveries(FALSE), 0);
}

}  // namespace
