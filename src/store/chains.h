/*
 * Internal helpers shared by the store modules (create, apply, delete,
 * alarm): the intrusive chain operations, the index descriptors, the clock
 * and the reporting helpers.  Not part of the store's contract; other
 * modules use store/store.h.
 *
 * Every chain operation expects its caller to hold dockelChainMutex.
 */
#ifndef DOCKEL_STORE_CHAINS_H
#define DOCKEL_STORE_CHAINS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "broker/cni.h"
#include "retcodes/messages.h"
#include "store/store.h"

/*
 * The link fields of one process-local chain, as byte offsets in the note record: the chain's
 * next and previous links and, for a chain with a search tree (the three indexes and the
 * alarm chain), the tree's left, right and parent links (0 for a chain without one). The record is
 * packed (shared notes sit at 4-byte aligned addresses), so links are read and written
 * through byte copies, never through a pointer to member or a pointer to the field.
 */
struct noteChain_t {
    size_t next;
    size_t prev;
    size_t left;
    size_t right;
    size_t parent;
};

#define DOCKEL_CHAIN_LINKS(Name)                          \
    offsetof(dockelCreateInstance_t, next##Name##P),      \
        offsetof(dockelCreateInstance_t, prev##Name##P),  \
        offsetof(dockelCreateInstance_t, left##Name##P),  \
        offsetof(dockelCreateInstance_t, right##Name##P), \
        offsetof(dockelCreateInstance_t, parent##Name##P)

inline constexpr noteChain_t INSTANCE_CHAIN{offsetof(dockelCreateInstance_t, nextInstanceP),
                                            offsetof(dockelCreateInstance_t, prevInstanceP), 0, 0,
                                            0};
inline constexpr noteChain_t ALARM_CHAIN{DOCKEL_CHAIN_LINKS(Alarm)};
inline constexpr noteChain_t MSGID_CHAIN{DOCKEL_CHAIN_LINKS(MsgId)};
inline constexpr noteChain_t CORRELID_CHAIN{DOCKEL_CHAIN_LINKS(CorrelId)};
inline constexpr noteChain_t BOTH_CHAIN{DOCKEL_CHAIN_LINKS(Both)};
#undef DOCKEL_CHAIN_LINKS

/* The link at `offset` of note. */
inline dockelCreateInstance_t* getLink(const dockelCreateInstance_t* note, size_t offset) {
    dockelCreateInstance_t* link;
    std::memcpy(&link, reinterpret_cast<const unsigned char*>(note) + offset, sizeof link);
    return link;
}
inline void setLink(dockelCreateInstance_t* note, size_t offset, dockelCreateInstance_t* link) {
    std::memcpy(reinterpret_cast<unsigned char*>(note) + offset, &link, sizeof link);
}
inline dockelCreateInstance_t* nextOf(const dockelCreateInstance_t* note,
                                      const noteChain_t& chain) {
    return getLink(note, chain.next);
}
inline dockelCreateInstance_t* prevOf(const dockelCreateInstance_t* note,
                                      const noteChain_t& chain) {
    return getLink(note, chain.prev);
}

/* Links note directly after `at` (an anchor or a note already on the chain). */
inline void linkNoteAfter(const noteChain_t& chain, dockelCreateInstance_t* at,
                          dockelCreateInstance_t* note) {
    dockelCreateInstance_t* following = nextOf(at, chain);
    setLink(note, chain.next, following);
    setLink(note, chain.prev, at);
    if (following != nullptr)
        setLink(following, chain.prev, note);
    setLink(at, chain.next, note);
}

/* Takes note off the chain; the previous element always exists (at worst the
 * anchor).  The note's own links are left as they are. */
inline void unlinkNote(const noteChain_t& chain, dockelCreateInstance_t* note) {
    dockelCreateInstance_t* following = nextOf(note, chain);
    dockelCreateInstance_t* previous = prevOf(note, chain);
    setLink(previous, chain.next, following);
    if (following != nullptr)
        setLink(following, chain.prev, previous);
}

/* A local index (or the alarm chain): its chain, its anchor and where its key sits in a note.
 * byTime: the key is the 64-bit timeoutTime (alarm chain), compared as a number; otherwise
 * keyLength bytes compared as memcmp does. */
struct noteIndex_t {
    const noteChain_t* chain;
    dockelCreateInstance_t* anchor;
    size_t keyOffset; /* from the start of the note record */
    size_t keyLength; /* 0: every note matches (INDEX_ALL, no tree search) */
    const char* name; /* for trace lines */
    bool byTime;
    /* The anchor of the index's unordered list (see below); null for the alarm chain, which
     * is always in order. */
    dockelCreateInstance_t* unordered;
};

/* The local index searched for indexType (INDEX_ALL walks the MsgId index
 * and matches every note).  Null for an unknown index type. */
bool localIndexFor(int indexType, noteIndex_t* indexP);

/* Whether an identifier (DOCKEL_ID_LENGTH bytes) is the null one, all zeros. */
inline bool isNullId(const unsigned char* id) {
    static const unsigned char zeros[DOCKEL_ID_LENGTH] = {};
    return std::memcmp(id, zeros, DOCKEL_ID_LENGTH) == 0;
}

/* The key bytes of note for an index. */
inline const unsigned char* noteKey(const dockelCreateInstance_t* note, const noteIndex_t& index) {
    return reinterpret_cast<const unsigned char*>(note) + index.keyOffset;
}

/* The alarm chain as an index ordered by timeoutTime. */
noteIndex_t alarmIndex(void);

/*
 * Local index operations (store/index.cpp), each O(log n) expected in the number of notes.
 * Order: key, then the note's sequence (creation order in this process), so a note whose key
 * equals others goes after them. A note gets its sequence from assignLocalSequence before it
 * is first linked. Caller holds dockelChainMutex.
 *
 * Deferred order. Most notes are found by key and never walked in order, and finding a new
 * note's place in the order is the costly part of linking it (a descent of the tree, one cache
 * miss per level once the notes outgrow the cache). So a note is not placed when nothing needs
 * it in order yet: it goes on the index's unordered list (the same chain links, anchored at
 * `unordered`, newest first) and out of the tree. That is the case on the MsgId and CorrelId
 * indexes for a note whose key no other note there has (the run table still finds it by key)
 * and for a note whose key is the null identifier (never searched for by an Apply node, and
 * kept out of the run table); and for every note of the Both index, whose searches walk the
 * run of the key's MsgId on the MsgId index instead. Whatever needs the order (a walk of every
 * note, a listing, a search of an index without a usable run table or for a null key, a
 * second note with the same key) first places the unordered notes it depends on
 * (orderLocalIndex); nothing sees the difference, and each note is placed at most once.
 */
void assignLocalSequence(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex);
void linkIntoLocalIndex(const noteIndex_t& index, dockelCreateInstance_t* note)
    REQUIRES(dockelChainMutex);
/* As linkIntoLocalIndex, for an index always in order (the alarm chain), given a note that is
 * likely to order just before the new one (a Create node's previous note: its timeouts rise
 * with the clock). The hint is checked against its neighbour on the chain and, when right,
 * spares the descent of the tree; otherwise, or when it is not on the index, the note is
 * linked as linkIntoLocalIndex does. */
void linkIntoLocalIndexAfter(const noteIndex_t& index, dockelCreateInstance_t* note,
                             dockelCreateInstance_t* hint) REQUIRES(dockelChainMutex);
void unlinkFromLocalIndex(const noteIndex_t& index, dockelCreateInstance_t* note)
    REQUIRES(dockelChainMutex);
/* The first note of the index whose key equals key, or null; the key's other notes follow it
 * on the chain. */
dockelCreateInstance_t* firstLocalEqual(const noteIndex_t& index, const unsigned char* key)
    REQUIRES(dockelChainMutex);
/* Places every note of the index's unordered list in the order: afterwards the chain from
 * index.anchor holds every note of the index. index is a keyed index (not INDEX_ALL's). */
void orderLocalIndex(const noteIndex_t& index) REQUIRES(dockelChainMutex);
/* Places at most `limit` notes (no limit when negative); true when none is left unordered. */
bool orderLocalIndexStep(const noteIndex_t& index, long limit) REQUIRES(dockelChainMutex);
/* The same for the MsgId, CorrelId and Both indexes. */
void orderLocalIndexes(void) REQUIRES(dockelChainMutex);
/* Checks the index's search tree against its ordered chain (chainLength notes): same notes,
 * order, heap property; and its unordered list (unorderedLength notes): out of the tree, and
 * where a usable run table serves, each note the only one of its key or a null key that heads
 * no run; and the run table.
 * False (with an error trace line) at the first fault. */
bool checkLocalTree(const noteIndex_t& index, size_t chainLength, size_t unorderedLength);

/* Wall-clock time in milliseconds since the epoch. */
int64_t currentTimeMillis(void);

/* free() as a deleter for std::unique_ptr. */
struct freeDeleter {
    void operator()(void* p) const { std::free(p); }
};

/* Terminal names used by the behaviours. */
extern const CciChar U_OUT_TERMINAL[];
extern const CciChar U_FAILURE_TERMINAL[];
extern const CciChar U_NO_MATCH_TERMINAL[];
extern const CciChar U_NO_DATA_COPIED_TERMINAL[];

/*
 * Writes an error log entry of the plug-in's catalogue: the text of messageNumber
 * (retcodes/messages.h), whose one %S is filled with `path`; the inserts are the broker name
 * and insertText (the path as 8-bit text when insertText is null).
 */
void logDockelError(const char* sourceFile, int line, const char* function,
                    dockelMessage_t messageNumber, const CciChar* path, const char* insertText);

/*
 * The end of every propagation of the behaviours: TT_SUCCESS gives
 * successCode; TT_PROPAGATION_EXCEPTION (an exception further down the
 * flow) resets the trace indentation and rethrows the pending exception, so
 * it does not return; anything else gives TT_PROPAGATION_ERROR.
 */
int propagationOutcome(int propagateRc, int successCode);

/* Reads a 24-byte identifier (MsgId or CorrelId) element into id, which the
 * caller has zero-filled.  FALSE when the broker cannot deliver it. */
bool_t readIdentifier(CciElement* element, unsigned char id[DOCKEL_ID_LENGTH]);

#endif /* DOCKEL_STORE_CHAINS_H */
