/*
 * The message-id indexes: insertion of a new note and the search that hands matching notes to
 * an Apply evaluation.
 *
 * Each index is a chain in ascending key order (memcmp order over the key length); a note
 * whose key equals existing keys goes after all of them, so equal keys keep the order in which
 * the notes were made.  A search tree over each chain (store/treap.h, ordered by key and then
 * creation sequence) finds where a note goes and where a key's run of equal keys starts in
 * O(log n), so insertion, a key search and removal cost the same at a million notes as at a
 * thousand, whatever the order in which identifiers arrive.  A MsgId or CorrelId search starts
 * from a table of run heads (store/runs.h), which finds a key's first note in O(1) without the
 * tree's cache misses.  A note with a key of its own waits on its index's unordered list until
 * something needs the order (store/chains.h), so the usual note, made, found by key and
 * released, never descends a tree at all.  The chains stay the order that searches walk; they,
 * the trees and the run tables always agree.
 */
#include <cstring>
#include <memory>

#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/runs.h"
#include "store/segment.h"
#include "store/store.h"
#include "store/treap.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

/* The match table grows by this many entries at a time. */
#define MATCH_TABLE_INCREMENT 10

/* A listing places at most this many unordered notes per hold of dockelChainMutex (some
 * milliseconds at a million notes). */
constexpr long kPlacedPerStep = 4096;

bool localIndexFor(int indexType, noteIndex_t* indexP) {
    switch (indexType) {
        case INDEX_MSGID:
            *indexP = {&MSGID_CHAIN,     msgIdIndexAnchorP, offsetof(dockelCreateInstance_t, msgId),
                       DOCKEL_ID_LENGTH, "MsgId",           false,
                       &unorderedAnchor};
            return true;
        case INDEX_CORRELID:
            *indexP = {
                &CORRELID_CHAIN,  correlIdIndexAnchorP, offsetof(dockelCreateInstance_t, correlId),
                DOCKEL_ID_LENGTH, "CorrelId",           false,
                &unorderedAnchor};
            return true;
        case INDEX_BOTH:
            *indexP = {&BOTH_CHAIN,
                       bothIndexAnchorP,
                       offsetof(dockelCreateInstance_t, msgId),
                       DOCKEL_BOTH_KEY_LENGTH,
                       "Both",
                       false,
                       &unorderedAnchor};
            return true;
        case INDEX_ALL:
            *indexP = {
                &MSGID_CHAIN, msgIdIndexAnchorP, offsetof(dockelCreateInstance_t, msgId), 0, "All",
                false,        &unorderedAnchor};
            return true;
        default:
            return false;
    }
}

noteIndex_t alarmIndex(void) {
    return {&ALARM_CHAIN,    &instanceAnchor, offsetof(dockelCreateInstance_t, timeoutTime),
            sizeof(int64_t), "Alarm",         true,
            nullptr};
}

namespace {

/* The search tree of a local index: pointer links in process memory. */
class localTreePolicy {
  public:
    using Node = dockelCreateInstance_t;
    explicit localTreePolicy(const noteIndex_t& index) : index_(index) {}

    Node* left(const Node* node) const { return getLink(node, index_.chain->left); }
    Node* right(const Node* node) const { return getLink(node, index_.chain->right); }
    void setLeft(Node* node, Node* link) const { setLink(node, index_.chain->left, link); }
    void setRight(Node* node, Node* link) const { setLink(node, index_.chain->right, link); }
    Node* parent(const Node* node) const { return getLink(node, index_.chain->parent); }
    void setParent(Node* node, Node* link) const { setLink(node, index_.chain->parent, link); }
    Node* root() const { return left(index_.anchor); }
    void setRoot(Node* node) const { setLeft(index_.anchor, node); }

