// Segment heap: layout, allocation, free and merging, the free tree, the must-complete record,
// failure exits and the dump. Every test ends with the heap checker.
#include "heap/heap.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A heap over a word-aligned buffer, with offset-based helpers.
class TestHeap {
  public:
    // The size is rounded up to whole words and one spare word is added: 87 bytes give 22 + 1
    // words. Vector storage of 32-bit words gives the 4-byte alignment the heap needs. The
    // non-zero fill means a field the heap forgets to set does not pass for a zero.
    explicit TestHeap(int size) : words_((size + 3) / 4 + 1, 0xA5A5A5A5u), size_(size) {}

    unsigned char* base() { return reinterpret_cast<unsigned char*>(words_.data()); }
    int init() { return heapInitialiseHeap(base(), size_); }

    // Offset of the block handed out for memSize bytes; -1 when the heap refuses.
    int alloc(int memSize) {
        // Starts as null, so the check in the refusal branch proves that a refused request hands
        // out no address.
        void* p = nullptr;
        const int rc = heapAllocateMemBlockFromHeap(base(), memSize, &p);
        if (rc != HEAP_OK) {
            EXPECT_EQ(p, nullptr);
            return -1;
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
        // The caller's memory begins 8 bytes into the block, after the start eyecatcher and size.
        // An address at base + 64 is therefore the block at offset 56, and freeBlock and address
        // add the same 8 back.
        return static_cast<int>(static_cast<unsigned char*>(p) - base()) - 8;
    }
    int freeBlock(int offset) { return heapFreeMemBlock(base(), base() + offset + 8); }
    void* address(int offset) { return base() + offset + 8; }

    // Takes a byte offset from the start of the heap and reads the word as it lies there. Within a
    // block, +4 is the size, +8 and +12 are the left and right tree links of a free block, and the
    // last 8 bytes are the end eyecatcher and the size again.
    std::int32_t word(int offset) const {
        std::int32_t v;
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(words_.data()) + offset, 4);
        return v;
    }
    // Writes behind the heap's back, with no update record and no checks; the tests use it to
    // plant damage or to set header fields.
    void setWord(int offset, std::int32_t v) { std::memcpy(base() + offset, &v, 4); }
    std::string eye(int offset) const {
        return std::string(reinterpret_cast<const char*>(words_.data()) + offset, 4);
    }
    heapHeader_t header() const {
        heapHeader_t h;
        std::memcpy(&h, words_.data(), sizeof h);
        return h;
    }
    // Copies the whole buffer, spare word included, so comparing two snapshots also shows a write
    // just past the end. The heap links its blocks by offset, not address, so such a copy is
    // itself a working heap.
    std::vector<std::uint32_t> snapshot() const { return words_; }

    // Lays the block area out as used blocks of exactly these sizes (they must fill it).
    std::vector<int> layout(const std::vector<int>& sizes) {
        // Each size must be a multiple of 4 and at least 24, and the last one must be more than
        // 24. Otherwise the block before it would leave a remainder of 24 or less and be handed
        // out whole together with it.
        int total = 0;
        for (int s : sizes) {
            total += s;
        }
        EXPECT_EQ(total, header().heapSize) << "layout must tile the whole block area";
        std::vector<int> offsets;
        for (int s : sizes) {
            // The rest of the area stays one free block that is split from its front, so the
            // blocks come out in address order. A size of 40 is asked for as 24 user bytes.
            offsets.push_back(alloc(s - HEAP_USED_OVERHEAD));
            // Exact sizes matter, because the tests compute damage positions and expected totals
            // from them.
            EXPECT_EQ(heapReturnBlockSize(address(offsets.back())), s);
        }
        return offsets;
    }

    std::string check() {
        char message[256];
        // An empty string means the heap passed. Comparing with "" therefore prints the checker's
        // own message when a test fails.
        return heapCheckHeap(base(), message, sizeof message) == 0 ? "" : message;
    }

  private:
    std::vector<std::uint32_t> words_;
    // The size given to the heap, which is less than the buffer holds because of the spare word.
    int size_;
};

// A heap whose block area is exactly the given blocks, all used.
TestHeap heapOf(const std::vector<int>& sizes, std::vector<int>& offsets) {
    int total = 0;
    for (int s : sizes) {
        total += s;
    }
    // Header and trailer are added around the sum, so the blocks leave no free space. Any space a
    // test sees free later is what it freed itself.
    TestHeap h(HEAP_HEADER_SIZE + total + HEAP_TRAILER_SIZE);
    EXPECT_EQ(h.init(), HEAP_OK);
    offsets = h.layout(sizes);
    return h;
}

