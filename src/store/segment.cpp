/*
 * The segment indexes and the dead chain: insertion, removal, the move to the dead chain, the
 * key search, the repair after a process died inside a change, and the checker.
 */
#include "store/segment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "heap/heap.h"
#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/runs.h"
#include "store/treap.h"
#include "trace/trace.h"

namespace {

segmentIndexHook_t indexHook = nullptr;

/* One segment index: its chain's handle links, its tree's handle links and its key. */
struct segmentIndex_t {
    globalChain_t chain;
    size_t left;
    size_t right;
    size_t parent;
    size_t keyOffset;
    size_t keyLength;
    const char* name;
};

const segmentIndex_t SEGMENT_INDEXES[] = {
    {GLOBAL_MSGID_CHAIN, offsetof(dockelCreateInstance_t, leftGlobalMsgIdP),
     offsetof(dockelCreateInstance_t, rightGlobalMsgIdP),
     offsetof(dockelCreateInstance_t, parentGlobalMsgIdP), offsetof(dockelCreateInstance_t, msgId),
     DOCKEL_ID_LENGTH, "MsgId"},
    {GLOBAL_CORRELID_CHAIN, offsetof(dockelCreateInstance_t, leftGlobalCorrelIdP),
     offsetof(dockelCreateInstance_t, rightGlobalCorrelIdP),
     offsetof(dockelCreateInstance_t, parentGlobalCorrelIdP),
     offsetof(dockelCreateInstance_t, correlId), DOCKEL_ID_LENGTH, "CorrelId"},
    {GLOBAL_BOTH_CHAIN, offsetof(dockelCreateInstance_t, leftGlobalBothP),
     offsetof(dockelCreateInstance_t, rightGlobalBothP),
     offsetof(dockelCreateInstance_t, parentGlobalBothP), offsetof(dockelCreateInstance_t, msgId),
     DOCKEL_BOTH_KEY_LENGTH, "Both"},
};

const segmentIndex_t& segmentIndexFor(int indexType) {
    switch (indexType) {
        case INDEX_CORRELID:
            return SEGMENT_INDEXES[1];
        case INDEX_BOTH:
            return SEGMENT_INDEXES[2];
        default:
            return SEGMENT_INDEXES[0];
    }
}

/* The search tree of one segment index: handle links relative to the segment start. */
class segmentTreePolicy {
  public:
    using Node = dockelCreateInstance_t;
    segmentTreePolicy(const segmentIndex_t& index, bool_t scopeIsBroker)
        : index_(index),
          scopeIsBroker_(scopeIsBroker),
          anchor_(&segmentBase(scopeIsBroker)->indexAnchor.instance) {}

    Node* left(const Node* node) const { return at(readHandle(node, index_.left)); }
    Node* right(const Node* node) const { return at(readHandle(node, index_.right)); }
    void setLeft(Node* node, Node* link) const { writeHandle(node, index_.left, handle(link)); }
    void setRight(Node* node, Node* link) const { writeHandle(node, index_.right, handle(link)); }
    Node* parent(const Node* node) const { return at(readHandle(node, index_.parent)); }
    void setParent(Node* node, Node* link) const { writeHandle(node, index_.parent, handle(link)); }
    Node* root() const { return left(anchor_); }
    void setRoot(Node* node) const { setLeft(anchor_, node); }

    int compareKey(const void* key, const Node* node) const {
        return treap::compareBytes(static_cast<const unsigned char*>(key), keyOf(node),
                                   index_.keyLength);
    }
    int compare(const Node* a, const Node* b) const {
        const int byKey = compareKey(keyOf(a), b);
        if (byKey != 0)
            return byKey;
        return a->segmentSequence < b->segmentSequence   ? -1
               : a->segmentSequence > b->segmentSequence ? 1
                                                         : 0;
    }
    uint64_t priority(const Node* node) const {
        return treap::mix(static_cast<uint64_t>(static_cast<uint32_t>(handle(node))));
    }

    const unsigned char* keyOf(const Node* node) const {
        return reinterpret_cast<const unsigned char*>(node) + index_.keyOffset;
    }
    Node* at(int32_t h) const { return static_cast<Node*>(handleToAddress(h, scopeIsBroker_)); }
    int32_t handle(const Node* node) const { return addressToHandle(node, scopeIsBroker_); }

