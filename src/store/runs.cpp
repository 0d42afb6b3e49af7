/*
 * The run-head table of a local index (see store/runs.h).
 */
#include "store/runs.h"

#include <cstdlib>
#include <cstring>

#include "store/treap.h"
#include "threads/threads.h"

namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

keyRuns_t::keyRuns_t(std::size_t keyOffset, std::size_t keyLength)
    : keyOffset_(keyOffset), keyLength_(keyLength) {
    /* Without the system's source the seed still differs per process; it is only less secret. */
    processRandomSeed(&seed_);
}

keyRuns_t::~keyRuns_t() {
    std::free(slots_);
}

uint64_t keyRuns_t::hashOf(const unsigned char* key) const {
    uint64_t h = seed_ ^ keyLength_;
    std::size_t i = 0;
    for (; i + sizeof(uint64_t) <= keyLength_; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, key + i, sizeof word);
        h = treap::mix(h ^ word);
    }
    if (i < keyLength_) {
        uint64_t word = 0;
        std::memcpy(&word, key + i, keyLength_ - i);
        h = treap::mix(h ^ word);
    }
    return h;
}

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
        slots_[at].head = successor;
        return;
    }
    eraseSlot(at);
    /* Memory follows the number of runs down too (a failed shrink keeps the larger table). */
    if (mask_ + 1 > kFirstSlots && count_ * 8 < mask_ + 1)
        resize((mask_ + 1) / 2);
}

void keyRuns_t::eraseSlot(std::size_t at) {
    /* Backward shift: each later entry of the probe sequence that may move into the gap does. */
    std::size_t gap = at;
    for (std::size_t next = (gap + 1) & mask_; slots_[next].head != nullptr;
         next = (next + 1) & mask_) {
        const std::size_t home = slots_[next].hash & mask_;
        /* The entry may fill the gap when its home is not in the cyclic range (gap, next]. */
        const bool homeAfterGap = ((next - home) & mask_) < ((next - gap) & mask_);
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