TEST(HeapLayout, InitialiseSizesAndRefusals) {
    struct Case {
        // The limit is 88 bytes: a 56-byte header, one 24-byte block and an 8-byte trailer. What
        // remains is rounded down to a multiple of 4, so 91 bytes leave 27 and give a block area
        // of 24.
        int size;
        int rc;
        int heapSize;
    } cases[] = {
        {87, HEAP_AREA_TOO_SMALL, 0},
        {88, HEAP_OK, 24},
        {91, HEAP_OK, 24},
        {92, HEAP_OK, 28},
        {1000, HEAP_OK, 936},
        {0, HEAP_AREA_TOO_SMALL, 0},
        {-5, HEAP_AREA_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TestHeap h(c.size > 0 ? c.size : 4);
        const auto before = h.snapshot();
        ASSERT_EQ(h.init(), c.rc);
        if (c.rc != HEAP_OK) {
            EXPECT_EQ(h.snapshot(), before) << "a refused initialise writes nothing";
            continue;
        }
        const heapHeader_t hdr = h.header();
        EXPECT_EQ(h.eye(0), "XSTH");
        // The header ends like a block does, with an eyecatcher and a size word. Looking back from
        // the first block thus finds something that is no free block, and needs no special case.
        EXPECT_EQ(h.eye(48), "XSTH");
        EXPECT_EQ(h.word(52), 0);
        // The header keeps the size as given, not rounded: 91 stays 91 while the block area is 24.
        EXPECT_EQ(hdr.size, c.size);
        EXPECT_EQ(hdr.heapSize, c.heapSize);
        // A new heap is one free block straight after the header, so that block is both the root
        // of the free tree and the largest block.
        EXPECT_EQ(hdr.freeTree, 56);
        EXPECT_EQ(hdr.maxBlock, 56);
        EXPECT_EQ(hdr.maxFree, c.heapSize);
        EXPECT_EQ(hdr.totalFree, c.heapSize);
        EXPECT_EQ(hdr.mustCompletePid, 0);
        EXPECT_EQ(h.eye(56), "XSTF");
        EXPECT_EQ(h.eye(56 + c.heapSize - 8), "XSTG");
        EXPECT_EQ(h.eye(56 + c.heapSize), "XSTI");
        // The trailer repeats the size of the block area, which lets the checker compare it with
        // the header.
        EXPECT_EQ(h.word(56 + c.heapSize + 4), c.heapSize);
        EXPECT_EQ(heapReturnHeapSize(h.base()), c.heapSize);
        EXPECT_EQ(heapReturnFreeSize(h.base()), c.heapSize);
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapLayout, MisalignedAreaIsRefused) {
    TestHeap h(200);
    const auto before = h.snapshot();
    // 190 bytes would be enough for a heap, so only the odd start can cause the refusal. It shares
    // its return code with an area that is too small.
    EXPECT_EQ(heapInitialiseHeap(h.base() + 2, 190), HEAP_AREA_TOO_SMALL);
    EXPECT_EQ(h.snapshot(), before);
}

TEST(HeapAllocate, BlockSizeForRequest) {
    struct Case {
        int memSize;
        // The request plus 16 bytes of overhead is rounded up to a multiple of 4 and raised to at
        // least 24. So 9 gives 25 and then 28, 36 gives exactly 52, and 1 gives 20 and then 24.
        int blockSize;
    } cases[] = {{0, 24}, {1, 24}, {8, 24}, {9, 28}, {36, 52}, {1000, 1016}, {1001, 1020}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memSize);
        TestHeap h(4096);
        ASSERT_EQ(h.init(), HEAP_OK);
        const int total = h.header().totalFree;
        const int blk = h.alloc(c.memSize);
        ASSERT_EQ(blk, 56) << "the first block of the area is taken";
        EXPECT_EQ(heapReturnBlockSize(h.address(blk)), c.blockSize);
        EXPECT_EQ(h.eye(blk), "XSTU");
        EXPECT_EQ(h.eye(blk + c.blockSize - 8), "XSTV");
        EXPECT_EQ(h.word(blk + c.blockSize - 4), c.blockSize);
        // The free total falls by the whole block, overhead and rounding included, not by the
        // bytes asked for.
        EXPECT_EQ(heapReturnFreeSize(h.base()), total - c.blockSize);
        EXPECT_EQ(h.check(), "");
    }
}

// The smallest requests get 24-byte blocks: a 16- or 20-byte block freed between two used
// blocks could not hold its tree links without overwriting its own trailer.
TEST(HeapAllocate, SmallestBlocksCanBeFreedBetweenUsedBlocks) {
    for (int memSize : {0, 1, 4, 8}) {
        SCOPED_TRACE(memSize);
        TestHeap h(1024);
        ASSERT_EQ(h.init(), HEAP_OK);
        const int before = h.alloc(40);
        const int small = h.alloc(memSize);
        const int after = h.alloc(40);
        ASSERT_EQ(heapReturnBlockSize(h.address(small)), 24);
        ASSERT_EQ(h.freeBlock(small), HEAP_OK);
        // The links of a free block take bytes 8 to 15, so in a 24-byte block the end eyecatcher
        // at 16 and the size at 20 stay whole.
        EXPECT_EQ(h.eye(small + 16), "XSTG");
        EXPECT_EQ(h.word(small + 20), 24);
        EXPECT_EQ(h.check(), "");
        ASSERT_EQ(h.freeBlock(after), HEAP_OK);  // merges backwards with the small free block
        // The previous free also reached forwards into the unused rest of the area. This one joins
        // the first block to that, so a single free block at 56 is left.
        ASSERT_EQ(h.freeBlock(before), HEAP_OK);
        EXPECT_EQ(h.header().freeTree, 56);
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapAllocate, SmallestHeapHoldsOneBlock) {
    TestHeap h(88);
    ASSERT_EQ(h.init(), HEAP_OK);
    // 9 + 16 is rounded up to 28, which is more than the 24-byte area.
    EXPECT_EQ(h.alloc(9), -1) << "25 bytes do not fit in 24";
    const int blk = h.alloc(8);
    ASSERT_EQ(blk, 56);
    EXPECT_EQ(heapReturnBlockSize(h.address(blk)), 24);
    const heapHeader_t hdr = h.header();
    // Offset 0 is the header itself and can never be a block, so it serves as "none" for the root,
    // the links and maxBlock.
    EXPECT_EQ(hdr.freeTree, 0);
    EXPECT_EQ(hdr.maxFree, 0);
    EXPECT_EQ(hdr.maxBlock, 0);
    EXPECT_EQ(hdr.totalFree, 0);
    EXPECT_EQ(h.alloc(0), -1) << "nothing free";
    EXPECT_EQ(h.check(), "");
    // Freeing into an empty tree must set the root and the largest block again, not only the
    // total.
    EXPECT_EQ(h.freeBlock(blk), HEAP_OK);
    EXPECT_EQ(h.header().maxFree, 24);
    EXPECT_EQ(h.check(), "");
}

TEST(HeapAllocate, RefusesNegativeAndHugeRequestsWithoutChange) {
    TestHeap h(4096);
    ASSERT_EQ(h.init(), HEAP_OK);
    const auto before = h.snapshot();
    // 4096 - 64 - 15 is one byte too many: with its overhead it needs more than the 4032 bytes of
    // the area. Adding the overhead to 0x7FFFFFFF would overflow an int, so that request has to be
    // refused before any such sum is used.
    for (int memSize : {-1, -16, -100000, 4096 - 64 - 15, 0x7FFFFFFF}) {
        SCOPED_TRACE(memSize);
        EXPECT_EQ(h.alloc(memSize), -1);
        EXPECT_EQ(h.snapshot(), before);
    }
    EXPECT_EQ(h.alloc(4096 - 64 - 16), 56) << "exactly the whole area fits";
    EXPECT_EQ(h.check(), "");
}

// A 100-byte free block is handed out whole when 24 bytes or less would remain.
TEST(HeapAllocate, SplitOrWholeAtRemainderOf24) {
    // Worked through: 60 needs 76 and would leave 24, so the whole 100 is used; 56 needs 72 and
    // leaves 28, which is split off. 57 is rounded up to 76 and behaves like 60.
    struct Case {
        int memSize;
        int usedSize;
        int freeRemainder;  // 0: handed out whole
    } cases[] = {{60, 100, 0}, {56, 72, 28}, {84, 100, 0}, {57, 100, 0}, {0, 24, 76}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memSize);
        std::vector<int> at;
        TestHeap h = heapOf({100, 24, 64}, at);
        // The neighbour is in use, so the freed block stays at 100 bytes and is the only one the
        // allocation can take.
        ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
        ASSERT_EQ(h.header().totalFree, 100);
        const int blk = h.alloc(c.memSize);
        ASSERT_EQ(blk, at[0]);
        EXPECT_EQ(heapReturnBlockSize(h.address(blk)), c.usedSize);
        const heapHeader_t hdr = h.header();
        // There is at most one free block here, so the total and the largest size must agree, and
        // both are 0 when nothing was split off.
        EXPECT_EQ(hdr.totalFree, c.freeRemainder);
        EXPECT_EQ(hdr.maxFree, c.freeRemainder);
        if (c.freeRemainder != 0) {
            // The used part is cut from the front, so the remainder starts right behind it and
            // takes the old block's place as root.
            EXPECT_EQ(hdr.freeTree, at[0] + c.usedSize);
            EXPECT_EQ(hdr.maxBlock, at[0] + c.usedSize);
            EXPECT_EQ(h.eye(at[0] + c.usedSize), "XSTF");
        } else {
            EXPECT_EQ(hdr.freeTree, 0);
        }
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapAllocate, ReturnBlockSizeOfSplitBlock) {
    TestHeap h(1024);
    ASSERT_EQ(h.init(), HEAP_OK);
    const int blk = h.alloc(36);
    EXPECT_EQ(heapReturnBlockSize(h.address(blk)), 52);
    EXPECT_EQ(h.header().freeTree, blk + 52);
    EXPECT_EQ(h.check(), "");
}

TEST(HeapAllocate, MaxFreeAfterTakingTheLargestWhole) {
    std::vector<int> at;
    TestHeap h = heapOf({100, 24, 60, 24, 40, 32}, at);
    // The 24-byte blocks between them stay in use and keep the freed ones from merging.
    for (int i : {2, 0, 4}) {
        ASSERT_EQ(h.freeBlock(at[i]), HEAP_OK);
    }
    ASSERT_EQ(h.header().maxFree, 100);
    ASSERT_EQ(h.header().maxBlock, at[0]);
    ASSERT_EQ(h.alloc(84), at[0]) << "a need of 100 takes the 100-byte block whole";
    // The largest block has left the tree, so its size must be found again from what remains: 60,
    // then 40 after the next allocation.
    EXPECT_EQ(h.header().maxFree, 60);
    EXPECT_EQ(h.header().maxBlock, at[2]);
    EXPECT_EQ(h.check(), "");
    // 45 + 16 = 61 is rounded up to 64, while 44 + 16 is exactly 60.
    EXPECT_EQ(h.alloc(45), -1) << "need 64 exceeds the largest free block";
    EXPECT_EQ(h.alloc(44), at[2]) << "a request of exactly the new maxFree succeeds";
    EXPECT_EQ(h.header().maxFree, 40);
    EXPECT_EQ(h.check(), "");
}

// Best fit whatever order the blocks were freed in (and so whatever the tree's shape): the
// smallest block that is large enough.
TEST(HeapAllocate, BestFitWhateverTheFreeOrder) {
    struct Case {
        std::vector<int> freeOrder;  // indexes into the layout: 0 = 100, 2 = 60, 4 = 40, 6 = 48
        int request;
        int expectedIndex;
    } cases[] = {
        {{0, 2, 4, 6}, 28, 6},  // need 44: the 48-byte block
        {{6, 4, 2, 0}, 28, 6}, {{2, 6, 0, 4}, 28, 6}, {{0, 2, 4, 6}, 24, 4},  // need 40
        {{4, 0, 6, 2}, 40, 2},                                                // need 56
        {{2, 0, 4, 6}, 84, 0},                                                // need 100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.freeOrder) + " request " + std::to_string(c.request));
        std::vector<int> at;
        // Used blocks of 24 and 32 bytes stand between the candidates, so each freed block keeps
        // its own size whatever the order.
        TestHeap h = heapOf({100, 24, 60, 24, 40, 24, 48, 32}, at);
        for (int i : c.freeOrder) {
            ASSERT_EQ(h.freeBlock(at[i]), HEAP_OK);
        }
        EXPECT_EQ(h.check(), "");
        // In these cases the remainder is 24 or less, for example 48 - 44 = 4, so the chosen block
        // is taken whole and its offset alone tells which one was picked.
        EXPECT_EQ(h.alloc(c.request), at[c.expectedIndex]);
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapAllocate, NoStorageMessageWhenMaxFreeIsWrong) {
    TestHeap h(200);
    ASSERT_EQ(h.init(), HEAP_OK);
    // The header now claims that the request would fit, so it is not turned away by the size test.
    // Only the search of the tree finds that no block is large enough, and that path writes the
    // message.
    h.setWord(offsetof(heapHeader_t, maxFree), 100000);  // damage: larger than any block
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.alloc(1000), -1);
    // The message gives the size asked for, without overhead, and maxFree as the damaged header
    // has it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No storage: required is 1000, largest block is 100000");
}

TEST(HeapFree, MergesWithBothNeighbours) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 56, 64}, at);
    ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
    ASSERT_EQ(h.freeBlock(at[2]), HEAP_OK);
    ASSERT_EQ(h.header().totalFree, 96);
    EXPECT_EQ(h.check(), "");
    // The free blocks of 40 and 56 on either side join the 48 in the middle. Two tree nodes become
    // one, because a node left behind would point into the inside of the merged block.
    ASSERT_EQ(h.freeBlock(at[1]), HEAP_OK);
    const heapHeader_t hdr = h.header();
    // The two neighbours were already counted as free: 96 + 48 = 144.
    EXPECT_EQ(hdr.totalFree, 144) << "grows only by the freed block";
    EXPECT_EQ(hdr.freeTree, at[0]) << "one tree node at the first block";
    EXPECT_EQ(h.word(at[0] + 4), 144);
    EXPECT_EQ(h.word(at[0] + 8), 0);
    EXPECT_EQ(h.word(at[0] + 12), 0);
    EXPECT_EQ(hdr.maxFree, 144);
    EXPECT_EQ(hdr.maxBlock, at[0]);
    // The end of the merged block lies where the end of the third block was, and its size word
    // must now cover the three.
    EXPECT_EQ(h.eye(at[0] + 144 - 8), "XSTG");
    EXPECT_EQ(h.word(at[0] + 144 - 4), 144);
    EXPECT_EQ(h.check(), "");
}

