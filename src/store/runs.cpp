/*
 * The run-head tables of a local index and of a segment's MsgId index (see store/runs.h).
 */
#include "store/runs.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "retcodes/retcodes.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/treap.h"
#include "threads/threads.h"

namespace {

// Sizes must be powers of two, because slots are picked with hash & mask_. Doubling and halving
// from 64 keep that true, and replaceHead stops shrinking at this size.
constexpr std::size_t kFirstSlots = 64;

}  // namespace

// Mixes the key in eight-byte words, then a zero-padded tail: 20 bytes make two words and a tail
// of four bytes. The length goes into the starting value, so that a short key and the same key
// with zero bytes added do not begin alike. memcpy lets the key sit at any alignment.
uint64_t hashKey(uint64_t seed, const unsigned char* key, std::size_t length) {
    uint64_t h = seed ^ length;
    std::size_t i = 0;
    for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, key + i, sizeof word);
        h = treap::mix(h ^ word);
    }
    if (i < length) {
        uint64_t word = 0;
        std::memcpy(&word, key + i, length - i);
        h = treap::mix(h ^ word);
    }
    return h;
}

keyRuns_t::keyRuns_t(std::size_t keyOffset, std::size_t keyLength)
    : keyOffset_(keyOffset), keyLength_(keyLength) {
    /* Without the system's source the seed still differs per process; it is only less secret. */
    processRandomSeed(&seed_);
}

keyRuns_t::~keyRuns_t() {
    std::free(slots_);
}

// Returns the slot that holds the key's head, or the empty slot where it would go. The table must
// exist, and the loop ends only because setHead keeps at least half the slots empty. Comparing the
// stored hash first avoids reading a note whose key cannot match.
std::size_t keyRuns_t::slotOfKey(const unsigned char* key, uint64_t hash) const {
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const slot_t& slot = slots_[at];
        if (slot.head == nullptr ||
            (slot.hash == hash && std::memcmp(keyOf(slot.head), key, keyLength_) == 0))
            return at;
    }
}

dockelCreateInstance_t* keyRuns_t::find(const unsigned char* key) const {
    if (slots_ == nullptr)
        return nullptr;
    return slots_[slotOfKey(key, hashOf(key))].head;
}

// Matches the note itself, not its key, so a note that is in a run without being its head gives
// mask_ + 1, one past the last slot.
std::size_t keyRuns_t::slotOf(const dockelCreateInstance_t* note, uint64_t hash) const {
    if (slots_ == nullptr)
        return 0;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        if (slots_[at].head == nullptr)
            return mask_ + 1;
        if (slots_[at].head == note)
            return at;
    }
}

void keyRuns_t::setHead(dockelCreateInstance_t* note) {
    if (!usable_)
        return;
    // Keeps the table at most half full: with 64 slots the 32nd run still fits (64 > 64 is false),
    // and the 33rd doubles the table. If that fails the whole table is dropped, since one that
    // lacked a run would wrongly report its key as absent.
    if ((count_ + 1) * 2 > (slots_ == nullptr ? 0 : mask_ + 1) && !grow()) {
        giveUp();
        return;
    }
    const uint64_t hash = hashOf(keyOf(note));
    slot_t& slot = slots_[slotOfKey(keyOf(note), hash)];
    if (slot.head == nullptr)
        ++count_;
    slot = {hash, note};
}

void keyRuns_t::replaceHead(dockelCreateInstance_t* note, dockelCreateInstance_t* successor) {
    if (slots_ == nullptr)
        return;
    const std::size_t at = slotOf(note, hashOf(keyOf(note)));
    if (at > mask_)
        return;
    if (successor != nullptr) {
        // The stored hash stays, so the successor must have the same key as the note it replaces.
        slots_[at].head = successor;
        return;
    }
    // The run is gone. The shrink below waits until under an eighth is used, so 128 slots with 15
    // runs become 64, which grow again only at the 33rd run.
    eraseSlot(at);
    /* Memory follows the number of runs down too (a failed shrink keeps the larger table). */
    if (mask_ + 1 > kFirstSlots && count_ * 8 < mask_ + 1)
        resize((mask_ + 1) / 2);
}