  private:
    const segmentIndex_t& index_;
    bool_t scopeIsBroker_;
    Node* anchor_;
};

using segmentTree = treap::Tree<segmentTreePolicy>;

const segmentIndex_t& MSGID_INDEX = SEGMENT_INDEXES[0];
const segmentIndex_t& CORRELID_INDEX = SEGMENT_INDEXES[1];

/* A listing places at most this many waiting notes per hold of the segment lock. */
constexpr long kPlacedPerStep = 4096;

dockelCreateInstance_t* orderedAnchor(bool_t scopeIsBroker) {
    return &segmentBase(scopeIsBroker)->indexAnchor.instance;
}
dockelCreateInstance_t* unorderedAnchor(bool_t scopeIsBroker) {
    return &segmentBase(scopeIsBroker)->unorderedAnchor.instance;
}

/* Whether the note is in the index's tree (else it waits on the unordered list: out of the
 * tree, a note has no parent and is not the root). */
bool inSegmentTree(const segmentIndex_t& index, const dockelCreateInstance_t* note,
                   bool_t scopeIsBroker) {
    const segmentTreePolicy policy(index, scopeIsBroker);
    return policy.parent(note) != nullptr || policy.root() == note;
}

/* Whether `other` (a note or an anchor) is a note with note's MsgId. */
bool sameMsgIdRun(const dockelCreateInstance_t* other, const dockelCreateInstance_t* note,
                  bool_t scopeIsBroker) {
    return other != nullptr && other != orderedAnchor(scopeIsBroker) &&
           other != unorderedAnchor(scopeIsBroker) &&
           std::memcmp(other->msgId, note->msgId, DOCKEL_ID_LENGTH) == 0;
}

dockelCreateInstance_t* globalPrevOf(const dockelCreateInstance_t* note, const globalChain_t& chain,
                                     bool_t scopeIsBroker) {
    return static_cast<dockelCreateInstance_t*>(
        handleToAddress(readHandle(note, chain.prev), scopeIsBroker));
}

/* One note less on a chain (live or dead). */
void uncountSegmentNote(bool_t scopeIsBroker, uint64_t segmentCounters_t::*gauge) {
    std::atomic_ref<uint64_t>(segmentCounters(segmentBase(scopeIsBroker))->*gauge)
        .fetch_sub(1, std::memory_order_relaxed);
}

/* One must-complete change of the segment chains: records the note and this process in the
 * control block on construction, clears the record on destruction. */
class indexUpdate {
  public:
    indexUpdate(dockelCreateInstance_t* note, bool_t scopeIsBroker)
        : cb_(segmentBase(scopeIsBroker)) {
        cb_->indexUpdatePid = currentPID;
        __atomic_store_n(&cb_->indexUpdateHandle, addressToHandle(note, scopeIsBroker),
                         __ATOMIC_RELEASE);
    }
    ~indexUpdate() {
        __atomic_store_n(&cb_->indexUpdateHandle, -1, __ATOMIC_RELEASE);
        cb_->indexUpdatePid = 0;
    }
    indexUpdate(const indexUpdate&) = delete;
    indexUpdate& operator=(const indexUpdate&) = delete;

    /* The test hook's point after each finished chain. */
    void step() {
        ++step_;
        if (indexHook != nullptr)
            indexHook(step_);
    }