TEST(HeapFree, MergesWithOneNeighbour) {
    struct Case {
        const char* name;
        int first;
        int second;
        // Both orders give one block of 40 + 48 = 88 at the lower offset. When the lower block is
        // freed second, the tree node has to move down to it.
        int mergedAt;
    } cases[] = {{"with the block before", 0, 1, 0}, {"with the block after", 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> at;
        TestHeap h = heapOf({40, 48, 56}, at);
        ASSERT_EQ(h.freeBlock(at[c.first]), HEAP_OK);
        ASSERT_EQ(h.freeBlock(at[c.second]), HEAP_OK);
        EXPECT_EQ(h.header().freeTree, at[c.mergedAt]);
        EXPECT_EQ(h.word(at[c.mergedAt] + 4), 88);
        EXPECT_EQ(h.header().totalFree, 88);
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapFree, NoMergeAtEitherEndOfTheArea) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 40}, at);
    EXPECT_EQ(h.eye(48), "XSTH") << "the header's end stands before the first block";
    EXPECT_EQ(h.word(52), 0);
    // Looking back from the first block meets the header's end, not a free block's end, so nothing
    // is merged.
    ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
    EXPECT_EQ(h.word(at[0] + 4), 40);
    // Looking forward from the last block meets the trailer. The middle block is in use, so two
    // separate blocks of 40 make up the total of 80.
    ASSERT_EQ(h.freeBlock(at[2]), HEAP_OK);
    EXPECT_EQ(h.word(at[2] + 4), 40);
    EXPECT_EQ(h.eye(at[2] + 40), "XSTI");
    EXPECT_EQ(h.header().totalFree, 80);
    EXPECT_EQ(h.check(), "");
}

TEST(HeapFree, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        int expected;
        // Runs before the snapshot is taken, so what it frees or overwrites itself does not count
        // as a change made by the refused call.
        void (*damage)(TestHeap&, const std::vector<int>&);
        int target;  // layout index to free
    } cases[] = {
        {"double free of an isolated block", HEAP_BAD_START_EYECATCHER,
         [](TestHeap& h, const std::vector<int>& at) { ASSERT_EQ(h.freeBlock(at[1]), 0); }, 1},
        {"double free of a block merged backwards", HEAP_BAD_START_EYECATCHER,
         [](TestHeap& h, const std::vector<int>& at) {
             // The second free merges into the first block, so the start of at[1] now lies inside
             // a larger free block. It must not still read as a used block there, or freeing it
             // again would be accepted.
             ASSERT_EQ(h.freeBlock(at[0]), 0);
             ASSERT_EQ(h.freeBlock(at[1]), 0);
         },
         1},
        {"end eyecatcher overwritten", HEAP_BAD_END_EYECATCHER,
         [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1] + 48 - 8, 0x41414141); }, 1},
        {"end size differs", HEAP_BAD_END_EYECATCHER,
         [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1] + 48 - 4, 52); }, 1},
        {"start size points outside the area", HEAP_BAD_END_EYECATCHER,
         [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1] + 4, 1 << 28); }, 1},
        {"must-complete record set", HEAP_MUST_COMPLETE_SET,
         [](TestHeap& h, const std::vector<int>&) {
             // An update that is still recorded means the heap may be half changed, so a free is
             // refused until the record has been reset.
             h.setWord(offsetof(heapHeader_t, mustCompletePid), 4242);
         },
         1},
        {"free block before has a damaged end", HEAP_PREVIOUS_BLOCK_DAMAGED,
         [](TestHeap& h, const std::vector<int>& at) {
             ASSERT_EQ(h.freeBlock(at[0]), 0);
             // The free block's start now says 44 while its end says 40. Merging on either number
             // could swallow part of a block in use.
             h.setWord(at[0] + 4, 44);
         },
         1},
        {"free block after has a damaged end", HEAP_NEXT_BLOCK_DAMAGED,
         [](TestHeap& h, const std::vector<int>& at) {
             ASSERT_EQ(h.freeBlock(at[2]), 0);
             // The end of the block after says 60 while its start says 56, so it cannot be merged
             // forwards either.
             h.setWord(at[2] + 56 - 4, 60);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> at;
        TestHeap h = heapOf({40, 48, 56, 32}, at);
        c.damage(h, at);
        const auto before = h.snapshot();
        // The checks must come before the first write. The start size of 1 << 28 must also be held
        // against the area before it is used to find the block's end, which would lie far outside
        // the buffer.
        EXPECT_EQ(h.freeBlock(at[c.target]), c.expected);
        EXPECT_EQ(h.snapshot(), before);
    }
}