// Probes stop at the first empty slot, so merely clearing this one would hide entries stored
// beyond it.
void keyRuns_t::eraseSlot(std::size_t at) {
    /* Backward shift: each later entry of the probe sequence that may move into the gap does. */
    std::size_t gap = at;
    for (std::size_t next = (gap + 1) & mask_; slots_[next].head != nullptr;
         next = (next + 1) & mask_) {
        const std::size_t home = slots_[next].hash & mask_;
        /* The entry may fill the gap when its home is not in the cyclic range (gap, next]. */
        const bool homeAfterGap = ((next - home) & mask_) < ((next - gap) & mask_);
        // With 8 slots, gap 6 and next 0, an entry whose home is 7 stays (1 < 2), while one whose
        // home is 6 moves (2 < 2 is false).
        if (!homeAfterGap) {
            slots_[gap] = slots_[next];
            gap = next;
        }
    }
    slots_[gap] = {0, nullptr};
    --count_;
}

bool keyRuns_t::grow() {
    return resize(slots_ == nullptr ? kFirstSlots : (mask_ + 1) * 2);
}

// The old table is freed only after the new one is filled, so a failed allocation leaves it
// intact. The stored hashes place the entries without reading any note.
bool keyRuns_t::resize(std::size_t size) {
    auto* grown = static_cast<slot_t*>(std::calloc(size, sizeof(slot_t)));
    if (grown == nullptr)
        return false;
    const std::size_t newMask = size - 1;
    if (slots_ != nullptr) {
        for (std::size_t i = 0; i <= mask_; ++i) {
            if (slots_[i].head == nullptr)
                continue;
            std::size_t at = slots_[i].hash & newMask;
            while (grown[at].head != nullptr) at = (at + 1) & newMask;
            grown[at] = slots_[i];
        }
        std::free(slots_);
    }
    slots_ = grown;
    mask_ = newMask;
    return true;
}

// reset makes the table usable again, so the flag must be cleared after it. From then on setHead
// does nothing until the next reset.
void keyRuns_t::giveUp() {
    reset();
    usable_ = false;
}

void keyRuns_t::reset() {
    std::free(slots_);
    slots_ = nullptr;
    mask_ = 0;
    count_ = 0;
    usable_ = true;
}

/* ---- The segment's table ------------------------------------------------------------------ */

segmentRuns_t::segmentRuns_t(bool_t scopeIsBroker) : scopeIsBroker_(scopeIsBroker) {
    const sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb == nullptr || cb->runTableHandle <= 0 || cb->runTableSlots <= 0)
        return;
    slots_ = static_cast<unsigned char*>(handleToAddress(cb->runTableHandle, scopeIsBroker));
    count_ = static_cast<std::size_t>(cb->runTableSlots);
    seed_ = cb->runTableSeed;
}

bool segmentRuns_t::create(bool_t scopeIsBroker, long notes) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    // For 1000 notes this gives 1501 slots, so even a run for every note leaves empty slots to end
    // a probe. The last + 1 ensures this for a single note too.
    const long slots = notes + notes / 2 + 1;
    // Keeps the byte count within the int that shmMalloc takes.
    if (slots > INT32_MAX / static_cast<long>(sizeof(uint64_t)))
        return false;
    const std::size_t bytes = static_cast<std::size_t>(slots) * sizeof(uint64_t);
    if (cb->runTableHandle <= 0) {
        int rc = TT_SUCCESS;
        void* table = shmMalloc(static_cast<int>(bytes), TRUE, scopeIsBroker, &rc);
        if (table == nullptr)
            return false;
        /* Recorded at once, before it is ready (no slots yet): a process that dies below leaves
         * the block to the next one to finish, not lost in the heap. */
        cb->runTableSlots = 0;
        __atomic_store_n(&cb->runTableHandle, addressToHandle(table, scopeIsBroker),
                         __ATOMIC_RELEASE);
    }
    // Also clears a block taken over from another process, so notes must be the number that block
    // was allocated for.
    std::memset(handleToAddress(cb->runTableHandle, scopeIsBroker), 0, bytes);
    uint64_t seed = 0;
    processRandomSeed(&seed); /* without the system's source: less secret, still per segment */
    cb->runTableSeed = seed;
    // Stored last, with release ordering, because a positive count is what lets the constructor
    // attach: the zeroed slots and the seed must be in place before it.
    __atomic_store_n(&cb->runTableSlots, static_cast<int32_t>(slots), __ATOMIC_RELEASE);
    return true;
}

