// The segment heap. See heap.h for the layout, the invariants and the locking rule.
//
// Every access to the area goes through HeapArea, which reads and writes 32-bit fields and
// eyecatchers with byte copies: blocks are only 4-byte aligned, the area is shared with other
// processes, and the same bytes change their record type as blocks are split and merged.
#include "heap/heap.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trace/trace.h"

namespace {

constexpr char EYE_HEAP[] = "XSTH";
constexpr char EYE_HEAP_END[] = "XSTI";
constexpr char EYE_USED[] = "XSTU";
constexpr char EYE_USED_END[] = "XSTV";
constexpr char EYE_FREE[] = "XSTF";
constexpr char EYE_FREE_END[] = "XSTG";

constexpr std::int32_t H_FREE_TREE = offsetof(heapHeader_t, freeTree);
constexpr std::int32_t H_MAX_BLOCK = offsetof(heapHeader_t, maxBlock);
constexpr std::int32_t H_SIZE = offsetof(heapHeader_t, size);
constexpr std::int32_t H_HEAP_SIZE = offsetof(heapHeader_t, heapSize);
constexpr std::int32_t H_MAX_FREE = offsetof(heapHeader_t, maxFree);
constexpr std::int32_t H_TOTAL_FREE = offsetof(heapHeader_t, totalFree);
constexpr std::int32_t H_UPDATE_FROM = offsetof(heapHeader_t, updateFrom);
constexpr std::int32_t H_UPDATE_TO = offsetof(heapHeader_t, updateTo);
constexpr std::int32_t H_MC_PID = offsetof(heapHeader_t, mustCompletePid);
constexpr std::int32_t H_MC_STATE = offsetof(heapHeader_t, mustCompleteState);
constexpr std::int32_t H_END_EYE = offsetof(heapHeader_t, endeyecatcher);
constexpr std::int32_t B_SIZE = offsetof(heapFreeBlockHeader_t, size);
constexpr std::int32_t B_LEFT = offsetof(heapFreeBlockHeader_t, left);
constexpr std::int32_t B_RIGHT = offsetof(heapFreeBlockHeader_t, right);
constexpr std::int32_t FIRST_BLOCK = HEAP_HEADER_SIZE;

std::atomic<heapMustCompleteHook_t> mustCompleteHook{nullptr};

// getpid() is a system call; the must-complete record needs it on every allocation and free.
std::atomic<int> cachedPid{0};

void forgetPidInChild() {
    cachedPid.store(0, std::memory_order_relaxed);
}

int thisPid() {
    static const bool atforkRegistered = (pthread_atfork(nullptr, nullptr, forgetPidInChild), true);
    (void)atforkRegistered;
    int pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

[[noreturn]] void heapCorrupt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The heap found itself damaged: report on stderr and end the process, as every damage does.
[[noreturn]] void heapCorrupt(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
    std::exit(1);
}

class HeapArea {
  public:
    explicit HeapArea(void* heapP) : b_(static_cast<unsigned char*>(heapP)) {}

    std::int32_t word(std::int32_t off) const {
        std::int32_t v;
        std::memcpy(&v, b_ + off, sizeof v);
        return v;
    }
    void setWord(std::int32_t off, std::int32_t v) { std::memcpy(b_ + off, &v, sizeof v); }
    bool eyeIs(std::int32_t off, const char* eye) const {
        return std::memcmp(b_ + off, eye, 4) == 0;
    }
    void setEye(std::int32_t off, const char* eye) { std::memcpy(b_ + off, eye, 4); }
    void zeroEye(std::int32_t off) { std::memset(b_ + off, 0, 4); }
    void eyeText(std::int32_t off, char (&text)[5]) const {
        std::memcpy(text, b_ + off, 4);
        text[4] = '\0';
    }
    unsigned char* at(std::int32_t off) const { return b_ + off; }
    std::int32_t offsetOf(const void* p) const {
        return static_cast<std::int32_t>(static_cast<const unsigned char*>(p) - b_);
    }

    // Header fields.
    std::int32_t freeTree() const { return word(H_FREE_TREE); }
    void setFreeTree(std::int32_t v) { setWord(H_FREE_TREE, v); }
    std::int32_t maxBlock() const { return word(H_MAX_BLOCK); }
    std::int32_t maxFree() const { return word(H_MAX_FREE); }
    void setMax(std::int32_t block, std::int32_t size) {
        setWord(H_MAX_BLOCK, block);
        setWord(H_MAX_FREE, size);
    }
    // The free total is also read without the lock (heapReturnFreeSize: a momentary figure), so
    // it is read and written as one aligned word.
    std::int32_t totalFree() const {
        return __atomic_load_n(reinterpret_cast<const std::int32_t*>(b_ + H_TOTAL_FREE),
                               __ATOMIC_RELAXED);
    }
    void setTotalFree(std::int32_t v) {
        __atomic_store_n(reinterpret_cast<std::int32_t*>(b_ + H_TOTAL_FREE), v, __ATOMIC_RELAXED);
    }
    std::int32_t heapSize() const { return word(H_HEAP_SIZE); }
    std::int32_t areaEnd() const { return FIRST_BLOCK + heapSize(); }  // offset of the heap trailer

    bool mustCompleteSet() const { return word(H_MC_PID) != 0 || word(H_MC_STATE) != 0; }
    // Opens an update that re-tiles the blocks in [from, to) (both 0: it changes tree links
    // only). The range is written before the process id that makes the record count as set.
    void beginMustComplete(std::int32_t from, std::int32_t to) {
        setWord(H_UPDATE_FROM, from);
        setWord(H_UPDATE_TO, to);
        setWord(H_MC_STATE, 0);
        setWord(H_MC_PID, thisPid());
        if (heapMustCompleteHook_t hook = mustCompleteHook.load(std::memory_order_relaxed)) {
            hook(b_);
        }
    }
    void endMustComplete() {
        setWord(H_MC_PID, 0);
        setWord(H_MC_STATE, 0);
        setWord(H_UPDATE_FROM, 0);
        setWord(H_UPDATE_TO, 0);
    }

    // Block fields.
    std::int32_t blockSize(std::int32_t blk) const { return word(blk + B_SIZE); }
    void setBlockSize(std::int32_t blk, std::int32_t v) { setWord(blk + B_SIZE, v); }
    std::int32_t left(std::int32_t blk) const { return word(blk + B_LEFT); }
    void setLeft(std::int32_t blk, std::int32_t v) { setWord(blk + B_LEFT, v); }
    std::int32_t right(std::int32_t blk) const { return word(blk + B_RIGHT); }
    void setRight(std::int32_t blk, std::int32_t v) { setWord(blk + B_RIGHT, v); }

    void writeUsedBlock(std::int32_t blk, std::int32_t size) {
        setEye(blk, EYE_USED);
        setBlockSize(blk, size);
        setEye(blk + size - 8, EYE_USED_END);
        setWord(blk + size - 4, size);
    }
    void writeFreeBlock(std::int32_t blk, std::int32_t size) {
        setEye(blk, EYE_FREE);
        setBlockSize(blk, size);
        setLeft(blk, 0);
        setRight(blk, 0);
        setEye(blk + size - 8, EYE_FREE_END);
        setWord(blk + size - 4, size);
    }

    // A tree link must name a free-block header inside the area; anything else is damage, and
    // following it would read outside the area or loop.
    std::int32_t checkedNode(std::int32_t node) const {
        if (node != 0 && (node < FIRST_BLOCK || node > areaEnd() - HEAP_MIN_FREE_BLOCK ||
                          (node & 3) != 0 || !eyeIs(node, EYE_FREE))) {
            heapCorrupt("Free tree of heap at %p links to offset %d, which is not a free block\n",
                        static_cast<void*>(b_), node);
        }
        return node;
    }
    // Upper bound on the steps of any walk down the tree: more steps mean a cycle.
    std::int32_t maxTreeSteps() const { return heapSize() / HEAP_MIN_FREE_BLOCK + 1; }

  private:
    unsigned char* b_;
};

// The tree's order: by size, and among equal sizes by the tie key of the offset. Ties are common
// (the notes of one flow have one size); sending all of them one way would turn the tree into a
// list that every insert, removal and fit search walks, and so would ordering them by offset when
// they are freed in address order. For distinct sizes the order is the plain size order.
bool comesBefore(const HeapArea& h, std::int32_t a, std::int32_t b) {
    const std::int32_t sizeA = h.blockSize(a);
    const std::int32_t sizeB = h.blockSize(b);
    return sizeA < sizeB || (sizeA == sizeB && heapTieKey(a) < heapTieKey(b));
}

// Walk-step guard for every descent of the free tree.
void countStep(const HeapArea& h, std::int32_t& steps) {
    if (++steps > h.maxTreeSteps()) {
        heapCorrupt("Free tree of heap at %p contains a cycle\n",
                    static_cast<const void*>(h.at(0)));
    }
}

// A link of the tree: the root (owner 0), or the left or right link of a free block.
struct Slot {
    std::int32_t owner;
    bool left;
};

void setSlot(HeapArea& h, Slot slot, std::int32_t node) {
    if (slot.owner == 0) {
        h.setFreeTree(node);
    } else if (slot.left) {
        h.setLeft(slot.owner, node);
    } else {
        h.setRight(slot.owner, node);
    }
}

// Links the free block blk into the tree: down by its key while the nodes passed belong above
// it, then the subtree found there is split around blk's key into blk's left and right
// subtrees, and blk takes its place. No rotations: each link is written once.
void treeInsert(HeapArea& h, std::int32_t blk) {
    Slot slot{0, false};
    std::int32_t node = h.checkedNode(h.freeTree());
    std::int32_t steps = 0;
    while (node != 0 && heapTreeAbove(node, blk)) {
        countStep(h, steps);
        const bool left = comesBefore(h, blk, node);
        slot = Slot{node, left};
        node = h.checkedNode(left ? h.left(node) : h.right(node));
    }
    Slot below{blk, true};   // where the next node before blk goes
    Slot above{blk, false};  // where the next node after blk goes
    while (node != 0) {
        countStep(h, steps);
        if (comesBefore(h, node, blk)) {
            setSlot(h, below, node);
            below = Slot{node, false};
            node = h.checkedNode(h.right(node));
        } else {
            setSlot(h, above, node);
            above = Slot{node, true};
            node = h.checkedNode(h.left(node));
        }
    }
    setSlot(h, below, 0);
    setSlot(h, above, 0);
    setSlot(h, slot, blk);
}

// Unlinks blk, whose parent in the tree is `parent` (0 for the root): its two subtrees are
// merged by priority into its place. The caller runs a must-complete update.
void unlinkFromTree(HeapArea& h, std::int32_t blk, std::int32_t parent) {
    Slot slot{parent, parent != 0 && h.left(parent) == blk};
    std::int32_t low = h.checkedNode(h.left(blk));
    std::int32_t high = h.checkedNode(h.right(blk));
    std::int32_t steps = 0;
    while (low != 0 && high != 0) {
        countStep(h, steps);
        if (heapTreeAbove(low, high)) {
            setSlot(h, slot, low);
            slot = Slot{low, false};
            low = h.checkedNode(h.right(low));
        } else {
            setSlot(h, slot, high);
            slot = Slot{high, true};
            high = h.checkedNode(h.left(high));
        }
    }
    setSlot(h, slot, low != 0 ? low : high);
}

// Search removal: finds blk by its key from the root, remembering the parent. The caller runs a
// must-complete update.
void removeFromTree(HeapArea& h, std::int32_t blk) {
    std::int32_t parent = 0;
    std::int32_t node = h.checkedNode(h.freeTree());
    std::int32_t steps = 0;
    while (node != 0) {
        countStep(h, steps);
        if (node == blk) {
            unlinkFromTree(h, blk, parent);
            return;
        }
        parent = node;
        node = h.checkedNode(comesBefore(h, node, blk) ? h.right(node) : h.left(node));
    }
    heapCorrupt("Free block at offset %d of heap at %p is not in the free tree\n", blk,
                static_cast<void*>(h.at(0)));
}

// The largest free block is the rightmost node of the tree.
void recomputeMax(HeapArea& h) {
    std::int32_t node = h.checkedNode(h.freeTree());
    if (node == 0) {
        h.setMax(0, 0);
        return;
    }
    std::int32_t steps = 0;
    for (std::int32_t r = h.checkedNode(h.right(node)); r != 0; r = h.checkedNode(h.right(node))) {
        countStep(h, steps);
        node = r;
    }
    h.setMax(node, h.blockSize(node));
}

// Best fit: the smallest free block of at least `need` bytes (of equal sizes, the lowest tie
// key), whatever the tree's shape. Returns it (0 when none) and its parent.
std::int32_t findFit(const HeapArea& h, std::int32_t need, std::int32_t& parent) {
    parent = 0;
    std::int32_t best = 0;
    std::int32_t above = 0;  // parent of the node being looked at
    std::int32_t node = h.checkedNode(h.freeTree());
    std::int32_t steps = 0;
    while (node != 0) {
        countStep(h, steps);
        if (h.blockSize(node) >= need) {
            best = node;
            parent = above;
            above = node;
            node = h.checkedNode(h.left(node));
        } else {
            above = node;
            node = h.checkedNode(h.right(node));
        }
    }
    return best;
}

// A free neighbour is only merged when both of its ends agree; returns its size or 0 if damaged.
std::int32_t soundFreeBlockSize(const HeapArea& h, std::int32_t blk) {
    if (blk < FIRST_BLOCK || (blk & 3) != 0 || blk > h.areaEnd() - HEAP_MIN_FREE_BLOCK ||
        !h.eyeIs(blk, EYE_FREE)) {
        return 0;
    }
    const std::int32_t size = h.blockSize(blk);
    if (size < HEAP_MIN_FREE_BLOCK || (size & 3) != 0 || size > h.areaEnd() - blk) {
        return 0;
    }
    const std::int32_t trailer = blk + size - 8;
    if (!h.eyeIs(trailer, EYE_FREE_END) || h.word(trailer + 4) != size) {
        return 0;
    }
    return size;
}

// Rebuilds the free tree, the largest block and the free total from the blocks, walking the
// area by the block sizes. A block whose size cannot be right ends the walk: that is damage no
// update leaves, and the checker reports it.
void rebuildFreeStructures(HeapArea& h) {
    h.setFreeTree(0);
    std::int32_t total = 0;
    for (std::int32_t blk = FIRST_BLOCK; blk < h.areaEnd();) {
        const std::int32_t size = h.blockSize(blk);
        if (size < HEAP_MIN_USED_BLOCK || (size & 3) != 0 || size > h.areaEnd() - blk) {
            break;
        }
        if (h.eyeIs(blk, EYE_FREE)) {
            treeInsert(h, blk);
            total += size;
        }
        blk += size;
    }
    recomputeMax(h);
    h.setTotalFree(total);
}

// What a process that died inside an update left: the blocks of the update's range, which it
// may have left partly re-tiled, become one free block (the blocks outside the range and their
// ends were never touched, but any tree link may have been), and the free structures are built
// anew. Caller holds the heap's lock and has found the record set.
void repairAbandonedUpdate(HeapArea& h) {
    const std::int32_t from = h.word(H_UPDATE_FROM);
    const std::int32_t to = h.word(H_UPDATE_TO);
    if (from >= FIRST_BLOCK && to <= h.areaEnd() && to - from >= HEAP_MIN_FREE_BLOCK &&
        (from & 3) == 0 && (to & 3) == 0) {
        h.writeFreeBlock(from, to - from);
    }
    rebuildFreeStructures(h);
}

}  // namespace

void heapSetMustCompleteHook(heapMustCompleteHook_t hook) {
    mustCompleteHook.store(hook, std::memory_order_relaxed);
}

int heapInitialiseHeap(void* heapP, int size) {
    TRACE_ENTRY("%.8lx, %d", reinterpret_cast<unsigned long>(heapP), size);
    if (heapP == nullptr || size < HEAP_MIN_AREA ||
        (reinterpret_cast<std::uintptr_t>(heapP) & 3) != 0) {
        return TRACE_RETURN_TYPE(1, "int", static_cast<int>(HEAP_AREA_TOO_SMALL));
    }
    HeapArea h(heapP);
    const std::int32_t end = size & ~3;
    const std::int32_t heapSize = end - FIRST_BLOCK - HEAP_TRAILER_SIZE;
    h.setEye(end - HEAP_TRAILER_SIZE, EYE_HEAP_END);
    h.setWord(end - HEAP_TRAILER_SIZE + 4, heapSize);
    std::memset(heapP, 0, HEAP_HEADER_SIZE);
    h.setEye(0, EYE_HEAP);
    h.setFreeTree(FIRST_BLOCK);
    h.setMax(FIRST_BLOCK, heapSize);
    h.setWord(H_SIZE, size);
    h.setWord(H_HEAP_SIZE, heapSize);
    h.setTotalFree(heapSize);
    h.setEye(H_END_EYE, EYE_HEAP);
    h.writeFreeBlock(FIRST_BLOCK, heapSize);
    return TRACE_RETURN_TYPE(2, "int", static_cast<int>(HEAP_OK));
}

int heapAllocateMemBlockFromHeap(void* heapP, int memSize, void** addressP) {
    TRACE_ENTRY("%.8lx, %d", reinterpret_cast<unsigned long>(heapP), memSize);
    *addressP = nullptr;
    HeapArea h(heapP);
    if (h.mustCompleteSet()) {
        std::fputs("The must complete info on heap is still set. Possible corruption\n", stderr);
        std::fflush(stderr);
        std::exit(1);
    }
    const std::int64_t wanted = static_cast<std::int64_t>(memSize) + HEAP_USED_OVERHEAD;
    if (memSize < 0 || wanted > h.maxFree() || h.freeTree() == 0) {
        return TRACE_RETURN_TYPE(3, "int", static_cast<int>(HEAP_NO_STORAGE));
    }
    // Every used block must be able to become a free block (header with both links, trailer).
    const std::int32_t need = std::max<std::int32_t>(
        HEAP_MIN_USED_BLOCK, static_cast<std::int32_t>((wanted + 3) & ~std::int64_t{3}));
    std::int32_t parent = 0;
    const std::int32_t chosen = findFit(h, need, parent);
    if (chosen == 0) {
        std::fprintf(stderr, "No storage: required is %ld, largest block is %ld",
                     static_cast<long>(memSize), static_cast<long>(h.maxFree()));
        return TRACE_RETURN_TYPE(4, "int", static_cast<int>(HEAP_NO_STORAGE));
    }
    const bool wasLargest = chosen == h.maxBlock();

    const std::int32_t chosenSize = h.blockSize(chosen);
    h.beginMustComplete(chosen, chosen + chosenSize);
    unlinkFromTree(h, chosen, parent);
    const std::int32_t remainder = chosenSize - need;
    std::int32_t usedSize = chosenSize;
    if (remainder > HEAP_SPLIT_REMAINDER) {
        usedSize = need;
        h.writeFreeBlock(chosen + need, remainder);
        treeInsert(h, chosen + need);
    }
    h.writeUsedBlock(chosen, usedSize);
    if (wasLargest) {
        recomputeMax(h);
    }
    h.setTotalFree(h.totalFree() - usedSize);
    h.endMustComplete();
    *addressP = h.at(chosen + static_cast<std::int32_t>(sizeof(heapBlockHeader_t)));
    TRACE_MID("Block of %d bytes at offset %d", usedSize, chosen);
    return TRACE_RETURN_TYPE(5, "int", static_cast<int>(HEAP_OK));
}

int heapFreeMemBlock(void* heapP, void* address) {
    TRACE_ENTRY("%.8lx, %.8lx", reinterpret_cast<unsigned long>(heapP),
                reinterpret_cast<unsigned long>(address));
    HeapArea h(heapP);
    const unsigned char* p = static_cast<const unsigned char*>(address);
    const unsigned char* lowest = h.at(FIRST_BLOCK + 8);
    const unsigned char* highest = h.at(h.areaEnd() - 8);
    if (p < lowest || p > highest) {
        return TRACE_RETURN_TYPE(7, "int", static_cast<int>(HEAP_BAD_START_EYECATCHER));
    }
    const std::int32_t blk = h.offsetOf(p) - 8;
    if ((blk & 3) != 0 || !h.eyeIs(blk, EYE_USED)) {
        return TRACE_RETURN_TYPE(8, "int", static_cast<int>(HEAP_BAD_START_EYECATCHER));
    }
    const std::int32_t size = h.blockSize(blk);
    if (size < HEAP_MIN_USED_BLOCK || (size & 3) != 0 || size > h.areaEnd() - blk) {
        return TRACE_RETURN_TYPE(9, "int", static_cast<int>(HEAP_BAD_END_EYECATCHER));
    }
    const std::int32_t trailer = blk + size - 8;
    if (!h.eyeIs(trailer, EYE_USED_END) || h.word(trailer + 4) != size) {
        return TRACE_RETURN_TYPE(10, "int", static_cast<int>(HEAP_BAD_END_EYECATCHER));
    }
    if (h.mustCompleteSet()) {
        return TRACE_RETURN_TYPE(11, "int", static_cast<int>(HEAP_MUST_COMPLETE_SET));
    }

    // Check both neighbours before changing anything, so a refused free leaves the heap as it was.
    const bool prevFree = h.eyeIs(blk - 8, EYE_FREE_END);
    const std::int32_t prevSize = prevFree ? h.word(blk - 4) : 0;
    if (prevFree && (prevSize < HEAP_MIN_FREE_BLOCK || prevSize > blk - FIRST_BLOCK ||
                     soundFreeBlockSize(h, blk - prevSize) != prevSize)) {
        return TRACE_RETURN_TYPE(12, "int", static_cast<int>(HEAP_PREVIOUS_BLOCK_DAMAGED));
    }
    const std::int32_t prev = blk - prevSize;
    const std::int32_t next = blk + size;
    const bool nextFree = next < h.areaEnd() && h.eyeIs(next, EYE_FREE);
    if (nextFree && soundFreeBlockSize(h, next) == 0) {
        return TRACE_RETURN_TYPE(13, "int", static_cast<int>(HEAP_NEXT_BLOCK_DAMAGED));
    }

    // One update from the first write to the last; it re-tiles the freed block and the free
    // neighbours it merges with.
    const std::int32_t nextSize = nextFree ? h.blockSize(next) : 0;
    h.beginMustComplete(prev, next + nextSize);
    std::int32_t current = blk;
    std::int32_t currentSize = size;
    if (prevFree) {
        removeFromTree(h, prev);
        h.zeroEye(blk);
        h.zeroEye(blk - 8);
        current = prev;
        currentSize += prevSize;
        h.setBlockSize(current, currentSize);
        h.setWord(trailer + 4, currentSize);
    } else {
        h.setEye(blk, EYE_FREE);
    }
    if (nextFree) {
        removeFromTree(h, next);
        h.zeroEye(trailer);
        h.zeroEye(next);
        currentSize += nextSize;
        h.setBlockSize(current, currentSize);
        h.setWord(next + nextSize - 4, currentSize);
    } else {
        h.setEye(trailer, EYE_FREE_END);
    }
    if (currentSize > h.maxFree()) {
        h.setMax(current, currentSize);
    }
    treeInsert(h, current);
    h.setTotalFree(h.totalFree() + size);
    h.endMustComplete();
    return TRACE_RETURN_TYPE(14, "int", static_cast<int>(HEAP_OK));
}

void xstRemoveBlockFromFreeTree(void* heapP, void* blockP) {
    TRACE_ENTRY("%.8lx, %.8lx", reinterpret_cast<unsigned long>(heapP),
                reinterpret_cast<unsigned long>(blockP));
    HeapArea h(heapP);
    h.beginMustComplete(0, 0);
    removeFromTree(h, h.offsetOf(blockP));
    h.endMustComplete();
    TRACE_EXIT(20);
}

int heapResetMustComplete(void* heapP, int pid) {
    TRACE_ENTRY("%.8lx, %d", reinterpret_cast<unsigned long>(heapP), pid);
    HeapArea h(heapP);
    if (h.mustCompleteSet() && h.word(H_MC_PID) == pid) {
        TRACE_MID("Repairing the update process %d left unfinished", pid);
        repairAbandonedUpdate(h);
        h.endMustComplete();
    }
    return TRACE_RETURN_TYPE(21, "int", static_cast<int>(HEAP_OK));
}

int heapReturnBlockSize(void* address) {
    TRACE_ENTRY("%.8lx", reinterpret_cast<unsigned long>(address));
    std::int32_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(address) - 4, sizeof size);
    return TRACE_RETURN_TYPE(25, "int", size);
}

