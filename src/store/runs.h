/*
 * The heads of a local index's runs of equal keys, found by hashing the key.
 *
 * A search of an index by key wants the first note of the key's run (the oldest of the notes
 * with that key); the chain from there is the run in creation order. The index's search tree
 * finds that note in O(log n), but at a hundred thousand notes each of its some 25 steps is a
 * cache miss in a different note. This table finds it in O(1) expected: it holds one entry per
 * distinct key, the head of its run, and a lookup reads the table slot and the head's key.
 * The tree stays for what needs order: where a new note goes on the chain, and resuming a
 * listing.
 *
 * The table is an acceleration structure over the chain and can always be rebuilt from it.
 * When it cannot grow (no memory) it gives up: it empties itself, says so through usable(),
 * and the index searches with its tree until it is empty again (reset()).
 *
 * Keys come from messages, so whoever sends them could choose keys that share a slot and make
 * every probe walk them all. The hash is therefore seeded from the system's random source, once
 * per table, and nobody outside the process knows where a key lands.
 *
 * Open addressing with linear probing; each slot holds the key's 64-bit hash and the head,
 * so a probe touches a head's key only when the whole hash matches. The table keeps at most
 * half its slots in use, and halves itself when fewer than an eighth are. Erasure shifts the
 * following entries back, so there are no tombstones.
 *
 * Thread safety: none of its own; the caller holds the lock that guards the index
 * (dockelChainMutex for the local indexes).
 */
#ifndef DOCKEL_STORE_RUNS_H
#define DOCKEL_STORE_RUNS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "node/node.h"

/* The seeded 64-bit hash of a key of length bytes. */
uint64_t hashKey(uint64_t seed, const unsigned char* key, std::size_t length);

class keyRuns_t {
  public:
    /* Keys are keyLength bytes at keyOffset of the note record. */
    keyRuns_t(std::size_t keyOffset, std::size_t keyLength);
    ~keyRuns_t();
    keyRuns_t(const keyRuns_t&) = delete;
    keyRuns_t& operator=(const keyRuns_t&) = delete;

    /* False after the table failed to grow, until reset(). */
    bool usable() const { return usable_; }

    /* The head of key's run, or null (also when the table is not usable). */
    dockelCreateInstance_t* find(const unsigned char* key) const;

    /* Makes note the head of its key's run, in place of the current head if there is one. */
    void setHead(dockelCreateInstance_t* note);

    /* The head `note` leaves: `successor` (a note with the same key) becomes the head, or the
     * key's entry goes when successor is null. Nothing happens when note is not a head. */
    void replaceHead(dockelCreateInstance_t* note, dockelCreateInstance_t* successor);

    /* How many runs the table holds. */
    std::size_t count() const { return count_; }

    /* Empties the table and makes it usable again; for an index that has become empty. */
    void reset();

  private:
    struct slot_t {
        uint64_t hash;
        dockelCreateInstance_t* head; /* null: free */
    };

    const unsigned char* keyOf(const dockelCreateInstance_t* note) const {
        return reinterpret_cast<const unsigned char*>(note) + keyOffset_;
    }
    uint64_t hashOf(const unsigned char* key) const { return hashKey(seed_, key, keyLength_); }
    /* The slot of key's run, or the free slot where it would go (the table has one). */
    std::size_t slotOfKey(const unsigned char* key, uint64_t hash) const;
    /* The slot holding `note`, or the table size when it holds none. */
    std::size_t slotOf(const dockelCreateInstance_t* note, uint64_t hash) const;
    void eraseSlot(std::size_t at);
    bool grow();
    /* Rehashes into `size` slots (a power of two holding every entry); false without memory. */
    bool resize(std::size_t size);
    void giveUp();

    std::size_t keyOffset_;
    std::size_t keyLength_;
    uint64_t seed_; /* secret: see above */
    slot_t* slots_ = nullptr;
    std::size_t mask_ = 0; /* slot count - 1; slots_ null: no table yet */
    std::size_t count_ = 0;
    bool usable_ = true;
};

/*
 * The same table for the MsgId index of a shared segment, kept in the segment (every attached
 * process searches it). It is one block of the segment's heap, made once, empty, by the first
 * process that attaches (segmentRuns_t::create), and never resized or freed: it has half again
 * as many slots as the segment can hold notes, so it never fills and probes stay short. Each slot
 * is 8 bytes: the upper 32 bits of the key's hash (which also choose the slot where its probe
 * starts) and the head's handle; 0 is a free slot, since handle 0 is the control block. The
 * seed lives in the control block, made with the table.
 *
 * Crash safety: the table is changed only inside a must-complete change of the segment
 * indexes (store/segment.cpp), and the repair after a process died inside one rebuilds it
 * from the chains (clear(), then setHead() per run).
 *
 * Thread safety: the caller holds the segment's global lock.
 */
class segmentRuns_t {
  public:
    /* A view of the table of the segment of scopeIsBroker (absent while there is none). */
    explicit segmentRuns_t(bool_t scopeIsBroker);

    /* Makes the segment's table, sized for `notes` notes, or finishes one whose maker died
     * before it was ready; false when the heap has no room. The segment's MsgId index must be
     * empty. Global lock held. */
    static bool create(bool_t scopeIsBroker, long notes);

    bool present() const { return slots_ != nullptr; }
    dockelCreateInstance_t* find(const unsigned char* key) const;
    void setHead(dockelCreateInstance_t* note);
    void replaceHead(dockelCreateInstance_t* note, dockelCreateInstance_t* successor);
    void clear();

    /* Whether the table holds exactly these notes (sorted by address), each found by its key
     * where its hash puts it. */
    bool holdsExactly(const std::vector<dockelCreateInstance_t*>& heads) const;

  private:
    uint32_t tagOf(const unsigned char* key) const {
        return static_cast<uint32_t>(hashKey(seed_, key, DOCKEL_ID_LENGTH) >> 32);
    }
    std::size_t homeOf(uint32_t tag) const {
        return static_cast<std::size_t>((static_cast<uint64_t>(tag) * count_) >> 32);
    }
    std::size_t following(std::size_t at) const { return at + 1 == count_ ? 0 : at + 1; }
    /* Slots are read and written bytewise: a heap block is only 4-byte aligned. */
    uint64_t load(std::size_t at) const {
        uint64_t slot;
        std::memcpy(&slot, slots_ + at * sizeof slot, sizeof slot);
        return slot;
    }
    void store(std::size_t at, uint64_t slot) {
        std::memcpy(slots_ + at * sizeof slot, &slot, sizeof slot);
    }
    dockelCreateInstance_t* noteOf(uint64_t slot) const;
    uint64_t slotFor(uint32_t tag, const dockelCreateInstance_t* head) const;
    /* The slot of key's entry, or the free slot where its probe ends. */
    std::size_t slotOfKey(const unsigned char* key, uint32_t tag) const;

    bool_t scopeIsBroker_;
    unsigned char* slots_ = nullptr;
    std::size_t count_ = 0;
    uint64_t seed_ = 0;
};

#endif /* DOCKEL_STORE_RUNS_H */
