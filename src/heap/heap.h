// The segment heap: an allocator over a memory area that several processes may map at different
// addresses (a System V segment, see shmem/shmem.h).
//
// Promises
//   * Every link inside the heap is an offset from the first byte of the heap header, never an
//     address; offset 0 means "no block" wherever a block offset is expected.
//   * Every block carries an eyecatcher and its size at both ends, and the area is framed by the
//     heap header and the heap trailer, so damage is found before it spreads.
//   * Free blocks sit in a search tree ordered by size, equal sizes by heapTieKey(offset) (so
//     every key is distinct), that is also a heap on heapTreePriority(offset) (a treap): its
//     shape is that of the keys inserted in a random order, whatever order blocks are freed,
//     merged and taken in, so every insertion, removal and fit search costs O(log n) expected
//     in the number of free blocks. Neighbouring free blocks are always merged.
//   * Every allocation and every free is one must-complete update from its first write to its
//     last: the record (`mustCompletePid`, `mustCompleteState`) names the process doing it and
//     `updateFrom`/`updateTo` the range of blocks it re-tiles, so that a process that dies inside
//     leaves a visible mark, and heapResetMustComplete can repair what it left half done.
//   * All results are small integer heap codes (HEAP_*), not TT_ codes; shmem maps them.
//
// Layout (all fields 32-bit native integers, eyecatchers four ASCII bytes without terminator;
// the figures do not depend on the pointer size):
//   heap header   offset 0                 56 bytes  (heapHeader_t)
//   block area    offset 56                heapSize bytes, tiled without gaps by blocks
//   heap trailer  offset 56 + heapSize     8 bytes   ("XSTI", heapSize)
//   used block    "XSTU" size | caller's bytes ... | "XSTV" size
//   free block    "XSTF" size left right | ...      | "XSTG" size
//
// Invariants (heapCheckHeap verifies every one of them):
//   (1) block sizes are multiples of 4 and at least 24: a used block must be able to turn into a
//       free block in place, whose links at offsets 8 and 12 would otherwise overlap its trailer;
//   (2) sum of block sizes == heapSize, block[i+1] == block[i] + size[i];
//   (3) no two free blocks are neighbours;
//   (4) the free tree holds exactly the free blocks, as a search tree on
//       (size, heapTieKey(offset)) in which every block is heapTreeAbove each of its children;
//   (5) maxFree == max free size, maxBlock names a free block of that size (both 0 when none);
//   (6) totalFree == sum of free block sizes;
//   (7) mustCompletePid == mustCompleteState == updateFrom == updateTo == 0 outside an update.
//
// Thread safety: none inside. Every call must be made while holding the lock that guards the
// area (the segment's global lock for a segment heap); two callers inside at once corrupt it.
// The checker and the dump only read, but still need the lock to see a consistent heap. Only
// heapReturnHeapSize and heapReturnFreeSize may be called without it, for a momentary figure.
//
// Heap areas must start on a 4-byte boundary; addresses handed out are 4-byte aligned and the
// caller may use heapReturnBlockSize(address) - 16 bytes from them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Result codes --------------------------------------------------------------------------
enum : int {
    HEAP_OK = 0,
    HEAP_NO_STORAGE = 1,              // allocate: no free block is large enough
    HEAP_AREA_TOO_SMALL = 2,          // initialise: fewer than HEAP_MIN_AREA bytes (or misaligned)
    HEAP_BAD_START_EYECATCHER = 2,    // free: the block does not start with "XSTU"
    HEAP_BAD_END_EYECATCHER = 3,      // free: the block does not end with "XSTV" and its size
    HEAP_MUST_COMPLETE_SET = 4,       // free: the must-complete record is set
    HEAP_PREVIOUS_BLOCK_DAMAGED = 5,  // free: the free block before it has mismatched ends
    HEAP_NEXT_BLOCK_DAMAGED = 6,      // free: the free block after it has mismatched ends
};