TEST(HeapFree, AddressesOutsideTheAreaAreRefused) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48}, at);
    const auto before = h.snapshot();
    // The block start is taken to be 8 bytes before the address given. So 8 names the header, 56 +
    // 88 names the end of the last block, 56 + 88 + 8 names the trailer, and 1 << 20 is far beyond
    // the buffer and must be refused without being read.
    for (int offset : {0, 8, 48, 56 + 88, 56 + 88 + 8, 1 << 20}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(heapFreeMemBlock(h.base(), h.base() + offset), HEAP_BAD_START_EYECATCHER);
    }
    // This address is inside the area but 2 bytes off a word boundary.
    EXPECT_EQ(heapFreeMemBlock(h.base(), h.base() + at[1] + 10), HEAP_BAD_START_EYECATCHER);
    EXPECT_EQ(heapFreeMemBlock(h.base(), nullptr), HEAP_BAD_START_EYECATCHER);
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_EQ(h.check(), "");
}

// Visits the left subtree, the node, then the right subtree; a correctly ordered tree therefore
// gives the sizes in rising order. A link of 0 ends the walk.
void inOrderSizes(const TestHeap& h, int node, std::vector<int>& sizes) {
    if (node != 0) {
        inOrderSizes(h, h.word(node + 8), sizes);
        sizes.push_back(h.word(node + 4));
        inOrderSizes(h, h.word(node + 12), sizes);
    }
}

int treeDepth(const TestHeap& h, int node) {
    if (node == 0) {
        return 0;
    }
    // An empty tree has depth 0 and a single node depth 1, so the result is the longest path a
    // search can walk.
    return 1 + std::max(treeDepth(h, h.word(node + 8)), treeDepth(h, h.word(node + 12)));
}

// The node must not be 0: the words of the header would then be read as links. The priority rule
// itself comes from heapTreeAbove, which needs only the two offsets.
bool aboveItsChildren(const TestHeap& h, int node) {
    for (const int child : {h.word(node + 8), h.word(node + 12)}) {
        if (child != 0 && (!heapTreeAbove(node, child) || !aboveItsChildren(h, child))) {
            return false;
        }
    }
    return true;
}

TEST(HeapTree, RemovalKeepsOrderAndPriorities) {
    // Free 100, 40, 60 and 200, then unlink 100 from wherever it sits: its subtrees are merged
    // into its place, in order and by priority (the checker checks both).
    std::vector<int> at;
    TestHeap h = heapOf({100, 24, 40, 24, 60, 24, 200, 32}, at);
    for (int i : {0, 2, 4, 6}) {
        ASSERT_EQ(h.freeBlock(at[i]), HEAP_OK);
    }
    ASSERT_EQ(h.check(), "");
    // Called directly, outside any allocation or free, so the block keeps its free eyecatcher and
    // still counts in totalFree. That is why the checker is not run after this point.
    xstRemoveBlockFromFreeTree(h.base(), h.base() + at[0]);
    std::vector<int> sizes;
    inOrderSizes(h, h.header().freeTree, sizes);
    EXPECT_EQ(sizes, std::vector<int>({40, 60, 200}));
    EXPECT_TRUE(aboveItsChildren(h, h.header().freeTree));
    EXPECT_EQ(h.header().mustCompletePid, 0);
    // The 100-byte block is now outside the tree, as a caller of the removal expects.
    ASSERT_EQ(h.alloc(184), at[6]);
    // With 200 handed out whole the largest block in the tree is 60. It would be 100 if the
    // removed block were still linked.
    EXPECT_EQ(h.header().maxFree, 60);
}

// Steady allocate/free churn of note-sized blocks must keep the free tree shallow: removals that
// always deepen one side turn it into a list that every operation walks.
TEST(HeapTree, ChurnKeepsTheTreeShallow) {
    TestHeap h(4 << 20);
    ASSERT_EQ(h.init(), HEAP_OK);
    // A fixed seed makes a failing run repeat exactly.
    std::mt19937 rng(21);
    std::vector<int> live;
    for (int i = 0; i < 6000; ++i) {
        // Requests of 100 to 400 bytes need at most 416 each, so 6000 of them stay well within the
        // 4 MiB and holes form among them once the churn starts.
        live.push_back(h.alloc(100 + static_cast<int>(rng() % 301)));
    }
    int deepest = 0;
    for (int step = 0; step < 60000; ++step) {
        const std::size_t victim = rng() % live.size();
        ASSERT_EQ(h.freeBlock(live[victim]), HEAP_OK);
        live[victim] = h.alloc(100 + static_cast<int>(rng() % 301));
        ASSERT_NE(live[victim], -1);
        // Measuring the depth visits the whole tree, so it is done only once in 1000 steps.
        if (step % 1000 == 0) {
            deepest = std::max(deepest, treeDepth(h, h.header().freeTree));
        }
    }
    EXPECT_EQ(h.check(), "");
    // A balanced tree of that size would be about a dozen levels deep; the limit leaves room for
    // an uneven shape but not for a list.
    EXPECT_LE(deepest, 80) << "free tree of a few thousand blocks";
}

// Free blocks that arrive in the order of their sizes (notes whose stored trees grow, freed
// in the order made; a run of freed blocks that grows as its neighbours are freed) must not
// line up into a list that every later insertion, removal and fit walks.
TEST(HeapTree, BlocksFreedInOrderOfTheirSizesDoNotFormAList) {
    constexpr int kBlocks = 2000;
    for (const bool rising : {true, false}) {
        SCOPED_TRACE(rising ? "rising sizes" : "falling sizes");
        // The bound takes each block at nearly its greatest size, about 8 KB, though the average
        // is half of that. The allocations after the frees thus have room to spare.
        TestHeap h(HEAP_HEADER_SIZE + kBlocks * (4 * kBlocks + 64) + 4096);
        ASSERT_EQ(h.init(), HEAP_OK);
        std::vector<int> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            // Rising sizes run from 24 to 8020 bytes and falling ones from 8024 to 28, in steps of
            // 4, so no two are equal and size alone decides the order in the tree.
            blocks.push_back(h.alloc(8 + 4 * (rising ? i : kBlocks - i)));
            ASSERT_NE(h.alloc(8), -1);  // keeps the freed blocks apart
        }
        for (int blk : blocks) {
            ASSERT_EQ(h.freeBlock(blk), HEAP_OK);
        }
        EXPECT_EQ(h.check(), "");
        EXPECT_LE(treeDepth(h, h.header().freeTree), 64) << kBlocks << " free blocks";
        for (int i = 0; i < kBlocks; ++i) {
            // Allocating them again makes the tree search and remove many times after it was built
            // in sorted order, and the checker then looks at the result.
            ASSERT_NE(h.alloc(8 + 4 * i), -1);
        }
        EXPECT_EQ(h.check(), "");
    }
}