int heapReturnHeapSize(void* heapP) {
    TRACE_ENTRY("%.8lx", reinterpret_cast<unsigned long>(heapP));
    return TRACE_RETURN_TYPE(26, "int", HeapArea(heapP).heapSize());
}

int heapReturnFreeSize(void* heapP) {
    TRACE_ENTRY("%.8lx", reinterpret_cast<unsigned long>(heapP));
    return TRACE_RETURN_TYPE(27, "int", HeapArea(heapP).totalFree());
}

int heapDestroyHeap(void* heapP) {
    TRACE_ENTRY("%.8lx", reinterpret_cast<unsigned long>(heapP));
    HeapArea h(heapP);
    if (!h.eyeIs(0, EYE_HEAP)) {
        char got[5];
        h.eyeText(0, got);
        std::fprintf(stderr,
                     "Failed to match eyecatcher on heap CB [wanted %4.4s (0x%08" PRIxPTR
                     ") got %4.4s (0x%08" PRIxPTR ")]",
                     EYE_HEAP, reinterpret_cast<std::uintptr_t>(EYE_HEAP), got,
                     reinterpret_cast<std::uintptr_t>(heapP));
        std::fflush(stderr);
        std::exit(1);
    }
    return TRACE_RETURN_TYPE(22, "int", static_cast<int>(HEAP_OK));
}