// ---- Layout ---------------------------------------------------------------------------------
struct heapHeader_t {
    char eyecatcher[4];              // "XSTH"
    std::int32_t freeTree;           // offset of the free tree's root; 0 when nothing is free
    std::int32_t maxBlock;           // offset of the largest free block
    std::int32_t size;               // bytes the heap was given
    std::int32_t heapSize;           // bytes in the block area
    std::int32_t maxFree;            // size of the largest free block
    std::int32_t totalFree;          // sum of the sizes of all free blocks
    std::int32_t updateFrom;         // inside an update: the block-area range [updateFrom,
    std::int32_t updateTo;           // updateTo) whose blocks it re-tiles; 0 0 when none
    std::int32_t reserved1;          // 0
    std::int32_t mustCompletePid;    // process inside a must-complete update; 0 when none
    std::int32_t mustCompleteState;  // always written as 0
    char endeyecatcher[4];           // "XSTH"; stands where a trailer before block 1 would
    std::int32_t reserved2;          // 0
};

struct heapBlockHeader_t {  // used block: eyecatcher "XSTU"; free block: "XSTF"
    char eyecatcher[4];
    std::int32_t size;  // the whole block, header and trailer included
};

struct heapFreeBlockHeader_t {  // free block header with its tree links
    char eyecatcher[4];         // "XSTF"
    std::int32_t size;
    std::int32_t left;   // left child: smaller, or same size with a lower tie key; 0 for none
    std::int32_t right;  // right child: larger, or same size with a higher tie key; 0 for none
};

struct heapBlockTrailer_t {  // used: "XSTV"; free: "XSTG"; heap trailer: "XSTI" + heapSize
    char eyecatcher[4];
    std::int32_t size;
};

static_assert(sizeof(heapHeader_t) == 56);
static_assert(offsetof(heapHeader_t, freeTree) == 4);
static_assert(offsetof(heapHeader_t, maxBlock) == 8);
static_assert(offsetof(heapHeader_t, size) == 12);
static_assert(offsetof(heapHeader_t, heapSize) == 16);
static_assert(offsetof(heapHeader_t, maxFree) == 20);
static_assert(offsetof(heapHeader_t, totalFree) == 24);
static_assert(offsetof(heapHeader_t, updateFrom) == 28);
static_assert(offsetof(heapHeader_t, updateTo) == 32);
static_assert(offsetof(heapHeader_t, mustCompletePid) == 40);
static_assert(offsetof(heapHeader_t, mustCompleteState) == 44);
static_assert(offsetof(heapHeader_t, endeyecatcher) == 48);
static_assert(sizeof(heapBlockHeader_t) == 8);
static_assert(sizeof(heapFreeBlockHeader_t) == 16);
static_assert(offsetof(heapFreeBlockHeader_t, left) == 8);
static_assert(offsetof(heapFreeBlockHeader_t, right) == 12);
static_assert(sizeof(heapBlockTrailer_t) == 8);
static_assert(alignof(heapHeader_t) == 4 && alignof(heapFreeBlockHeader_t) == 4);