TEST(HeapMustComplete, ResetOnlyForTheNamedProcess) {
    TestHeap h(1024);
    ASSERT_EQ(h.init(), HEAP_OK);
    h.setWord(offsetof(heapHeader_t, mustCompletePid), 4242);
    // Clearing up after one process must leave the record of another alone: that other process may
    // still be in the middle of its update. The call reports success although it did nothing.
    EXPECT_EQ(heapResetMustComplete(h.base(), 4243), HEAP_OK);
    EXPECT_EQ(h.header().mustCompletePid, 4242);
    EXPECT_EQ(heapResetMustComplete(h.base(), 4242), HEAP_OK);
    EXPECT_EQ(h.header().mustCompletePid, 0);
    EXPECT_EQ(h.header().mustCompleteState, 0);
    EXPECT_EQ(h.check(), "");
}

// The hook is a plain function pointer and can carry no state, so it leaves its results in a
// variable at namespace scope.
std::vector<int> hookPids;
void recordHook(void* heapP) {
    heapHeader_t hdr;
    std::memcpy(&hdr, heapP, sizeof hdr);
    hookPids.push_back(hdr.mustCompletePid);
}

TEST(HeapMustComplete, UpdatesRunWithTheRecordNamingThisProcess) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 56, 32}, at);
    hookPids.clear();
    heapSetMustCompleteHook(recordHook);
    // The hook is set only after the layout is made, so the allocations that built it are not
    // counted.
    ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);  // every free is one update
    ASSERT_EQ(h.freeBlock(at[1]), HEAP_OK);  // merging backwards too
    ASSERT_NE(h.alloc(4), -1);               // and every allocation
    // The hook holds for the whole process and must not stay set for later tests.
    heapSetMustCompleteHook(nullptr);
    // One call for each operation, even where a merge or a split changes several blocks: each is a
    // single update with a single record.
    ASSERT_EQ(hookPids.size(), 3u);
    for (int pid : hookPids) {
        EXPECT_EQ(pid, getpid());
    }
    EXPECT_EQ(h.header().mustCompletePid, 0);
    EXPECT_EQ(h.check(), "");
}

// The heap as an update found it, taken when the update opens its record.
std::vector<std::uint32_t> stateAtBegin;
// The hook is given only the heap's address, so the number of words to copy must be stored here
// before the hook is set.
std::size_t stateWords = 0;
void captureStateAtBegin(void* heapP) {
    const auto* words = static_cast<const std::uint32_t*>(heapP);
    // The copy already contains the opened record with the process id, which is what the repair
    // later works from. A further update would overwrite the copy.
    stateAtBegin.assign(words, words + stateWords);
}

// A process can die after any of an update's writes. Whatever subset of them reached the heap,
// the reset of the dead process's record repairs it: the checker passes, and the free total is
// the one before the update for an allocation (the block was never handed out) and the one
// after it for a free (the block was given up).
TEST(HeapMustComplete, ResetRepairsAnUpdateCutOffAfterAnyOfItsWrites) {
    struct Case {
        const char* what;
        std::vector<int> freedBefore;  // block indexes freed before the update
        int freed;                     // the block the update frees, or -1 for an allocation
        int allocSize;
    };
    // Free blocks of many sizes, so that tree removals take nodes with two children.
    const std::vector<int> sizes = {40, 48, 56, 32, 64, 72, 80, 24, 88, 96, 300, 36, 400, 44};
    // For the allocations the free sizes are 40, 56, 64, 80, 88, 300 and 400. A request of 150
    // needs 168 and splits the 300; 64 needs 80 and fits exactly; 350 needs 368 and splits the
    // 400, so the largest block changes too.
    const Case cases[] = {
        {"free with no free neighbour", {0, 4, 8, 12}, 2, 0},
        {"free merging backwards", {0, 4, 8, 12}, 5, 0},
        {"free merging forwards", {0, 4, 8, 12}, 3, 0},
        {"free merging both ways", {0, 2, 4, 6, 8, 10, 12}, 5, 0},
        {"allocation splitting a block", {0, 2, 4, 6, 8, 10, 12}, -1, 150},
        {"allocation taking a whole block", {0, 2, 4, 6, 8, 10, 12}, -1, 64},
        {"allocation splitting the largest block", {0, 2, 4, 6, 8, 10, 12}, -1, 350},
    };
    const int pid = static_cast<int>(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> at;
        TestHeap h = heapOf(sizes, at);
        for (int i : c.freedBefore) ASSERT_EQ(h.freeBlock(at[i]), HEAP_OK);
        stateWords = h.snapshot().size();
        // Set after the preparing frees, so the state captured is that of the one update under
        // test.
        heapSetMustCompleteHook(captureStateAtBegin);
        if (c.freed >= 0) {
            ASSERT_EQ(h.freeBlock(at[c.freed]), HEAP_OK);
        } else {
            ASSERT_NE(h.alloc(c.allocSize), -1);
        }
        heapSetMustCompleteHook(nullptr);
        const std::vector<std::uint32_t> begin = stateAtBegin;
        const std::vector<std::uint32_t> end = h.snapshot();
        // For an allocation the total is read from the captured start state, since the repair must
        // give the block back. The byte offset is divided by 4 because the snapshots are arrays of
        // words.
        const int expectedFree =
            c.freed >= 0 ? h.header().totalFree
                         : static_cast<int>(begin[offsetof(heapHeader_t, totalFree) / 4]);

        // The update's writes, leaving out its own record (from updateFrom to mustCompleteState).
        std::vector<std::size_t> writes;
        // Finds the writes by comparing the two states, so a word rewritten with its old value is
        // not listed; leaving it out could change nothing.
        for (std::size_t w = 0; w < end.size(); ++w) {
            // These words stay as the update's start left them, so in each trial the record is
            // open and names this process. Taking their final values would close the record and
            // leave the reset nothing to repair.
            const bool record = w >= offsetof(heapHeader_t, updateFrom) / 4 &&
                                w <= offsetof(heapHeader_t, mustCompleteState) / 4;
            if (!record && begin[w] != end[w])
                writes.push_back(w);
        }
        // Too few differences would mean the hook did not capture the start of a real update. The
        // upper limit keeps the number of subsets within what one draw of the generator covers.
        ASSERT_GT(writes.size(), 2u);
        ASSERT_LT(writes.size(), 24u);
        std::mt19937 random(7);
        const std::uint64_t all = std::uint64_t{1} << writes.size();
        // Up to 14 writes give at most 16384 subsets, and each one is tried. From 15 on there are
        // 32768 or more, and 20000 samples are used instead.
        const std::uint64_t tries = std::min<std::uint64_t>(all, 20000);
        int failures = 0;
        // Stops after three failures, because one fault would otherwise be reported for thousands
        // of subsets.
        for (std::uint64_t t = 0; t < tries && failures < 3; ++t) {
            // With full coverage the counter itself is the subset, one bit per write, from none to
            // all of them. When sampling, the first try is the complete set and the rest are
            // random.
            const std::uint64_t subset = tries == all ? t : (t == 0 ? all - 1 : random() % all);
            std::vector<std::uint32_t> cut = begin;
            // Builds a heap in which just the chosen writes arrived, in no particular order; the
            // rest of the words keep the values from before the update.
            for (std::size_t i = 0; i < writes.size(); ++i)
                if (subset >> i & 1)
                    cut[writes[i]] = end[writes[i]];
            EXPECT_EQ(heapResetMustComplete(cut.data(), pid), HEAP_OK);
            char message[256] = "";
            heapHeader_t repaired;
            std::memcpy(&repaired, cut.data(), sizeof repaired);
            // A sound structure is not enough: an allocation that was repaired forwards would pass
            // the checker but lose a block that nobody holds, and only the total shows that.
            if (heapCheckHeap(cut.data(), message, sizeof message) != 0 ||
                repaired.totalFree != expectedFree || repaired.mustCompletePid != 0) {
                ADD_FAILURE() << "writes " << std::hex << subset << std::dec << ": " << message
                              << " totalFree " << repaired.totalFree << " expected "
                              << expectedFree;
                ++failures;
            }
        }
    }
}