// ---- Dump -----------------------------------------------------------------------------------

namespace {

// The dump directory: the setting, else the broker's log directory, else the current directory.
std::string dumpDirectory() {
    for (const char* variable : {HEAP_DUMP_DIR_VARIABLE, HEAP_BROKER_LOG_DIR_VARIABLE}) {
        if (const char* dir = std::getenv(variable); dir != nullptr && *dir != 0) {
            return std::string(dir) + "/";
        }
    }
    return {};
}

// The dump file is appended to, never through a link planted under its name, never when it is a
// FIFO or another user's file, and is the owner's alone.
std::FILE* openDumpFile(void* heapP) {
    char name[128];
    std::snprintf(name, sizeof name, "HEAP_%d_%p.dmp", static_cast<int>(getpid()), heapP);
    const std::string path = dumpDirectory() + name;
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    std::FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        f = fdopen(fd, "a");
    }
    if (f == nullptr) {
        close(fd);
    }
    return f;
}

void dumpBlockEnd(std::FILE* f, const HeapArea& h, std::int32_t blk, std::int32_t size) {
    char eye[5];
    h.eyeText(blk + size - 8, eye);
    std::fprintf(f, "        END-BLOCK:\n");
    std::fprintf(f, "          eyecatcher:      %4.4s\n", eye);
    std::fprintf(f, "          size:            %d\n", h.word(blk + size - 4));
}

