// shmem: System V shared memory segments for global storage.
//
// A process attaches at most two segments, one per scope: scopeIsBroker TRUE selects the Broker
// segment, FALSE the Platform segment. This module creates or joins a segment by key, lays out its
// fixed areas, owns the segment's process-shared global lock, keeps the list of attached process
// ids, hands out and takes back storage through the segment heap (heap/heap.h), and removes the
// segment when the last process leaves. It knows nothing of what callers store there.
//
// Segment layout (offsets from the segment start; every process must agree on all of it):
//   0                          CBLength bytes   the caller's control block (copied from
//                                               CBInitialisationData by the creator)
//   shmemCBOffset(CBLength)    48 bytes         shmemCB_t: global lock, pid list handle,
//                                               initialised flag. CBLength rounded up to 8, so
//                                               the mutex is naturally aligned.
//   shmemHeapOffset(CBLength)  the rest         the segment heap
// References between objects in a segment are handles: signed 32-bit byte offsets from the
// segment start, -1 for none. The heap's own links are offsets from the heap start.
//
// Locking
//   * The global lock (shmemCB_t::globalLock) is a robust process-shared mutex. It guards the
//     heap, the pid list and everything callers keep in the segment. It is not recursive: a
//     caller that holds it passes lockAlreadyTaken = TRUE to every operation here.
//   * When a process dies holding it, the next locker gets it, the mutex is made consistent,
//     a trace line says so, and if the heap's must-complete record names a process that left
//     the heap inside an update, the new holder repairs the heap (as shmResetWIP(pid) would).
//     A record set without a dead lock holder keeps the heap refusing work until
//     shmResetWIP(pid).
//   * Attach and detach of one key are serialised across processes by an attach gate: a System V
//     semaphore with the segment's key, taken with SEM_UNDO so the kernel releases it when its
//     holder dies. A creator holds it until the segment is fully set up (or removed again after a
//     failure); the last process out holds it while it removes the segment. So a joiner never
//     sees a half-built segment from a live creator, a half-built segment under the gate belongs
//     to a creator that has died, and no process can join a segment that is being removed.
//     Waiting for the gate is bounded (SHMEM_ATTACH_WAIT_MS).
//   * Lock order: the caller's process-local mutexes, then the attach gate, then the global lock.
//   * The per-scope globals below are written only by shmAttach and shmDetach, which callers
//     serialise per process (shmemInitTermMutex); other operations only read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "retcodes/retcodes.h"
#include "threads/threads.h"

// The interface other plug-ins link against in shmemobj.o: everything marked SHMEM_API (default
// visibility; the rest of the module is hidden, and its helpers are file-local). The
// shmemobj_interface test checks that shmemobj.o defines no other global symbol but the
// compiler's shared (weak) ones.
#define SHMEM_API __attribute__((visibility("default")))

// ---- Records in the segment -------------------------------------------------------------------

constexpr int SHMEM_GLOBAL_LOCK_SIZE = 40;  // a pthread mutex on 64-bit Linux
static_assert(PROCESS_LOCK_SIZE <= SHMEM_GLOBAL_LOCK_SIZE);

struct shmemCB_t {
    alignas(8) unsigned char globalLock[SHMEM_GLOBAL_LOCK_SIZE];  // the process-shared mutex
    std::int32_t pidListHandle;  // handle of the pid list; -1 while there is none
    std::int32_t initialised;    // 0 while the creator sets the segment up; 1 once ready
};
static_assert(sizeof(shmemCB_t) == 48);
static_assert(offsetof(shmemCB_t, pidListHandle) == 40);
static_assert(offsetof(shmemCB_t, initialised) == 44);

// The pid list, a heap block: numSlots, then numSlots process ids, in-use ids packed at the front.
struct pidList_t {
    std::int32_t numSlots;
    std::int32_t slots[1];  // numSlots entries in fact
};
static_assert(offsetof(pidList_t, slots) == 4);

constexpr int SHMEM_PID_LIST_SLOTS = 10;     // initial size and growth step
constexpr int SHMEM_ATTACH_WAIT_MS = 60000;  // longest wait for the attach gate