TEST(HeapDeath, AllocationWithTheRecordSetEndsTheProcess) {
    TestHeap h(1024);
    ASSERT_EQ(h.init(), HEAP_OK);
    h.setWord(offsetof(heapHeader_t, mustCompletePid), 4242);
    // The statement runs in a child process, so the heap of the test itself is unchanged and can
    // be used for the second half. Unlike a free, which returns an error for this state, an
    // allocation ends the process.
    EXPECT_EXIT(h.alloc(10), testing::ExitedWithCode(1),
                "^The must complete info on heap is still set. Possible corruption\n$");
    h.setWord(offsetof(heapHeader_t, mustCompletePid), 0);
    // The state word alone, with no process named, must be enough to stop an allocation.
    h.setWord(offsetof(heapHeader_t, mustCompleteState), 1);
    EXPECT_EXIT(h.alloc(10), testing::ExitedWithCode(1), "must complete info");
}

TEST(HeapDeath, DestroyChecksTheEyecatcher) {
    TestHeap h(1024);
    ASSERT_EQ(h.init(), HEAP_OK);
    EXPECT_EQ(heapDestroyHeap(h.base()), HEAP_OK);
    // Destroying checks the heap but leaves its contents usable, so the same memory serves for the
    // damaged case below.
    EXPECT_EQ(h.check(), "");
    // The lowest byte is stored first, so 0x4A comes out as J and the word reads as the text in
    // the message.
    h.setWord(0, 0x4B4E554A);  // "JUNK"
    EXPECT_EXIT(heapDestroyHeap(h.base()), testing::ExitedWithCode(1),
                "^Failed to match eyecatcher on heap CB \\[wanted XSTH \\(0x[0-9a-f]{8,}\\) got "
                "JUNK \\(0x[0-9a-f]{8,}\\)\\]$");
}

TEST(HeapDeath, RemovingABlockThatIsNotInTheTreeEndsTheProcess) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 56}, at);
    ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
    // With only the eyecatcher changed the block looks free, but no link leads to it. The search
    // for its place must then end the process, because unlinking whatever it reached would damage
    // the tree.
    h.setWord(at[2], 0x46545358);  // "XSTF" on a used block that the tree does not hold
    EXPECT_EXIT(xstRemoveBlockFromFreeTree(h.base(), h.base() + at[2]), testing::ExitedWithCode(1),
                "not in the free tree");
}

TEST(HeapDeath, ATreeLinkOutsideTheAreaEndsTheProcess) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 56}, at);
    ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
    // The heap is only 208 bytes long, so the link must be checked before anything is read through
    // it.
    h.setWord(at[0] + 8, 1 << 24);  // left link of the root points far outside
    // The block before is free, so this free has to take it out of the tree for the merge and
    // thereby comes upon the bad link.
    EXPECT_EXIT(h.freeBlock(at[1]), testing::ExitedWithCode(1), "not a free block");
}

TEST(HeapChecker, FindsEachKindOfDamage) {
    struct Case {
        const char* name;
        void (*damage)(TestHeap&, const std::vector<int>&);
        const char* expected;
    } cases[] = {
        {"header eyecatcher", [](TestHeap& h, const std::vector<int>&) { h.setWord(0, 0); },
         "heap header eyecatchers"},
        {"heap trailer",
         [](TestHeap& h, const std::vector<int>&) { h.setWord(56 + h.header().heapSize + 4, 1); },
         "heap trailer"},
        {"block start", [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1], 0); },
         "start eyecatcher"},
        {"block size", [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1] + 4, 44); },
         "end eyecatcher"},
        {"trailer size", [](TestHeap& h, const std::vector<int>& at) { h.setWord(at[1] + 28, 4); },
         "at the end"},
        {"free neighbours",
         [](TestHeap& h, const std::vector<int>& at) {
             // The block at index 3 lies directly behind the free block at index 2. With both
             // eyecatchers changed it is a well-formed free block, and two free neighbours must
             // have been merged.
             h.setWord(at[3], 0x46545358);
             h.setWord(at[3] + 40 - 8, 0x47545358);
         },
         "free block follows a free block"},
        {"free block outside the tree",
         [](TestHeap& h, const std::vector<int>& at) {
             // This block has used neighbours on both sides, so the neighbour rule is kept and
             // only the missing tree node is left to find.
             h.setWord(at[4], 0x46545358);
             h.setWord(at[4] + 56 - 8, 0x47545358);
         },
         "not in the free tree"},
        {"tree order",
         [](TestHeap& h, const std::vector<int>& at) {
             // The two 48-byte blocks: the one below the root swaps sides.
             const int root = h.header().freeTree;
             // Which of the two is the root depends on their priorities, so the test looks it up.
             // As their sizes are equal, the checker can object to the swap only because equal
             // sizes have a fixed order too.
             const int child = root == at[0] ? at[2] : at[0];
             const bool wasLeft = h.word(root + 8) == child;
             h.setWord(root + 8, wasLeft ? 0 : child);
             h.setWord(root + 12, wasLeft ? child : 0);
         },
         "out of order"},
        {"tree priority",
         [](TestHeap& h, const std::vector<int>& at) {
             // The child becomes the root, the root its child on the side the order asks for.
             const int root = h.header().freeTree;
             const int child = root == at[0] ? at[2] : at[0];
             const bool childWasLeft = h.word(root + 8) == child;
             h.setWord(root + 8, 0);
             h.setWord(root + 12, 0);
             // A child on the left sorts before the root, so after the exchange the old root
             // belongs on its right, at +12. The order stays correct and only the priority rule is
             // broken.
             h.setWord(child + (childWasLeft ? 12 : 8), root);
             // Word 4 of the header is the root of the free tree.
             h.setWord(4, child);
         },
         "by priority"},
        {"totalFree", [](TestHeap& h, const std::vector<int>&) { h.setWord(24, 7); }, "totalFree"},
        {"maxFree", [](TestHeap& h, const std::vector<int>&) { h.setWord(20, 40); }, "maxFree"},
        {"maxBlock", [](TestHeap& h, const std::vector<int>& at) { h.setWord(8, at[1]); },
         "maxBlock"},
        {"must-complete", [](TestHeap& h, const std::vector<int>&) { h.setWord(40, 99); },
         "must-complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> at;
        TestHeap h = heapOf({48, 32, 48, 40, 56, 32}, at);
        ASSERT_EQ(h.freeBlock(at[0]), HEAP_OK);
        ASSERT_EQ(h.freeBlock(at[2]), HEAP_OK);
        // The heap must pass before the damage, so that the message afterwards can only come from
        // it.
        ASSERT_EQ(h.check(), "");
        c.damage(h, at);
        EXPECT_NE(h.check().find(c.expected), std::string::npos) << h.check();
    }
}