    int compareKey(const void* key, const Node* node) const {
        const unsigned char* other = noteKey(node, index_);
        if (!index_.byTime)
            return treap::compareBytes(static_cast<const unsigned char*>(key), other,
                                       index_.keyLength);
        int64_t a, b;
        memcpy(&a, key, sizeof a);
        memcpy(&b, other, sizeof b);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    int compare(const Node* a, const Node* b) const {
        const int byKey = compareKey(noteKey(a, index_), b);
        if (byKey != 0)
            return byKey;
        return a->sequence < b->sequence ? -1 : a->sequence > b->sequence ? 1 : 0;
    }
    /* A shared note's priority is the one its segment trees give it (the hash of its handle),
     * so that this process's trees over its shared notes, and the MsgId and Both trees over
     * the same notes (whose orders agree while MsgIds differ), have one shape: a second
     * descent to the same place then finds its nodes in the cache. */
    uint64_t priority(const Node* node) const {
        if (node->isGlobal)
            return treap::mix(static_cast<uint64_t>(
                static_cast<uint32_t>(addressToHandle(node, noteScopeIsBroker(node)))));
        return treap::mix(reinterpret_cast<uintptr_t>(node));
    }

  private:
    noteIndex_t index_;
};

using localTree = treap::Tree<localTreePolicy>;

}  // namespace

void assignLocalSequence(dockelCreateInstance_t* note) {
    if (note->sequence == 0)
        note->sequence = ++instanceAnchor.sequence;
}

namespace {

/* The run-head table of the MsgId or the CorrelId index (store/runs.h), the ones the usual
 * MatchOn rules search; null for the Both index, whose searches take the MsgId run (or the
 * tree, for a null MsgId), and for the alarm chain. A table costs 32 to 64 bytes per distinct
 * key. Never destroyed: notes may be released during exit. */
keyRuns_t* runsFor(const noteIndex_t& index) {
    static keyRuns_t* const msgIdRuns =
        new keyRuns_t(offsetof(dockelCreateInstance_t, msgId), DOCKEL_ID_LENGTH);
    static keyRuns_t* const correlIdRuns =
        new keyRuns_t(offsetof(dockelCreateInstance_t, correlId), DOCKEL_ID_LENGTH);
    if (index.chain == &MSGID_CHAIN)
        return msgIdRuns;
    if (index.chain == &CORRELID_CHAIN)
        return correlIdRuns;
    return nullptr;
}

/* Whether `other` (a note or an anchor) is a note with the same key as note, on an index with
 * a run table (its keys are DOCKEL_ID_LENGTH bytes; INDEX_ALL shares the MsgId chain). */
bool sameRun(const noteIndex_t& index, const dockelCreateInstance_t* other,
             const dockelCreateInstance_t* note) {
    return other != nullptr && other != index.anchor && other != index.unordered &&
           memcmp(noteKey(other, index), noteKey(note, index), DOCKEL_ID_LENGTH) == 0;
}

/* Notes whose key on an index with a run table is the null identifier (isNullId), often all
 * the notes of the CorrelId index, wait unordered and out of the run table like notes with a
 * key of their own: the Apply behaviour never searches for it (a null identifier has nothing
 * to match), and a search for it places them first. */

/* Whether note is in the index's tree (else it is on the unordered list: out of the tree, a
 * note has no parent and is not the root). */
bool inTree(const noteIndex_t& index, const dockelCreateInstance_t* note) {
    const localTreePolicy policy(index);
    return policy.parent(note) != nullptr || policy.root() == note;
}

/* Places a note, on no list of the index, in the order: after the note that orders just
 * before it in the tree. */
void linkOrdered(const noteIndex_t& index, dockelCreateInstance_t* note) {
    dockelCreateInstance_t* at = localTree{localTreePolicy(index)}.insert(note);
    linkNoteAfter(*index.chain, at != nullptr ? at : index.anchor, note);
    /* A note that follows no note of its key heads the key's run (it may go before the old
     * head when its sequence is the smaller). */
    if (keyRuns_t* runs = runsFor(index); runs != nullptr && !sameRun(index, at, note))
        runs->setHead(note);
}

/* Puts a note, on no list of the index, first on the index's unordered list, out of the tree. */
void linkUnordered(const noteIndex_t& index, dockelCreateInstance_t* note) {
    const localTreePolicy policy(index);
    policy.setLeft(note, nullptr);
    policy.setRight(note, nullptr);
    policy.setParent(note, nullptr);
    linkNoteAfter(*index.chain, index.unordered, note);
}

/* Moves one note of the unordered list to its place in the order. */
void placeUnordered(const noteIndex_t& index, dockelCreateInstance_t* note) {
    unlinkNote(*index.chain, note);
    linkOrdered(index, note);
}

}  // namespace

void orderLocalIndex(const noteIndex_t& index) {
    orderLocalIndexStep(index, -1);
}

bool orderLocalIndexStep(const noteIndex_t& index, long limit) {
    if (index.unordered == nullptr)
        return true;
    for (dockelCreateInstance_t* note; (note = nextOf(index.unordered, *index.chain)) != nullptr;
         --limit) {
        if (limit == 0)
            return false;
        placeUnordered(index, note);
    }
    return true;
}

void orderLocalIndexes(void) {
    for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH}) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        orderLocalIndex(index);
    }
}

