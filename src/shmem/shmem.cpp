// System V shared memory segments: attach, detach, storage, the pid list and the global lock.
// See shmem.h for the layout and the locking rules.
#include "shmem/shmem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "heap/heap.h"
#include "trace/trace.h"

// Keeps one System V shared memory segment per scope, with a control block at its start, this
// module's own block after it and a heap in the rest. shmAttach creates or joins the segment under
// a semaphore gate and fills in these globals. The storage and pid list calls then work through
// them under the scope's global lock, and shmDetach clears them again, removing the segment when
// the pid list is empty and nobody else is attached. Where both are needed, the gate is taken
// before the global lock.
void* sharedMemorySegment_Broker = nullptr;
void* sharedMemorySegment_Platform = nullptr;
int sharedMemoryId_Broker = -1;
int sharedMemoryId_Platform = -1;
shmemCB_t* shmemCBP_Broker = nullptr;
shmemCB_t* shmemCBP_Platform = nullptr;
void* heapP_Broker = nullptr;
void* heapP_Platform = nullptr;
threadMutex_t shmemLock_Broker = nullptr;
threadMutex_t shmemLock_Platform = nullptr;

namespace {

// One scope's globals, by reference, plus what only this module needs.
struct Scope {
    // These five members are references to the exported globals above, so an assignment through a
    // Scope changes what other modules see. The members after them hold their own values.
    void*& segment;
    int& id;
    shmemCB_t*& cbP;
    void*& heapP;
    threadMutex_t& lock;
    key_t key;
    int lockRecoveries;    // times this process took the lock over from a dead owner
    shmRefusal_t refusal;  // what the last shmAttach refused to trust, if anything
};

Scope brokerScope{sharedMemorySegment_Broker,
                  sharedMemoryId_Broker,
                  shmemCBP_Broker,
                  heapP_Broker,
                  shmemLock_Broker,
                  0,
                  0,
                  {}};
Scope platformScope{sharedMemorySegment_Platform,
                    sharedMemoryId_Platform,
                    shmemCBP_Platform,
                    heapP_Platform,
                    shmemLock_Platform,
                    0,
                    0,
                    {}};

// Hands back a reference, not a copy, because callers write the segment, key, refusal and recovery
// count through it.
Scope& scopeOf(bool_t scopeIsBroker) {
    return scopeIsBroker ? brokerScope : platformScope;
}

// Calls for a scope this process has not attached are refused with a trace line, not followed
// into a null segment.
bool notAttached(const Scope& s) {
    if (s.segment != nullptr) {
        return false;
    }
    TRACE_ERR("Segment of this scope is not attached");
    return true;
}

// Turns a pointer into the type that the %.8lx trace formats expect.
unsigned long shown(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// Offsets are stored in the segment instead of addresses because shmat lets the kernel pick the
// address, which may differ in each process. With the segment at 0x7000, a pointer of 0x7040
// becomes handle 64. Null becomes -1, since 0 is a valid offset, the segment's first byte.
std::int32_t handleOf(const Scope& s, const void* p) {
    return p == nullptr ? -1
                        : static_cast<std::int32_t>(static_cast<const char*>(p) -
                                                    static_cast<const char*>(s.segment));
}

// The inverse of handleOf: handle 64 in a process that has the segment at 0x9000 gives 0x9040, and
// -1 gives null. The handle is not checked against the segment size, so it must come from handleOf
// on the same segment.
void* addressOf(const Scope& s, std::int32_t handle) {
    return handle == -1 ? nullptr : static_cast<char*>(s.segment) + handle;
}

// ---- The global lock --------------------------------------------------------------------------

// Takes the scope's global lock. A lock taken over from a dead owner is already consistent again;
// say so, and repair the heap if the owner died inside an update: holding the lock, this process
// knows that no one else is inside one, so the update can only have been abandoned. (Left as it
// was, the heap would end every process that allocates until the dead process's successor
// reset it.)
int takeGlobalLock(Scope& s) {
    // An unattached scope has no lock to wait for, so this answers 1, which callers treat like any
    // other failure to get the lock. Only 0 means that the lock is held.
    if (notAttached(s)) {
        return 1;
    }
    int ownerDied = 0;
    // ownerDied is meaningful only together with rc 0. The repair below must happen before this
    // function returns, so that the caller's first heap call already finds the update mark
    // cleared.
    const int rc = processLockLockRecover(s.lock, &ownerDied);
    if (rc == 0 && ownerDied) {
        ++s.lockRecoveries;
        TRACE_ERR("Global lock taken over from a process that ended while holding it");
        heapHeader_t header;
        // Works on a copy of the header, so the pid tested, traced and passed to the reset is the
        // same value.
        std::memcpy(&header, s.heapP, sizeof header);
        if (header.mustCompletePid != 0) {
            TRACE_ERR("Heap left inside an update by process %d; repairing it",
                      header.mustCompletePid);
            heapResetMustComplete(s.heapP, header.mustCompletePid);
        }
    }
    return rc;
}

}  // namespace

// With lockAlreadyTaken the guard takes nothing, and release() then leaves the caller's lock
// alone. This lets the public calls here nest: the outer one takes the lock and passes TRUE to the
// inner ones.
GlobalLockGuard::GlobalLockGuard(bool_t scopeIsBroker, bool_t lockAlreadyTaken)
    : scopeIsBroker_(scopeIsBroker) {
    if (!lockAlreadyTaken) {
        taken_ = takeGlobalLock(scopeOf(scopeIsBroker_)) == 0;
    }
}

// Clearing taken_ makes a second call do nothing, so a method may release early, as
// shmRemovePidFromList does, without the lock being given back twice.
void GlobalLockGuard::release() {
    if (taken_) {
        processLockUnlock(scopeOf(scopeIsBroker_).lock);
        taken_ = false;
    }
}

namespace {

// ---- Ownership --------------------------------------------------------------------------------

// Another local user can create a segment or a gate under our key before we do (the keys are
// fixed or derived from the broker name) and wait for us to join it. Only an object that this
// user both created and owns, and whose mode grants nothing to group or others, is trusted;
// root is no exception.
bool trustedIpcOwner(const ipc_perm& perm) {
    // Both the owner and the creator are compared because an owner can be changed after creation
    // while the creator cannot. For the mode, 0600 & 077 is 0 and passes, while 0640 & 077 is 040
    // and fails.
    const uid_t me = geteuid();
    return perm.uid == me && perm.cuid == me && (perm.mode & 077) == 0;
}

// The owner, creator and mode of the object with this key from /proc/sysvipc/<kind>, for an
// object that refuses us even a look (shmctl/semctl IPC_STAT). Columns: key, id, perms, then
// uid and cuid at uidColumn and uidColumn + 2. False when it is not listed.
bool ipcOwnerFromProc(const char* file, int uidColumn, key_t key, shmRefusal_t* r) {
    // Reads the table as text because it can be listed without permission on the object itself.
    // The "e" in the mode keeps the descriptor from passing to a program started with exec.
    std::FILE* f = std::fopen(file, "re");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    (void)!std::fgets(line, sizeof line, f);  // the column titles
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        // Parses up to 12 numbers from the line, and n ends as the count that was read. The perms
        // column is printed in octal, hence base 8 for column 2. strtoll leaves end equal to p
        // when no number is left, which ends the loop.
        long long column[12] = {};
        int n = 0;
        char* p = line;
        for (char* end = nullptr; n < 12; ++n, p = end) {
            column[n] = std::strtoll(p, &end, n == 2 ? 8 : 10);
            if (end == p) {
                break;
            }
        }
        // The row counts only if the creator column was really read. For semaphores uidColumn is
        // 4, so cuid is column 6 and n must be at least 7. The mask on the mode drops flag bits
        // above the nine permission bits.
        if (n > uidColumn + 2 && static_cast<key_t>(column[0]) == key) {
            r->mode = static_cast<unsigned>(column[2]) & 0777;
            r->ownerUid = column[uidColumn];
            r->creatorUid = column[uidColumn + 2];
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// Records (in the scope) and traces why an existing object was not trusted.
void refuse(shmRefusal_t* r, const char* what, key_t key, const ipc_perm* perm) {
    // The text in what does two jobs: it is recorded for the caller and it selects the /proc table
    // when perm is null. Any text other than "segment" is looked up as a semaphore. The uid is in
    // column 7 of the shm table and in column 4 of the sem table.
    r->refused = TRUE;
    std::snprintf(r->what, sizeof r->what, "%s", what);
    r->key = static_cast<unsigned>(key);
    if (perm != nullptr) {
        r->ownerUid = perm->uid;
        r->creatorUid = perm->cuid;
        r->mode = perm->mode & 0777;
    } else if (!ipcOwnerFromProc(
                   std::strcmp(what, "segment") == 0 ? "/proc/sysvipc/shm" : "/proc/sysvipc/sem",
                   std::strcmp(what, "segment") == 0 ? 7 : 4, key, r)) {
        // When the object is not listed either, -1 marks both uids as unknown, so they cannot be
        // mistaken for root's uid 0.
        r->ownerUid = r->creatorUid = -1;
        r->mode = 0;
    }
    TRACE_ERR(
        "Shared memory %s with key %.8x is not this user's (owner uid %lld, creator uid "
        "%lld, mode %03o): not attached",
        what, r->key, r->ownerUid, r->creatorUid, r->mode);
}

// ---- The attach gate --------------------------------------------------------------------------

// A System V semaphore with the segment's key, used as a mutex between processes: value 0 is
// free; taking waits for 0 and adds 1 in one step, with SEM_UNDO so that the kernel gives it back
// when the holder dies. The last process out removes it together with the segment; waiters then
// see it vanish and take a fresh one.
class AttachGate {
  public:
    // refusal (may be null) receives what was found when an existing gate is not trusted.
    AttachGate(key_t key, shmRefusal_t* refusal) : key_(key), refusal_(refusal) {}
    // Every return from a function that holds a gate gives it back here, unless removeWhileHeld
    // has already cleared held_.
    ~AttachGate() { release(); }
    AttachGate(const AttachGate&) = delete;
    AttachGate& operator=(const AttachGate&) = delete;

    // 0 once held; otherwise the errno that stopped it (EAGAIN when the wait ran out, EPERM for
    // a gate that another user could have planted).
    int acquire(int waitMs) {
        // The deadline is fixed once, so retries after a vanished semaphore or a signal share one
        // wait instead of starting it again. CLOCK_MONOTONIC keeps changes to the system time out
        // of it. For example, 2500 ms from 10.7 s gives 12 s and 1200000000 ns, which the carry
        // below turns into 13.2 s.
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += waitMs / 1000;
        deadline.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        for (;;) {
            // Without IPC_EXCL this either creates the semaphore or finds an existing one, and the
            // two look alike here, so ownership is checked below in both cases. Linux starts a new
            // semaphore at 0, which already means free, so no separate initialising step can be
            // interrupted.
            semId_ = semget(key_, 1, IPC_CREAT | 0600);
            if (semId_ < 0) {
                const int err = errno;
                // EACCES means that a semaphore with this key exists but denies us access. There
                // is no ipc_perm to read then, so refuse is given null and looks the owner up
                // itself.
                if (err == EACCES && refusal_ != nullptr) {
                    refuse(refusal_, "semaphore", key_, nullptr);
                }
                return err;
            }
            semid_ds ds;
            semun_t arg;
            arg.buf = &ds;
            if (semctl(semId_, 0, IPC_STAT, arg) != 0) {
                if (errno == EIDRM || errno == EINVAL) {
                    continue;  // removed meanwhile: take a fresh one
                }
                return errno;
            }
            if (!trustedIpcOwner(ds.sem_perm)) {
                if (refusal_ != nullptr) {
                    refuse(refusal_, "semaphore", key_, &ds.sem_perm);
                }
                semId_ = -1;
                return EPERM;
            }
            timespec left;
            // Computed anew in each round, because semtimedop takes a relative time and part of
            // the wait may already be used up.
            if (!remaining(deadline, left)) {
                return EAGAIN;
            }
            // Both operations are applied together or not at all, so two processes cannot both see
            // 0 and both add 1. The add carries SEM_UNDO, which has the kernel subtract 1 when
            // this process ends.
            sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
            if (semtimedop(semId_, take, 2, &left) == 0) {
                held_ = true;
                return 0;
            }
            // EIDRM and EINVAL mean that the semaphore was removed by the last process out, and
            // EINTR that a signal arrived. All three go round again with the time that is left. A
            // wait that runs out gives EAGAIN, which is returned from here.
            if (errno != EIDRM && errno != EINVAL && errno != EINTR) {
                return errno;
            }
        }
    }
    void release() {
        if (held_) {
            // SEM_UNDO is needed here too: it cancels the adjustment recorded by the take. Without
            // it the kernel would subtract 1 a second time when this process ends, perhaps while
            // another process holds the gate.
            sembuf give = {0, -1, SEM_UNDO};
            semop(semId_, &give, 1);
            held_ = false;
        }
    }
    // Removes the semaphore while holding it: its waiters start again with a fresh one.
    void removeWhileHeld() {
        // Clearing held_ afterwards stops the destructor from operating on an identifier that no
        // longer exists. Without the gate held this does nothing, so another holder's semaphore is
        // not removed by it.
        if (held_) {
            semctl(semId_, 0, IPC_RMID);
            held_ = false;
        }
    }

  private:
    static bool remaining(const timespec& deadline, timespec& left) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Works in nanoseconds so that a negative difference in tv_nsec needs no borrow. A
        // deadline of 13.2 s seen at 12.9 s gives 1000000000 - 700000000 = 300000000 ns, split
        // below into 0 s and 300000000 ns.
        long long ns =
            (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (ns <= 0) {
            return false;
        }
        left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        left.tv_nsec = static_cast<long>(ns % 1000000000LL);
        return true;
    }

    // On Linux the caller has to define the union for semctl's fourth argument, since sys/sem.h
    // does not.
    union semun_t {
        int val;
        semid_ds* buf;
        unsigned short* array;
    };

    key_t key_;
    shmRefusal_t* refusal_;
    int semId_ = -1;
    bool held_ = false;
};

// A failed attach that leaves no segment behind also removes the gate it created.
struct GateTidier {
    // Must be declared after the gate it refers to: locals are destroyed in reverse order, so this
    // destructor runs while the gate is still held.
    AttachGate& gate;
    key_t key;
    bool attached = false;
    GateTidier(AttachGate& g, key_t k) : gate(g), key(k) {}
    ~GateTidier() {
        // Size 0 and no flags make shmget a pure lookup that cannot create anything. Only ENOENT
        // proves that no segment has this key. If one exists, its other users still need the gate,
        // so it is left and merely released.
        if (!attached && shmget(key, 0, 0) < 0 && errno == ENOENT) {
            gate.removeWhileHeld();
        }
    }
    GateTidier(const GateTidier&) = delete;
    GateTidier& operator=(const GateTidier&) = delete;
};

// ---- Attach helpers ---------------------------------------------------------------------------

void clearScope(Scope& s) {
    // The key, the recovery count and the refusal survive this. Callers can therefore still ask
    // for the refusal after a failed attach.
    s.segment = nullptr;
    s.id = -1;
    s.cbP = nullptr;
    s.heapP = nullptr;
    s.lock = nullptr;
}

void setScope(Scope& s, void* segment, int id, int CBLength) {
    s.segment = segment;
    s.id = id;
    // CBLength alone fixes where this module's block and the heap begin, so each process attaching
    // to a segment has to pass the same value. A different one is meant to show up in
    // checkJoinedSegment.
    s.cbP = reinterpret_cast<shmemCB_t*>(static_cast<char*>(segment) + shmemCBOffset(CBLength));
    s.heapP = static_cast<char*>(segment) + shmemHeapOffset(CBLength);
    s.lock = reinterpret_cast<threadMutex_t>(s.cbP->globalLock);
}

// Detaches and removes a segment this process set up or found abandoned, under the gate.
void discardSegment(Scope& s, int id, void* segment) {
    // The segment is passed in because an abandoned one is discarded before setScope has run for
    // it. The scope is cleared last, since its block, heap and lock pointers lead into memory that
    // shmdt has just unmapped.
    shmdt(segment);
    shmctl(id, IPC_RMID, nullptr);
    clearScope(s);
}

// The count includes the calling process while it is attached, so 1 means nobody else. -1 reports
// a failed query, in which case sizeP is not written.
int attachedProcesses(int id, std::size_t* sizeP) {
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        return -1;
    }
    if (sizeP != nullptr) {
        *sizeP = ds.shm_segsz;
    }
    return static_cast<int>(ds.shm_nattch);
}

// True when the existing segment id may be joined: this user created and owns it and it grants
// nothing to group or others. Otherwise the refusal is recorded in the scope.
bool trustedSegment(Scope& s, int id, key_t key) {
    shmid_ds ds;
    // A segment whose owner cannot be read is refused as well. With no ipc_perm at hand, the
    // details come from /proc.
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        TRACE_ERR("shmctl IPC_STAT failed with error %d", errno);
        refuse(&s.refusal, "segment", key, nullptr);
        return false;
    }
    if (!trustedIpcOwner(ds.shm_perm)) {
        refuse(&s.refusal, "segment", key, &ds.shm_perm);
        return false;
    }
    return true;
}

// The creator's set-up, with the gate held and the fresh segment attached.
int setUpNewSegment(Scope& s, bool_t scopeIsBroker, int id, void* segment, int segmentSize,
                    const void* CBInitialisationData, int CBLength, int currentPID) {
    TRACE_ENTRY("segment %.8lx, %d bytes", shown(segment), segmentSize);
    // A new segment arrives zero-filled from the kernel, page by page as it is first touched;
    // writing it all here would make the first attach of a large segment wait seconds.
    setScope(s, segment, id, CBLength);
    // From here on the set-up treats the global lock as held: addPidToList is told that it is
    // taken, the later failure paths unlock before destroying it, and on success shmAttach
    // releases it.
    if (processCreateLock(1, s.cbP->globalLock, &s.lock) != 0) {
        TRACE_ERR("Global lock initialisation failed");
        discardSegment(s, id, segment);
        return TRACE_RETURN_INT(1, TT_FAILED);
    }
    // The heap gets everything from its offset to the end of the segment. checkJoinedSegment
    // computes the same number from the segment's real size and compares it with the size in the
    // heap header.
    if (heapInitialiseHeap(s.heapP, segmentSize - shmemHeapOffset(CBLength)) != HEAP_OK) {
        TRACE_ERR("heapInitialiseHeap failed");
        processLockUnlock(s.lock);
        processDestroyLock(s.lock);
        discardSegment(s, id, segment);
        return TRACE_RETURN_INT(2, TT_FAILED);
    }
    if (CBInitialisationData != nullptr) {
        std::memcpy(segment, CBInitialisationData, static_cast<std::size_t>(CBLength));
        TRACE_MID("Segment CB successfully initialised");
    }
    // Must come before addPidToList. The zero-filled block would otherwise hold handle 0, which
    // addressOf turns into the start of the segment, and the caller's control block would be used
    // as the pid list.
    s.cbP->pidListHandle = -1;
    if (addPidToList(currentPID, TRUE, scopeIsBroker) != 0) {
        TRACE_ERR("Failed to add pid to list");
        TRACE_MID("Releasing global lock");
        processLockUnlock(s.lock);
        processDestroyLock(s.lock);
        discardSegment(s, id, segment);
        return TRACE_RETURN_INT(3, TT_FAILED);
    }
    // Set last, because this is the mark that a joiner looks for. If the creator dies at any
    // earlier point the field is still 0, and the next process to attach finds the segment
    // abandoned.
    s.cbP->initialised = 1;
    TRACE_MID("Segment successfully initialised");
    return TRACE_RETURN_INT(4, TT_SUCCESS);
}

// The joiner's checks, with the gate held and the segment attached: the creator finished (a
// creator holds the gate until then, so 0 here means it died), and the layout is ours.
enum class JoinCheck { ready, abandoned, foreign };

JoinCheck checkJoinedSegment(void* segment, int id, int CBLength) {
    std::size_t size = 0;
    // The size is checked first because the reads below use offsets derived from CBLength, which
    // could lie past the end of a smaller segment. A failed query is treated in the same way.
    if (attachedProcesses(id, &size) < 0 ||
        size < static_cast<std::size_t>(shmemHeapOffset(CBLength) + HEAP_MIN_AREA)) {
        TRACE_ERR("Segment of %zu bytes cannot hold the layout for a %d-byte control block", size,
                  CBLength);
        return JoinCheck::foreign;
    }
    const auto* cb = reinterpret_cast<const shmemCB_t*>(static_cast<const char*>(segment) +
                                                        shmemCBOffset(CBLength));
    // Tested before the heap header, since a creator that died early may not have written one.
    if (cb->initialised == 0) {
        return JoinCheck::abandoned;
    }
    heapHeader_t header;
    std::memcpy(&header, static_cast<const char*>(segment) + shmemHeapOffset(CBLength),
                sizeof header);
    // Uses the segment's real size, not the size the joiner asked for, so a joiner that requests
    // less than the creator did still matches. With a heap offset of 256, a 65536-byte segment
    // must have a header size of 65280.
    const auto heapBytes = static_cast<std::int64_t>(size) - shmemHeapOffset(CBLength);
    if (cb->initialised != 1 || std::memcmp(header.eyecatcher, "XSTH", 4) != 0 ||
        header.size != heapBytes) {
        TRACE_ERR("Segment layout does not match (initialised %d, heap size %d, expected %lld)",
                  cb->initialised, header.size, static_cast<long long>(heapBytes));
        return JoinCheck::foreign;
    }
    return JoinCheck::ready;
}

// The joiner's registration, with the gate held and the layout checked.
int joinSegment(Scope& s, bool_t scopeIsBroker, int currentPID) {
    TRACE_MID("Taking global lock");
    // Needs setScope to have run, as the lock is reached through the scope. On success the lock
    // stays held for shmAttach to release; on failure it is not held, and the caller detaches and
    // clears the scope.
    if (takeGlobalLock(s) != 0) {
        TRACE_ERR("Global lock could not be taken");
        return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    if (addPidToList(currentPID, TRUE, scopeIsBroker) != 0) {
        TRACE_ERR("Failed to add pid to list");
        TRACE_MID("Releasing global lock");
        processLockUnlock(s.lock);
        return TT_FAILED;
    }
    return TT_SUCCESS;
}

}  // namespace

// ---- Attach and detach ------------------------------------------------------------------------

bool_t shmGetAttachRefusal(bool_t scopeIsBroker, shmRefusal_t* refusalP) {
    // The record is reset in shmAttach just before the gate is taken. A call turned away earlier,
    // for an attached scope or bad arguments, leaves the previous record in place.
    const shmRefusal_t& r = scopeOf(scopeIsBroker).refusal;
    if (refusalP != nullptr) {
        *refusalP = r;
    }
    return r.refused;
}

int shmAttach(const char* segmentName, int segmentSize, const void* CBInitialisationData,
              int CBLength, int currentPID, const char* segmentOwnerKey, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %.8lx, %d, %d, %s, %d", segmentSize, shown(CBInitialisationData), CBLength,
                currentPID, segmentOwnerKey != nullptr ? segmentOwnerKey : "(null)", scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    // Attaching is not counted: a second attach of the same scope is an error, and the existing
    // attachment stays as it was.
    if (s.segment != nullptr) {
        TRACE_ERR("Segment of this scope is already attached at %.8lx", shown(s.segment));
        return TRACE_RETURN_INT(14, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    }
    if (segmentName == nullptr || segmentSize <= 0 || CBLength < 0 || CBLength > segmentSize) {
        TRACE_ERR("Invalid segment request: size %d, control block %d bytes", segmentSize,
                  CBLength);
        return TRACE_RETURN_INT(15, TT_FAILED);
    }
    std::int32_t keyValue;
    // The key is the first four bytes of the name in the machine's byte order, so "ABCD" gives
    // 0x44434241 on a little-endian machine. Names that begin with the same four bytes share a
    // segment, and segmentName must point to at least four readable bytes.
    std::memcpy(&keyValue, segmentName, sizeof keyValue);
    const key_t key = static_cast<key_t>(keyValue);
    TRACE_MID("segmentKey value is %.8x", static_cast<unsigned>(keyValue));

    s.refusal = shmRefusal_t{};
    AttachGate gate(key, &s.refusal);
    if (const int err = gate.acquire(SHMEM_ATTACH_WAIT_MS); err != 0) {
        TRACE_ERR("Attach gate for key %.8x not obtained (error %d)",
                  static_cast<unsigned>(keyValue), err);
        return TRACE_RETURN_INT(16, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    }
    GateTidier tidier(gate, key);
    // At most two rounds: a segment abandoned half-built is removed and created afresh once.
    for (int round = 0; round < 2; ++round) {
        bool creator = true;
        // IPC_EXCL makes the result tell creator from joiner: success means that this process made
        // the segment and must set it up, and EEXIST that one is already there.
        int id = shmget(key, static_cast<std::size_t>(segmentSize), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 && errno == EEXIST) {
            TRACE_MID("Shared memory segment already exists, attempting to get its identifier");
            creator = false;
            // Access only: never create here, and ask for the access we will use.
            id = shmget(key, static_cast<std::size_t>(segmentSize), 0600);
            if (id < 0) {
                TRACE_ERR("shmget with IPC_ACCESS failed with error %d", errno);
                if (errno == EACCES) {
                    refuse(&s.refusal, "segment", key, nullptr);
                }
                return TRACE_RETURN_INT(17, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
            }
            // Done before shmat, so a segment that belongs to someone else is never mapped or
            // read.
            if (!trustedSegment(s, id, key)) {
                return TRACE_RETURN_INT(13, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
            }
        } else if (id < 0) {
            TRACE_ERR("shmget with IPC_CREAT failed with error %d", errno);
            return TRACE_RETURN_INT(5, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        }
        void* segment = shmat(id, nullptr, 0);
        if (segment == reinterpret_cast<void*>(-1)) {
            TRACE_ERR("shmat failed with error %d", errno);
            // Only a segment made in this round is removed. It is still empty, and left behind it
            // would look half-created to the next process.
            if (creator) {
                shmctl(id, IPC_RMID, nullptr);
            }
            return TRACE_RETURN_INT(6, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        }
        TRACE_MID("Successfully attached shared memory segment at %.8lx", shown(segment));
        if (creator) {
            const int rc = setUpNewSegment(s, scopeIsBroker, id, segment, segmentSize,
                                           CBInitialisationData, CBLength, currentPID);
            // setUpNewSegment has already detached and removed the segment on failure, so nothing
            // is left to undo here. The tidier then finds no segment and removes the gate too.
            if (rc != TT_SUCCESS) {
                return TRACE_RETURN_INT(7, rc);
            }
        } else {
            TRACE_MID("Segment already (being) created by another process");
            const JoinCheck check = checkJoinedSegment(segment, id, CBLength);
            if (check == JoinCheck::abandoned) {
                // This process is attached by now, so 1 means that it is alone and may remove the
                // segment. A higher count, or -1 from a failed query, leaves it alone.
                const int attached = attachedProcesses(id, nullptr);
                if (attached == 1) {
                    TRACE_ERR(
                        "Segment with key %.8x was left half-created by a process that has "
                        "ended; removing it and creating it afresh",
                        static_cast<unsigned>(keyValue));
                    discardSegment(s, id, segment);
                    continue;
                }
                TRACE_ERR(
                    "Segment with key %.8x is half-created and still attached by %d other "
                    "processes; not joining it",
                    static_cast<unsigned>(keyValue), attached - 1);
                shmdt(segment);
                return TRACE_RETURN_INT(8, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
            }
            if (check == JoinCheck::foreign) {
                shmdt(segment);
                return TRACE_RETURN_INT(9, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
            }
            TRACE_MID("Segment fully initialised");
            setScope(s, segment, id, CBLength);
            const int rc = joinSegment(s, scopeIsBroker, currentPID);
            if (rc != TT_SUCCESS) {
                shmdt(segment);
                clearScope(s);
                return TRACE_RETURN_INT(10, rc);
            }
        }
        // Both branches arrive here with the global lock held, the creator from making it and the
        // joiner from joinSegment, so the single unlock below serves both.
        TRACE_MID("Size of shared memory heap is %d", heapReturnHeapSize(s.heapP));
        TRACE_MID("Releasing global lock");
        processLockUnlock(s.lock);
        TRACE_MID("Shared memory segment attached at %.8lx", shown(s.segment));
        TRACE_MID("Heap allocated at %.8lx", shown(s.heapP));
        // Kept because shmDetach builds its gate from this key.
        s.key = key;
        // Tells the tidier to keep the semaphore. The gate is then only released when this
        // function returns, and the semaphore stays for as long as the segment does.
        tidier.attached = true;
        return TRACE_RETURN_INT(11, TT_SUCCESS);
    }
    TRACE_ERR("Segment with key %.8x could not be recreated", static_cast<unsigned>(keyValue));
    return TRACE_RETURN_INT(12, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
}

int shmDetach(int currentPID, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d", currentPID, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (s.segment == nullptr) {
        TRACE_MID("Segment of this scope is not attached");
        return TRACE_RETURN_INT(18, TT_SUCCESS);
    }
    // Holding the gate keeps attachers out between the check of the list and the removal.
    AttachGate gate(s.key, nullptr);
    const int gateError = gate.acquire(SHMEM_ATTACH_WAIT_MS);
    if (gateError != 0) {
        TRACE_ERR("Attach gate not obtained (error %d); the segment will be left in place",
                  gateError);
    }
    bool_t last = FALSE;
    {
        // The inner block ends the guard before processDestroyLock and shmdt below, as the lock
        // lies inside the segment and must be given back first.
        GlobalLockGuard locked(scopeIsBroker, FALSE);
        shmRemovePidFromList(currentPID, TRUE, scopeIsBroker, &last);
    }
    // Without the gate a new process could join between the list check and the removal, so the
    // segment is then kept even if the list is empty. A later attach finds it initialised and
    // joins it.
    bool removeIt = last && gateError == 0;
    if (removeIt) {
        // Asked while still attached, so this process counts as 1. The list alone is not enough:
        // it can be empty while a process still has the segment mapped.
        const int attached = attachedProcesses(s.id, nullptr);
        if (attached != 1) {
            TRACE_ERR("Pid list is empty but %d other processes are attached; segment kept",
                      attached - 1);
            removeIt = false;
        }
    }
    if (removeIt) {
        TRACE_MID("About to delete global lock");
        // Has to precede shmdt, because the lock's memory goes away with the mapping.
        processDestroyLock(s.lock);
    }
    TRACE_MID("About to detach shared segment, calling shmdt");
    shmdt(s.segment);
    if (removeIt) {
        TRACE_MID("About to remove shared segment, calling shmctl");
        shmctl(s.id, IPC_RMID, nullptr);
        // Removed after the segment and while still held, so a waiting process starts with a fresh
        // gate and finds no segment under the key.
        gate.removeWhileHeld();
    }
    clearScope(s);
    return TRACE_RETURN_INT(19, TT_SUCCESS);
}

// ---- Storage ----------------------------------------------------------------------------------

void* shmMalloc(int memSize, bool_t lockAlreadyTaken, bool_t scopeIsBroker, int* returnCodeP) {
    TRACE_ENTRY("%d, %d, %d", memSize, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        *returnCodeP = TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
        return TRACE_RETURN_TYPE(20, "void *", static_cast<void*>(nullptr));
    }
    void* address = nullptr;
    // The guard lasts until the function returns, so the early return for a full heap gives the
    // lock back too.
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    if (heapAllocateMemBlockFromHeap(s.heapP, memSize, &address) != HEAP_OK) {
        TRACE_MID("No Memory");
        *returnCodeP = TT_INSUFFICIENT_GLOBAL_STORAGE;
        return TRACE_RETURN_TYPE(21, "void *", static_cast<void*>(nullptr));
    }
    *returnCodeP = TT_SUCCESS;
    return TRACE_RETURN_TYPE(22, "void *", address);
}

void* shmRealloc(void* oldAddressP, int memSize, bool_t lockAlreadyTaken, bool_t scopeIsBroker,
                 int* returnCodeP) {
    TRACE_ENTRY("%.8lx, %d, %d, %d", shown(oldAddressP), memSize, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        *returnCodeP = TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
        return TRACE_RETURN_TYPE(23, "void *", oldAddressP);
    }
    // Held across the allocation, the copy and the free, so no one else can use the heap in
    // between. The nested shmMalloc is passed TRUE for that reason.
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    void* address = shmMalloc(memSize, TRUE, scopeIsBroker, returnCodeP);
    if (address == nullptr) {
        // On failure the old block is untouched and its address is returned, so a non-null result
        // does not prove success. Callers must look at the return code, as addPidToList does.
        return TRACE_RETURN_TYPE(24, "void *", oldAddressP);
    }
    TRACE_MID("Requested storage allocated at %.8lx", shown(address));
    if (oldAddressP != nullptr) {
        // Copy no more than either block holds.
        const int oldBytes = heapReturnBlockSize(oldAddressP) - HEAP_USED_OVERHEAD;
        const int newBytes = heapReturnBlockSize(address) - HEAP_USED_OVERHEAD;
        std::memcpy(address, oldAddressP, static_cast<std::size_t>(std::min(oldBytes, newBytes)));
        heapFreeMemBlock(s.heapP, oldAddressP);
        TRACE_MID("Original storage at %.8lx freed", shown(oldAddressP));
    }
    return TRACE_RETURN_TYPE(25, "void *", address);
}

int shmFree(void* oldAddressP, bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%.8lx, %d, %d", shown(oldAddressP), lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        return TRACE_RETURN_INT(26, TT_ERROR_FREEING_GLOBAL_STORAGE);
    }
    int heapRc;
    {
        // The lock covers only the heap call. The result is translated and traced after the guard
        // has ended.
        GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
        heapRc = heapFreeMemBlock(s.heapP, oldAddressP);
    }
    switch (heapRc) {
        case HEAP_OK:
            return TRACE_RETURN_INT(27, TT_SUCCESS);
        case HEAP_BAD_START_EYECATCHER:
            return TRACE_RETURN_INT(28, TT_INVALID_EYECATCHER_ON_START);
        case HEAP_BAD_END_EYECATCHER:
            return TRACE_RETURN_INT(29, TT_INVALID_EYECATCHER_ON_END);
        case HEAP_MUST_COMPLETE_SET:
            return TRACE_RETURN_INT(30, TT_MUST_COMPLETE_STILL_SET);
        case HEAP_PREVIOUS_BLOCK_DAMAGED:
            return TRACE_RETURN_INT(31, TT_EYECATCHER_MISMATCH_ON_HEAP_1);
        case HEAP_NEXT_BLOCK_DAMAGED:
            return TRACE_RETURN_INT(32, TT_EYECATCHER_MISMATCH_ON_HEAP_2);
        default:
            return TRACE_RETURN_INT(33, TT_ERROR_FREEING_GLOBAL_STORAGE);
    }
}

int shmGetPercentFree(bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d", lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        // An unattached scope gives 0, the same answer as a completely full heap.
        return TRACE_RETURN_TYPE(34, "int", 0);
    }
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    const int heapSize = heapReturnHeapSize(s.heapP);
    const int freeSize = heapReturnFreeSize(s.heapP);
    const double percentage = static_cast<double>(freeSize) / heapSize * 100.0;
    // The cast cuts off the fraction and the test below rounds halves up: 125 free of 1000 is
    // 12.5, which is cut to 12 and then raised to 13.
    int result = static_cast<int>(percentage);
    if (percentage - result >= 0.5) {
        ++result;
    }
    TRACE_MID("Heap=%d, Free=%d, PercentageFree=%d", heapSize, freeSize, result);
    return TRACE_RETURN_TYPE(35, "int", result);
}

int shmResetWIP(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d, %d", pid, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        return TRACE_RETURN_INT(36, TT_SUCCESS);
    }
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    heapResetMustComplete(s.heapP, pid);
    return TRACE_RETURN_INT(37, TT_SUCCESS);
}

// ---- Locks ------------------------------------------------------------------------------------

int shmLock(bool_t scopeIsBroker) {
    TRACE_ENTRY("%d", scopeIsBroker);
    TRACE_MID("Taking global lock");
    // The result is not passed on, and TT_SUCCESS is returned in any case. A caller that has to
    // know whether it holds the lock uses lockGlobalStorage.
    takeGlobalLock(scopeOf(scopeIsBroker));
    return TRACE_RETURN_INT(38, TT_SUCCESS);
}

int shmUnlock(bool_t scopeIsBroker) {
    TRACE_ENTRY("%d", scopeIsBroker);
    TRACE_MID("Releasing global lock");
    if (!notAttached(scopeOf(scopeIsBroker))) {
        processLockUnlock(scopeOf(scopeIsBroker).lock);
    }
    return TRACE_RETURN_INT(39, TT_SUCCESS);
}

int lockGlobalStorage(bool_t scopeIsBroker) {
    TRACE_ENTRY("%d", scopeIsBroker);
    TRACE_MID("Taking global lock");
    const int rc = takeGlobalLock(scopeOf(scopeIsBroker));
    return TRACE_RETURN_TYPE(40, "int", rc);
}

int unlockGlobalStorage(bool_t scopeIsBroker) {
    TRACE_ENTRY("%d", scopeIsBroker);
    TRACE_MID("Releasing global lock");
    Scope& s = scopeOf(scopeIsBroker);
    // 1 for an unattached scope matches what lockGlobalStorage returns for one; otherwise the
    // result of the unlock is handed through.
    const int rc = notAttached(s) ? 1 : processLockUnlock(s.lock);
    return TRACE_RETURN_TYPE(41, "int", rc);
}

int shmGetLockRecoveries(bool_t scopeIsBroker) {
    return scopeOf(scopeIsBroker).lockRecoveries;
}

// ---- Addresses and diagnostics ----------------------------------------------------------------

void* shmGetCBAddress(bool_t scopeIsBroker) {
    TRACE_ENTRY("%d", scopeIsBroker);
    // The caller's control block lies at offset 0, so its address is that of the segment, or null
    // while the scope is not attached.
    return TRACE_RETURN_TYPE(42, "void *", scopeOf(scopeIsBroker).segment);
}

void* shmGetHeapAddress(bool_t scopeIsBroker) {
    return scopeOf(scopeIsBroker).heapP;
}

void shmDumpHeap(const char* headerTextString, bool_t scopeIsBroker) {
    TRACE_ENTRY("%s, %d", headerTextString != nullptr ? headerTextString : "(null)", scopeIsBroker);
    if (!notAttached(scopeOf(scopeIsBroker))) {
        heapDumpTheHeap(scopeOf(scopeIsBroker).heapP, headerTextString);
    }
    TRACE_EXIT(43);
}

int shmCheckHeap(bool_t lockAlreadyTaken, bool_t scopeIsBroker, char* messageP,
                 std::size_t messageSize) {
    TRACE_ENTRY("%d, %d", lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        // The heap check is still called, with a null heap, so that the return code and the
        // message come from one place in this case too.
        return TRACE_RETURN_TYPE(44, "int", heapCheckHeap(nullptr, messageP, messageSize));
    }
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    const int rc = heapCheckHeap(s.heapP, messageP, messageSize);
    if (rc != 0 && messageP != nullptr) {
        TRACE_ERR("Heap check failed: %s", messageP);
    }
    return TRACE_RETURN_TYPE(45, "int", rc);
}

// ---- Pid list ---------------------------------------------------------------------------------

namespace {

// The list is an array of 32-bit integers: element 0 holds the number of slots and the pids
// follow. An unattached scope or a handle of -1 gives null and 0 slots, so loops over the result
// simply do not run. Call it with the global lock held, and again after anything that may move the
// list.
std::int32_t* pidSlots(const Scope& s, std::int32_t& numSlots) {
    if (s.cbP == nullptr) {
        numSlots = 0;
        return nullptr;
    }
    auto* list = static_cast<std::int32_t*>(addressOf(s, s.cbP->pidListHandle));
    if (list == nullptr) {
        numSlots = 0;
        return nullptr;
    }
    numSlots = list[0];
    return list + 1;
}

}  // namespace

int addPidToList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d, %d", pid, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    if (notAttached(s)) {
        return TRACE_RETURN_TYPE(46, "int", 1);
    }
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    int rc = TT_SUCCESS;
    // The list is made on first use, from the same heap it helps to manage, so the heap must be
    // initialised first. shmAttach calls this with the lock held and passes TRUE.
    if (s.cbP->pidListHandle == -1) {
        TRACE_MID("Allocating initial list");
        const int bytes = 4 + 4 * SHMEM_PID_LIST_SLOTS;
        auto* list = static_cast<std::int32_t*>(shmMalloc(bytes, TRUE, scopeIsBroker, &rc));
        if (list == nullptr) {
            TRACE_ERR("PID list allocation failed");
            return TRACE_RETURN_TYPE(47, "int", 1);
        }
        // A slot of 0 means free, and the search below relies on that, so the new block is cleared
        // before its slot count is written.
        std::memset(list, 0, bytes);
        list[0] = SHMEM_PID_LIST_SLOTS;
        s.cbP->pidListHandle = handleOf(s, list);
        TRACE_MID("Pid list allocated at %.8lx", shown(list));
    }
    std::int32_t numSlots;
    std::int32_t* slots = pidSlots(s, numSlots);
    for (int i = 0; i < numSlots; ++i) {
        // Takes the first free slot. As removal closes gaps, the used slots stay together at the
        // front. There is no check for a pid that is already listed, so adding one twice uses two
        // slots.
        if (slots[i] == 0) {
            slots[i] = pid;
            TRACE_MID("Process id %d added to slot %d", pid, i);
            return TRACE_RETURN_TYPE(48, "int", 0);
        }
    }
    TRACE_MID("No more spare slots in pid list, list will be increased by %d slots",
              SHMEM_PID_LIST_SLOTS);
    // slots points past the count, so stepping back one element gives the start of the block,
    // which is the address the heap knows.
    void* oldList = slots - 1;
    auto* list = static_cast<std::int32_t*>(
        shmRealloc(oldList, 4 * numSlots + 4 + 4 * SHMEM_PID_LIST_SLOTS, TRUE, scopeIsBroker, &rc));
    if (rc != TT_SUCCESS) {
        TRACE_ERR("PID list reallocation failed");
        return TRACE_RETURN_TYPE(49, "int", 1);
    }
    // Only the added slots are cleared, since shmRealloc has copied the count and the old pids.
    // With 10 old slots the new pid goes to index 10, the first of the added ones.
    std::memset(list + 1 + numSlots, 0, 4 * SHMEM_PID_LIST_SLOTS);
    list[0] = numSlots + SHMEM_PID_LIST_SLOTS;
    list[1 + numSlots] = pid;
    // The list has moved and the old block is freed, so the handle must be replaced before the
    // lock is given up, or other processes would follow it into freed storage.
    s.cbP->pidListHandle = handleOf(s, list);
    TRACE_MID("Process id %d added to slot %d", pid, numSlots);
    return TRACE_RETURN_TYPE(50, "int", 0);
}

int shmRemovePidFromList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker, bool_t* lastPidP) {
    TRACE_ENTRY("%d, %d, %d", pid, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    std::int32_t numSlots;
    std::int32_t* slots = pidSlots(s, numSlots);
    for (int i = 0; i < numSlots; ++i) {
        if (slots[i] == pid) {
            TRACE_MID("Process id %d removed from slot %d", pid, i);
            // Closes the gap so that the used slots stay together, which the tests of slots[0] and
            // slots[1] depend on. Removing 20 from {10, 20, 30, 0} moves 4 * (4 - 1 - 1) = 8 bytes
            // and gives {10, 30, 0, 0}. Only the first match is removed.
            std::memmove(slots + i, slots + i + 1, 4 * static_cast<std::size_t>(numSlots - i - 1));
            slots[numSlots - 1] = 0;
            break;
        }
    }
    // This asks whether the list is now empty, not whether pid was found, so it is also true for a
    // missing list or for an unlisted pid when no others remain.
    const bool last = slots == nullptr || slots[0] == 0;
    locked.release();
    if (lastPidP != nullptr) {
        *lastPidP = last ? TRUE : FALSE;
    }
    if (last) {
        TRACE_MID("This is the last PID in list");
    }
    return TRACE_RETURN_INT(51, TT_SUCCESS);
}

int shmRemoveAllPidsFromList(bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d", lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    std::int32_t numSlots;
    if (std::int32_t* slots = pidSlots(s, numSlots)) {
        // Clears the slots but keeps the block and its slot count, so the list can be filled again
        // without allocating.
        std::memset(slots, 0, 4 * static_cast<std::size_t>(numSlots));
    }
    return TRACE_RETURN_INT(52, TT_SUCCESS);
}

bool_t shmIsOnlyPidInList(int pid, bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d, %d", pid, lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    std::int32_t numSlots;
    const std::int32_t* slots = pidSlots(s, numSlots);
    // Two tests suffice because the used slots are kept together: if slot 1 is free, so are the
    // later ones. The size test comes before slots[1] is read.
    const bool only = slots != nullptr && numSlots >= 2 && slots[0] == pid && slots[1] == 0;
    if (only) {
        TRACE_MID("This is the only PID in list");
    } else {
        TRACE_MID("This is not the only PID in list");
    }
    return TRACE_RETURN_TYPE(53, "bool_t", only ? TRUE : FALSE);
}

int shmFreePidList(bool_t lockAlreadyTaken, bool_t scopeIsBroker) {
    TRACE_ENTRY("%d, %d", lockAlreadyTaken, scopeIsBroker);
    Scope& s = scopeOf(scopeIsBroker);
    GlobalLockGuard locked(scopeIsBroker, lockAlreadyTaken);
    if (s.cbP != nullptr && s.cbP->pidListHandle != -1) {
        shmFree(addressOf(s, s.cbP->pidListHandle), TRUE, scopeIsBroker);
        // Going back to -1 makes the next addPidToList allocate a new list instead of following
        // the handle into freed storage. It also makes a second call here do nothing.
        s.cbP->pidListHandle = -1;
    }
    return TRACE_RETURN_INT(54, TT_SUCCESS);
}
