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

#include "node/node.h"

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
    uint64_t hashOf(const unsigned char* key) const;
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

#endif /* DOCKEL_STORE_RUNS_H */
