/*
 * The segment indexes: the MsgId, CorrelId and Both indexes and the dead chain that a shared
 * segment keeps over the shared notes of every process attached to it.
 *
 * Each index is a chain of handles in ascending (key, segmentSequence) order, anchored at the
 * control block's indexAnchor, with a search tree over it (store/treap.h) whose root is the
 * anchor's left link of that index. The dead chain (newest first, anchored at deadAnchor)
 * holds notes that another process used up and that wait for their owner to free them.
 *
 * Deferred order. Most notes are made, found by key once and released, and nobody walks them
 * in order; placing each in three trees of a large segment costs some 28 cache misses a tree.
 * So a note may wait out of the order on its index's unordered list (the same chain links,
 * anchored at the control block's unorderedAnchor, newest first, out of the tree):
 *   MsgId     a note whose MsgId no other note has; the segment's run table (store/runs.h)
 *             finds it, and the head of every run of equal MsgIds, by key in O(1). The second
 *             note of a key places the waiting one first (a change of its own).
 *   CorrelId  a note with the null CorrelId, which no Apply searches for.
 *   Both      every note: a Both search takes the run of the key's MsgId on the MsgId index
 *             and keeps the notes whose CorrelId matches, the same notes in the same order.
 * Whatever needs the order places the waiting notes first, each with the insertion it would
 * have cost when made: a walk of every note, a listing (in steps), a search of the CorrelId
 * index for the null key. Without a run table (no room in the heap) every note goes in the
 * order at once, as a search of the MsgId index then takes the tree.
 *
 * Invariants (checked by checkSegmentIndexes):
 *   S1  a note is on the three index chains, or on the dead chain, or on none; never both;
 *   S2  on the index chains <=> segmentState == SEGMENT_NOTE_INDEXED and onDeadChain FALSE;
 *       on the dead chain   <=> segmentState == SEGMENT_NOTE_DEAD and onDeadChain TRUE;
 *   S3  every chain: next->prev == self; index chains strictly ascending by (key, sequence);
 *   S4  each index tree holds exactly the notes of its chain, ordered alike, and every child's
 *       priority is at most its parent's;
 *   S5  segmentSequence of every note < indexAnchor.segmentSequence + 1 (the last given out);
 *   S6  cb->indexUpdateHandle == -1 whenever no process is inside a change;
 *   S7  the segment counters' live == notes on the MsgId index, dead == notes on the dead chain.
 *   S8  an unordered note is out of its index's tree and indexed; on the MsgId index it is the
 *       only note of its key and heads its run in the table, on the CorrelId index its key is
 *       null; every index holds the same notes, ordered and unordered together (S1 and S3
 *       read "chains" as both);
 *   S9  the run table, when there is one, holds exactly the head of every MsgId run, ordered
 *       (the first note of its key on the chain) or waiting, each found by its key.
 *
 * Crash safety. Every change (insert, remove, move to the dead chain, removal from it) is one
 * must-complete update: under the segment lock the process records the note and itself in the
 * control block (indexUpdateHandle, indexUpdatePid), writes the note's new segmentState, then
 * changes chains and trees, then clears the record. Forward links are written so that every
 * chain read from its anchor is whole at every instant (the note either reachable or not).
 * A process that takes the lock and finds the record set knows that its writer died inside
 * the change; before it walks anything it rebuilds every chain and tree from the notes
 * reachable from the anchors and the recorded note, placing each by its segmentState (every
 * indexed note in the order, none left waiting), rebuilds the run table from the MsgId chain,
 * and frees a note left SEGMENT_NOTE_UNLINKED (its release was under way and nobody else can
 * reach it). SegmentIndexLock does this on every acquisition. The run table changes only inside
 * such a change.
 *
 * Locking. Every function here requires the segment's global lock (take it with
 * SegmentIndexLock); the caller of one that changes the owner's local chains also holds
 * dockelChainMutex, taken first.
 */
#ifndef DOCKEL_STORE_SEGMENT_H
#define DOCKEL_STORE_SEGMENT_H

#include <cstddef>

#include "retcodes/retcodes.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/store.h"

/* Holds one segment's global lock (GlobalLockGuard, shmem/shmem.h), repairing the segment
 * indexes first when a process died inside a change of them. Released on every path,
 * exceptions included. */
