// Segment keys and sizes, the global-storage control block and the collector's interval.
#include "sharedscope/sharedscope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "garbage/garbage.h"
#include "shmem/shmem.h"

namespace {

// Each character c changes the key in three steps: key ^= c << 8, key += c, key <<= 1. For "A"
// (0x41), 0x444F434B becomes 0x444F024B, then 0x444F028C, then 0x889E0518. "B1" passes through
// 0x889E031A after 'B', and the last shift drops its top bit to give 0x113C6496.
TEST(SegmentKey, BrokerNamesGiveTheirKeys) {
    struct Case {
        const char* name;
        uint32_t key;
    } cases[] = {
        {"", 0x444F434Bu},  // no name: the Platform key
        {"A", 0x889E0518u},
        {"B1", 0x113C6496u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brokerSegmentKey(c.name), c.key) << "broker name '" << c.name << "'";
    EXPECT_EQ(PLATFORM_SEGMENT_KEY, 0x444F434Bu);
}

TEST(SegmentKey, CharactersAboveAsciiCountAsNegative) {
    // 0xE9 as a signed byte is -23: key ^= (-23 << 8); key += -23; key <<= 1.
    uint32_t expected = 0x444F434Bu;
    const int32_t c = -23;
    // The cast comes before the shift, so the sign bits fill the upper half and flip it:
    // 0x444F434B ^ 0xFFFFE900 is 0xBBB0AA4B. Adding -23 gives 0xBBB0AA34, and the shift leaves
    // 0x77615468.
    expected ^= static_cast<uint32_t>(c) << 8;
    expected += static_cast<uint32_t>(c);
    expected <<= 1;
    EXPECT_EQ(brokerSegmentKey("\xE9"), expected);
    // 0x69 is 0xE9 without its top bit, so equal keys would mean that the high bit is lost.
    EXPECT_NE(brokerSegmentKey("\xE9"), brokerSegmentKey("\x69"));
}

// The name is the four raw bytes of the key, not its digits, so it depends on the machine's byte
// order and may itself hold zero bytes. The buffer needs five bytes.
TEST(SegmentKey, NameIsKeyInNativeOrderThenZero) {
    char name[5];
    segmentNameFromKey(0x889E0518u, name);
    uint32_t key;
    std::memcpy(&key, name, 4);
    EXPECT_EQ(key, 0x889E0518u);
    EXPECT_EQ(name[4], '\0');
}

class SegmentSize : public testing::Test {
  protected:
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run later.
    void TearDown() override { unsetenv(sharedSegmentEnvironmentVariableName); }
};

// The variable counts units of 1024 bytes and 64 is the least accepted: "65" gives 65 * 1024 =
// 66560, while "10" is raised to 65536. 2097152 * 1024 is 2^31, one more than the largest int.
TEST_F(SegmentSize, FollowsTheVariableWithItsMinimum) {
    struct Case {
        const char* value;  // null: unset
        int bytes;
    } cases[] =
        {
            {nullptr, 65536},       {"1000", 1024000}, {"64", 65536}, {"65", 66560},
            {"10", 65536},          {"abc", 65536},    {"", 65536},   {"-5", 65536},
            {"128K", 131072},        // leading number, as atoi
            {"99999999999", 65536},  // would overflow: the default, not a wrapped size
            {"2097152", 65536},      // 2 GiB does not fit an int either
        };
    for (const Case& c : cases) {
        // Unset and empty are separate cases, since setenv with "" leaves a variable that exists
        // but holds no number.
        if (c.value == nullptr)
            unsetenv(sharedSegmentEnvironmentVariableName);
        else
            setenv(sharedSegmentEnvironmentVariableName, c.value, 1);
        EXPECT_EQ(getSharedSegmentSize(sharedSegmentEnvironmentVariableName, 64), c.bytes)
            << "value " << (c.value ? c.value : "(unset)");
    }
}

TEST(ControlBlock, LayoutKeepsAnchorsFirstAndHeapRightAfter) {
    EXPECT_EQ(sizeof(sharedMemoryCB_t), 1336u);
    EXPECT_EQ(offsetof(sharedMemoryCB_t, indexAnchor), 4u);
    EXPECT_EQ(EXECUTION_GROUP_ANCHOR_HANDLE, 804);
    // The segment control block follows at the next 8-byte boundary, the heap right after it.
    EXPECT_EQ(shmemCBOffset(sizeof(sharedMemoryCB_t)), 1336);
    // 1336 is already a multiple of 8, so no padding is added; the segment control block takes 48
    // bytes, and 1336 + 48 = 1384.
    EXPECT_EQ(shmemHeapOffset(sizeof(sharedMemoryCB_t)), 1384);
}

// A handle of -1 means that nothing is linked, because 0 is a valid offset. The run table handle
// is the exception and starts at 0.
TEST(ControlBlock, TemplateHoldsTheAnchorValues) {
    const sharedMemoryCB_t& cb = sharedMemoryCBTemplate();
    EXPECT_EQ(cb.length, 1336);
    // The three chain anchors must start alike, so one loop checks them through pointers into the
    // template.
    for (const globalDockelCreateInstance_t* a :
         {&cb.indexAnchor, &cb.deadAnchor, &cb.unorderedAnchor}) {
        const dockelCreateInstance_t& n = a->instance;
        EXPECT_EQ(n.scope, SCOPE_EXECUTION_GROUP);
        EXPECT_EQ(n.savedDataHandle, -1);
        for (int32_t h :
             {n.nextGlobalP, n.prevGlobalP, n.nextGlobalMsgIdP, n.prevGlobalMsgIdP,
              n.nextGlobalCorrelIdP, n.prevGlobalCorrelIdP, n.nextGlobalBothP, n.prevGlobalBothP,
              n.leftGlobalMsgIdP, n.rightGlobalMsgIdP, n.leftGlobalCorrelIdP,
              n.rightGlobalCorrelIdP, n.leftGlobalBothP, n.rightGlobalBothP, n.parentGlobalMsgIdP,
              n.parentGlobalCorrelIdP, n.parentGlobalBothP})
            EXPECT_EQ(h, -1);
        EXPECT_EQ(a->executionGroupNameHandle, -1);
        EXPECT_EQ(a->messageFlowNameHandle, -1);
        EXPECT_EQ(a->dockelNameHandle, -1);
        EXPECT_EQ(n.numTimesApplied, 0);
        EXPECT_EQ(a->ownerPid, 0);
        EXPECT_EQ(n.onDeadChain, FALSE);
    }
    EXPECT_EQ(cb.executionGroupAnchor.nameHandle, -1);
    EXPECT_EQ(cb.executionGroupAnchor.pid, 0);
    EXPECT_EQ(cb.executionGroupAnchor.nextHandle, -1);
    EXPECT_EQ(cb.executionGroupAnchor.prevHandle, -1);
    EXPECT_EQ(cb.indexUpdateHandle, -1);
    EXPECT_EQ(cb.runTableHandle, 0);
    // Every counter starts at 0 (read bytewise: the template itself is only 4-byte aligned).
    for (unsigned char byte : cb.countersBytes) EXPECT_EQ(byte, 0);
}

TEST(ControlBlock, HeapErrorTextsCoverTheFiveDamageCodes) {
    EXPECT_STREQ(heapErrorText(TT_INVALID_EYECATCHER_ON_START),
                 "Eyecatcher at start of heap is corrupt");
    EXPECT_STREQ(heapErrorText(TT_INVALID_EYECATCHER_ON_END),
                 "Eyecatcher at end of heap is corrupt");
    EXPECT_STREQ(heapErrorText(TT_MUST_COMPLETE_STILL_SET),
                 "'Must Complete' flag still set - possible heap corruption");
    EXPECT_STREQ(heapErrorText(TT_EYECATCHER_MISMATCH_ON_HEAP_1),
                 "Eyecatcher mismatch (1) on heap");
    EXPECT_STREQ(heapErrorText(TT_EYECATCHER_MISMATCH_ON_HEAP_2),
                 "Eyecatcher mismatch (2) on heap");
    // A null text is how a caller tells an ordinary failure from heap damage, so a new damage code
    // needs a text of its own.
    for (int rc : {TT_SUCCESS, TT_ERROR_FREEING_GLOBAL_STORAGE, TT_INSUFFICIENT_GLOBAL_STORAGE})
        EXPECT_EQ(heapErrorText(rc), nullptr);
    // Codes that are not heap damage change nothing and raise nothing.
    handleSharedMemoryFreeResult(TT_ERROR_FREEING_GLOBAL_STORAGE, "test");
    // The flag is shared by the whole process and decides whether the next damage raises or exits,
    // so an ordinary failure must leave it clear.
    EXPECT_FALSE(sharedMemoryExceptionThrown.load());
}

// The wait is a fifth of the free percentage, rounded to the nearest second and never below 1. 52%
// gives 10.4 and so 10, 53% gives 10.6 and so 11, and 2% gives 0.4, which is lifted to 1.
TEST(CollectorInterval, FollowsTheFreePercentage) {
    struct Case {
        int percent;
        int seconds;
    } cases[] = {{100, 20}, {13, 3},  {2, 1}, {0, 1}, {50, 10},
                 {52, 10},  {53, 11}, {3, 1}, {7, 1}, {8, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(garbageCollectionWaitSeconds(c.percent), c.seconds) << c.percent << "% free";
}

// With no segment attached, both scopes must return 0 instead of following a null segment address.
TEST(CollectorInterval, NothingAttachedNothingCollected) {
    EXPECT_EQ(collectDeadDockels(TRUE), 0);
    EXPECT_EQ(collectDeadDockels(FALSE), 0);
}

}  // namespace

namespace {

// Heap damage met while freeing is raised once (message 22); the next one ends the process with
// status 1 after a log record saying why.
TEST(HeapErrorRule, FirstDamageRaisesAndTheNextEndsTheProcess) {
    // The block runs in a child process, so neither the exit nor the raised flag reaches the other
    // tests. Statuses 3 and 4 separate the ways to fail: 3 when the first damage did not raise or
    // did not set the flag, 4 when the second call returned.
    EXPECT_EXIT(
        {
            bool raised = false;
            try {
                handleSharedMemoryFreeResult(TT_MUST_COMPLETE_STILL_SET, "test");
            } catch (...) {
                // Swallowed here because the block has to go on to the second call; an exception
                // leaving it would fail the death test.
                raised = true;
            }
            if (!raised || !sharedMemoryExceptionThrown.load())
                std::_Exit(3);
            handleSharedMemoryFreeResult(TT_EYECATCHER_MISMATCH_ON_HEAP_1, "test");
            std::_Exit(4);
        },
        testing::ExitedWithCode(1), "Shared memory exception already thrown");
}

}  // namespace
