/*
 * The note store: note records, their chains and indexes, the search, note
 * release and the arming of timeouts.  The behaviours that use it live in
 * create/, apply/ and delete/, the alarm thread in alarm/, the segment side
 * of the indexes in store/segment.h.
 *
 * A note ("dockel") is what a Create node leaves for one message: the
 * message's MsgId and CorrelId, a serialised copy of one subtree of it, a
 * reference to the Create node that made it, an application counter and an
 * expiry time.  A local note is a dockelCreateInstance_t in process memory
 * together with a separate buffer for the serialised tree.  A shared note is
 * one globalDockelCreateInstance_t block in a segment heap; it begins with a
 * complete dockelCreateInstance_t.
 *
 * Ownership
 *  - A local note and its savedDataP buffer belong to the store and are
 *    released together by freeDockel.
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
 * link), ordered by (key, sequence).  Insertion finds its place, a search
 * the start of its key's run, and removal its note in O(log n) expected
 * time, whatever the order of the keys; the chains are what searches walk.
 *
 * Invariants (checked by checkDockelChains):
 *    every note on an index is on exactly one instance chain, and vice versa;
 *    every note on the alarm chain is a note of this process;
 *    next->prev == self on every link of every chain;
 *    every index chain is strictly ascending by (key, sequence), the alarm
 *    chain by (timeoutTime, sequence);
 *    each tree holds exactly the notes of its chain, and no child's
 *    priority exceeds its parent's.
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

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "retcodes/retcodes.h"

struct deployedDockelCreate_t; /* dockel/dockel.h */
struct nodeContext_t;          /* dockel/dockel.h */

/* Byte length of a MsgId or CorrelId, and of the Both key (the two together). */
#define DOCKEL_ID_LENGTH 24
#define DOCKEL_BOTH_KEY_LENGTH 48

/* segmentState of a shared note. */
#define SEGMENT_NOTE_UNLINKED 0 /* on no segment chain (being built, or being released) */
#define SEGMENT_NOTE_INDEXED 1  /* on the segment's three indexes */
#define SEGMENT_NOTE_DEAD 2     /* on the segment's dead chain */

/* Index types passed to searchIndex. INDEX_ALL matches every note and walks the MsgId index. */
#define INDEX_MSGID 1
#define INDEX_CORRELID 2
#define INDEX_BOTH 3
#define INDEX_ALL 4

/*
 * The note record.  A process-local note is exactly this record.
 *
 * Shared notes place this record at the start of a segment-heap block, and
 * segment-heap blocks are only 4-byte aligned, so the record is packed to a
 * 4-byte alignment.  Read and write its pointer fields directly by name
 * (note->nextMsgIdP), or through byte copies; never through a pointer or
 * reference to the field or a pointer to member, which assume 8-byte
 * alignment (the compiler rejects the first; UBSan reports the others).
 *
 * Pointer fields are process addresses; the eight handle fields are 32-bit
 * byte offsets from the start of the note's segment (-1 none) and stay 0 in
 * a local note.  A new record is zero-filled before use.
 */
#pragma pack(push, 4)
struct dockelCreateInstance_t {
    unsigned char msgId[DOCKEL_ID_LENGTH];    /* MsgId of the message that made the note */
    unsigned char correlId[DOCKEL_ID_LENGTH]; /* its CorrelId; directly after msgId, so the two
                                                 form the 48-byte key of the Both index */
    deployedDockelCreate_t* deployedCreateP;  /* Create node that made the note, not owned */
    int64_t timeoutTime; /* expiry, milliseconds since the epoch; set only when the node has a
                            timeout (setDockelTimeoutAlarm) */
    int32_t scope;       /* SCOPE_EXECUTION_GROUP, SCOPE_BROKER or SCOPE_PLATFORM */
    bool_t onDeadChain;  /* shared note moved to its segment's dead chain (segment lock) */
    bool_t isGlobal;     /* FALSE: local note; TRUE: shared note or a private copy of one */
    union {
        unsigned char* savedDataP; /* local note, private copy: the serialised tree */
        int32_t savedDataHandle;   /* shared note: handle of the tree inside the block */
    };
    uint32_t savedDataLength; /* byte length of the serialised tree */
    int32_t numTimesApplied;  /* applications so far (shared: under the segment lock) */