  private:
    sharedMemoryCB_t* cb_;
    int step_ = 0;
};

/* Places a note, on no list of the index, in the order: after the note that orders just
 * before it in the tree. On the MsgId index a note that follows no note of its key heads the
 * key's run in the table. */
void linkOrdered(const segmentIndex_t& index, dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    dockelCreateInstance_t* at = segmentTree{segmentTreePolicy(index, scopeIsBroker)}.insert(note);
    linkGlobalNoteAfter(index.chain, at != nullptr ? at : orderedAnchor(scopeIsBroker), note,
                        scopeIsBroker);
    if (&index == &MSGID_INDEX && !sameMsgIdRun(at, note, scopeIsBroker))
        segmentRuns_t(scopeIsBroker).setHead(note);
}

/* Puts a note, on no list of the index, first on the index's unordered list, out of the tree. */
void linkUnordered(const segmentIndex_t& index, dockelCreateInstance_t* note,
                   bool_t scopeIsBroker) {
    const segmentTreePolicy policy(index, scopeIsBroker);
    policy.setLeft(note, nullptr);
    policy.setRight(note, nullptr);
    policy.setParent(note, nullptr);
    linkGlobalNoteAfter(index.chain, unorderedAnchor(scopeIsBroker), note, scopeIsBroker);
}

void unlinkFromSegmentIndex(const segmentIndex_t& index, dockelCreateInstance_t* note,
                            bool_t scopeIsBroker) {
    if (&index == &MSGID_INDEX) {
        segmentRuns_t runs(scopeIsBroker);
        if (runs.present() &&
            !sameMsgIdRun(globalPrevOf(note, index.chain, scopeIsBroker), note, scopeIsBroker)) {
            dockelCreateInstance_t* following = globalNextOf(note, index.chain, scopeIsBroker);
            runs.replaceHead(note,
                             sameMsgIdRun(following, note, scopeIsBroker) ? following : nullptr);
        }
    }
    unlinkGlobalNote(index.chain, note, scopeIsBroker);
    /* a note out of the tree is left alone */
    segmentTree{segmentTreePolicy(index, scopeIsBroker)}.erase(note);
}

void unlinkFromSegmentIndexes(dockelCreateInstance_t* note, bool_t scopeIsBroker,
                              indexUpdate& update) {
    for (const segmentIndex_t& index : SEGMENT_INDEXES) {
        unlinkFromSegmentIndex(index, note, scopeIsBroker);
        update.step();
    }
}

/* Moves one waiting note of the index's unordered list to its place in the order: a change of
 * its own, so that a process that dies inside it leaves the note recorded for the repair. */
void placeSegmentNote(const segmentIndex_t& index, dockelCreateInstance_t* note,
                      bool_t scopeIsBroker) {
    indexUpdate update(note, scopeIsBroker);
    unlinkGlobalNote(index.chain, note, scopeIsBroker);
    update.step(); /* off the list, not yet in the order: reachable only through the record */
    linkOrdered(index, note, scopeIsBroker);
    update.step();
}

/* Places at most limit (-1: every) waiting notes of the index; true when none is left. */
bool placeSegmentIndexStep(const segmentIndex_t& index, bool_t scopeIsBroker, long limit) {
    for (dockelCreateInstance_t* note; (note = globalNextOf(unorderedAnchor(scopeIsBroker),
                                                            index.chain, scopeIsBroker)) != nullptr;
         --limit) {
        if (limit == 0)
            return false;
        placeSegmentNote(index, note, scopeIsBroker);
    }
    return true;
}

/* ---- Repair ------------------------------------------------------------------------------ */

/* The most notes a segment of this size can hold: a bound for every walk of a chain that a
 * dead process may have left in any state. */
long maxNotesIn(bool_t scopeIsBroker) {
    void* heap = shmGetHeapAddress(scopeIsBroker);
    const long heapSize = heap != nullptr ? heapReturnHeapSize(heap) : 0;
    return heapSize / static_cast<long>(sizeof(globalDockelCreateInstance_t)) + 1;
}

/* Appends to notes every note reachable on `chain` from `anchor`, at most limit of them. */
void collectChain(dockelCreateInstance_t* anchor, const globalChain_t& chain, bool_t scopeIsBroker,
                  long limit, std::vector<dockelCreateInstance_t*>* notes) {
    long seen = 0;
    for (dockelCreateInstance_t* note = globalNextOf(anchor, chain, scopeIsBroker); note != nullptr;
         note = globalNextOf(note, chain, scopeIsBroker)) {
        if (++seen > limit) {
            TRACE_ERR("Segment chain longer than the segment can hold - walk cut short");
            return;
        }
        notes->push_back(note);
    }
}

/* Rewrites a chain's links to hold exactly `notes`, in that order. */
void relinkChain(dockelCreateInstance_t* anchor, const globalChain_t& chain,
                 const std::vector<dockelCreateInstance_t*>& notes, bool_t scopeIsBroker) {
    dockelCreateInstance_t* previous = anchor;
    for (dockelCreateInstance_t* note : notes) {
        writeHandle(note, chain.prev, addressToHandle(previous, scopeIsBroker));
        writeHandle(previous, chain.next, addressToHandle(note, scopeIsBroker));
        previous = note;
    }
    writeHandle(previous, chain.next, -1);
}

void repairSegmentIndexes(sharedMemoryCB_t* cb, bool_t scopeIsBroker) {
    const int32_t recorded = cb->indexUpdateHandle;
    TRACE_ERR(
        "Process %d died inside a change of the %s segment indexes (note handle %.8x) - "
        "repairing",
        cb->indexUpdatePid, scopeIsBroker ? "Broker" : "Platform", recorded);
    dockelCreateInstance_t* indexAnchor = &cb->indexAnchor.instance;
    dockelCreateInstance_t* deadAnchor = &cb->deadAnchor.instance;
    const long limit = maxNotesIn(scopeIsBroker);

    /* Every note that may be anywhere: the dead chain first (its order is kept), then the
     * index chains and unordered lists, then the recorded note. */
    std::vector<dockelCreateInstance_t*> found;
    collectChain(deadAnchor, GLOBAL_DEAD_CHAIN, scopeIsBroker, limit, &found);
    for (const segmentIndex_t& index : SEGMENT_INDEXES) {
        collectChain(indexAnchor, index.chain, scopeIsBroker, limit, &found);
        collectChain(unorderedAnchor(scopeIsBroker), index.chain, scopeIsBroker, limit, &found);
    }
    auto* recordedNote =
        static_cast<dockelCreateInstance_t*>(handleToAddress(recorded, scopeIsBroker));

    std::unordered_set<dockelCreateInstance_t*> seen;
    std::vector<dockelCreateInstance_t*> indexed, dead, released;
    auto place = [&](dockelCreateInstance_t* note, bool recordedFirst) {
        if (!seen.insert(note).second)
            return;
        switch (note->segmentState) {
            case SEGMENT_NOTE_INDEXED:
                note->onDeadChain = FALSE;
                indexed.push_back(note);
                break;
            case SEGMENT_NOTE_DEAD:
                note->onDeadChain = TRUE;
                if (recordedFirst)
                    dead.insert(dead.begin(), note); /* the dead chain's newest */
                else
                    dead.push_back(note);
                break;
            default:
                released.push_back(note);
                break;
        }
    };
    /* A recorded note moved to the dead chain belongs at its head; place it first. */
    if (recordedNote != nullptr)
        place(recordedNote, true);
    for (dockelCreateInstance_t* note : found) place(note, false);

    /* Every indexed note goes in the order (nothing waits unordered after a repair), and the
     * run table is rebuilt from the MsgId chain. */
    relinkChain(deadAnchor, GLOBAL_DEAD_CHAIN, dead, scopeIsBroker);
    std::vector<dockelCreateInstance_t*> scratch(indexed.size());
    segmentRuns_t runs(scopeIsBroker);
    runs.clear();
    for (const segmentIndex_t& index : SEGMENT_INDEXES) {
        segmentTreePolicy policy(index, scopeIsBroker);
        std::sort(indexed.begin(), indexed.end(),
                  [&](const dockelCreateInstance_t* a, const dockelCreateInstance_t* b) {
                      return policy.compare(a, b) < 0;
                  });
        relinkChain(unorderedAnchor(scopeIsBroker), index.chain, {}, scopeIsBroker);
        relinkChain(indexAnchor, index.chain, indexed, scopeIsBroker);
        segmentTree(policy).buildSorted(indexed.data(), static_cast<long>(indexed.size()),
                                        scratch.data());
        if (&index == &MSGID_INDEX)
            for (std::size_t i = 0; i < indexed.size(); ++i)
                if (i == 0 || !sameMsgIdRun(indexed[i - 1], indexed[i], scopeIsBroker))
                    runs.setHead(indexed[i]);
    }
    /* A note whose release was under way: nothing else reaches it any more. */
    for (dockelCreateInstance_t* note : released) {
        TRACE_MID("Freeing note at handle %.8x whose release was under way",
                  addressToHandle(note, scopeIsBroker));
        handleSharedMemoryFreeResult(shmFree(note, TRUE, scopeIsBroker), "repairSegmentIndexes");
    }
    segmentCounters_t* counters = segmentCounters(cb);
    std::atomic_ref<uint64_t>(counters->live).store(indexed.size(), std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(counters->dead).store(dead.size(), std::memory_order_relaxed);
    __atomic_store_n(&cb->indexUpdateHandle, -1, __ATOMIC_RELEASE);
    cb->indexUpdatePid = 0;
    TRACE_MID("Segment indexes repaired: %zu indexed, %zu dead, %zu freed", indexed.size(),
              dead.size(), released.size());
}

}  // namespace

/* ---- Lock --------------------------------------------------------------------------------- */

SegmentIndexLock::SegmentIndexLock(bool_t scopeIsBroker)
    : lock_(scopeIsBroker), scopeIsBroker_(scopeIsBroker) {
    /* A repair that raises leaves through lock_'s destructor. */
    repairSegmentIndexesIfNeeded(scopeIsBroker);
}

SegmentIndexLock::~SegmentIndexLock() {
    if (!invariantsChecked || std::uncaught_exceptions() != 0 ||
        segmentBase(scopeIsBroker_) == nullptr)
        return;
    const char* what = scopeIsBroker_ ? "a change under the Broker segment's lock"
                                      : "a change under the Platform segment's lock";
    char message[256];
    if (checkSegmentIndexes(scopeIsBroker_, message, sizeof message) != TT_SUCCESS)
        invariantBroken(what, message);
    if (shmCheckHeap(TRUE, scopeIsBroker_, message, sizeof message) != 0)
        invariantBroken(what, message);
}

bool repairSegmentIndexesIfNeeded(bool_t scopeIsBroker) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb == nullptr || __atomic_load_n(&cb->indexUpdateHandle, __ATOMIC_ACQUIRE) == -1)
        return false;
    repairSegmentIndexes(cb, scopeIsBroker);
    return true;
}