// Blocks of one size, freed between used blocks in address order, reverse order or at random,
// must not pile up into a list that every later operation walks.
TEST(HeapTree, EqualSizesDoNotFormAList) {
    constexpr int kBlocks = 2000;
    struct Case {
        const char* order;
        std::function<void(std::vector<int>&)> arrange;
    } cases[] = {
        {"address order", [](std::vector<int>&) {}},
        {"reverse order", [](std::vector<int>& v) { std::reverse(v.begin(), v.end()); }},
        {"random order",
         [](std::vector<int>& v) { std::shuffle(v.begin(), v.end(), std::mt19937(1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        // Room for the 2000 blocks of 48 bytes and a remainder that stays free behind them.
        TestHeap h(HEAP_HEADER_SIZE + kBlocks * 48 + 4096);
        ASSERT_EQ(h.init(), HEAP_OK);
        std::vector<int> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(h.alloc(32));  // 48-byte blocks
        }
        std::vector<int> toFree;
        for (int i = 0; i < kBlocks; i += 2) {
            // The last block has an odd index and stays in use, so the freed blocks cannot merge
            // with the free remainder either. 1000 blocks and that remainder make the 1001 in the
            // message.
            toFree.push_back(blocks[i]);  // every other block: no merging
        }
        c.arrange(toFree);
        for (int blk : toFree) {
            ASSERT_EQ(h.freeBlock(blk), HEAP_OK);
        }
        EXPECT_EQ(h.check(), "");
        EXPECT_LE(treeDepth(h, h.header().freeTree), 64) << "1001 free blocks";
        for (int i = 0; i < kBlocks / 2; ++i) {
            // Each request needs exactly 48 bytes, so it fits a freed block without a split and
            // takes out one of the equal nodes.
            ASSERT_NE(h.alloc(32), -1);
        }
        EXPECT_EQ(h.check(), "");
    }
}

// Random allocations and frees against a model of the block area: live blocks never overlap,
// keep their contents, refusals happen exactly when no gap is large enough, and the checker
// passes after every step.
TEST(HeapRandom, ModelBasedAllocateAndFree) {
    constexpr int kSize = 192 * 1024;
    TestHeap h(kSize);
    ASSERT_EQ(h.init(), HEAP_OK);
    const int areaStart = 56;
    const int areaEnd = 56 + h.header().heapSize;
    // The model relies on the map's order by offset, both for finding gaps and for finding the
    // neighbours of a new block.
    std::map<int, int> live;            // block offset -> block size
    std::map<int, unsigned char> fill;  // block offset -> fill byte
    std::mt19937 rng(12345);
    const int commonSizes[] = {0, 24, 40, 100, 128, 300};
    // The gaps between live blocks are what should be free. Since freed neighbours are merged, the
    // largest gap equals the largest free block, and the last gap runs to the end of the area.
    auto largestGap = [&] {
        int largest = 0;
        int at = areaStart;
        for (const auto& [off, size] : live) {
            largest = std::max(largest, off - at);
            at = off + size;
        }
        return std::max(largest, areaEnd - at);
    };
    auto userBytesIntact = [&](int off) {
        const unsigned char* p = h.base() + off + 8;
        // Compares the full user part, the block size less 16, which can be more than was asked
        // for when a block was handed out whole.
        for (int i = 0; i < live[off] - 16; ++i) {
            if (p[i] != fill[off]) {
                return false;
            }
        }
        return true;
    };
    int refusals = 0;
    for (int step = 0; step < 12000; ++step) {
        // Slightly more allocations than frees let the heap fill up, so that refusals occur as
        // well.
        const bool doAlloc = live.empty() || rng() % 100 < 55;
        if (doAlloc) {
            // Half of the requests repeat a few sizes and so reuse holes exactly; the others are
            // mostly under 600 bytes, with some up to 9000 that need large gaps.
            const int memSize = rng() % 2 ? commonSizes[rng() % 6]
                                          : static_cast<int>(rng() % (rng() % 8 ? 600 : 9000));
            // The same rule as the heap's, worked out independently: 0 gives 16 and is raised to
            // the minimum, 9 gives 28.
            const int need = std::max(HEAP_MIN_USED_BLOCK, (memSize + 16 + 3) & ~3);
            const bool fits = need <= largestGap();
            const int blk = h.alloc(memSize);
            // Checks both directions: a refusal although a gap is large enough is as wrong as a
            // success when none is.
            ASSERT_EQ(blk != -1, fits) << "step " << step << " memSize " << memSize;
            if (blk == -1) {
                ++refusals;
            } else {
                const int size = heapReturnBlockSize(h.address(blk));
                ASSERT_GE(size, need);
                // A remainder of up to this size is left in the block instead of being split off.
                ASSERT_LE(size, need + HEAP_SPLIT_REMAINDER);
                ASSERT_GE(blk, areaStart);
                ASSERT_LE(blk + size, areaEnd);
                // The new block is not in the map yet, so this finds the first live block behind
                // it; only that one and the one before it can overlap.
                auto next = live.lower_bound(blk);
                ASSERT_TRUE(next == live.end() || next->first >= blk + size) << "overlap";
                if (next != live.begin()) {
                    auto prev = std::prev(next);
                    ASSERT_LE(prev->first + prev->second, blk) << "overlap";
                }
                live[blk] = size;
                fill[blk] = static_cast<unsigned char>(rng());
                // Fills the user part to its last byte, so an overlap would spoil another block's
                // eyecatcher or contents and be noticed.
                std::memset(h.base() + blk + 8, fill[blk], size - 16);
            }
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const int blk = it->first;
            // Must come before the free, which puts its tree links into the first user bytes.
            ASSERT_TRUE(userBytesIntact(blk)) << "step " << step;
            ASSERT_EQ(h.freeBlock(blk), HEAP_OK);
            live.erase(blk);
            fill.erase(blk);
        }
        int used = 0;
        for (const auto& [off, size] : live) {
            used += size;
        }
        ASSERT_EQ(heapReturnFreeSize(h.base()), areaEnd - areaStart - used);
        ASSERT_EQ(h.check(), "") << "step " << step;
    }
    EXPECT_GT(refusals, 0) << "the run should reach a full heap";
    while (!live.empty()) {
        // Frees from the lowest address upwards, so the freed block has at most a free neighbour
        // in front and behind it and each merge is exercised until one block is left.
        ASSERT_EQ(h.freeBlock(live.begin()->first), HEAP_OK);
        live.erase(live.begin());
    }
    EXPECT_EQ(h.header().totalFree, areaEnd - areaStart);
    EXPECT_EQ(h.header().freeTree, 56) << "everything merged back into one block";
    EXPECT_EQ(h.check(), "");
}

// The dump goes to the directory DOCKEL_HEAP_DUMP_DIR names: a scratch directory here, with
// the current directory another one, so that a dump in the wrong place is seen.
class HeapDumpTest : public testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/heapdumpXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // The working directory lies inside the scratch directory, so a dump written there by
        // mistake is removed with the rest.
        ASSERT_EQ(mkdir((dir_ + "/cwd").c_str(), 0700), 0);
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir((dir_ + "/cwd").c_str()), 0);
        setenv("DOCKEL_HEAP_DUMP_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // Both variables are cleared, because one of the tests sets the second and the tests share
        // one environment.
        unsetenv("DOCKEL_HEAP_DUMP_DIR");
        unsetenv("DOCKEL_BROKER_LOG_DIR");
        // Leaves the scratch directory before it is deleted.
        EXPECT_EQ(chdir(oldCwd_), 0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    static std::string fileName(void* heapP) {
        char name[128];
        // The name carries the process id and the heap's address, so a dump written by a child
        // process has another name than the one computed here.
        std::snprintf(name, sizeof name, "HEAP_%d_%p.dmp", getpid(), heapP);
        return name;
    }
    std::string dumpName(void* heapP) { return dir_ + "/" + fileName(heapP); }
    // Finds a dump by looking rather than by name, for dumps of a child whose process id is not
    // known. The working directory and names with a leading dot are skipped, and an empty string
    // means there was none.
    std::string onlyFile() {
        std::string found;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] != '.' && std::strcmp(e->d_name, "cwd") != 0) {
                    found = dir_ + "/" + e->d_name;
                }
            }
            closedir(d);
        }
        return found;
    }
    // A file that cannot be opened gives an empty string, so a missing dump shows up as a failed
    // comparison.
    static std::string slurp(const std::string& name) {
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
    char oldCwd_[4096];
};