    dockelCreateInstance_t* nextInstanceP; /* instance chain of the Create node */
    dockelCreateInstance_t* prevInstanceP;
    dockelCreateInstance_t* nextMsgIdP; /* local MsgId index */
    dockelCreateInstance_t* prevMsgIdP;
    dockelCreateInstance_t* nextCorrelIdP; /* local CorrelId index */
    dockelCreateInstance_t* prevCorrelIdP;
    dockelCreateInstance_t* nextBothP; /* local MsgId+CorrelId index */
    dockelCreateInstance_t* prevBothP;
    dockelCreateInstance_t* nextAlarmP; /* alarm chain */
    dockelCreateInstance_t* prevAlarmP;

    int32_t nextGlobalP; /* segment dead chain (handles, segment lock) */
    int32_t prevGlobalP;
    int32_t nextGlobalMsgIdP; /* segment MsgId index */
    int32_t prevGlobalMsgIdP;
    int32_t nextGlobalCorrelIdP; /* segment CorrelId index */
    int32_t prevGlobalCorrelIdP;
    int32_t nextGlobalBothP; /* segment MsgId+CorrelId index */
    int32_t prevGlobalBothP;

    /* Search trees over the chains (store/treap.h): left and right child per tree. In an
     * anchor the left link is the tree's root. Local trees: dockelChainMutex; segment trees
     * (handles): the segment's global lock. */
    dockelCreateInstance_t* leftMsgIdP;
    dockelCreateInstance_t* rightMsgIdP;
    dockelCreateInstance_t* leftCorrelIdP;
    dockelCreateInstance_t* rightCorrelIdP;
    dockelCreateInstance_t* leftBothP;
    dockelCreateInstance_t* rightBothP;
    dockelCreateInstance_t* leftAlarmP;
    dockelCreateInstance_t* rightAlarmP;
    int32_t leftGlobalMsgIdP;
    int32_t rightGlobalMsgIdP;
    int32_t leftGlobalCorrelIdP;
    int32_t rightGlobalCorrelIdP;
    int32_t leftGlobalBothP;
    int32_t rightGlobalBothP;
    /* Creation order in this process (dockelChainMutex): orders equal keys on the local
     * indexes and equal expiry times on the alarm chain. In instanceAnchor: the last one
     * given out. */
    uint64_t sequence;
    /* Creation order in the segment (segment lock): orders equal keys on the segment
     * indexes. In the segment's index anchor: the last one given out. */
    uint64_t segmentSequence;
    /* Where a shared note belongs in its segment (segment lock): SEGMENT_NOTE_UNLINKED,
     * SEGMENT_NOTE_INDEXED or SEGMENT_NOTE_DEAD. Written before the chains change, so that a
     * repair after a process died inside the change knows where to put the note. */
    int32_t segmentState;
    /* Parent links of the search trees, guarded as their left and right links (the root's
     * parent is null, or -1 for a handle). */
    dockelCreateInstance_t* parentMsgIdP;
    dockelCreateInstance_t* parentCorrelIdP;
    dockelCreateInstance_t* parentBothP;
    dockelCreateInstance_t* parentAlarmP;
    int32_t parentGlobalMsgIdP;
    int32_t parentGlobalCorrelIdP;
    int32_t parentGlobalBothP;
    /* When the note was made, milliseconds since the epoch (what a listing shows as its
     * age); 0 in an anchor. */
    int64_t createdTime;
};

/*
 * A shared note: one segment-heap block that begins with the complete note
 * record, followed by these fields and the variable part (execution-group
 * name as 8-bit text with its zero byte; message-flow name as CciChars with
 * the zero CciChar; the serialised tree; the node's DockelName as CciChars
 * with the zero CciChar when the node has one), with no padding between the
 * pieces.  The CciChar pieces may start at odd offsets: copy them bytewise.
 *
 * In the shared block the three name fields and instance.savedDataHandle are
 * handles; in a private copy (a process-heap copy of the whole block) they
 * are addresses inside the copy and isGlobal stays TRUE.
 */