constexpr int shmemCBOffset(int CBLength) {
    return (CBLength + 7) & ~7;
}
constexpr int shmemHeapOffset(int CBLength) {
    return shmemCBOffset(CBLength) + static_cast<int>(sizeof(shmemCB_t));
}
static_assert(shmemHeapOffset(372) == 424 && shmemHeapOffset(0) == 48);

// ---- Per-scope process globals ----------------------------------------------------------------

// Where this process attached; null when not attached.
SHMEM_API extern void* sharedMemorySegment_Broker;
SHMEM_API extern void* sharedMemorySegment_Platform;
SHMEM_API extern int sharedMemoryId_Broker;  // the System V segment id
SHMEM_API extern int sharedMemoryId_Platform;
SHMEM_API extern shmemCB_t* shmemCBP_Broker;  // the segment control block
SHMEM_API extern shmemCB_t* shmemCBP_Platform;
SHMEM_API extern void* heapP_Broker;  // the heap inside the segment
SHMEM_API extern void* heapP_Platform;
SHMEM_API extern threadMutex_t shmemLock_Broker;  // the global lock in this process's mapping
SHMEM_API extern threadMutex_t shmemLock_Platform;

// ---- Attach and detach ------------------------------------------------------------------------

// What shmAttach found when it refused an existing segment or attach gate that another user could
// have created under the key: one not created and owned by this user, or whose mode grants
// anything to group or others (root included). Uids are -1 when the system would not tell.
struct shmRefusal_t {
    bool_t refused;      // FALSE: the last attach of the scope refused nothing of the kind
    char what[16];       // "segment" or "semaphore"
    unsigned key;        // the System V key
    long long ownerUid;  // the object's owner
    long long creatorUid;
    unsigned mode;  // its permission bits
};

// Creates or joins the segment whose key is the first four bytes of segmentName (native order).
// The creator zeroes segmentSize bytes, sets up the lock, the heap, the caller's control block and
// the pid list; a joiner checks the layout and registers. currentPID goes into the pid list;
// segmentOwnerKey is only traced. An existing segment at least segmentSize bytes large is joined.
// A segment left half-built by a creator that died is removed and created afresh when no other
// process is attached to it.
// Before an existing segment or attach gate is joined, its owner, creator and mode are checked
// (see shmRefusal_t); one that another user could have planted is refused and left alone.
// Returns TT_SUCCESS; TT_FAILED_TO_ATTACH_GLOBAL_STORAGE (System V call failed, gate not had in
// time, segment or gate not this user's, segment of a different layout, or this scope already
// attached); TT_FAILED (lock, heap or
// pid list set-up failed; the half-built segment is removed again). Unattached on failure.
SHMEM_API int shmAttach(const char* segmentName, int segmentSize, const void* CBInitialisationData,
                        int CBLength, int currentPID, const char* segmentOwnerKey,
                        bool_t scopeIsBroker);

// TRUE when the last shmAttach of the scope refused a segment or gate it could not trust;
// *refusalP (may be null) then says which, with its key, owner, creator and mode.
SHMEM_API bool_t shmGetAttachRefusal(bool_t scopeIsBroker, shmRefusal_t* refusalP);

// Removes currentPID from the pid list and detaches. The process that leaves the list empty while
// no other process is attached destroys the lock and removes the segment (under the attach gate).
// Returns TT_SUCCESS, also when the scope was not attached.
SHMEM_API int shmDetach(int currentPID, bool_t scopeIsBroker);

// ---- Storage ----------------------------------------------------------------------------------

// memSize bytes from the scope's heap; null with *returnCodeP = TT_INSUFFICIENT_GLOBAL_STORAGE
// when no block is large enough, else *returnCodeP = TT_SUCCESS.
SHMEM_API void* shmMalloc(int memSize, bool_t lockAlreadyTaken, bool_t scopeIsBroker,
                          int* returnCodeP);

// New storage of memSize bytes holding the old block's contents (as many as fit), old block freed.
// On failure returns oldAddressP untouched and *returnCodeP = TT_INSUFFICIENT_GLOBAL_STORAGE.
// A null oldAddressP just allocates.
SHMEM_API void* shmRealloc(void* oldAddressP, int memSize, bool_t lockAlreadyTaken,
                           bool_t scopeIsBroker, int* returnCodeP);