TEST_F(HeapDumpTest, ListsHeaderAndEveryBlock) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48, 32}, at);
    ASSERT_EQ(h.freeBlock(at[1]), HEAP_OK);
    ASSERT_EQ(heapDumpTheHeap(h.base(), "First dump"), HEAP_OK);
    // The second dump goes to the same file, since process and heap are the same, and must follow
    // the first.
    ASSERT_EQ(heapDumpTheHeap(h.base(), "Second dump"), HEAP_OK);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(h.base()));
    // The offsets follow from the layout: 56, then 56 + 40 = 96 for the freed block, 96 + 48 =
    // 144, and the end at 144 + 32 = 176. The block area is 40 + 48 + 32 = 120.
    const std::string one = std::string("\nFirst dump\n") +
                            "0 (0)        HEAP:\n"
                            "Heap Address:        " +
                            address +
                            "\n"
                            "eyecatcher:          XSTH\n"
                            "freeTree:            96\n"
                            "heapSize:            120\n"
                            "maxFree:             48\n"
                            "endeyecatcher:       XSTH\n"
                            "\n56 (56)        USED-BLOCK:\n"
                            "          eyecatcher:        XSTU\n"
                            "          size:              40\n"
                            "        END-BLOCK:\n"
                            "          eyecatcher:      XSTV\n"
                            "          size:            40\n"
                            "\n96 (96)        FREE-BLOCK:\n"
                            "          eyecatcher:        XSTF\n"
                            "          size:              48\n"
                            "          left:              0\n"
                            "          right:             0\n"
                            "        END-BLOCK:\n"
                            "          eyecatcher:      XSTG\n"
                            "          size:            48\n"
                            "\n144 (144)        USED-BLOCK:\n"
                            "          eyecatcher:        XSTU\n"
                            "          size:              32\n"
                            "        END-BLOCK:\n"
                            "          eyecatcher:      XSTV\n"
                            "          size:            32\n"
                            "\n176        HEAP END:\n"
                            "        eyecatcher:        XSTI\n"
                            "        size:              120\n";
    std::string two = one;
    two.replace(two.find("First"), 5, "Second");
    EXPECT_EQ(slurp(dumpName(h.base())), one + two) << "dumps are appended";
    struct stat st;
    ASSERT_EQ(stat(dumpName(h.base()).c_str(), &st), 0);
    // A dump shows the inside of the heap, so only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(h.check(), "");
}

// What another user may plant under the dump's name: a link, a FIFO, a file of their own.
TEST_F(HeapDumpTest, RefusesPlantedFilesAndWritesNothing) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48}, at);
    const std::string name = dumpName(h.base());
    const std::string target = dir_ + "/target";
    // The link points to a file that does not exist. An open that followed it would create that
    // file, which the check below would see.
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    // A dump that cannot be written is not an error for the caller, so the return value is still
    // success.
    EXPECT_EQ(heapDumpTheHeap(h.base(), "x"), HEAP_OK);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target must not be created";

    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    // Opening a FIFO for writing normally waits until someone reads from it; the dump must return
    // at once instead of hanging.
    EXPECT_EQ(heapDumpTheHeap(h.base(), "x"), HEAP_OK) << "no wait for a reader";

    if (geteuid() == 0) {  // a file of another user needs root to make
        ASSERT_EQ(unlink(name.c_str()), 0);
        std::ofstream(name) << "theirs\n";
        ASSERT_EQ(chown(name.c_str(), 54321, 54321), 0);
        EXPECT_EQ(heapDumpTheHeap(h.base(), "x"), HEAP_OK);
        EXPECT_EQ(slurp(name), "theirs\n");
    }
}

TEST_F(HeapDumpTest, WithoutTheSettingTheDumpGoesBesideTheBrokersLogElseHere) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48}, at);
    unsetenv("DOCKEL_HEAP_DUMP_DIR");
    // With the first setting gone, the log directory is next in line, and the current directory
    // comes last.
    setenv("DOCKEL_BROKER_LOG_DIR", dir_.c_str(), 1);
    EXPECT_EQ(heapDumpTheHeap(h.base(), "beside the log"), HEAP_OK);
    EXPECT_NE(slurp(dumpName(h.base())).find("\nbeside the log\n"), std::string::npos);
    // Removed so that the last check, which expects the directory to be empty, does not find this
    // dump.
    unlink(dumpName(h.base()).c_str());
    unsetenv("DOCKEL_BROKER_LOG_DIR");
    EXPECT_EQ(heapDumpTheHeap(h.base(), "here"), HEAP_OK);
    // The name has no directory in front, so it is looked up in the current directory, which the
    // next check leaves out of its search.
    EXPECT_NE(slurp(fileName(h.base())).find("\nhere\n"), std::string::npos);
    EXPECT_EQ(onlyFile(), "") << "nothing in the directory of the setting";
}

TEST_F(HeapDumpTest, DamagedBlockEndsTheProcessAfterTheErrorRecord) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48}, at);
    h.setWord(at[1], 0x4B4E554A);  // "JUNK"
    // The message names what was found instead of a block start. The exit happens in the child, so
    // the dump can still be read here.
    EXPECT_EXIT(heapDumpTheHeap(h.base(), "bad"), testing::ExitedWithCode(1),
                "^Failed to match start eyecatcher \\[got JUNK\\]$");
    const std::string dump = slurp(onlyFile());  // written by the dying child, under its pid
    // The dump must hold the damaged block's offset, 56 + 40 = 96, and its size, so the record has
    // to reach the file before the process ends.
    EXPECT_NE(dump.find("\n96        ERROR:\n          eyecatcher:       JUNK ## ERROR ##\n"
                        "          size:             48\n"),
              std::string::npos)
        << dump;
}

TEST_F(HeapDumpTest, ImpossibleBlockSizeEndsTheProcessInsteadOfLooping) {
    std::vector<int> at;
    TestHeap h = heapOf({40, 48}, at);
    // The walk goes from block to block by adding the size, so a size of 0 would keep it at offset
    // 96 forever.
    h.setWord(at[1] + 4, 0);
    EXPECT_EXIT(heapDumpTheHeap(h.base(), "bad"), testing::ExitedWithCode(1),
                "Impossible block size 0 at offset 96");
}

}  // namespace
