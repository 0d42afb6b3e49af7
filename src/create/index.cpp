/*
 * The message-id indexes: sorted insertion of a new note and the search that
 * hands matching notes to an Apply evaluation.
 *
 * Each index is kept in ascending key order (memcmp order over the key
 * length); a note whose key equals existing keys goes after all of them, so
 * equal keys keep the order in which the notes were made.  The indexes are
 * tail-tracked (create/store.h): insertion looks for its place from the end
 * and a key search starts at the end of its run of equal keys, which gives
 * the same chains and the same results as walking from the anchor, in time
 * that does not grow with the number of notes when identifiers rise.
 */
#include <cstring>

#include "create/create.h"
#include "create/store.h"
#include "dockel/dockel.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

/* The match table grows by this many entries at a time. */
#define MATCH_TABLE_INCREMENT 10

bool localIndexFor(int indexType, noteIndex_t* indexP) {
    switch (indexType) {
        case INDEX_MSGID:
            *indexP = {&MSGID_CHAIN, msgIdIndexAnchorP, offsetof(dockelCreateInstance_t, msgId),
                       DOCKEL_ID_LENGTH, "MsgId"};
            return true;
        case INDEX_CORRELID:
            *indexP = {&CORRELID_CHAIN, correlIdIndexAnchorP,
                       offsetof(dockelCreateInstance_t, correlId), DOCKEL_ID_LENGTH, "CorrelId"};
            return true;
        case INDEX_BOTH:
            *indexP = {&BOTH_CHAIN, bothIndexAnchorP, offsetof(dockelCreateInstance_t, msgId),
                       DOCKEL_BOTH_KEY_LENGTH, "Both"};
            return true;
        case INDEX_ALL:
            *indexP = {&MSGID_CHAIN, msgIdIndexAnchorP, offsetof(dockelCreateInstance_t, msgId), 0,
                       "All"};
            return true;
        default:
            return false;
    }
}

/* The last note of the index whose key is not greater than key, or the anchor. */
static dockelCreateInstance_t* lastNotAfter(const noteIndex_t& index, const unsigned char* key) {
    const noteChain_t& chain = *index.chain;
    dockelCreateInstance_t* current = lastOf(index.anchor, chain);
    while (current != index.anchor && memcmp(key, noteKey(current, index), index.keyLength) < 0)
        current = prevOf(current, chain);
    return current;
}

/* Links note into one local index after every note whose key is not greater. */
static void insertIntoLocalIndex(const noteIndex_t& index, dockelCreateInstance_t* note) {
    dockelCreateInstance_t* at = lastNotAfter(index, noteKey(note, index));
    linkTrackedAfter(*index.chain, index.anchor, at, note);
}

/* The first note of the index whose key equals key, or null. */
static dockelCreateInstance_t* firstEqual(const noteIndex_t& index, const unsigned char* key) {
    const noteChain_t& chain = *index.chain;
    dockelCreateInstance_t* current = lastNotAfter(index, key);
    if (current == index.anchor || memcmp(key, noteKey(current, index), index.keyLength) != 0)
        return nullptr;
    for (dockelCreateInstance_t* previous = prevOf(current, chain);
         previous != index.anchor && memcmp(key, noteKey(previous, index), index.keyLength) == 0;
         previous = prevOf(current, chain))
        current = previous;
    return current;
}

void updateAllIndexes(dockelCreateInstance_t* note, int scope) {
    TRACE_ENTRY("note=%p, scope=%d", (void*)note, scope);
    static const int localIndexes[] = {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH};
    for (int indexType : localIndexes) {
        noteIndex_t index;
        localIndexFor(indexType, &index);
        insertIntoLocalIndex(index, note);
    }
    if (scope != SCOPE_EXECUTION_GROUP) {
        /* Segment indexes belong to the global-storage layer, which this
         * build does not contain; no shared note can be made here. */
        TRACE_ERR("Segment indexes not available for scope %d", scope);
    }
    TRACE_EXIT(1);
}

namespace {

/* The growing result of one search. */
class matchTableBuilder {
  public:
    ~matchTableBuilder() { std::free(table_); }

    /* FALSE when the table cannot grow; it then stays as it was. */
    bool add(dockelCreateInstance_t* note) {
        if (count_ == capacity_) {
            int capacity = capacity_ + MATCH_TABLE_INCREMENT;
            void* grown = std::realloc(table_, sizeof(*table_) * capacity);
            if (grown == nullptr)
                return false;
            table_ = static_cast<dockelCreateInstance_t**>(grown);
            capacity_ = capacity;
        }
        table_[count_++] = note;
        return true;
    }

    int count() const { return count_; }

    /* Hands the table to the caller (null when empty). */
    dockelCreateInstance_t** release() {
        dockelCreateInstance_t** table = table_;
        table_ = nullptr;
        count_ = capacity_ = 0;
        return table;
    }

  private:
    dockelCreateInstance_t** table_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

/* TRUE when the note's Create node passes an Apply node's name filter. */
bool nameMatches(const dockelCreateInstance_t* note, const CciChar* dockelName) {
    if (dockelName == nullptr)
        return true;
    const CciChar* noteName = note->deployedCreateP->dockelNameP;
    return noteName != nullptr && UCcmp(noteName, dockelName) == 0;
}

}  // namespace

int searchIndex(const CciChar* dockelName, const unsigned char* key, int indexType, int scope,
                dockelCreateInstance_t*** matchTableP) {
    TRACE_ENTRY("dockelName=%S, indexType=%d, scope=%d", dockelName, indexType, scope);
    *matchTableP = nullptr;
    noteIndex_t index;
    if (!localIndexFor(indexType, &index)) {
        TRACE_ERR("Unknown index type %d", indexType);
        return TRACE_RETURN_INT(1, 0);
    }

    matchTableBuilder matches;
    const noteChain_t& chain = *index.chain;
    dockelCreateInstance_t* first =
        index.keyLength == 0 ? nextOf(index.anchor, chain) : firstEqual(index, key);
    for (dockelCreateInstance_t* note = first; note != nullptr; note = nextOf(note, chain)) {
        if (index.keyLength != 0 && memcmp(noteKey(note, index), key, index.keyLength) != 0)
            break; /* past the run of equal keys */
        if (!nameMatches(note, dockelName))
            continue;
        if (note->isGlobal) {
            /* A shared note is counted and copied under its segment's lock by the
             * global-storage layer, which this build does not contain. */
            TRACE_ERR("Shared dockel at %p skipped: segments not available", (void*)note);
            continue;
        }
        if (!matches.add(note)) {
            TRACE_ERR("Failed to extend match table at %d entries - search stopped",
                      matches.count());
            break;
        }
        TRACE_MID("Local dockel at %p matched", (void*)note);
    }
    if (scope != SCOPE_EXECUTION_GROUP) {
        TRACE_MID("Segment passes for scope %d not available", scope);
    }

    int count = matches.count();
    *matchTableP = matches.release();
    return TRACE_RETURN_INT(2, count);
}
