/*
 * The note store: note records, their chains and indexes, the search, note
 * release.  The behaviours that use it live in create/, apply/ and
 * delete/, timeouts (arming and the alarm thread) in alarm/, the segment
 * side of the indexes in store/segment.h, the note record itself in
 * node/node.h.
 *
 * A note ("dockel") is what a Create node leaves for one message: the
 * message's MsgId and CorrelId, a serialised copy of one subtree of it, a
 * reference to the Create node that made it, an application counter and an
 * expiry time.  A local note is a dockelCreateInstance_t in process memory
 * followed by its serialised tree, in one allocation (allocateLocalNote).  A
 * shared note is one globalDockelCreateInstance_t block in a segment heap; it
 * begins with a complete dockelCreateInstance_t.
 *
 * Ownership
 *  - A local note and its savedDataP buffer (inside the same allocation)
 *    belong to the store and are released together by freeDockel.
 *  - deployedCreateP is a reference to the Create node's deployed record; it
 *    is never freed through a note.
 *  - The match table handed out by searchIndex, and every private copy in it
 *    (isGlobal TRUE), belong to the caller.
 *
 * Chains.  Every chain is doubly linked through two link fields of the note
 * record and starts at an anchor that is itself a note record, so the first
 * note's previous link is the anchor and unlinking never special-cases it.
 *
 *    chain           anchor                      links                        order
 *    instance chain  node's instanceChainAnchor  nextInstanceP/prevInstanceP  newest first
 *    alarm chain     instanceAnchor              nextAlarmP/prevAlarmP        timeoutTime
 *    MsgId index     *msgIdIndexAnchorP          nextMsgIdP/prevMsgIdP        msgId
 *    CorrelId index  *correlIdIndexAnchorP       nextCorrelIdP/prevCorrelIdP  correlId
 *    Both index      *bothIndexAnchorP           nextBothP/prevBothP          msgId+correlId
 *
 * Keys compare as unsigned bytes (memcmp order), expiry times as numbers;
 * equal keys keep the order in which the notes were made (their sequence).
 *
 * Search trees.  Each index and the alarm chain carries a treap over the
 * same notes (store/treap.h; links left*P/right*P, root in the anchor's left
 * link), ordered by (key, sequence).  Insertion finds its place and
 * removal its note in O(log n) expected time, whatever the order of the
 * keys; the chains are what searches walk.  A note whose key is its
 * own may wait out of the order on its index's unordered list until
 * something needs the order (store/chains.h).  The local MsgId and CorrelId
 * indexes also keep a table of their runs' first notes (store/runs.h), so a
 * search finds the start of its key's run in O(1) expected time (the tree
 * when the table could not grow, or for the null key); a Both search walks
 * the run of its MsgId there.
 *
 * Invariants (checked by checkDockelChains):
 *    every note on an index is on exactly one instance chain, and vice versa;
 *    every note on the alarm chain is a note of this process;
 *    next->prev == self on every link of every chain;
 *    every index chain is strictly ascending by (key, sequence), the alarm
 *    chain by (timeoutTime, sequence);
 *    a note of an index is on its ordered chain or on its unordered list,
 *    and an unordered note of the MsgId or CorrelId index is the only note
 *    of its key there, or has the null key and heads no run (while the
 *    index's run table is usable);
 *    each tree holds exactly the notes of its ordered chain, and no child's
 *    priority exceeds its parent's;
 *    a local index's run table holds exactly the first note of each run of
 *    equal keys on its index (MsgId and CorrelId indexes).
 *
 * Locking.  dockelChainMutex (process-local, owned by the node framework)
 * guards every process-local chain and tree, every deployed record and every
 * field of a note as this process sees it.  Every function below that takes
 * a note requires its caller to hold dockelChainMutex, unless it says
 * otherwise.  The global lock of a segment (taken after dockelChainMutex,
 * never before; through SegmentIndexLock, which repairs the segment indexes
 * first when needed) guards the handle fields, the segment trees,
 * segmentSequence, segmentState, onDeadChain, numTimesApplied and
 * numberOfApplications of a shared note.
 */
#ifndef DOCKEL_STORE_STORE_H
#define DOCKEL_STORE_STORE_H

#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "node/node.h"
#include "retcodes/retcodes.h"