void linkIntoLocalIndex(const noteIndex_t& index, dockelCreateInstance_t* note) {
    assignLocalSequence(note);
    if (index.unordered != nullptr) {
        keyRuns_t* runs = runsFor(index);
        if (runs == nullptr || isNullId(noteKey(note, index))) {
            /* The Both index (searched through the MsgId index), and a null key: whatever
             * searches them places the unordered notes first. */
            linkUnordered(index, note);
            return;
        }
        if (!runs->usable()) {
            /* Without the table nothing finds an unordered note by key: searches take the
             * tree, so every note goes in the order until the table serves again. */
            orderLocalIndex(index);
        } else if (dockelCreateInstance_t* head = runs->find(noteKey(note, index));
                   head == nullptr) {
            linkUnordered(index, note);
            runs->setHead(note); /* when the table gives up here, searches place the note */
            return;
        } else if (!inTree(index, head)) {
            /* The key's only note waits unordered: a run of two goes in the order. */
            placeUnordered(index, head);
        }
    }
    linkOrdered(index, note);
}

void linkIntoLocalIndexAfter(const noteIndex_t& index, dockelCreateInstance_t* note,
                             dockelCreateInstance_t* hint) {
    assignLocalSequence(note);
    if (index.unordered == nullptr && hint != nullptr && prevOf(hint, *index.chain) != nullptr) {
        const localTreePolicy policy(index);
        dockelCreateInstance_t* following = nextOf(hint, *index.chain);
        if (policy.compare(hint, note) < 0 &&
            (following == nullptr || policy.compare(note, following) < 0)) {
            localTree{policy}.insertBetween(hint, following, note);
            linkNoteAfter(*index.chain, hint, note);
            return;
        }
    }
    linkIntoLocalIndex(index, note);
}

void unlinkFromLocalIndex(const noteIndex_t& index, dockelCreateInstance_t* note) {
    keyRuns_t* runs = runsFor(index);
    if (runs != nullptr && !sameRun(index, prevOf(note, *index.chain), note)) {
        dockelCreateInstance_t* following = nextOf(note, *index.chain);
        runs->replaceHead(note, sameRun(index, following, note) ? following : nullptr);
    }
    unlinkNote(*index.chain, note);
    localTree{localTreePolicy(index)}.erase(note); /* a note out of the tree is left alone */
    /* A table that gave up may serve again once its index is empty (a usable one keeps its
     * slots: an index that empties and fills note by note should not allocate each time). */
    if (runs != nullptr && !runs->usable() && nextOf(index.anchor, *index.chain) == nullptr &&
        nextOf(index.unordered, *index.chain) == nullptr)
        runs->reset();
}

dockelCreateInstance_t* firstLocalEqual(const noteIndex_t& index, const unsigned char* key) {
    if (const keyRuns_t* runs = runsFor(index);
        runs != nullptr && runs->usable() && index.keyLength == DOCKEL_ID_LENGTH && !isNullId(key))
        return runs->find(key);
    orderLocalIndex(index);
    localTree tree{localTreePolicy(index)};
    dockelCreateInstance_t* first = tree.firstNotBefore(key);
    if (first == nullptr || localTreePolicy(index).compareKey(key, first) != 0)
        return nullptr;
    return first;
}

