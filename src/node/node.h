/*
 * node: the records every module of the plug-in works on, and the process-wide state they
 * share. The note record (one stored note; store/store.h describes its chains and indexes),
 * the node context of a deployed node, the deployed record of each node class, the broker
 * identity of the process, and the process-wide locks and condition variables (created once
 * by the factory call and never destroyed).
 *
 * Locks, outermost first:
 *   dockelChainMutex     deployed-record chains and counts, every note chain
 *                        and index of the process, the alarm chain, the
 *                        worker-thread flags, the message-flow registry, the
 *                        broker identity while it is being filled;
 *   shmemInitTermMutex   attaching and detaching segments;
 *   a segment's global lock.
 * alarmThreadWorkCondVar is bound to dockelChainMutex, shmemThreadWorkCondVar
 * to shmemThreadWorkMutex; the start-up handshakes use alarmThreadSyncMutex /
 * shmemThreadSyncMutex alone. No thread that holds a segment lock waits for
 * dockelChainMutex.
 *
 * Chain invariants (each class; A is the class's anchor record):
 *   A.prevP is the newest record, or null when the chain is empty;
 *   walking prevP from A visits every record once, newest first, and ends at null;
 *   for every record R on the chain: R.nextP->prevP == R (R.nextP is A for the newest);
 *   the class count equals the number of records on the chain.
 * checkDeployedChains() verifies them.
 */
#ifndef DOCKEL_NODE_NODE_H
#define DOCKEL_NODE_NODE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "retcodes/retcodes.h"
#include "threads/threads.h"

struct attributeTableEntry_t; /* plugin/plugin.h */
struct deployedDockelCreate_t;
struct terminalListEntry_t; /* plugin/plugin.h */

/* Byte length of a MsgId or CorrelId, and of the Both key (the two together). */
#define DOCKEL_ID_LENGTH 24
#define DOCKEL_BOTH_KEY_LENGTH 48

/* segmentState of a shared note. */
#define SEGMENT_NOTE_UNLINKED 0 /* on no segment chain (being built, or being released) */
#define SEGMENT_NOTE_INDEXED 1  /* on the segment's three indexes */
#define SEGMENT_NOTE_DEAD 2     /* on the segment's dead chain */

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

/* Node classes (nodeContext_t::nodeType). */
#define NODE_TYPE_CREATE 1
#define NODE_TYPE_APPLY 2
#define NODE_TYPE_DELETE 3

/* How an Apply node matches (deployedDockelApply_t::matchValue), from its MatchOn property. */
#define MATCH_TYPE_MSGID_MSGID 1       /* "MsgId=OldMsgId" */
#define MATCH_TYPE_MSGID_CORRELID 2    /* "MsgId=OldCorrelId" */
#define MATCH_TYPE_CORRELID_CORRELID 3 /* "CorrelId=OldCorrelId" */
#define MATCH_TYPE_CORRELID_MSGID 4    /* "CorrelId=OldMsgId" (default) */
#define MATCH_TYPE_BOTH 5              /* "MsgId+CorrelId=OldMsgId+OldCorrelId" */
#define MATCH_TYPE_ALL 6               /* "AllMessages" and any other text */

/* A Create node's timeoutSeconds when it has no timeout (a configured 0). */
#define DOCKEL_NO_TIMEOUT 2147483647

/* Sizes of the broker identity globals, terminator included. */
#define BROKER_NAME_LENGTH 257
#define EXECUTION_GROUP_NAME_LENGTH 257
#define QUEUE_MANAGER_NAME_LENGTH 49
#define MESSAGE_FLOW_NAME_LENGTH 257

/*
 * One deployed node. Allocated zeroed by createNodeContext, freed by deleteNodeContext.
 * The attribute table and terminal lists are described in plugin/plugin.h.
 */
struct nodeContext_t {
    CciNode* nodeObject;                      /* the broker's node; owns the terminals */
    attributeTableEntry_t* attributeTableP;   /* newest entry first */
    terminalListEntry_t* inputTerminalListP;  /* newest entry first */
    terminalListEntry_t* outputTerminalListP; /* newest entry first */
    CciChar* nodeNameP;        /* owned copy of the class name; evaluate dispatches on it */
    CciChar* labelP;           /* owned copy of the "label" property; null until set */
    CciChar* messageFlowNameP; /* the message-flow registry's copy; not owned */
    int32_t nodeType;          /* NODE_TYPE_* */
    void* deployedP;           /* deployedDockelCreate_t / _Apply_t / _Delete_t by nodeType */
};

/*
 * Deployed records: what message processing reads. Every field is guarded by
 * dockelChainMutex (processAttribute changes them under it).
 */
struct deployedDockelCreate_t {
    CciChar* dockelNameP;         /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataFromP;       /* owned; "Root" or beginning "Root." */
    int32_t timeoutSeconds;       /* DOCKEL_NO_TIMEOUT when configured as 0 */
    int32_t numberOfApplications; /* as configured, unchecked */
    int32_t scope;                /* SCOPE_* */
    dockelCreateInstance_t instanceChainAnchor; /* notes this node made, newest first;
                                                   only the instance links are used */
    noteCounters_t counters;                    /* atomics, no lock (noteCounters_t) */
    nodeContext_t* contextP;                    /* the node's context (label, flow) */
    deployedDockelCreate_t* prevP;              /* older record; null at the oldest */
    deployedDockelCreate_t* nextP;              /* newer record; the anchor for the newest */
};

