// The heap checker: verifies every invariant listed in heap.h by walking the block area and the
// free tree. It only reads, never follows an offset it has not bounded first, and needs the
// caller to hold the lock that guards the area.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "heap/heap.h"

namespace {

// Addresses heap data by byte offset from the heap's first byte, the same form the heap's own
// links have. It does no bounds checking, so callers must prove an offset lies inside the area
// before passing it here.
class HeapReader {
  public:
    explicit HeapReader(const void* heapP) : b_(static_cast<const unsigned char*>(heapP)) {}
    std::int32_t word(std::int32_t off) const {
        std::int32_t v;
        // Copying the bytes keeps the read valid whatever the alignment of heapP.
        std::memcpy(&v, b_ + off, sizeof v);
        return v;
    }
    bool eyeIs(std::int32_t off, const char* eye) const {
        return std::memcmp(b_ + off, eye, 4) == 0;
    }
    std::int32_t field(std::size_t offset) const { return word(static_cast<std::int32_t>(offset)); }

  private:
    const unsigned char* b_;
};

// Turns a failed check into a result: it formats the message and returns 1, so a check can report
// and fail in a single return statement. With a null or zero-sized buffer only the 1 remains.
struct Fault {
    char* messageP;
    std::size_t messageSize;

    // The format string is argument 2 for the attribute because the implicit this counts as
    // argument 1.
    int operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (messageP != nullptr && messageSize > 0) {
            va_list args;
            va_start(args, fmt);
            std::vsnprintf(messageP, messageSize, fmt, args);
            va_end(args);
        }
        return 1;
    }
};

// One free block found by checkBlocks; inTree starts false and is set when checkTree reaches the
// block.
struct FreeBlock {
    std::int32_t offset;
    std::int32_t size;
    bool inTree;
};

// Walks the block area: tiling, both ends of every block, no free neighbours.
int checkBlocks(const HeapReader& h, std::int32_t areaEnd, std::vector<FreeBlock>& freeBlocks,
                const Fault& fault) {
    bool previousFree = false;
    std::int32_t blk = HEAP_HEADER_SIZE;
    while (blk < areaEnd) {
        // Must come before the reads below: with at least 24 bytes left, the eyecatcher and size
        // at blk lie inside the area.
        if (areaEnd - blk < HEAP_MIN_USED_BLOCK) {
            return fault("block at %d: only %d bytes left before the heap trailer", blk,
                         areaEnd - blk);
        }
        const bool used = h.eyeIs(blk, "XSTU");
        if (!used && !h.eyeIs(blk, "XSTF")) {
            return fault("block at %d: start eyecatcher is neither XSTU nor XSTF", blk);
        }
        const std::int32_t size = h.word(blk + 4);
        const std::int32_t minimum = used ? HEAP_MIN_USED_BLOCK : HEAP_MIN_FREE_BLOCK;
        static_assert(HEAP_MIN_USED_BLOCK >= HEAP_MIN_FREE_BLOCK);
        // The size is bounded before it is used to locate the trailer. Comparing with areaEnd -
        // blk, not blk + size with areaEnd, cannot overflow on a damaged size, and the positive
        // minimum guarantees that the walk advances.
        if (size < minimum || size % 4 != 0 || size > areaEnd - blk) {
            return fault("block at %d: impossible size %d", blk, size);
        }
        if (!h.eyeIs(blk + size - 8, used ? "XSTV" : "XSTG")) {
            return fault("block at %d: end eyecatcher does not match its start", blk);
        }
        if (h.word(blk + size - 4) != size) {
            return fault("block at %d: size %d at the start, %d at the end", blk, size,
                         h.word(blk + size - 4));
        }
        if (!used) {
            if (previousFree) {
                return fault("block at %d: free block follows a free block", blk);
            }
            // Blocks are met in rising offset order, so the list is sorted by offset; checkTree's
            // binary search depends on that.
            freeBlocks.push_back({blk, size, false});
        }
        previousFree = !used;
        // Since size never exceeds what is left, blk can only land on areaEnd or before it.
        // Leaving the loop therefore proves the sizes add up to heapSize: with heapSize 100,
        // blocks of 40 and 60 take blk from 56 to 96 to 156.
        blk += size;
    }
    return 0;
}

// Walks the free tree: every link names a free block not seen before, sizes respect the order,
// every block is above its children by priority.
int checkTree(const HeapReader& h, std::vector<FreeBlock>& freeBlocks, const Fault& fault) {
    // A subtree still to be visited, with the limits its ancestors impose. Keeping these on an
    // explicit stack means a badly unbalanced tree cannot exhaust the call stack.
    struct Pending {
        std::int32_t node;
        std::int64_t low;     // every key (size, tie key) in this subtree is > low
        std::int64_t high;    // ... and < high
        std::int32_t parent;  // 0 for the root
    };
    std::vector<Pending> stack;
    const std::int32_t root = h.field(offsetof(heapHeader_t, freeTree));
    if (root != 0) {
        stack.push_back({root, INT64_MIN, INT64_MAX, 0});
    }
    std::size_t visited = 0;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        // The link is looked up among the known free blocks before anything is read through it, so
        // a wild offset is reported and never dereferenced.
        auto it =
            std::lower_bound(freeBlocks.begin(), freeBlocks.end(), p.node,
                             [](const FreeBlock& b, std::int32_t off) { return b.offset < off; });
        if (it == freeBlocks.end() || it->offset != p.node) {
            return fault("free tree links to offset %d, which is not a free block", p.node);
        }
        // Catches cycles and blocks with two parents, and so also ensures that the loop ends.
        if (it->inTree) {
            return fault("free tree reaches block %d twice", p.node);
        }
        it->inTree = true;
        ++visited;
        // Size fills the upper 32 bits and the unsigned tie key the lower, so one comparison
        // orders by size first: any block of 28 bytes sorts above every block of 24.
        const std::int64_t key = (static_cast<std::int64_t>(it->size) << 32) | heapTieKey(p.node);
        // Comparing with the parent alone would miss deeper faults. Under a root of size 100 with
        // a left child of 40, a right grandchild of 120 suits its parent but exceeds the inherited
        // upper limit.
        if (key <= p.low || key >= p.high) {
            return fault("free tree: block %d of size %d is out of order", p.node, it->size);
        }
        if (p.parent != 0 && !heapTreeAbove(p.parent, p.node)) {
            return fault("free tree: block %d is below its child %d by priority", p.parent, p.node);
        }
        const std::int32_t left = h.word(p.node + 8);
        const std::int32_t right = h.word(p.node + 12);
        // A left child keeps the lower limit and takes this key as its upper one; a right child
        // does the reverse.
        if (left != 0) {
            stack.push_back({left, p.low, key, p.node});
        }
        if (right != 0) {
            stack.push_back({right, key, p.high, p.node});
        }
    }
    // No block is counted twice, so equal counts mean the tree holds them all. The scan only
    // serves to name one that is absent.
    if (visited != freeBlocks.size()) {
        for (const FreeBlock& b : freeBlocks) {
            if (!b.inTree) {
                return fault("free block %d (size %d) is not in the free tree", b.offset, b.size);
            }
        }
    }
    return 0;
}