struct globalDockelCreateInstance_t {
    dockelCreateInstance_t instance;
    int32_t numberOfApplications; /* node's value when the note was made; 0 unlimited */
    int32_t globalLength;         /* byte length of the whole block */
    int32_t ownerPid;             /* currentPID of the process that made the note */
    union {
        char* executionGroupNameP; /* private copy */
        int32_t executionGroupNameHandle;
    };
    union {
        CciChar* messageFlowNameP; /* private copy */
        int32_t messageFlowNameHandle;
    };
    union {
        CciChar* dockelName;      /* private copy; null when the node has no name */
        int32_t dockelNameHandle; /* -1 when the node has no name */
    };
};
#pragma pack(pop)

static_assert(alignof(dockelCreateInstance_t) == 4);
static_assert(offsetof(dockelCreateInstance_t, correlId) ==
              offsetof(dockelCreateInstance_t, msgId) + DOCKEL_ID_LENGTH);
static_assert(offsetof(dockelCreateInstance_t, deployedCreateP) == 48);
static_assert(offsetof(dockelCreateInstance_t, timeoutTime) == 56);
static_assert(offsetof(dockelCreateInstance_t, savedDataP) == 76);
static_assert(offsetof(dockelCreateInstance_t, nextInstanceP) == 92);
static_assert(offsetof(dockelCreateInstance_t, nextGlobalP) == 172);
static_assert(offsetof(dockelCreateInstance_t, leftMsgIdP) == 204);
static_assert(offsetof(dockelCreateInstance_t, leftGlobalMsgIdP) == 268);
static_assert(offsetof(dockelCreateInstance_t, sequence) == 292);
static_assert(offsetof(dockelCreateInstance_t, parentMsgIdP) == 312);
static_assert(offsetof(dockelCreateInstance_t, createdTime) == 356);
static_assert(sizeof(dockelCreateInstance_t) == 364);
static_assert(offsetof(globalDockelCreateInstance_t, numberOfApplications) == 364);
static_assert(offsetof(globalDockelCreateInstance_t, executionGroupNameP) == 376);
static_assert(sizeof(globalDockelCreateInstance_t) == 400);

/*
 * The event counters of one deployed node, kept in its deployed record and
 * always on.  Every field is written with a relaxed atomic add (countEvent)
 * by whichever thread sees the event, whatever lock it holds, and read with
 * readCounter; a reader sees each figure as it was at some moment, not all
 * of them at one moment.  Which node counts what:
 *    created       Create: notes made
 *    applied       Apply: notes written into a message (one per note and message)
 *    usedUp        Apply: notes it applied for the last time; Create: its notes that
 *                  ended used up (counted when this process releases them)
 *    expired       Create: its notes that expired
 *    deleted       Create: its notes removed by a Delete node; Delete: notes removed
 *    noMatch       Apply: messages no note matched; Delete: messages no Create node matched
 *    copyFailures  Create: subtree not found or not serialised; Apply: the stored subtree
 *                  could not be written into the message
 *    storageFull   Create: notes refused because the segment stayed full
 *    outstanding   Create: its notes this process has not released yet (a gauge)
 */
struct noteCounters_t {
    uint64_t created;
    uint64_t applied;
    uint64_t usedUp;
    uint64_t expired;
    uint64_t deleted;
    uint64_t noMatch;
    uint64_t copyFailures;
    uint64_t storageFull;
    uint64_t outstanding;
};

inline void countEvent(uint64_t& counter, uint64_t count = 1) {
    std::atomic_ref<uint64_t>(counter).fetch_add(count, std::memory_order_relaxed);
}
inline void uncountEvent(uint64_t& counter) {
    std::atomic_ref<uint64_t>(counter).fetch_sub(1, std::memory_order_relaxed);
}
inline uint64_t readCounter(uint64_t& counter) {
    return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}

/* Counts one event on the counters of the Create node that made the note (this process's
 * notes only; nothing for a note without a node). */
void countCreatorEvent(const dockelCreateInstance_t* note, uint64_t noteCounters_t::*counter);

