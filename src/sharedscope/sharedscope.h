/*
 * sharedscope: the segment of a shared scope (Broker or Platform) as the note
 * store sees it: its control block, handles, key, name and size, the
 * execution-group registry inside each segment, and the rules every user of
 * global storage follows when an allocation fails or the heap reports damage.
 * Attaching a segment and the clean-up after a dead process of the same
 * execution group use the note store and live there (store/store.h).
 *
 * The global-storage control block (sharedMemoryCB_t) sits at offset 0 of
 * every segment, ahead of the segment control block and the heap (shmem.h).
 * It anchors every chain kept in the segment with dummy records, so that
 * every real element has a predecessor and unlinking never special-cases the
 * first one:
 *    indexAnchor            heads the segment's MsgId, CorrelId, Both indexes
 *                           (nextGlobalMsgIdP, nextGlobalCorrelIdP, nextGlobalBothP)
 *    deadAnchor             heads the dead chain (nextGlobalP / prevGlobalP)
 *    executionGroupAnchor   heads the registry (nextHandle / prevHandle)
 *    unorderedAnchor        heads the unordered lists of the MsgId, CorrelId and Both
 *                           indexes: notes not yet placed in their order (store/segment.h)
 * and, after the counters, the MsgId index's run table (runTableHandle: a block of the heap,
 * 0 until a process makes it; store/segment.h).
 * Every reference stored in a segment is a handle: a signed 32-bit byte
 * offset from the segment start (= the control block), -1 for none.
 *
 * Registry invariants (per segment, under its global lock):
 *    at most one entry per fully qualified name brokerName "_" executionGroupName;
 *    entry.prev->next == entry, entry.next->prev == entry (the anchor for the first);
 *    new entries are linked directly after the anchor (newest first);
 *    an entry outlives its process until the next process of the group takes it over.
 *
 * Locks, outermost first: dockelChainMutex (held by callers that change a
 * node's attributes), shmemInitTermMutex (attach and detach), one segment's
 * global lock. Every function here other than getSharedSegmentSize, the key helpers and
 * wakeGarbageCollectorAndWait expects the caller to hold the global lock of the scope it names.
 *
 * Fatal failures. sharedMemoryExceptionThrown is set the first time a
 * shared-memory failure is raised as a broker exception. A later failure of
 * the same kind in the process ends the process with exit status 1, after an
 * error trace line and an error log record that say why (a supervisor must be
 * able to tell such an end from an orderly one).
 */
#ifndef DOCKEL_SHAREDSCOPE_SHAREDSCOPE_H
#define DOCKEL_SHAREDSCOPE_SHAREDSCOPE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "node/node.h"
#include "retcodes/retcodes.h"

/* ---- Records in the segment ------------------------------------------------------------- */

#pragma pack(push, 4)
/* One execution group that uses the segment; a 16-byte segment-heap block. */
struct executionGroupEntry_t {
    int32_t nameHandle; /* block holding brokerName "_" executionGroupName, 8-bit, zero byte */
    int32_t pid;        /* process that serves the execution group now */
    int32_t nextHandle; /* next (older) entry, -1 at the end */
    int32_t prevHandle; /* previous entry; the anchor's handle for the first */
};

/*
 * The event counters of one segment, over the shared notes of every process attached to it,
 * always on. It lies at an 8-byte boundary of the control block (the segment starts on a page)
 * and is reached through segmentCounters(); the event fields are written with relaxed atomic
 * adds (countSegmentEvent), whatever lock the writer holds, so a counter can lag its event by
 * at most the one update of a process killed in between. live and dead change only inside a
 * must-complete change of the segment indexes (store/segment.cpp) and a repair recounts them,
 * so under the segment lock they always equal the lengths of the chains:
 *    live == notes on the MsgId index, dead == notes on the dead chain.
 * Which event counts what:
 *    created       notes linked into the segment
 *    applied       notes handed to an Apply evaluation (one per note and message)
 *    usedUp        notes applied for the last time
 *    expired       live notes that expired
 *    deleted       live notes removed by a Delete node
 *    undeployed    live notes removed with their undeployed Create node
 *    reclaimed     live notes of a dead process freed by its successor
 *    storageFull   notes (and registry entries) refused because the heap stayed full
 *    copyFailures  notes skipped because no private copy could be made of them
 * so that, at every moment a process holds the lock outside a change:
 *    live == created - usedUp - expired - deleted - undeployed - reclaimed
 * (repair aside: a note whose release was under way when its process died is freed uncounted).
 */