struct deployedDockelApply_t {
    CciChar* dockelNameP;    /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataToP;    /* owned; begins "Root." */
    int32_t matchValue;      /* MATCH_TYPE_* */
    int32_t scope;           /* SCOPE_* */
    noteCounters_t counters; /* atomics, no lock (noteCounters_t) */
    nodeContext_t* contextP; /* the node's context (label, flow) */
    deployedDockelApply_t* prevP;
    deployedDockelApply_t* nextP;
};

struct deployedDockelDelete_t {
    CciChar* dockelNameP;    /* owned; null until a non-empty DockelName is set */
    CciChar* copyDataFromP;  /* owned; "Root" or beginning "Root." */
    int32_t scope;           /* SCOPE_* */
    noteCounters_t counters; /* atomics, no lock (noteCounters_t) */
    nodeContext_t* contextP; /* the node's context (label, flow) */
    deployedDockelDelete_t* prevP;
    deployedDockelDelete_t* nextP;
};

/* ---- globals (guarded by dockelChainMutex unless said otherwise) -------------------------- */

/* Process-wide locks and conditions; created by bipGetMessageflowNodeFactory, never destroyed. */
extern threadMutex_t dockelChainMutex;
extern threadMutex_t alarmThreadSyncMutex;
extern threadMutex_t shmemInitTermMutex;
extern threadMutex_t shmemThreadWorkMutex;
extern threadMutex_t shmemThreadSyncMutex;
extern threadCondVar_t alarmThreadWorkCondVar; /* with dockelChainMutex */
extern threadCondVar_t alarmThreadSyncCondVar; /* with alarmThreadSyncMutex */
extern threadCondVar_t shmemThreadWorkCondVar; /* with shmemThreadWorkMutex */
extern threadCondVar_t shmemThreadSyncCondVar; /* with shmemThreadSyncMutex */

/* Anchor records of the three chains; scope preset to SCOPE_EXECUTION_GROUP. */
extern deployedDockelCreate_t dockelCreateAnchor GUARDED_BY(dockelChainMutex);
extern deployedDockelApply_t dockelApplyAnchor GUARDED_BY(dockelChainMutex);
extern deployedDockelDelete_t dockelDeleteAnchor GUARDED_BY(dockelChainMutex);
extern deployedDockelCreate_t* const dockelCreateAnchorP PT_GUARDED_BY(dockelChainMutex);
extern deployedDockelApply_t* const dockelApplyAnchorP PT_GUARDED_BY(dockelChainMutex);
extern deployedDockelDelete_t* const dockelDeleteAnchorP PT_GUARDED_BY(dockelChainMutex);

/* Number of records on each chain. */
extern int32_t numDockelCreateNodes GUARDED_BY(dockelChainMutex);
extern int32_t numDockelApplyNodes GUARDED_BY(dockelChainMutex);
extern int32_t numDockelDeleteNodes GUARDED_BY(dockelChainMutex);

/* This process's id, read once by bipGetMessageflowNodeFactory. Read-only afterwards. */
extern int32_t currentPID;
/* Shown in the trace banner. */
extern const char patchLevel[];

/*
 * Broker identity, filled once per process by the first node context (under
 * dockelChainMutex); read-only once brokerInfoObtained is TRUE. A name longer
 * than its buffer is cut at the last whole character that fits. brokerName is
 * empty before the first node context exists.
 */
extern char brokerName[BROKER_NAME_LENGTH];
extern char executionGroupName[EXECUTION_GROUP_NAME_LENGTH];
extern char queueManagerName[QUEUE_MANAGER_NAME_LENGTH];
extern CciChar brokerNameUC[BROKER_NAME_LENGTH];
extern CciChar executionGroupNameUC[EXECUTION_GROUP_NAME_LENGTH];
extern CciChar queueManagerNameUC[QUEUE_MANAGER_NAME_LENGTH];
extern bool_t brokerInfoObtained;
/*
 * TRUE when the broker deploys the nodes only to check a flow (its information record says so):
 * nothing will run, so a scope of Broker or Platform attaches no segment. Set from the record
 * by every createNodeContext, under dockelChainMutex.
 */
extern bool_t deploymentCheckOnly GUARDED_BY(dockelChainMutex);

/* Message source of every log entry and exception of the plug-in: "FLOWV2_dockel". */
extern const CciChar dockelMessageSource[];

/*
 * The invariant-checking build (CMake option DOCKEL_CHECK_INVARIANTS): after every change of
 * the deployed-record chains, the process's note chains, a segment's indexes and a segment's
 * heap, the module that made the change runs the checker of what it changed; a checker that
 * finds a fault ends the process through invariantBroken. Other builds run no checker.
 */
#ifdef DOCKEL_CHECK_INVARIANTS
inline constexpr bool invariantsChecked = true;
#else
inline constexpr bool invariantsChecked = false;
#endif

/* Writes "dockel: invariant broken after <what>: <message>" to standard error and aborts the
 * process (so that a core dump or a supervisor shows where). */
[[noreturn]] void invariantBroken(const char* what, const char* message);

/* callersTraceEnvironmentVariable (traceinit/traceinit.h) is defined by this module as
 * "DOCKEL_PLUGIN_TRACE". */

#endif /* DOCKEL_NODE_NODE_H */