bool checkLocalTree(const noteIndex_t& index, size_t chainLength, size_t unorderedLength) {
    long count = 0;
    if (!localTree{localTreePolicy(index)}.check(static_cast<long>(chainLength) + 1, &count)) {
        TRACE_ERR("%s tree out of order, unbalanced or longer than its chain", index.name);
        return false;
    }
    if (static_cast<size_t>(count) != chainLength) {
        TRACE_ERR("%s tree holds %ld notes, its chain %zu", index.name, count, chainLength);
        return false;
    }
    /* Same notes in the same order: the chain's successor of each note is the tree's. */
    localTreePolicy policy(index);
    const keyRuns_t* runs = runsFor(index);
    const bool runsServe = runs != nullptr && runs->usable();
    size_t heads = 0;
    for (dockelCreateInstance_t* note = nextOf(index.anchor, *index.chain); note != nullptr;
         note = nextOf(note, *index.chain)) {
        dockelCreateInstance_t* following = nextOf(note, *index.chain);
        if (following != nullptr && policy.compare(note, following) >= 0) {
            TRACE_ERR("%s chain out of order at %p", index.name, (void*)note);
            return false;
        }
        /* Each run's first note is its head in the run table. */
        if (!runsServe || sameRun(index, prevOf(note, *index.chain), note))
            continue;
        ++heads;
        if (runs->find(noteKey(note, index)) != note) {
            TRACE_ERR("%s run table does not lead to the run at %p", index.name, (void*)note);
            return false;
        }
    }
    /* An unordered note is out of the tree; where the run table serves, it is its key's head
     * and no ordered note has its key, or its key is null and it is no head. */
    if (index.unordered != nullptr) {
        size_t unordered = 0;
        for (dockelCreateInstance_t* note = nextOf(index.unordered, *index.chain); note != nullptr;
             note = nextOf(note, *index.chain)) {
            if (++unordered > unorderedLength || inTree(index, note)) {
                TRACE_ERR("%s unordered list: %p is in the tree, or the list is too long",
                          index.name, (void*)note);
                return false;
            }
            if (!runsServe)
                continue;
            if (isNullId(noteKey(note, index))) {
                if (runs->find(noteKey(note, index)) == note) {
                    TRACE_ERR("%s unordered note %p with a null key heads a run", index.name,
                              (void*)note);
                    return false;
                }
                continue;
            }
            ++heads;
            dockelCreateInstance_t* ordered =
                localTree{localTreePolicy(index)}.firstNotBefore(noteKey(note, index));
            if (runs->find(noteKey(note, index)) != note ||
                (ordered != nullptr && policy.compareKey(noteKey(note, index), ordered) == 0)) {
                TRACE_ERR("%s unordered note %p is not the only one of its key", index.name,
                          (void*)note);
                return false;
            }
        }
    }
    if (runsServe && runs->count() != heads) {
        TRACE_ERR("%s run table holds %zu runs, its index %zu", index.name, runs->count(), heads);
        return false;
    }
    return true;
}