struct segmentCounters_t {
    uint64_t created;
    uint64_t applied;
    uint64_t usedUp;
    uint64_t expired;
    uint64_t deleted;
    uint64_t undeployed;
    uint64_t reclaimed;
    uint64_t storageFull;
    uint64_t copyFailures;
    uint64_t live;
    uint64_t dead;
};

/* The global-storage control block at offset 0 of every segment. */
struct sharedMemoryCB_t {
    int32_t length; /* sizeof(sharedMemoryCB_t) */
    globalDockelCreateInstance_t indexAnchor;
    globalDockelCreateInstance_t deadAnchor;
    executionGroupEntry_t executionGroupAnchor;
    /* The segment indexes' must-complete record (segment lock): the note whose segment chains
     * a process is changing, and that process; -1 and 0 outside a change. A holder of the lock
     * that finds it set knows that a process died inside the change and repairs the chains
     * (store/segment.cpp) before anyone walks them. */
    int32_t indexUpdateHandle;
    int32_t indexUpdatePid;
    int32_t reserved; /* 0; puts the counters on an 8-byte boundary */
    /* Reach it through segmentCounters(): a pointer to a packed member loses its alignment. */
    unsigned char countersBytes[sizeof(segmentCounters_t)];
    globalDockelCreateInstance_t unorderedAnchor;
    /* The MsgId index's table of run heads (segment lock): runTableSlots slots of 8 bytes at
     * runTableHandle (0 while there is none; slots 0 while it is being made); the hash's
     * secret seed. */
    int32_t runTableHandle;
    int32_t runTableSlots;
    uint64_t runTableSeed;
};
#pragma pack(pop)

static_assert(sizeof(executionGroupEntry_t) == 16);
static_assert(offsetof(sharedMemoryCB_t, indexAnchor) == 4); /* anchors first */
static_assert(offsetof(sharedMemoryCB_t, deadAnchor) == 404);
static_assert(offsetof(sharedMemoryCB_t, executionGroupAnchor) == 804);
static_assert(offsetof(sharedMemoryCB_t, indexUpdateHandle) == 820);
static_assert(offsetof(sharedMemoryCB_t, countersBytes) == 832);
static_assert(offsetof(sharedMemoryCB_t, countersBytes) % alignof(segmentCounters_t) == 0);
static_assert(sizeof(segmentCounters_t) == 88);
static_assert(offsetof(sharedMemoryCB_t, unorderedAnchor) == 920);
static_assert(offsetof(sharedMemoryCB_t, runTableHandle) == 1320);
static_assert(sizeof(sharedMemoryCB_t) == 1336);
/* Handles of the anchors' link words, as other processes of this build see them. */
static_assert(offsetof(sharedMemoryCB_t, indexAnchor) +
                  offsetof(globalDockelCreateInstance_t, instance.nextGlobalMsgIdP) ==
              184);
static_assert(offsetof(sharedMemoryCB_t, deadAnchor) +
                  offsetof(globalDockelCreateInstance_t, instance.nextGlobalP) ==
              576);
static_assert(offsetof(sharedMemoryCB_t, executionGroupAnchor) +
                  offsetof(executionGroupEntry_t, nextHandle) ==
              812);

/* The counters of the segment whose control block is cb. */
inline segmentCounters_t* segmentCounters(sharedMemoryCB_t* cb) {
    return reinterpret_cast<segmentCounters_t*>(reinterpret_cast<unsigned char*>(cb) +
                                                offsetof(sharedMemoryCB_t, countersBytes));
}

/* Handle of the registry anchor: the first entry's prevHandle. */
constexpr int32_t EXECUTION_GROUP_ANCHOR_HANDLE =
    static_cast<int32_t>(offsetof(sharedMemoryCB_t, executionGroupAnchor));

/* The template every process hands to shmAttach (only the creator's copy is used): every word
 * 0 except length; in both dummy note records scope SCOPE_EXECUTION_GROUP and savedData,
 * the eight link handles, the nine tree handles and the three name handles -1; in the dummy
 * entry all handles -1; indexUpdateHandle -1. */
const sharedMemoryCB_t& sharedMemoryCBTemplate(void);

/* ---- Process globals -------------------------------------------------------------------- */