/* Index types passed to searchIndex. INDEX_ALL matches every note and walks the MsgId index. */
#define INDEX_MSGID 1
#define INDEX_CORRELID 2
#define INDEX_BOTH 3
#define INDEX_ALL 4

/* Counts one event on the counters of the Create node that made the note (this process's
 * notes only; nothing for a note without a node). */
void countCreatorEvent(const dockelCreateInstance_t* note, uint64_t noteCounters_t::*counter);

/* Why a note ends, for releaseDockel's counting. */
enum class noteEnd_t { expired, deleted, undeployed };

/*
 * Anchors.  instanceAnchor anchors the alarm chain and the three local
 * indexes (each chain uses its own links); its scope is
 * SCOPE_EXECUTION_GROUP.  The three index anchor pointers all point to it.
 * unorderedAnchor anchors the three indexes' unordered lists (store/chains.h:
 * notes with a key of their own, not yet placed in the order), newest first.
 * Guarded by dockelChainMutex.
 */
extern dockelCreateInstance_t instanceAnchor GUARDED_BY(dockelChainMutex);
extern dockelCreateInstance_t unorderedAnchor GUARDED_BY(dockelChainMutex);
extern dockelCreateInstance_t* msgIdIndexAnchorP PT_GUARDED_BY(dockelChainMutex);
extern dockelCreateInstance_t* correlIdIndexAnchorP PT_GUARDED_BY(dockelChainMutex);
extern dockelCreateInstance_t* bothIndexAnchorP PT_GUARDED_BY(dockelChainMutex);

/* ---- Local note memory (store/notepool.cpp). ----------------------------
 * A local note and its tree take one slot of memory kept apart from the
 * process heap, so that a million long-lived notes do not fragment the heap
 * that every message is built in.  Both calls are thread-safe (a leaf lock
 * of the pool's own) and need no other lock. */

/* A zeroed note record followed by a copy of the `dataLength` bytes at data,
 * savedDataP and savedDataLength set; null when no memory is left. */
dockelCreateInstance_t* allocateLocalNote(const unsigned char* data, uint32_t dataLength);

/* Gives back what allocateLocalNote handed out (freeDockel does this for a
 * local note after unchaining it). */
void releaseLocalNote(dockelCreateInstance_t* note);

/* ---- Release. ------------------------------------------------------------
 * Caller holds dockelChainMutex and, for a shared note, its segment's lock. */

/* Takes the note off every chain the calling process may touch; leaves the
 * note's own links as they were. */
void unchainDockel(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex);

/* unchainDockel, then gives the note's storage back (a local note with its
 * savedDataP buffer).  Never pass a private copy: free that directly. */
void freeDockel(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex);

/* freeDockel for a caller that holds dockelChainMutex but no segment lock:
 * takes the lock of a shared note's segment around it. */
void freeDockelLocking(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex);

/* freeDockelLocking for a note this process made, counting its end: on its Create node
 * (expired or deleted; usedUp for a shared note another process had already used up) and,
 * for a shared note still on the segment indexes, in its segment's counters.  Caller holds
 * dockelChainMutex and no segment lock. */
void releaseDockel(dockelCreateInstance_t* note, noteEnd_t why) REQUIRES(dockelChainMutex);

/* ---- Indexes. ----------------------------------------------------------- */

/* Links a fully built note into the three local indexes (and, for a shared
 * scope, the segment's).  Caller holds dockelChainMutex. */
void updateAllIndexes(dockelCreateInstance_t* note, int scope) REQUIRES(dockelChainMutex);

/* Finds the notes whose key equals `key` (DOCKEL_ID_LENGTH bytes, or
 * DOCKEL_BOTH_KEY_LENGTH for INDEX_BOTH; ignored for INDEX_ALL) and, when
 * dockelName is not null, whose Create node has that DockelName.  Returns the
 * count and stores through matchTableP a malloc'ed array of that many notes
 * (null when 0); local notes are listed themselves, shared notes as private
 * copies.  The caller frees the private copies (isGlobal TRUE) and the table.
 * When the table cannot be grown the search stops and returns what it has
 * found so far.  Caller holds dockelChainMutex. */
int searchIndex(const CciChar* dockelName, const unsigned char* key, int indexType, int scope,
                dockelCreateInstance_t*** matchTableP) REQUIRES(dockelChainMutex);

