/*
 * Memory for local notes (see "Local note memory" in store/store.h).
 *
 * Local notes live long and come in numbers: a million outstanding is a load the store
 * serves. Kept in the process heap, they would leave holes between them as they come and go,
 * and every short-lived allocation of the message engine (a tree element, a copy) would then
 * be carved from a hole somewhere in hundreds of megabytes, a cache miss per hole it looks at.
 * So a note and its serialised tree take one slot of their own memory: size classes of 512,
 * 1 024, 2 048 and 4 096 bytes, carved from regions of 2 MiB mapped for the pool; a released
 * slot goes on its class's free list and is the next one taken (still in the cache). A note
 * too large for the largest class takes one block of the process heap instead. When the last
 * pooled note is released, every region is unmapped but the one each class is carving, which
 * starts over from its beginning: a flow with one request outstanding at a time empties the
 * pool after every reply, and should not map and unmap a region for every note.
 *
 * Each slot starts on a 512-byte boundary, so a note's identifiers and the first of its links
 * share one cache line.
 */
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "store/store.h"

namespace {

constexpr std::size_t kClassSizes[] = {512, 1024, 2048, 4096};
constexpr int kClasses = sizeof kClassSizes / sizeof kClassSizes[0];
constexpr std::size_t kRegionBytes = std::size_t{2} << 20;  // one huge page, and aligned to it
/* From this many regions on, new regions ask for a huge page (see mapRegion). */
constexpr std::size_t kHugeFromRegion = 4;

struct FreeSlot {
    FreeSlot* next;
};

/* Guarded by its mutex, a leaf lock: nothing else is taken while it is held. */
struct Pool {
    std::mutex mutex;
    FreeSlot* freeSlots[kClasses] = {};
    unsigned char* carveAt[kClasses] = {};  // the next unused slot in the class's newest region
    unsigned char* carveEnd[kClasses] = {};
    std::vector<void*> regions;
    std::size_t live = 0;  // pooled notes not yet released
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: notes may be released during exit
    return *p;
}

/* The class of a note with `dataLength` bytes of tree, or -1 for the process heap. */
int classOf(std::size_t dataLength) {
    const std::size_t bytes = sizeof(dockelCreateInstance_t) + dataLength;
    for (int c = 0; c < kClasses; ++c)
        if (bytes <= kClassSizes[c])
            return c;
    return -1;
}

/* A region of kRegionBytes aligned to kRegionBytes, or null. Once the pool is large, a search
 * tree's descent visits notes spread over hundreds of megabytes, and with small pages every
 * step would also miss the TLB; so regions of a large pool ask the kernel to back them with a
 * huge page (a hint: without transparent huge pages they stay small pages). A small pool does
 * not, so that a few notes do not cost a few megabytes of memory. */
void* mapRegion(std::size_t regionsHeld) {
    const std::size_t span = 2 * kRegionBytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kRegionBytes - 1) & ~(uintptr_t{kRegionBytes} - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + kRegionBytes)
        munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - (aligned + kRegionBytes));
    void* region = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    if (regionsHeld >= kHugeFromRegion)
        madvise(region, kRegionBytes, MADV_HUGEPAGE);
#endif
    return region;
}

void* takeSlot(int c) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    void* slot = nullptr;
    if (FreeSlot* f = p.freeSlots[c]) {
        p.freeSlots[c] = f->next;
        slot = f;
    } else {
        if (p.carveAt[c] == p.carveEnd[c]) {
            void* region = mapRegion(p.regions.size());
            if (region == nullptr)
                return nullptr;
            try {
                p.regions.push_back(region);
            } catch (...) {
                munmap(region, kRegionBytes);
                return nullptr;
            }
            p.carveAt[c] = static_cast<unsigned char*>(region);
            p.carveEnd[c] = p.carveAt[c] + kRegionBytes;
        }
        slot = p.carveAt[c];
        p.carveAt[c] += kClassSizes[c];
    }
    ++p.live;
    return slot;
}

/* The pool holds no note any more: keeps the region each class is carving, rewound to its
 * start (every slot in it is free now), and unmaps the others. Caller holds the pool's mutex. */
void emptyPool(Pool& p) {
    auto carving = [&p](const void* region) {
        for (int k = 0; k < kClasses; ++k)
            if (p.carveEnd[k] != nullptr && p.carveEnd[k] - kRegionBytes == region)
                return true;
        return false;
    };
    std::size_t kept = 0;
    for (void* region : p.regions) {
        if (carving(region))
            p.regions[kept++] = region;
        else
            munmap(region, kRegionBytes);
    }
    p.regions.resize(kept);
    for (int k = 0; k < kClasses; ++k) {
        p.freeSlots[k] = nullptr;
        if (p.carveEnd[k] != nullptr)
            p.carveAt[k] = p.carveEnd[k] - kRegionBytes;
    }
}

void giveSlot(int c, void* slot) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (--p.live == 0) {
        emptyPool(p);
        return;
    }
    auto* f = static_cast<FreeSlot*>(slot);
    f->next = p.freeSlots[c];
    p.freeSlots[c] = f;
}

}  // namespace

dockelCreateInstance_t* allocateLocalNote(const unsigned char* data, uint32_t dataLength) {
    const int c = classOf(dataLength);
    const std::size_t bytes = sizeof(dockelCreateInstance_t) + dataLength;
    void* slot = c >= 0 ? takeSlot(c) : std::malloc(bytes);
    if (slot == nullptr)
        return nullptr;
    std::memset(slot, 0, sizeof(dockelCreateInstance_t));
    auto* note = static_cast<dockelCreateInstance_t*>(slot);
    note->savedDataP = static_cast<unsigned char*>(slot) + sizeof(dockelCreateInstance_t);
    note->savedDataLength = dataLength;
    if (dataLength != 0)
        std::memcpy(note->savedDataP, data, dataLength);
    return note;
}

void releaseLocalNote(dockelCreateInstance_t* note) {
    const int c = classOf(note->savedDataLength);
    if (c >= 0)
        giveSlot(c, note);
    else
        std::free(note);
}