[[noreturn]] void dumpError(std::FILE* f, std::int32_t blk, const char* eye, std::int32_t size,
                            bool badEyecatcher) {
    std::fprintf(f, "%d        ERROR:\n", blk);
    std::fprintf(f, "          eyecatcher:       %4.4s ## ERROR ##\n", eye);
    std::fprintf(f, "          size:             %d\n", size);
    std::fclose(f);
    if (badEyecatcher) {
        heapCorrupt("Failed to match start eyecatcher [got %4.4s]", eye);
    }
    heapCorrupt("Impossible block size %d at offset %d", size, blk);
}

}  // namespace

int heapDumpTheHeap(void* heapP, const char* headerTextString) {
    TRACE_ENTRY("%.8lx", reinterpret_cast<unsigned long>(heapP));
    std::FILE* f = openDumpFile(heapP);
    if (f == nullptr) {
        TRACE_ERR("Heap dump file could not be opened");
        return TRACE_RETURN_TYPE(23, "int", static_cast<int>(HEAP_OK));
    }
    HeapArea h(heapP);
    char eye[5];
    std::fprintf(f, "\n%s\n", headerTextString != nullptr ? headerTextString : "");
    std::fprintf(f, "%d (%d)        HEAP:\n", 0, 0);
    std::fprintf(f, "Heap Address:        %p\n", heapP);
    h.eyeText(0, eye);
    std::fprintf(f, "eyecatcher:          %4.4s\n", eye);
    std::fprintf(f, "freeTree:            %d\n", h.freeTree());
    std::fprintf(f, "heapSize:            %d\n", h.heapSize());
    std::fprintf(f, "maxFree:             %d\n", h.maxFree());
    h.eyeText(H_END_EYE, eye);
    std::fprintf(f, "endeyecatcher:       %4.4s\n", eye);
    std::fflush(f);

    const std::int32_t end = h.areaEnd();
    for (std::int32_t blk = FIRST_BLOCK;;) {
        std::fprintf(f, "\n");
        h.eyeText(blk, eye);
        const std::int32_t size = h.blockSize(blk);
        if (h.eyeIs(blk, EYE_HEAP_END)) {
            std::fprintf(f, "%d        HEAP END:\n", blk);
            std::fprintf(f, "        eyecatcher:        %4.4s\n", eye);
            std::fprintf(f, "        size:              %d\n", size);
            break;
        }
        const bool used = h.eyeIs(blk, EYE_USED);
        if (!used && !h.eyeIs(blk, EYE_FREE)) {
            dumpError(f, blk, eye, size, /*badEyecatcher=*/true);
        }
        // A size that does not lead to the next block would walk outside the area or forever.
        if (size < HEAP_MIN_USED_BLOCK || (size & 3) != 0 || size > end - blk) {
            dumpError(f, blk, eye, size, /*badEyecatcher=*/false);
        }
        std::fprintf(f, used ? "%d (%d)        USED-BLOCK:\n" : "%d (%d)        FREE-BLOCK:\n", blk,
                     blk);
        std::fprintf(f, "          eyecatcher:        %4.4s\n", eye);
        std::fprintf(f, "          size:              %d\n", size);
        if (!used) {
            std::fprintf(f, "          left:              %d\n", h.left(blk));
            std::fprintf(f, "          right:             %d\n", h.right(blk));
        }
        dumpBlockEnd(f, h, blk, size);
        std::fflush(f);
        blk += size;
    }
    std::fflush(f);
    std::fclose(f);
    return TRACE_RETURN_TYPE(24, "int", static_cast<int>(HEAP_OK));
}