/* Written under shmemInitTermMutex by attach and detach; read anywhere. */
extern std::atomic<bool_t> sharedMemoryAttached_Broker;
extern std::atomic<bool_t> sharedMemoryAttached_Platform;
extern std::atomic<sharedMemoryCB_t*> sharedMemoryCBP_Broker; /* null when not attached */
extern std::atomic<sharedMemoryCB_t*> sharedMemoryCBP_Platform;

extern const char sharedSegmentEnvironmentVariableName[]; /* "DOCKEL_SHARED_MEMORY_KSIZE" */
#define SHARED_SEGMENT_DEFAULT_KSIZE 64

/* Sticky: a shared-memory failure has been raised as a broker exception. */
extern std::atomic<bool_t> sharedMemoryExceptionThrown;
/* Set by the garbage collector each time it finishes a pass; cleared by a waiter. */
extern std::atomic<bool_t> sharedMemoryGarbageCollectorHasRun;

/* Longest wait for one collector pass in wakeGarbageCollectorAndWait. */
#define GARBAGE_COLLECTOR_WAIT_MS 10000

/* ---- Keys and size ---------------------------------------------------------------------- */

#define PLATFORM_SEGMENT_KEY 0x444F434Bu /* "DOCK" read as a big-endian number */

/* The Broker key for a broker name: from PLATFORM_SEGMENT_KEY, for every character c (as a
 * signed 8-bit value): key ^= c << 8; key += c; key <<= 1 (32-bit, carries dropped). An
 * empty name gives the Platform key. */
uint32_t brokerSegmentKey(const char* brokerNameP);

/* The five-byte segment name for a key: the key in native byte order, then a zero byte. */
void segmentNameFromKey(uint32_t key, char nameP[5]);

/* Segment size in bytes from the variable (kilobytes): unset gives defaultSize; a value that
 * is below defaultSize or not a decimal number gives defaultSize; no upper bound, but a value
 * whose byte count does not fit an int gives defaultSize too (with an error trace line). */
int getSharedSegmentSize(const char* environmentVariableName, int defaultSize);

/* ---- Handles ---------------------------------------------------------------------------- */

/* The control block (segment start) of a scope, null when not attached. */
inline sharedMemoryCB_t* segmentBase(bool_t scopeIsBroker) {
    return (scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform)
        .load(std::memory_order_acquire);
}
/* Adds count to one counter (a member pointer such as &segmentCounters_t::expired) of the
 * scope's segment; nothing when the process has no segment of that scope. */
inline void countSegmentEvent(bool_t scopeIsBroker, uint64_t segmentCounters_t::*counter,
                              uint64_t count = 1) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb != nullptr)
        std::atomic_ref<uint64_t>(segmentCounters(cb)->*counter)
            .fetch_add(count, std::memory_order_relaxed);
}
/* -1 gives null; otherwise segment start + handle. */
inline void* handleToAddress(int32_t handle, bool_t scopeIsBroker) {
    return handle == -1 ? nullptr
                        : reinterpret_cast<unsigned char*>(segmentBase(scopeIsBroker)) + handle;
}
/* null gives -1; otherwise address - segment start. */
inline int32_t addressToHandle(const void* address, bool_t scopeIsBroker) {
    return address == nullptr
               ? -1
               : static_cast<int32_t>(static_cast<const unsigned char*>(address) -
                                      reinterpret_cast<unsigned char*>(segmentBase(scopeIsBroker)));
}
/* The handle at byte offset `offset` of a note record (a link of a chain or tree), and its
 * update; offsetof a handle field of dockelCreateInstance_t. */
inline int32_t readHandle(const dockelCreateInstance_t* note, std::size_t offset) {
    int32_t handle;
    std::memcpy(&handle, reinterpret_cast<const unsigned char*>(note) + offset, sizeof handle);
    return handle;
}
inline void writeHandle(dockelCreateInstance_t* note, std::size_t offset, int32_t handle) {
    std::memcpy(reinterpret_cast<unsigned char*>(note) + offset, &handle, sizeof handle);
}
/* A shared note's segment: Broker for SCOPE_BROKER, Platform for any other scope. */
inline bool_t noteScopeIsBroker(const dockelCreateInstance_t* note) {
    return note->scope == SCOPE_BROKER ? TRUE : FALSE;
}

/* ---- Segment chains of notes (caller holds the segment's global lock) -------------------- */

/* The two handle links of one segment chain, as byte offsets in the note record. */
struct globalChain_t {
    std::size_t next;
    std::size_t prev;
};
inline constexpr globalChain_t GLOBAL_DEAD_CHAIN{offsetof(dockelCreateInstance_t, nextGlobalP),
                                                 offsetof(dockelCreateInstance_t, prevGlobalP)};