/* ---- Changes ------------------------------------------------------------------------------ */

void segmentIndexInsert(dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    note->nextGlobalP = note->prevGlobalP = -1;
    note->nextGlobalMsgIdP = note->prevGlobalMsgIdP = -1;
    note->nextGlobalCorrelIdP = note->prevGlobalCorrelIdP = -1;
    note->nextGlobalBothP = note->prevGlobalBothP = -1;
    note->onDeadChain = FALSE;
    /* A note whose key no other note has waits unordered on the MsgId index, where the run
     * table finds it; the key's only note, waiting, goes in the order first (a change of its
     * own), so that a run of two is in the order, oldest first. Without a table every note
     * goes in the order. */
    segmentRuns_t runs(scopeIsBroker);
    dockelCreateInstance_t* head = runs.present() ? runs.find(note->msgId) : nullptr;
    if (head != nullptr && !inSegmentTree(MSGID_INDEX, head, scopeIsBroker))
        placeSegmentNote(MSGID_INDEX, head, scopeIsBroker);
    indexUpdate update(note, scopeIsBroker);
    note->segmentSequence = ++cb->indexAnchor.instance.segmentSequence;
    note->segmentState = SEGMENT_NOTE_INDEXED;
    if (runs.present() && head == nullptr) {
        linkUnordered(MSGID_INDEX, note, scopeIsBroker);
        runs.setHead(note);
    } else {
        linkOrdered(MSGID_INDEX, note, scopeIsBroker);
    }
    update.step();
    /* A null CorrelId, which no search asks for without placing first, waits unordered. */
    if (isNullId(note->correlId))
        linkUnordered(CORRELID_INDEX, note, scopeIsBroker);
    else
        linkOrdered(CORRELID_INDEX, note, scopeIsBroker);
    update.step();
    /* Both searches take the MsgId run: the Both index's notes wait unordered. */
    linkUnordered(SEGMENT_INDEXES[2], note, scopeIsBroker);
    update.step();
    countSegmentEvent(scopeIsBroker, &segmentCounters_t::live);
    countSegmentEvent(scopeIsBroker, &segmentCounters_t::created);
}

