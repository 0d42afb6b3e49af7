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
#include <memory>

#include "dockel/dockel.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/store.h"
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

/* The segment index of indexType (INDEX_ALL walks the MsgId index). */
static const globalChain_t& globalIndexFor(int indexType) {
    switch (indexType) {
        case INDEX_CORRELID:
            return GLOBAL_CORRELID_CHAIN;
        case INDEX_BOTH:
            return GLOBAL_BOTH_CHAIN;
        default:
            return GLOBAL_MSGID_CHAIN;
    }
}

/* Holds one segment's global lock for a scope. */
namespace {
class SegmentLock {
  public:
    explicit SegmentLock(bool_t scopeIsBroker) : scopeIsBroker_(scopeIsBroker) {
        shmLock(scopeIsBroker_);
    }
    ~SegmentLock() { shmUnlock(scopeIsBroker_); }
    SegmentLock(const SegmentLock&) = delete;
    SegmentLock& operator=(const SegmentLock&) = delete;

  private:
    bool_t scopeIsBroker_;
};
}  // namespace

/* Links a shared note into the three segment indexes in key order. Caller holds the lock. */
static void insertIntoSegmentIndexes(dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    static const int indexes[] = {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH};
    dockelCreateInstance_t* anchor = &segmentBase(scopeIsBroker)->indexAnchor.instance;
    note->nextGlobalP = note->prevGlobalP = -1;
    note->nextGlobalMsgIdP = note->prevGlobalMsgIdP = -1;
    note->nextGlobalCorrelIdP = note->prevGlobalCorrelIdP = -1;
    note->nextGlobalBothP = note->prevGlobalBothP = -1;
    for (int indexType : indexes) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        const globalChain_t& chain = globalIndexFor(indexType);
        const unsigned char* key = noteKey(note, index);
        dockelCreateInstance_t* at = anchor;
        for (dockelCreateInstance_t* next = globalNextOf(at, chain, scopeIsBroker);
             next != nullptr && memcmp(key, noteKey(next, index), index.keyLength) >= 0;
             next = globalNextOf(at, chain, scopeIsBroker))
            at = next;
        linkGlobalNoteAfter(chain, at, note, scopeIsBroker);
    }
}

void updateAllIndexes(dockelCreateInstance_t* note, int scope) {
    TRACE_ENTRY("note=%p, scope=%d", (void*)note, scope);
    static const int localIndexes[] = {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH};
    for (int indexType : localIndexes) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        insertIntoLocalIndex(index, note);
    }
    if (scope != SCOPE_EXECUTION_GROUP) {
        const bool_t scopeIsBroker = scope == SCOPE_BROKER ? TRUE : FALSE;
        SegmentLock lock(scopeIsBroker);
        insertIntoSegmentIndexes(note, scopeIsBroker);
    }
    TRACE_EXIT(1);
}

namespace {

/* The growing result of one search. Until it is handed over, it owns the table and the private
 * copies in it, so a broker exception raised in mid-search (heap damage found while releasing a
 * used-up note) leaks neither. */
class matchTableBuilder {
  public:
    ~matchTableBuilder() {
        for (int i = 0; i < count_; ++i)
            if (table_[i]->isGlobal)
                std::free(table_[i]);
        std::free(table_);
    }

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

/* The same filter for another process's shared note, by the name stored in its block. The
 * stored name may start at an odd offset, so it is compared unit by unit through copies. */
bool storedNameMatches(const globalDockelCreateInstance_t* block, const CciChar* dockelName,
                       bool_t scopeIsBroker) {
    if (dockelName == nullptr)
        return true;
    const auto* stored =
        static_cast<const unsigned char*>(handleToAddress(block->dockelNameHandle, scopeIsBroker));
    if (stored == nullptr)
        return false;
    for (int i = 0;; ++i) {
        CciChar unit;
        std::memcpy(&unit, stored + i * sizeof(CciChar), sizeof unit);
        if (unit != dockelName[i])
            return false;
        if (unit == 0)
            return true;
    }
}

}  // namespace

globalDockelCreateInstance_t* copyFromGlobalToLocal(const dockelCreateInstance_t* note) {
    const auto* block = reinterpret_cast<const globalDockelCreateInstance_t*>(note);
    const bool_t scopeIsBroker = noteScopeIsBroker(note);
    auto* copy = static_cast<globalDockelCreateInstance_t*>(std::malloc(block->globalLength));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, block, block->globalLength);
    auto* copyBytes = reinterpret_cast<unsigned char*>(copy);
    const auto* blockBytes = reinterpret_cast<const unsigned char*>(block);
    auto relocate = [&](int32_t handle) -> unsigned char* {
        const auto* address =
            static_cast<const unsigned char*>(handleToAddress(handle, scopeIsBroker));
        return address == nullptr ? nullptr : copyBytes + (address - blockBytes);
    };
    copy->executionGroupNameP = reinterpret_cast<char*>(relocate(block->executionGroupNameHandle));
    copy->messageFlowNameP = reinterpret_cast<CciChar*>(relocate(block->messageFlowNameHandle));
    copy->instance.savedDataP = relocate(block->instance.savedDataHandle);
    copy->dockelName = reinterpret_cast<CciChar*>(relocate(block->dockelNameHandle));
    return copy;
}