void updateAllIndexes(dockelCreateInstance_t* note, int scope) {
    TRACE_ENTRY("note=%p, scope=%d", (void*)note, scope);
    static const int localIndexes[] = {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH};
    for (int indexType : localIndexes) {
        noteIndex_t index{};
        localIndexFor(indexType, &index);
        linkIntoLocalIndex(index, note);
    }
    if (scope != SCOPE_EXECUTION_GROUP) {
        const bool_t scopeIsBroker = scope == SCOPE_BROKER ? TRUE : FALSE;
        SegmentIndexLock lock(scopeIsBroker);
        segmentIndexInsert(note, scopeIsBroker);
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
dockelCreateInstance_t* takeOwnSharedNote(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex) {
    const bool_t scopeIsBroker = noteScopeIsBroker(note);
    SegmentIndexLock lock(scopeIsBroker);
    auto* block = reinterpret_cast<globalDockelCreateInstance_t*>(note);
    const int32_t limit = block->numberOfApplications;
    if (limit != 0 && note->numTimesApplied == limit) {
        TRACE_MID("Shared dockel at %p used up - released", (void*)note);
        countCreatorEvent(note, &noteCounters_t::usedUp);
        freeDockel(note);
        return nullptr;
    }
    std::unique_ptr<globalDockelCreateInstance_t, freeDeleter> copy(copyFromGlobalToLocal(note));
    if (copy == nullptr) {
        TRACE_ERR("Failed to copy shared dockel at %p - skipped", (void*)note);
        countSegmentEvent(scopeIsBroker, &segmentCounters_t::copyFailures);
        return nullptr;
    }
    countSegmentEvent(scopeIsBroker, &segmentCounters_t::applied);
    if (limit != 0 && ++note->numTimesApplied == limit) {
        TRACE_MID("Last application of shared dockel at %p - released", (void*)note);
        countSegmentEvent(scopeIsBroker, &segmentCounters_t::usedUp);
        countCreatorEvent(note, &noteCounters_t::usedUp);
        freeDockel(note); /* may raise on heap damage; the copy is then freed here */
    }
    return &copy.release()->instance;
}

/* One segment pass: hands out every matching shared note of other processes, moving the ones
 * at their last application to the dead chain. Returns false when the table could not grow. */
bool searchSegment(const CciChar* dockelName, const unsigned char* key, int indexType,
                   bool_t scopeIsBroker, matchTableBuilder* matches) REQUIRES(dockelChainMutex) {
    /* A Both search takes the run of the key's MsgId and keeps the notes whose CorrelId
     * matches as well (the segment's Both index is not kept in order). */
    const bool bothByMsgId = indexType == INDEX_BOTH;
    const int walkedType = bothByMsgId ? INDEX_MSGID : indexType;
    noteIndex_t index{};
    localIndexFor(walkedType, &index);
    const globalChain_t& chain = segmentChainFor(walkedType);
    SegmentIndexLock lock(scopeIsBroker);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (index.keyLength == 0)
        placeSegmentIndex(INDEX_ALL, scopeIsBroker); /* a walk of every note, in order */
    dockelCreateInstance_t* first =
        index.keyLength == 0 ? globalNextOf(&cb->indexAnchor.instance, chain, scopeIsBroker)
                             : segmentFirstEqual(walkedType, key, scopeIsBroker);
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note = first; note != nullptr; note = next) {
        next = globalNextOf(note, chain, scopeIsBroker);
        if (index.keyLength != 0 && memcmp(noteKey(note, index), key, index.keyLength) != 0)
            break; /* past the run of equal keys */
        if (bothByMsgId && memcmp(note->correlId, key + DOCKEL_ID_LENGTH, DOCKEL_ID_LENGTH) != 0)
            continue;
        auto* block = reinterpret_cast<globalDockelCreateInstance_t*>(note);
        if (block->ownerPid == currentPID)
            continue;
        if (!storedNameMatches(block, dockelName, scopeIsBroker))
            continue;
        const int32_t limit = block->numberOfApplications;
        if (limit != 0 && note->numTimesApplied == limit)
            continue;
        globalDockelCreateInstance_t* copy = copyFromGlobalToLocal(note);
        if (copy == nullptr) {
            TRACE_ERR("Failed to copy shared dockel at %p - search stopped", (void*)note);
            countSegmentEvent(scopeIsBroker, &segmentCounters_t::copyFailures);
            return false;
        }
        if (!matches->add(&copy->instance)) {
            std::free(copy);
            TRACE_ERR("Failed to extend match table at %d entries - search stopped",
                      matches->count());
            return false;
        }
        countSegmentEvent(scopeIsBroker, &segmentCounters_t::applied);
        if (limit != 0 && ++note->numTimesApplied == limit) {
            TRACE_MID("Last application of dockel at %p of process %d - to the dead chain",
                      (void*)note, block->ownerPid);
            countSegmentEvent(scopeIsBroker, &segmentCounters_t::usedUp);
            segmentMoveToDeadChain(note, scopeIsBroker);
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
        return TRACE_RETURN_INT(3, 0);
    }

    matchTableBuilder matches;
    /* A Both search walks the run of the key's MsgId on the MsgId index and keeps the notes
     * whose CorrelId matches as well: the notes the Both index holds for the key, in the same
     * order (equal keys go by creation on both), found through the MsgId run table without
     * placing the Both index's unordered notes. */
    noteIndex_t walked = index;
    const bool bothByMsgId = indexType == INDEX_BOTH && !isNullId(key);
    if (bothByMsgId)
        localIndexFor(INDEX_MSGID, &walked);
    const noteChain_t& chain = *walked.chain;
    if (walked.keyLength == 0) {
        /* A walk of every note in MsgId order: the MsgId index's notes all in place first. */
        noteIndex_t msgIds{};
        localIndexFor(INDEX_MSGID, &msgIds);
        orderLocalIndex(msgIds);
    }
    dockelCreateInstance_t* first =
        walked.keyLength == 0 ? nextOf(walked.anchor, chain) : firstLocalEqual(walked, key);
    bool full = false;
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note = first; note != nullptr; note = next) {
        next = nextOf(note, chain);
        if (walked.keyLength != 0 && memcmp(noteKey(note, walked), key, walked.keyLength) != 0)
            break; /* past the run of equal keys */
        if (bothByMsgId && memcmp(note->correlId, key + DOCKEL_ID_LENGTH, DOCKEL_ID_LENGTH) != 0)
            continue;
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

/* ---- Listing ---------------------------------------------------------------------------- */

namespace {

/* The fields of a note a listing shows; a shared note's under its segment lock. */
dockelView_t viewOf(const dockelCreateInstance_t* note) {
    dockelView_t view{};
    view.note = note;
    std::memcpy(view.msgId, note->msgId, DOCKEL_ID_LENGTH);
    std::memcpy(view.correlId, note->correlId, DOCKEL_ID_LENGTH);
    view.scope = note->scope;
    view.createdTime = note->createdTime;
    view.timeoutTime = note->prevAlarmP != nullptr ? note->timeoutTime : 0;
    if (!note->isGlobal) {
        view.numTimesApplied = note->numTimesApplied;
        view.numberOfApplications = note->deployedCreateP->numberOfApplications;
        view.storedBytes = note->savedDataLength;
        return view;
    }
    const auto* block = reinterpret_cast<const globalDockelCreateInstance_t*>(note);
    SegmentIndexLock lock(noteScopeIsBroker(note));
    view.numTimesApplied = note->numTimesApplied;
    view.numberOfApplications = block->numberOfApplications;
    view.storedBytes = static_cast<uint32_t>(block->globalLength);
    view.usedUpElsewhere = note->onDeadChain != FALSE;
    return view;
}

}  // namespace

int walkDockels(dockelWalkPosition_t* positionP, int batch, dockelVisitor_t visit, void* data) {
    noteIndex_t index{};
    localIndexFor(INDEX_MSGID, &index);
    /* The walk goes in order, so every note waiting out of it is placed first: in steps, with
     * the mutex let go between them, so that a million such notes do not stop every Create and
     * Apply at once. The last step keeps the mutex for the walk. */
    for (bool placed = false; !placed;) {
        ThreadMutexGuard step(dockelChainMutex);
        placed = orderLocalIndexStep(index, kPlacedPerStep);
    }
    ThreadMutexGuard lock(dockelChainMutex);
    orderLocalIndex(index); /* the notes made since the last step */
    dockelCreateInstance_t* note = nullptr;
    if (!positionP->started) {
        note = nextOf(index.anchor, *index.chain);
    } else {
        dockelCreateInstance_t probe{};
        std::memcpy(probe.msgId, positionP->msgId, DOCKEL_ID_LENGTH);
        probe.sequence = positionP->sequence;
        note = localTree{localTreePolicy(index)}.firstAfter(&probe);
    }
    int visited = 0;
    for (; note != nullptr && visited < batch; note = nextOf(note, *index.chain)) {
        visit(viewOf(note), data);
        positionP->started = true;
        std::memcpy(positionP->msgId, note->msgId, DOCKEL_ID_LENGTH);
        positionP->sequence = note->sequence;
        ++visited;
    }
    return visited;
}