void segmentUnchain(dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    indexUpdate update(note, scopeIsBroker);
    const int32_t state = note->segmentState;
    note->segmentState = SEGMENT_NOTE_UNLINKED;
    if (state == SEGMENT_NOTE_DEAD || note->onDeadChain) {
        unlinkGlobalNote(GLOBAL_DEAD_CHAIN, note, scopeIsBroker);
        update.step();
        uncountSegmentNote(scopeIsBroker, &segmentCounters_t::dead);
    } else if (state == SEGMENT_NOTE_INDEXED) {
        unlinkFromSegmentIndexes(note, scopeIsBroker, update);
        uncountSegmentNote(scopeIsBroker, &segmentCounters_t::live);
    }
}

void segmentMoveToDeadChain(dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    indexUpdate update(note, scopeIsBroker);
    note->segmentState = SEGMENT_NOTE_DEAD;
    unlinkFromSegmentIndexes(note, scopeIsBroker, update);
    linkGlobalNoteAfter(GLOBAL_DEAD_CHAIN, &segmentBase(scopeIsBroker)->deadAnchor.instance, note,
                        scopeIsBroker);
    note->onDeadChain = TRUE;
    update.step();
    uncountSegmentNote(scopeIsBroker, &segmentCounters_t::live);
    countSegmentEvent(scopeIsBroker, &segmentCounters_t::dead);
}