// Frees storage from shmMalloc/shmRealloc. Returns TT_SUCCESS; TT_INVALID_EYECATCHER_ON_START,
// TT_INVALID_EYECATCHER_ON_END, TT_MUST_COMPLETE_STILL_SET, TT_EYECATCHER_MISMATCH_ON_HEAP_1 or
// _2 (heap unchanged); TT_ERROR_FREEING_GLOBAL_STORAGE for anything else. The lock taken here is
// released whatever the outcome.
SHMEM_API int shmFree(void* oldAddressP, bool_t lockAlreadyTaken, bool_t scopeIsBroker);

// Free share of the heap in percent, 0..100, rounded half up. With lockAlreadyTaken TRUE and the
// lock not held it reads two sizes unlocked (a momentary value).
SHMEM_API int shmGetPercentFree(bool_t lockAlreadyTaken, bool_t scopeIsBroker);

// Repairs a heap update that process pid left unfinished and clears its must-complete record
// (heapResetMustComplete). TT_SUCCESS.
SHMEM_API int shmResetWIP(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker);

// ---- Locks ------------------------------------------------------------------------------------

// Take / release the scope's global lock; always TT_SUCCESS.
SHMEM_API int shmLock(bool_t scopeIsBroker);
SHMEM_API int shmUnlock(bool_t scopeIsBroker);
// The same, returning the lock call's own result (0 done, 1 failed).
SHMEM_API int lockGlobalStorage(bool_t scopeIsBroker);
SHMEM_API int unlockGlobalStorage(bool_t scopeIsBroker);

// The one guard of a scope's global lock: holds it from construction (unless the caller says it
// holds it already) until release() or the end of the C++ scope, on every path, exceptions
// included. A lock taken over from a dead owner is repaired as by lockGlobalStorage.
class SHMEM_API GlobalLockGuard {
  public:
    explicit GlobalLockGuard(bool_t scopeIsBroker, bool_t lockAlreadyTaken = FALSE);
    ~GlobalLockGuard() { release(); }
    GlobalLockGuard(const GlobalLockGuard&) = delete;
    GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
    // Lets go early (a no-op when this guard did not take the lock).
    void release();

  private:
    bool_t scopeIsBroker_;
    bool taken_ = false;
};

// How often this process has taken the scope's global lock over from a process that died
// holding it (for operators and tests).
SHMEM_API int shmGetLockRecoveries(bool_t scopeIsBroker);

// ---- Addresses and diagnostics ----------------------------------------------------------------

// The start of the segment, i.e. the caller's control block; null when not attached.
SHMEM_API void* shmGetCBAddress(bool_t scopeIsBroker);
// The scope's heap; null when not attached.
SHMEM_API void* shmGetHeapAddress(bool_t scopeIsBroker);
// Appends a dump of the scope's heap to the heap dump file (heapDumpTheHeap).
SHMEM_API void shmDumpHeap(const char* headerTextString, bool_t scopeIsBroker);
// Runs the heap checker over the scope's heap under the lock (unless already taken): 0 sound,
// 1 damaged with the first fault in messageP.
SHMEM_API int shmCheckHeap(bool_t lockAlreadyTaken, bool_t scopeIsBroker, char* messageP,
                           std::size_t messageSize);

// ---- Pid list ---------------------------------------------------------------------------------

// Stores pid in the first free slot, creating the list (10 slots) or growing it by 10 slots when
// needed. 0 done; 1 the list could not be allocated or grown (the list is unchanged).
SHMEM_API int addPidToList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker);
// Removes the first slot holding pid, keeping the ids packed. *lastPidP (if given) = TRUE when no
// id is left or there is no list. An absent pid changes nothing. TT_SUCCESS.
SHMEM_API int shmRemovePidFromList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker,
                                   bool_t* lastPidP);
// Clears every slot. TT_SUCCESS.
SHMEM_API int shmRemoveAllPidsFromList(bool_t lockAlreadyTaken, bool_t scopeIsBroker);
// TRUE when slot 0 holds pid and slot 1 is free.
SHMEM_API bool_t shmIsOnlyPidInList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker);
// Frees the list and sets pidListHandle to -1 (nothing to do without a list). TT_SUCCESS.
SHMEM_API int shmFreePidList(bool_t lockAlreadyTaken, bool_t scopeIsBroker);