/* A private copy of a shared note: a process-heap copy of its whole block with
 * the name and data handles turned into addresses inside the copy (null for
 * -1).  Null when the process heap has no room.  The caller holds
 * dockelChainMutex and the note's segment lock, and frees the copy with
 * free(). */
globalDockelCreateInstance_t* copyFromGlobalToLocal(const dockelCreateInstance_t* note)
    REQUIRES(dockelChainMutex);

/* ---- Listing. ----------------------------------------------------------- */

/* One note as a listing shows it, read under the locks that guard its fields. */
struct dockelView_t {
    const dockelCreateInstance_t* note; /* valid only inside the visitor */
    unsigned char msgId[DOCKEL_ID_LENGTH];
    unsigned char correlId[DOCKEL_ID_LENGTH];
    int32_t scope;
    int64_t createdTime; /* milliseconds since the epoch */
    int64_t timeoutTime; /* 0 when the note does not expire */
    int32_t numTimesApplied;
    int32_t numberOfApplications; /* 0: unlimited */
    uint32_t storedBytes;         /* local: the serialised tree; shared: the whole block */
    bool usedUpElsewhere;         /* shared note another process used up (on the dead chain) */
};

/* Where a walk over this process's notes stands: after the note with this MsgId and creation
 * sequence (nowhere yet while started is false). */
struct dockelWalkPosition_t {
    bool started;
    unsigned char msgId[DOCKEL_ID_LENGTH];
    uint64_t sequence;
};

typedef void (*dockelVisitor_t)(const dockelView_t& view, void* data);

/* Visits, in (MsgId, creation) order, at most `batch` notes of this process (local and shared
 * ones it made) that come after *positionP, and moves *positionP past them. Takes
 * dockelChainMutex for the step (and a shared note's segment lock while its fields are read)
 * and calls visit under it: the visitor copies what it needs and returns quickly, and may
 * read the note's Create node (view.note->deployedCreateP). Returns the number visited, 0 at
 * the end. A note made or removed between two steps may be seen or not; no note is seen
 * twice, and every note that lives through the whole walk is seen. The caller holds no lock. */
int walkDockels(dockelWalkPosition_t* positionP, int batch, dockelVisitor_t visit, void* data);

/* ---- Shared scopes. ----------------------------------------------------- */

/* Makes the process ready to use the segment of scope (SCOPE_BROKER or SCOPE_PLATFORM), once
 * per scope: sizes, names and attaches it, registers the execution group (cleaning up after a
 * dead predecessor of the same group), and starts the garbage collector if none runs. The
 * caller may hold dockelChainMutex. Returns TT_SUCCESS (also when already attached);
 * TT_FAILED_TO_ATTACH_GLOBAL_STORAGE (nothing attached; a later call tries again);
 * TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR (the segment stays attached and
 * registered); TT_FAILED for a scope that is neither. May raise message 17, 18 or 22 from the
 * registry update; the segment then stays attached and the locks are released. */
int attachSharedMemoryIfRequired(nodeContext_t* contextP, int scope);

/* Takes this execution group out of the registry of every segment the process has attached
 * and detaches them (the last process to leave a segment removes it). Takes
 * shmemInitTermMutex and each segment's global lock itself; the caller may hold
 * dockelChainMutex, and makes sure the garbage collector no longer runs. */
void detachSharedMemory(void);

/* ---- Diagnostics. ------------------------------------------------------- */

/* Checks the invariants listed at the top of this header over all deployed
 * Create nodes of the process.  TT_SUCCESS, or TT_FAILED with an error trace
 * line naming the first broken rule (also in message, truncated to
 * messageSize bytes, when message is not null).  Caller holds
 * dockelChainMutex. */
int checkDockelChains(char* message = nullptr, std::size_t messageSize = 0)
    REQUIRES(dockelChainMutex);

/* In the invariant-checking build (node/node.h): checkDockelChains, ending the
 * process with its message on a fault; `what` names the change just made.
 * Nothing in other builds.  Caller holds dockelChainMutex. */
void checkStoreInvariants(const char* what) REQUIRES(dockelChainMutex);

/* Number of notes currently on the local MsgId index (all notes made in
 * this process).  Caller holds dockelChainMutex. */
int countDockels(void) REQUIRES(dockelChainMutex);

#endif /* DOCKEL_STORE_STORE_H */