void unchainGlobalDockel(dockelCreateInstance_t* note) {
    segmentUnchain(note, noteScopeIsBroker(note));
}

const globalChain_t& segmentChainFor(int indexType) {
    return segmentIndexFor(indexType).chain;
}

dockelCreateInstance_t* segmentFirstEqual(int indexType, const unsigned char* key,
                                          bool_t scopeIsBroker) {
    const segmentIndex_t& index = segmentIndexFor(indexType);
    if (&index == &MSGID_INDEX) {
        if (const segmentRuns_t runs(scopeIsBroker); runs.present())
            return runs.find(key);
    } else if (&index != &CORRELID_INDEX || isNullId(key)) {
        /* Waiting CorrelId notes all have the null key; Both notes may have any. */
        placeSegmentIndexStep(index, scopeIsBroker, -1);
    }
    segmentTreePolicy policy(index, scopeIsBroker);
    dockelCreateInstance_t* first = segmentTree(policy).firstNotBefore(key);
    if (first == nullptr || policy.compareKey(key, first) != 0)
        return nullptr;
    return first;
}

void placeSegmentIndex(int indexType, bool_t scopeIsBroker) {
    placeSegmentIndexStep(segmentIndexFor(indexType), scopeIsBroker, -1);
}

void placeSegmentIndexes(bool_t scopeIsBroker) {
    repairSegmentIndexesIfNeeded(scopeIsBroker);
    for (const segmentIndex_t& index : SEGMENT_INDEXES)
        placeSegmentIndexStep(index, scopeIsBroker, -1);
}

bool segmentMakeRunTable(bool_t scopeIsBroker) {
    if (segmentRuns_t(scopeIsBroker).present())
        return true;
    repairSegmentIndexesIfNeeded(scopeIsBroker);
    const sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb->indexAnchor.instance.nextGlobalMsgIdP != -1 ||
        cb->unorderedAnchor.instance.nextGlobalMsgIdP != -1)
        return false; /* a table starts empty: the next process that finds no note makes it */
    if (!segmentRuns_t::create(scopeIsBroker, maxNotesIn(scopeIsBroker))) {
        TRACE_ERR("No room for the %s segment's run table - its MsgId index searches its tree",
                  scopeIsBroker ? "Broker" : "Platform");
        return false;
    }
    return true;
}

int walkSegmentDockels(bool_t scopeIsBroker, dockelWalkPosition_t* positionP, int batch,
                       segmentDockelVisitor_t visit, void* data) {
    const segmentIndex_t& index = segmentIndexFor(INDEX_MSGID);
    /* The walk goes in order, so the notes waiting out of it are placed first: in steps, with
     * the lock let go between them. The last step keeps the lock for the walk. */
    for (bool placed = false; !placed;) {
        SegmentIndexLock step(scopeIsBroker);
        placed = placeSegmentIndexStep(index, scopeIsBroker, kPlacedPerStep);
    }
    SegmentIndexLock lock(scopeIsBroker);
    placeSegmentIndexStep(index, scopeIsBroker, -1); /* the notes made since the last step */
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    dockelCreateInstance_t* note = nullptr;
    if (!positionP->started) {
        note = globalNextOf(&cb->indexAnchor.instance, index.chain, scopeIsBroker);
    } else {
        dockelCreateInstance_t probe{};
        std::memcpy(probe.msgId, positionP->msgId, DOCKEL_ID_LENGTH);
        probe.segmentSequence = positionP->sequence;
        note = segmentTree(segmentTreePolicy(index, scopeIsBroker)).firstAfter(&probe);
    }
    int visited = 0;
    for (; note != nullptr && visited < batch;
         note = globalNextOf(note, index.chain, scopeIsBroker)) {
        visit(reinterpret_cast<const globalDockelCreateInstance_t*>(note), data);
        positionP->started = true;
        std::memcpy(positionP->msgId, note->msgId, DOCKEL_ID_LENGTH);
        positionP->sequence = note->segmentSequence;
        ++visited;
    }
    return visited;
}