inline constexpr globalChain_t GLOBAL_MSGID_CHAIN{
    offsetof(dockelCreateInstance_t, nextGlobalMsgIdP),
    offsetof(dockelCreateInstance_t, prevGlobalMsgIdP)};
inline constexpr globalChain_t GLOBAL_CORRELID_CHAIN{
    offsetof(dockelCreateInstance_t, nextGlobalCorrelIdP),
    offsetof(dockelCreateInstance_t, prevGlobalCorrelIdP)};
inline constexpr globalChain_t GLOBAL_BOTH_CHAIN{offsetof(dockelCreateInstance_t, nextGlobalBothP),
                                                 offsetof(dockelCreateInstance_t, prevGlobalBothP)};

/* The note after `note` on the chain (null at the end), in the segment of scopeIsBroker. */
dockelCreateInstance_t* globalNextOf(const dockelCreateInstance_t* note, const globalChain_t& chain,
                                     bool_t scopeIsBroker);
/* Links note directly after `at` (an anchor or a note on the chain). */
void linkGlobalNoteAfter(const globalChain_t& chain, dockelCreateInstance_t* at,
                         dockelCreateInstance_t* note, bool_t scopeIsBroker);
/* Takes note off the chain; its own links stay as they were. A back link left stale by a
 * process that died inside linkGlobalNoteAfter is detected and the predecessor found from the
 * chain's anchor; a note that is not on the chain is left alone. */
void unlinkGlobalNote(const globalChain_t& chain, dockelCreateInstance_t* note,
                      bool_t scopeIsBroker);

/* ---- The registry --------------------------------------------------------------------- */

/* This process's entry (by fully qualified name), or null. Global lock held. */
executionGroupEntry_t* findExecutionGroupEntry(bool_t scopeIsBroker);
/* A new entry with its name, linked after the anchor, pid 0. Global lock held. Raises message
 * 17 (no storage, also on retry) or 18 (other failure); nothing is left allocated then. */
executionGroupEntry_t* createNewExecutionGroupEntry(bool_t scopeIsBroker);
/* Unlinks and frees this process's entry, removes its pid from the pid list and frees the
 * list when no process is left. Global lock held. Heap damage: message 22. */
void removeExecutionGroupFromGlobalStorage(bool_t scopeIsBroker);
/* ---- Failure rules ---------------------------------------------------------------------- */

/* The storage rule: memSize bytes from the scope's heap. When the heap is full and
 * collectorMayRun is TRUE, the collector is woken for one pass (wakeGarbageCollectorAndWait)
 * and the allocation tried once more; with collectorMayRun FALSE (the caller holds
 * dockelChainMutex or a segment lock, which a pass needs) it is simply tried once more.
 * Still full: sharedMemoryExceptionThrown set, message 17. Another failure: message 18. Ends
 * the process (status 1) when sharedMemoryExceptionThrown was already set after the first
 * try. `function` names the caller in the exception. */
void* allocateGlobalStorage(int memSize, bool_t lockAlreadyTaken, bool_t scopeIsBroker,
                            bool_t collectorMayRun, const char* function);

/* Set on the calling thread when allocateGlobalStorage refuses an allocation for want of room
 * (message 17); its caller clears it before the call and reads it when the exception passes. */
extern thread_local bool storageRefusedOnThisThread;

/* Wakes the collector and waits (bounded by GARBAGE_COLLECTOR_WAIT_MS) until it has finished
 * one whole pass. The caller must hold neither dockelChainMutex nor a segment lock. FALSE
 * when no collector runs, it is stopping, or the pass did not end in time. */
bool_t wakeGarbageCollectorAndWait(void);

/* The heap-error rule for a shmFree result: one of the five heap-damage codes sets
 * sharedMemoryExceptionThrown and raises message 22 with the code's text, or ends the process
 * (status 1) when the flag was already set. Any other result is ignored. */
void handleSharedMemoryFreeResult(int rc, const char* function);

/* The text of a heap-damage code, null for any other code. */
const char* heapErrorText(int rc);

/* Ends the process with exit status 1 after an error trace line and an error log record
 * (message 18) saying that a shared-memory failure followed an earlier one. */
[[noreturn]] void sharedMemoryFatalExit(const char* function);

#endif /* DOCKEL_SHAREDSCOPE_SHAREDSCOPE_H */