/* Why a note ends, for releaseDockel's counting. */
enum class noteEnd_t { expired, deleted, undeployed };

/*
 * Anchors.  instanceAnchor anchors the alarm chain and the three local
 * indexes (each chain uses its own links); its scope is
 * SCOPE_EXECUTION_GROUP.  The three index anchor pointers all point to it.
 * Guarded by dockelChainMutex.
 */
extern dockelCreateInstance_t instanceAnchor;
extern dockelCreateInstance_t* msgIdIndexAnchorP;
extern dockelCreateInstance_t* correlIdIndexAnchorP;
extern dockelCreateInstance_t* bothIndexAnchorP;

/* ---- Release. ------------------------------------------------------------
 * Caller holds dockelChainMutex and, for a shared note, its segment's lock. */

/* Takes the note off every chain the calling process may touch; leaves the
 * note's own links as they were. */
void unchainDockel(dockelCreateInstance_t* note);

/* unchainDockel, then gives the note's storage back (a local note with its
 * savedDataP buffer).  Never pass a private copy: free that directly. */
void freeDockel(dockelCreateInstance_t* note);

/* freeDockel for a caller that holds dockelChainMutex but no segment lock:
 * takes the lock of a shared note's segment around it. */
void freeDockelLocking(dockelCreateInstance_t* note);

/* freeDockelLocking for a note this process made, counting its end: on its Create node
 * (expired or deleted; usedUp for a shared note another process had already used up) and,
 * for a shared note still on the segment indexes, in its segment's counters.  Caller holds
 * dockelChainMutex and no segment lock. */
void releaseDockel(dockelCreateInstance_t* note, noteEnd_t why);

/* ---- Indexes. ----------------------------------------------------------- */

/* Links a fully built note into the three local indexes (and, for a shared
 * scope, the segment's).  Caller holds dockelChainMutex. */
void updateAllIndexes(dockelCreateInstance_t* note, int scope);

/* Finds the notes whose key equals `key` (DOCKEL_ID_LENGTH bytes, or
 * DOCKEL_BOTH_KEY_LENGTH for INDEX_BOTH; ignored for INDEX_ALL) and, when
 * dockelName is not null, whose Create node has that DockelName.  Returns the
 * count and stores through matchTableP a malloc'ed array of that many notes
 * (null when 0); local notes are listed themselves, shared notes as private
 * copies.  The caller frees the private copies (isGlobal TRUE) and the table.
 * When the table cannot be grown the search stops and returns what it has
 * found so far.  Caller holds dockelChainMutex. */
int searchIndex(const CciChar* dockelName, const unsigned char* key, int indexType, int scope,
                dockelCreateInstance_t*** matchTableP);

/* A private copy of a shared note: a process-heap copy of its whole block with
 * the name and data handles turned into addresses inside the copy (null for
 * -1).  Null when the process heap has no room.  The caller holds
 * dockelChainMutex and the note's segment lock, and frees the copy with
 * free(). */
globalDockelCreateInstance_t* copyFromGlobalToLocal(const dockelCreateInstance_t* note);

/* ---- Timeouts. ---------------------------------------------------------- */

/* Sets the note's timeoutTime from its Create node's timeoutSeconds and puts
 * it on the alarm chain after every note that expires no later.  Caller holds
 * dockelChainMutex and signals alarmThreadWorkCondVar afterwards. */
void setDockelTimeoutAlarm(dockelCreateInstance_t* note);

/* Body of the alarm thread (started by the node framework with a node
 * context it does not use): reports itself initialised, then frees expired
 * notes until shutdownAlarmRequested is set.  Returns null. */
void* processAlarms(void* dataP);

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

/* ---- Diagnostics. ------------------------------------------------------- */

/* Checks the invariants listed at the top of this header over all deployed
 * Create nodes of the process.  TT_SUCCESS, or TT_FAILED with an error trace
 * line naming the first broken rule.  Caller holds dockelChainMutex. */
int checkDockelChains(void);

/* Number of notes currently on the local MsgId index (all notes made in
 * this process).  Caller holds dockelChainMutex. */
int countDockels(void);

#endif /* DOCKEL_STORE_STORE_H */