void segmentSetIndexHook(segmentIndexHook_t hook) {
    indexHook = hook;
}

/* ---- Checker ------------------------------------------------------------------------------ */

namespace {

bool fail(char* message, std::size_t messageSize, const char* format, long a, long b = 0) {
    if (message != nullptr && messageSize > 0)
        std::snprintf(message, messageSize, format, a, b);
    return false;
}

/* S3 and S4 for one index; collects the chain's notes. */
bool checkIndex(const segmentIndex_t& index, bool_t scopeIsBroker, long limit,
                std::vector<dockelCreateInstance_t*>* notes, char* message, std::size_t size) {
    segmentTreePolicy policy(index, scopeIsBroker);
    dockelCreateInstance_t* anchor = &segmentBase(scopeIsBroker)->indexAnchor.instance;
    dockelCreateInstance_t* previous = anchor;
    for (dockelCreateInstance_t* note = globalNextOf(anchor, index.chain, scopeIsBroker);
         note != nullptr; note = globalNextOf(note, index.chain, scopeIsBroker)) {
        const long handle = addressToHandle(note, scopeIsBroker);
        if (static_cast<long>(notes->size()) >= limit)
            return fail(message, size, "index %ld: longer than the segment can hold",
                        index.keyLength);
        if (readHandle(note, index.chain.prev) != addressToHandle(previous, scopeIsBroker))
            return fail(message, size, "note %.8lx: back link broken on index of key length %ld",
                        handle, index.keyLength);
        if (previous != anchor && policy.compare(previous, note) >= 0)
            return fail(message, size, "note %.8lx: index of key length %ld out of order", handle,
                        index.keyLength);
        if (note->segmentState != SEGMENT_NOTE_INDEXED || note->onDeadChain)
            return fail(message, size, "note %.8lx on an index has state %ld", handle,
                        note->segmentState);
        notes->push_back(note);
        previous = note;
    }
    long count = 0;
    if (!segmentTree(policy).check(limit, &count) || count != static_cast<long>(notes->size()))
        return fail(message, size,
                    "tree of the index of key length %ld does not match its chain (%ld notes)",
                    index.keyLength, count);
    return true;
}

/* S8 for one index: its unordered list; appends the list's notes to notes. */
bool checkUnordered(const segmentIndex_t& index, bool_t scopeIsBroker, long limit,
                    std::vector<dockelCreateInstance_t*>* notes, char* message, std::size_t size) {
    const segmentTreePolicy policy(index, scopeIsBroker);
    const segmentRuns_t runs(scopeIsBroker);
    dockelCreateInstance_t* previous = unorderedAnchor(scopeIsBroker);
    for (dockelCreateInstance_t* note = globalNextOf(previous, index.chain, scopeIsBroker);
         note != nullptr; note = globalNextOf(note, index.chain, scopeIsBroker)) {
        const long handle = addressToHandle(note, scopeIsBroker);
        if (static_cast<long>(notes->size()) >= 2 * limit)
            return fail(message, size, "unordered list of key length %ld too long",
                        index.keyLength);
        if (readHandle(note, index.chain.prev) != addressToHandle(previous, scopeIsBroker) ||
            note->segmentState != SEGMENT_NOTE_INDEXED || note->onDeadChain ||
            inSegmentTree(index, note, scopeIsBroker))
            return fail(message, size,
                        "note %.8lx on the unordered list of key length %ld is broken, "
                        "not indexed or in the tree",
                        handle, index.keyLength);
        if (&index == &MSGID_INDEX) {
            dockelCreateInstance_t* ordered = segmentTree(policy).firstNotBefore(note->msgId);
            if (!runs.present() || runs.find(note->msgId) != note ||
                (ordered != nullptr && policy.compareKey(note->msgId, ordered) == 0))
                return fail(message, size,
                            "unordered MsgId note %.8lx is not the only, tabled note of its key",
                            handle);
        } else if (&index == &CORRELID_INDEX && !isNullId(note->correlId)) {
            return fail(message, size, "unordered CorrelId note %.8lx has a key", handle);
        }
        notes->push_back(note);
        previous = note;
    }
    return true;
}

}  // namespace