class SegmentIndexLock {
  public:
    explicit SegmentIndexLock(bool_t scopeIsBroker);
    /* In the invariant-checking build (node/node.h), checks the segment's indexes and heap
     * before the lock goes, unless an exception is passing. */
    ~SegmentIndexLock();
    SegmentIndexLock(const SegmentIndexLock&) = delete;
    SegmentIndexLock& operator=(const SegmentIndexLock&) = delete;

  private:
    GlobalLockGuard lock_;
    bool_t scopeIsBroker_;
};

/* Links a shared note, fully built, into the three segment indexes after every note with an
 * equal key (or unordered, see above); gives it the segment's next sequence number. */
void segmentIndexInsert(dockelCreateInstance_t* note, bool_t scopeIsBroker);

/* Takes a shared note off the segment chain it is on (the three indexes, or the dead chain
 * when onDeadChain is set) and marks it SEGMENT_NOTE_UNLINKED; the note's own links stay. */
void segmentUnchain(dockelCreateInstance_t* note, bool_t scopeIsBroker);

/* Moves a shared note at its last application by another process from the indexes to the
 * head of the dead chain and sets onDeadChain. */
void segmentMoveToDeadChain(dockelCreateInstance_t* note, bool_t scopeIsBroker);

/* The chain of the segment index of indexType (INDEX_ALL and unknown types: the MsgId index,
 * which every live note is on). */
const globalChain_t& segmentChainFor(int indexType);

/* The first note on the segment index of indexType (INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH)
 * whose key equals key, or null; the chain from it is the key's run. Places the index's
 * waiting notes first where they could be in the run (the CorrelId index for the null key,
 * the Both index). */
dockelCreateInstance_t* segmentFirstEqual(int indexType, const unsigned char* key,
                                          bool_t scopeIsBroker);

/* Places every waiting note of the segment index of indexType in the order (INDEX_ALL: the
 * MsgId index, whose chain a walk of every note takes). */
void placeSegmentIndex(int indexType, bool_t scopeIsBroker);

/* Repairs the segment indexes if needed, then places every waiting note of all three: for a
 * caller, such as a test, that walks the index chains from indexAnchor. */
void placeSegmentIndexes(bool_t scopeIsBroker);

/* Makes the segment's run table when it has none and its MsgId index is empty (attach does,
 * under the global lock). False when there is still none. */
bool segmentMakeRunTable(bool_t scopeIsBroker);

/* The segment half of releasing a shared note (store/segment.cpp): off the dead chain when
 * onDeadChain is set, else off the segment's MsgId, CorrelId and Both indexes. */
void unchainGlobalDockel(dockelCreateInstance_t* note);

/* Frees every note owned by the entry's pid from the three segment indexes and the dead
 * chain, after repairing the segment indexes if a process died inside a change of them;
 * other processes' notes stay. Global lock held. Heap damage: message 22. */
void removeEGDockelsFromGlobalStorage(executionGroupEntry_t* currentEGP, bool_t scopeIsBroker);

/* Visits, in (MsgId, segment sequence) order, at most `batch` live notes of the segment (every
 * process's) that come after *positionP (its sequence is the segment sequence), and moves
 * *positionP past them. Takes the segment lock for the step and calls visit under it: the
 * visitor reads the block (names through its handles), copies what it needs and returns
 * quickly. Returns the number visited, 0 at the end. The caller holds no segment lock and the
 * process has the segment attached for the whole call. */
typedef void (*segmentDockelVisitor_t)(const globalDockelCreateInstance_t* block, void* data);
int walkSegmentDockels(bool_t scopeIsBroker, dockelWalkPosition_t* positionP, int batch,
                       segmentDockelVisitor_t visit, void* data);

/* Repairs the segment's chains and trees when the control block records a change that its
 * process did not finish. TRUE when it repaired. */
bool repairSegmentIndexesIfNeeded(bool_t scopeIsBroker);

/* Checks S1 to S9. TT_SUCCESS, or TT_FAILED with a description of the first fault in message
 * (truncated to messageSize bytes, always terminated, when message is not null). */
int checkSegmentIndexes(bool_t scopeIsBroker, char* message, std::size_t messageSize);

/* Test hook: when set, called inside every change of the segment chains by this process, with
 * the must-complete record set, once after each chain the change has finished (step 1, 2,
 * ...), so that a test can stop or kill the process there. Null (the default) disables it. */
using segmentIndexHook_t = void (*)(int step);
void segmentSetIndexHook(segmentIndexHook_t hook);

#endif /* DOCKEL_STORE_SEGMENT_H */