// Orders free blocks of equal size in the tree: a bijective mix of the block's offset, so keys are
// distinct and blocks freed in address order still arrive in a scattered key order.
constexpr std::uint32_t heapTieKey(std::int32_t offset) {
    std::uint32_t x = static_cast<std::uint32_t>(offset);
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// The free tree's priority of a block: a second mix of its offset, unrelated to heapTieKey, so
// that priorities are independent of the tree's order.
constexpr std::uint32_t heapTreePriority(std::int32_t offset) {
    std::uint32_t x = static_cast<std::uint32_t>(offset) ^ 0x9e3779b9U;
    x ^= x >> 16;
    x *= 0x21f0aaadU;
    x ^= x >> 15;
    x *= 0x735a2d97U;
    x ^= x >> 15;
    return x;
}

// Whether block a belongs above block b in the free tree: higher priority, equal priorities by
// offset, so that any two blocks are strictly ordered.
constexpr bool heapTreeAbove(std::int32_t a, std::int32_t b) {
    const std::uint32_t pa = heapTreePriority(a);
    const std::uint32_t pb = heapTreePriority(b);
    return pa > pb || (pa == pb && a > b);
}

constexpr int HEAP_HEADER_SIZE = 56;
constexpr int HEAP_TRAILER_SIZE = 8;
constexpr int HEAP_USED_OVERHEAD = 16;   // block header + block trailer of a used block
constexpr int HEAP_MIN_USED_BLOCK = 24;  // requests of 0 to 8 bytes get 24, not 16 or 20
constexpr int HEAP_MIN_FREE_BLOCK = 24;
constexpr int HEAP_MIN_AREA = HEAP_HEADER_SIZE + HEAP_TRAILER_SIZE + HEAP_MIN_FREE_BLOCK;  // 88
constexpr int HEAP_SPLIT_REMAINDER = 24;  // a remainder of this or less stays in the used block

// ---- Operations -----------------------------------------------------------------------------

// Lays out a heap over `size` bytes at heapP: header, one free block over the whole block area,
// trailer. Returns HEAP_OK; HEAP_AREA_TOO_SMALL (nothing written) when size < 88 or heapP is null
// or not 4-byte aligned.
int heapInitialiseHeap(void* heapP, int size);

// Takes a block for memSize bytes (block size = memSize + 16 rounded up to 4, at least 24; the
// whole free block when splitting would leave 24 bytes or less) by best fit: the smallest free
// block that is large enough.
// *addressP = the caller's bytes, or null. Returns HEAP_OK, or HEAP_NO_STORAGE (nothing changed)
// when no free block is large enough or memSize is negative or absurdly large.
// Ends the process (exit status 1, message on stderr) when the must-complete record is set.
int heapAllocateMemBlockFromHeap(void* heapP, int memSize, void** addressP);

// Gives back a block handed out by heapAllocateMemBlockFromHeap, merging it with free neighbours.
// Returns HEAP_OK; HEAP_BAD_START_EYECATCHER (also for an address outside the block area),
// HEAP_BAD_END_EYECATCHER, HEAP_MUST_COMPLETE_SET, HEAP_PREVIOUS_BLOCK_DAMAGED or
// HEAP_NEXT_BLOCK_DAMAGED with nothing changed.
int heapFreeMemBlock(void* heapP, void* address);

// When the must-complete record is set and names pid (a process that died inside an update),
// repairs what the update left half done and clears the record; otherwise changes nothing.
// The repair makes the update's range [updateFrom, updateTo) one free block (an allocation the
// process never got back is undone, a free it asked for is finished), then rebuilds the free
// tree, maxBlock/maxFree and totalFree from the blocks. Returns HEAP_OK.
int heapResetMustComplete(void* heapP, int pid);

// The whole size (header and trailer included) of the block handed out at address.
int heapReturnBlockSize(void* address);
// Bytes in the block area.
int heapReturnHeapSize(void* heapP);
// Sum of the sizes of all free blocks.
int heapReturnFreeSize(void* heapP);

// Checks the header eyecatcher; ends the process (exit status 1, message on stderr) when it is
// not "XSTH". Otherwise changes nothing and returns HEAP_OK: the memory belongs to its owner.
int heapDestroyHeap(void* heapP);

// Unlinks the free block at blockP from the free tree. Ends the process (exit status 1) when the
// block is not in the tree: the heap is corrupt.
void xstRemoveBlockFromFreeTree(void* heapP, void* blockP);

// The directory of heap dumps: the setting DOCKEL_HEAP_DUMP_DIR; when it is unset or empty, the
// directory of the broker's log, which the broker gives its execution groups in
// DOCKEL_BROKER_LOG_DIR; without either, the current directory.
#define HEAP_DUMP_DIR_VARIABLE "DOCKEL_HEAP_DUMP_DIR"
#define HEAP_BROKER_LOG_DIR_VARIABLE "DOCKEL_BROKER_LOG_DIR"

// Appends a readable listing of the heap to the file HEAP_<pid>_<heapP>.dmp in the dump
// directory (above). The file is created with mode 0600; a link at its name, a FIFO or a file of
// another user is not written. Returns HEAP_OK, also when the file cannot be opened or is
// refused. Ends the process (exit status 1) at a block with an unknown start eyecatcher.
int heapDumpTheHeap(void* heapP, const char* headerTextString);

// Verifies invariants (1) to (7) above without changing anything. Returns 0 when the heap is
// sound; otherwise 1 and, when messageP is not null, a description of the first fault found
// (truncated to messageSize bytes, always terminated).
int heapCheckHeap(const void* heapP, char* messageP, std::size_t messageSize);

// Test hook: when set, called inside every must-complete update of this process, with the
// record set, so that a test can stop or kill a process there. Null (the default) disables it.
using heapMustCompleteHook_t = void (*)(void* heapP);
void heapSetMustCompleteHook(heapMustCompleteHook_t hook);