int checkSegmentIndexes(bool_t scopeIsBroker, char* message, std::size_t messageSize) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (message != nullptr && messageSize > 0)
        message[0] = '\0';
    if (cb == nullptr)
        return TT_SUCCESS;
    if (cb->indexUpdateHandle != -1) {
        fail(message, messageSize, "change of note %.8lx by process %ld left unfinished",
             cb->indexUpdateHandle, cb->indexUpdatePid);
        return TT_FAILED;
    }
    const long limit = maxNotesIn(scopeIsBroker);
    std::vector<dockelCreateInstance_t*> first;
    for (const segmentIndex_t& index : SEGMENT_INDEXES) {
        std::vector<dockelCreateInstance_t*> notes;
        if (!checkIndex(index, scopeIsBroker, limit, &notes, message, messageSize))
            return TT_FAILED;
        const std::size_t ordered = notes.size();
        if (!checkUnordered(index, scopeIsBroker, limit, &notes, message, messageSize))
            return TT_FAILED;
        if (&index == &MSGID_INDEX) {
            /* S9: the run table holds exactly the heads of the MsgId runs: the first note of
             * each run on the chain, and every waiting note. */
            std::vector<dockelCreateInstance_t*> heads;
            for (std::size_t i = 0; i < notes.size(); ++i)
                if (i == 0 || i >= ordered || !sameMsgIdRun(notes[i - 1], notes[i], scopeIsBroker))
                    heads.push_back(notes[i]);
            std::sort(heads.begin(), heads.end());
            if (const segmentRuns_t runs(scopeIsBroker);
                runs.present() && !runs.holdsExactly(heads)) {
                fail(message, messageSize, "the run table does not hold the %ld MsgId runs",
                     static_cast<long>(heads.size()));
                return TT_FAILED;
            }
            first = notes;
            std::sort(first.begin(), first.end());
            continue;
        }
        std::sort(notes.begin(), notes.end());
        if (notes != first) {
            fail(message, messageSize,
                 "the index of key length %ld holds other notes than the MsgId index",
                 index.keyLength);
            return TT_FAILED;
        }
    }
    long dead = 0;
    dockelCreateInstance_t* previous = &cb->deadAnchor.instance;
    for (dockelCreateInstance_t* note = globalNextOf(previous, GLOBAL_DEAD_CHAIN, scopeIsBroker);
         note != nullptr; note = globalNextOf(note, GLOBAL_DEAD_CHAIN, scopeIsBroker)) {
        const long handle = addressToHandle(note, scopeIsBroker);
        if (++dead > limit) {
            fail(message, messageSize, "dead chain longer than the segment can hold", 0);
            return TT_FAILED;
        }
        if (readHandle(note, GLOBAL_DEAD_CHAIN.prev) != addressToHandle(previous, scopeIsBroker) ||
            note->segmentState != SEGMENT_NOTE_DEAD || !note->onDeadChain ||
            std::binary_search(first.begin(), first.end(), note)) {
            fail(message, messageSize, "note %.8lx on the dead chain is broken or also indexed",
                 handle);
            return TT_FAILED;
        }
        previous = note;
    }
    const segmentCounters_t* counters = segmentCounters(cb);
    if (counters->live != first.size() || counters->dead != static_cast<uint64_t>(dead)) {
        fail(message, messageSize, "counters say %ld live and %ld dead notes, the chains differ",
             static_cast<long>(counters->live), static_cast<long>(counters->dead));
        return TT_FAILED;
    }
    for (dockelCreateInstance_t* note : first)
        if (note->segmentSequence > cb->indexAnchor.instance.segmentSequence) {
            fail(message, messageSize, "note %.8lx has a sequence not yet given out",
                 addressToHandle(note, scopeIsBroker));
            return TT_FAILED;
        }
    return TT_SUCCESS;
}