dockelCreateInstance_t* segmentRuns_t::noteOf(uint64_t slot) const {
    return static_cast<dockelCreateInstance_t*>(
        handleToAddress(static_cast<int32_t>(static_cast<uint32_t>(slot)), scopeIsBroker_));
}

// The tag fills the upper 32 bits and the handle the lower: tag 0x12 and handle 0x340 give
// 0x1200000340. The cast to uint32_t keeps a handle's sign from spreading into the tag.
uint64_t segmentRuns_t::slotFor(uint32_t tag, const dockelCreateInstance_t* head) const {
    return (static_cast<uint64_t>(tag) << 32) |
           static_cast<uint32_t>(addressToHandle(head, scopeIsBroker_));
}

std::size_t segmentRuns_t::slotOfKey(const unsigned char* key, uint32_t tag) const {
    for (std::size_t at = homeOf(tag);; at = following(at)) {
        const uint64_t slot = load(at);
        if (slot == 0 || (static_cast<uint32_t>(slot >> 32) == tag &&
                          std::memcmp(noteOf(slot)->msgId, key, DOCKEL_ID_LENGTH) == 0))
            return at;
    }
}

dockelCreateInstance_t* segmentRuns_t::find(const unsigned char* key) const {
    if (slots_ == nullptr)
        return nullptr;
    const uint64_t slot = load(slotOfKey(key, tagOf(key)));
    return slot == 0 ? nullptr : noteOf(slot);
}

// This table never grows, so it relies on the room create left.
void segmentRuns_t::setHead(dockelCreateInstance_t* note) {
    if (slots_ == nullptr)
        return;
    const uint32_t tag = tagOf(note->msgId);
    store(slotOfKey(note->msgId, tag), slotFor(tag, note));
}

void segmentRuns_t::replaceHead(dockelCreateInstance_t* note, dockelCreateInstance_t* successor) {
    if (slots_ == nullptr)
        return;
    const uint32_t tag = tagOf(note->msgId);
    const std::size_t at = slotOfKey(note->msgId, tag);
    if (load(at) == 0 || noteOf(load(at)) != note)
        return; /* not a head */
    if (successor != nullptr) {
        store(at, slotFor(tag, successor));
        return;
    }
    /* Backward shift, as the local table does, with the cyclic distances of a table whose
     * size is not a power of two. */
    std::size_t gap = at;
    for (std::size_t next = following(gap); load(next) != 0; next = following(next)) {
        const std::size_t home = homeOf(static_cast<uint32_t>(load(next) >> 32));
        // Adding count_ first keeps the unsigned difference from wrapping below zero. With 7
        // slots, gap 5 and next 1, home 6 gives 2 against 3 and stays, while home 5 gives 3
        // against 3 and moves.
        const std::size_t fromHome = (next + count_ - home) % count_;
        const std::size_t fromGap = (next + count_ - gap) % count_;
        if (fromHome >= fromGap) {
            store(gap, load(next));
            gap = next;
        }
    }
    store(gap, 0);
}

void segmentRuns_t::clear() {
    if (slots_ != nullptr)
        std::memset(slots_, 0, count_ * sizeof(uint64_t));
}

// heads must be sorted by address for the binary search. Calling find for each entry also catches
// one that a gap in its probe sequence has cut off.
bool segmentRuns_t::holdsExactly(const std::vector<dockelCreateInstance_t*>& heads) const {
    if (slots_ == nullptr)
        return heads.empty();
    std::size_t held = 0;
    for (std::size_t at = 0; at < count_; ++at) {
        if (load(at) == 0)
            continue;
        dockelCreateInstance_t* note = noteOf(load(at));
        if (!std::binary_search(heads.begin(), heads.end(), note) ||
            static_cast<uint32_t>(load(at) >> 32) != tagOf(note->msgId) ||
            find(note->msgId) != note)
            return false;
        ++held;
    }
    // Catches a head that no slot holds, which the loop over the slots cannot see.
    return held == heads.size();
}