namespace {

/* Hands out one shared note this process made (local pass): counts it, copies it and releases
 * it at its last application, all under its segment's lock. Returns the copy to add, or null
 * (used up, or no storage for the copy). */
dockelCreateInstance_t* takeOwnSharedNote(dockelCreateInstance_t* note) {
    const bool_t scopeIsBroker = noteScopeIsBroker(note);
    SegmentLock lock(scopeIsBroker);
    auto* block = reinterpret_cast<globalDockelCreateInstance_t*>(note);
    const int32_t limit = block->numberOfApplications;
    if (limit != 0 && note->numTimesApplied >= limit) {
        TRACE_MID("Shared dockel at %p used up - released", (void*)note);
        freeDockel(note);
        return nullptr;
    }
    std::unique_ptr<globalDockelCreateInstance_t, freeDeleter> copy(copyFromGlobalToLocal(note));
    if (copy == nullptr) {
        TRACE_ERR("Failed to copy shared dockel at %p - skipped", (void*)note);
        return nullptr;
    }
    if (limit != 0 && ++note->numTimesApplied == limit) {
        TRACE_MID("Last application of shared dockel at %p - released", (void*)note);
        freeDockel(note); /* may raise on heap damage; the copy is then freed here */
    }
    return &copy.release()->instance;
}

/* One segment pass: hands out every matching shared note of other processes, moving the ones
 * at their last application to the dead chain. Returns false when the table could not grow. */
bool searchSegment(const CciChar* dockelName, const unsigned char* key, int indexType,
                   bool_t scopeIsBroker, matchTableBuilder* matches) {
    noteIndex_t index{};
    localIndexFor(indexType, &index);
    const globalChain_t& chain = globalIndexFor(indexType);
    SegmentLock lock(scopeIsBroker);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note =
             globalNextOf(&cb->indexAnchor.instance, chain, scopeIsBroker);
         note != nullptr; note = next) {
        next = globalNextOf(note, chain, scopeIsBroker);
        auto* block = reinterpret_cast<globalDockelCreateInstance_t*>(note);
        if (block->ownerPid == currentPID)
            continue;
        if (index.keyLength != 0 && memcmp(noteKey(note, index), key, index.keyLength) != 0)
            continue;
        if (!storedNameMatches(block, dockelName, scopeIsBroker))
            continue;
        const int32_t limit = block->numberOfApplications;
        if (limit != 0 && note->numTimesApplied >= limit)
            continue;
        globalDockelCreateInstance_t* copy = copyFromGlobalToLocal(note);
        if (copy == nullptr) {
            TRACE_ERR("Failed to copy shared dockel at %p - search stopped", (void*)note);
            return false;
        }
        if (!matches->add(&copy->instance)) {
            std::free(copy);
            TRACE_ERR("Failed to extend match table at %d entries - search stopped",
                      matches->count());
            return false;
        }
        if (limit != 0 && ++note->numTimesApplied == limit) {
            TRACE_MID("Last application of dockel at %p of process %d - to the dead chain",
                      (void*)note, block->ownerPid);
            unchainDockel(note);
            linkGlobalNoteAfter(GLOBAL_DEAD_CHAIN, &cb->deadAnchor.instance, note, scopeIsBroker);
            note->onDeadChain = TRUE;
        }
        TRACE_MID("Shared dockel at %p of process %d matched", (void*)note, block->ownerPid);
    }
    return true;
}

}  // namespace

int searchIndex(const CciChar* dockelName, const unsigned char* key, int indexType, int scope,
                dockelCreateInstance_t*** matchTableP) {
    TRACE_ENTRY("dockelName=%S, indexType=%d, scope=%d", dockelName, indexType, scope);
    *matchTableP = nullptr;
    noteIndex_t index{};
    if (!localIndexFor(indexType, &index)) {
        TRACE_ERR("Unknown index type %d", indexType);
        return TRACE_RETURN_INT(1, 0);
    }

    matchTableBuilder matches;
    const noteChain_t& chain = *index.chain;
    dockelCreateInstance_t* first =
        index.keyLength == 0 ? nextOf(index.anchor, chain) : firstEqual(index, key);
    bool full = false;
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note = first; note != nullptr; note = next) {
        next = nextOf(note, chain);
        if (index.keyLength != 0 && memcmp(noteKey(note, index), key, index.keyLength) != 0)
            break; /* past the run of equal keys */
        if (!nameMatches(note, dockelName))
            continue;
        dockelCreateInstance_t* entry = note;
        if (note->isGlobal) {
            entry = takeOwnSharedNote(note);
            if (entry == nullptr)
                continue;
        }
        if (!matches.add(entry)) {
            if (entry != note)
                std::free(entry);
            TRACE_ERR("Failed to extend match table at %d entries - search stopped",
                      matches.count());
            full = true;
            break;
        }
        TRACE_MID("Dockel at %p matched", (void*)note);
    }
    if (!full && scope != SCOPE_EXECUTION_GROUP) {
        /* A segment whose attach failed (the node keeps its scope) has no lock to take. */
        if (segmentBase(TRUE) != nullptr)
            full = !searchSegment(dockelName, key, indexType, TRUE, &matches);
        else
            TRACE_MID("Broker scope shared memory not attached");
        if (!full && scope == SCOPE_PLATFORM) {
            if (segmentBase(FALSE) != nullptr)
                searchSegment(dockelName, key, indexType, FALSE, &matches);
            else
                TRACE_MID("Platform scope shared memory not attached");
        }
    }

    int count = matches.count();
    *matchTableP = matches.release();
    return TRACE_RETURN_INT(2, count);
}