// Recomputes the header's summary fields from the block list, which must already have passed
// checkBlocks.
int checkTotals(const HeapReader& h, const std::vector<FreeBlock>& freeBlocks, const Fault& fault) {
    std::int64_t total = 0;
    std::int32_t largest = 0;
    for (const FreeBlock& b : freeBlocks) {
        total += b.size;
        largest = std::max(largest, b.size);
    }
    const std::int32_t totalFree = h.field(offsetof(heapHeader_t, totalFree));
    if (total != totalFree) {
        return fault("totalFree is %d, free blocks add up to %lld", totalFree,
                     static_cast<long long>(total));
    }
    const std::int32_t maxFree = h.field(offsetof(heapHeader_t, maxFree));
    if (maxFree != largest) {
        return fault("maxFree is %d, the largest free block is %d", maxFree, largest);
    }
    const std::int32_t maxBlock = h.field(offsetof(heapHeader_t, maxBlock));
    // With nothing free, both figures above were compared with 0, and maxBlock must be 0 as well.
    if (freeBlocks.empty()) {
        return maxBlock == 0 ? 0 : fault("maxBlock is %d, but nothing is free", maxBlock);
    }
    // Several blocks may share the largest size, and any of them is accepted: with sizes 40, 64
    // and 64, maxBlock may name either 64.
    const bool named = std::any_of(freeBlocks.begin(), freeBlocks.end(), [&](const FreeBlock& b) {
        return b.offset == maxBlock && b.size == largest;
    });
    return named ? 0 : fault("maxBlock %d is not a free block of size %d", maxBlock, largest);
}

}  // namespace

// Works outwards from the fixed header, each stage relying on values the previous one has
// verified, and stops at the first fault.
int heapCheckHeap(const void* heapP, char* messageP, std::size_t messageSize) {
    const Fault fault{messageP, messageSize};
    if (messageP != nullptr && messageSize > 0) {
        messageP[0] = '\0';
    }
    if (heapP == nullptr) {
        return fault("no heap");
    }
    const HeapReader h(heapP);
    if (!h.eyeIs(0, "XSTH") || !h.eyeIs(offsetof(heapHeader_t, endeyecatcher), "XSTH")) {
        return fault("heap header eyecatchers are not XSTH");
    }
    const std::int32_t size = h.field(offsetof(heapHeader_t, size));
    const std::int32_t heapSize = h.field(offsetof(heapHeader_t, heapSize));
    // The given size is rounded down to a multiple of 4 before the frame is subtracted: 103
    // becomes 100, less 56 and 8 leaves 36. The trailer's position is derived from heapSize, so
    // this precedes it.
    if (heapSize < HEAP_MIN_FREE_BLOCK || heapSize % 4 != 0 ||
        heapSize != (size & ~3) - HEAP_HEADER_SIZE - HEAP_TRAILER_SIZE) {
        return fault("heapSize %d does not fit the heap's size %d", heapSize, size);
    }
    const std::int32_t areaEnd = HEAP_HEADER_SIZE + heapSize;
    if (!h.eyeIs(areaEnd, "XSTI") || h.word(areaEnd + 4) != heapSize) {
        return fault("heap trailer at %d is not XSTI with the heap size", areaEnd);
    }
    const std::int32_t pid = h.field(offsetof(heapHeader_t, mustCompletePid));
    const std::int32_t state = h.field(offsetof(heapHeader_t, mustCompleteState));
    const std::int32_t from = h.field(offsetof(heapHeader_t, updateFrom));
    const std::int32_t to = h.field(offsetof(heapHeader_t, updateTo));
    // Tested before the walk, because blocks inside an unfinished update may be half written and
    // would be reported as ordinary damage.
    if (pid != 0 || state != 0 || from != 0 || to != 0) {
        return fault("must-complete record is set (pid %d, state %d, blocks %d to %d)", pid, state,
                     from, to);
    }
    std::vector<FreeBlock> freeBlocks;
    // The order matters: checkTree needs the complete, sorted list that checkBlocks builds, and is
    // skipped when that fails.
    if (checkBlocks(h, areaEnd, freeBlocks, fault) != 0 || checkTree(h, freeBlocks, fault) != 0) {
        return 1;
    }
    return checkTotals(h, freeBlocks, fault);
}
