/*
 * Scope attach, the execution-group registry, the clean-up after a dead
 * predecessor and the failure rules of global storage.
 */
#include "sharedscope/sharedscope.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/cni.h"
#include "heap/heap.h"
#include "node/node.h"
#include "retcodes/messages.h"
#include "shmem/shmem.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "workers/workers.h"

// Keeps the process's view of the two shared segments and works on what lies in them: the initial
// control block, key and size, note chains, the execution-group registry and requests for storage.
// Callers pass a scope flag, which selects the base address that turns stored handles into
// pointers, so the segment must be attached before chains or registry are touched. A new registry
// entry gets its two blocks from allocateGlobalStorage, is filled in and then linked; removal
// unlinks first and frees afterwards. Failures meet in sharedMemoryExceptionThrown: the first sets
// it and throws, a later one that finds it set ends the process. A request larger than the whole
// heap throws without setting it.
std::atomic<bool_t> sharedMemoryAttached_Broker{FALSE};
std::atomic<bool_t> sharedMemoryAttached_Platform{FALSE};
std::atomic<sharedMemoryCB_t*> sharedMemoryCBP_Broker{nullptr};
std::atomic<sharedMemoryCB_t*> sharedMemoryCBP_Platform{nullptr};
const char sharedSegmentEnvironmentVariableName[] = "DOCKEL_SHARED_MEMORY_KSIZE";
std::atomic<bool_t> sharedMemoryExceptionThrown{FALSE};
// One copy per thread, so a refusal on one thread is not mistaken for a refusal on another, and no
// atomic access is needed.
thread_local bool storageRefusedOnThisThread = false;
std::atomic<bool_t> sharedMemoryGarbageCollectorHasRun{FALSE};

namespace {

const char* scopeText(bool_t scopeIsBroker) {
    return scopeIsBroker ? "Broker" : "Platform";
}

// Builds the control block as it must look in a segment without notes, registry entries or a run
// table. The anchors are complete records, so chain code can read and write their links exactly as
// it does those of real elements.
sharedMemoryCB_t makeTemplate() {
    sharedMemoryCB_t cb;
    // Clears the counters, the reserved word and every field not named below, so no indeterminate
    // stack bytes get into the template.
    std::memset(&cb, 0, sizeof cb);
    cb.length = static_cast<int32_t>(sizeof cb);
    for (globalDockelCreateInstance_t* anchor :
         {&cb.indexAnchor, &cb.deadAnchor, &cb.unorderedAnchor}) {
        anchor->instance.scope = SCOPE_EXECUTION_GROUP;
        anchor->instance.savedDataHandle = -1;
        // Zero cannot stand for "no link", because handle 0 is a valid offset, the start of the
        // control block. Each link therefore has to be set to -1 after the memset; a link left at
        // 0 would send a chain walk into the control block.
        anchor->instance.nextGlobalP = -1;
        anchor->instance.prevGlobalP = -1;
        anchor->instance.nextGlobalMsgIdP = -1;
        anchor->instance.prevGlobalMsgIdP = -1;
        anchor->instance.nextGlobalCorrelIdP = -1;
        anchor->instance.prevGlobalCorrelIdP = -1;
        anchor->instance.nextGlobalBothP = -1;
        anchor->instance.prevGlobalBothP = -1;
        anchor->instance.leftGlobalMsgIdP = -1;
        anchor->instance.rightGlobalMsgIdP = -1;
        anchor->instance.leftGlobalCorrelIdP = -1;
        anchor->instance.rightGlobalCorrelIdP = -1;
        anchor->instance.leftGlobalBothP = -1;
        anchor->instance.rightGlobalBothP = -1;
        anchor->instance.parentGlobalMsgIdP = -1;
        anchor->instance.parentGlobalCorrelIdP = -1;
        anchor->instance.parentGlobalBothP = -1;
        anchor->executionGroupNameHandle = -1;
        anchor->messageFlowNameHandle = -1;
        anchor->dockelNameHandle = -1;
    }
    // Name handle -1, pid 0 and no neighbours. Registry searches start at this record's
    // nextHandle, so the anchor is never compared with a name.
    cb.executionGroupAnchor = executionGroupEntry_t{-1, 0, -1, -1};
    // Handle -1 with pid 0 means that no index change is under way; a handle left at 0 would look
    // like a change interrupted by a dead process.
    cb.indexUpdateHandle = -1;
    cb.indexUpdatePid = 0;
    // Here 0, not -1, means "none". That is unambiguous because offset 0 belongs to the control
    // block and so can never be a heap block.
    cb.runTableHandle = 0;
    return cb;
}

/* brokerName "_" executionGroupName */
std::string fullyQualifiedName() {
    // For broker "BK" and group "default" the result is "BK_default". The Platform key does not
    // depend on a broker name, so the prefix is what separates groups of the same name that belong
    // to different brokers in that segment.
    std::string name(brokerName);
    name += '_';
    name += executionGroupName;
    return name;
}

// Gives null for -1. It also accepts EXECUTION_GROUP_ANCHOR_HANDLE, since the anchor has the same
// type as an entry; the unlinking code relies on this for the first entry.
executionGroupEntry_t* entryAt(int32_t handle, bool_t scopeIsBroker) {
    return static_cast<executionGroupEntry_t*>(handleToAddress(handle, scopeIsBroker));
}

/* Raises a shared-memory exception of the plug-in's catalogue. Inserts: the broker name, then
 * insertText when given. */
[[noreturn]] void raiseSharedMemoryException(const char* function, dockelMessage_t messageNumber,
                                             const char* text, const char* insertText) {
    // The exception leaves the traced functions without passing their exit traces, so the nesting
    // depth is reset here instead of being unwound step by step.
    TRACE_SET_INDENTATION(0);
    if (insertText != nullptr)
        cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, function,
                          dockelMessageSource, messageNumber, text, brokerName, insertText,
                          (const char*)nullptr);
    // The null pointer ends the variable insert list. Its cast guarantees that an argument of
    // pointer type is passed through the ellipsis.
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, function,
                      dockelMessageSource, messageNumber, text, brokerName, (const char*)nullptr);
    std::abort(); /* cciThrowException does not return */
}

}  // namespace

const sharedMemoryCB_t& sharedMemoryCBTemplate(void) {
    // Built on the first call; the language makes that initialisation thread-safe, and the
    // reference stays valid until the process ends.
    static const sharedMemoryCB_t cb = makeTemplate();
    return cb;
}

/* ---- Keys and size ---------------------------------------------------------------------- */

uint32_t brokerSegmentKey(const char* brokerNameP) {
    uint32_t key = PLATFORM_SEGMENT_KEY;
    TRACE_ENTRY("brokerName=%s", brokerNameP);
    TRACE_MID("*numericKeyP value is %.8x", key);
    for (const char* p = brokerNameP; *p != '\0'; ++p) {
        // The signed value is fixed explicitly, since plain char is unsigned on some platforms and
        // processes there would compute another key. A byte of 0xE9 becomes -23, so the shifted
        // value 0xFFFFE900 also flips the upper half of the key.
        const int32_t c = static_cast<signed char>(*p);
        // Worked example for the name "A" (0x41): 444F434B ^ 00004100 = 444F024B, plus 41 =
        // 444F028C, doubled = 889E0518. The arithmetic is unsigned, so overflow simply wraps.
        // Changing any step gives another key, and processes using the old rule would no longer
        // meet in the same segment.
        key ^= static_cast<uint32_t>(c) << 8;
        key += static_cast<uint32_t>(c);
        key <<= 1;
        TRACE_MID("*numericKeyP value is %.8x", key);
    }
    TRACE_EXIT(1);
    return key;
}

void segmentNameFromKey(uint32_t key, char nameP[5]) {
    // The byte order is the machine's: on a little-endian machine the Platform key 444F434B gives
    // the characters "KCOD". A key that contains a zero byte gives a name that ends early when
    // read as a C string.
    std::memcpy(nameP, &key, sizeof key);
    nameP[4] = '\0';
}

int getSharedSegmentSize(const char* environmentVariableName, int defaultSize) {
    TRACE_ENTRY("environmentVariableName=%s defaultSize=%d", environmentVariableName, defaultSize);
    const char* value = std::getenv(environmentVariableName);
    int kilobytes = defaultSize;
    if (value == nullptr) {
        TRACE_MID("Environment variable %s not specified - default value of %dK will be used",
                  environmentVariableName, defaultSize);
    } else {
        /* Decimal conversion as atoi reads it (leading number, else 0), without its overflow. */
        errno = 0;
        // With a default of 64, "100" gives 102400 bytes, while "32", "abc" and an empty value all
        // end at 65536. Trailing text is ignored, so "100K" counts as 100.
        const long requested = std::strtol(value, nullptr, 10);
        // The limit is 2097151 kilobytes, the largest value whose product with 1024 still fits an
        // int (2147482624). The test must come before the narrowing cast below. A number outside
        // the range of long is caught through errno, which is why errno is cleared first.
        if (errno == ERANGE || requested > INT_MAX / 1024) {
            TRACE_ERR("Requested size '%s'K is too large - default value of %dK will be used",
                      value, defaultSize);
        } else if (requested < defaultSize) {
            TRACE_MID(
                "Requested size %dK is less than minimum size %dK - resetting to minimum size",
                static_cast<int>(requested), defaultSize);
        } else {
            kilobytes = static_cast<int>(requested);
        }
    }
    // Every path arrives here with kilobytes, the default included, so defaultSize must be in
    // kilobytes and small enough to be multiplied by 1024.
    return TRACE_RETURN_TYPE(2, "int", kilobytes * 1024);
}

/* ---- Segment chains ------------------------------------------------------------------- */

dockelCreateInstance_t* globalNextOf(const dockelCreateInstance_t* note, const globalChain_t& chain,
                                     bool_t scopeIsBroker) {
    return static_cast<dockelCreateInstance_t*>(
        handleToAddress(readHandle(note, chain.next), scopeIsBroker));
}

/* Writes the anchor side last, so that a process that dies part-way leaves the forward chain
 * whole (the note either fully reachable or not at all); at worst the successor's back link is
 * stale, which unlinkGlobalNote detects and repairs. */
void linkGlobalNoteAfter(const globalChain_t& chain, dockelCreateInstance_t* at,
                         dockelCreateInstance_t* note, bool_t scopeIsBroker) {
    // Read before anything is written: this is the only reference to the rest of the chain until
    // the note's own next link holds it.
    const int32_t followingHandle = readHandle(at, chain.next);
    const int32_t noteHandle = addressToHandle(note, scopeIsBroker);
    writeHandle(note, chain.next, followingHandle);
    // When `at` is an anchor this stores the anchor's offset in the control block, so the first
    // note has a real predecessor too.
    writeHandle(note, chain.prev, addressToHandle(at, scopeIsBroker));
    if (followingHandle != -1)
        writeHandle(
            static_cast<dockelCreateInstance_t*>(handleToAddress(followingHandle, scopeIsBroker)),
            chain.prev, noteHandle);
    // This store makes the note reachable. With anchor -> B and a new note N, the earlier steps
    // set N.next = B, N.prev = anchor and B.prev = N, while a walk from the anchor still goes
    // straight to B; only now does it pass through N.
    writeHandle(at, chain.next, noteHandle);
}

/* The note whose next link is noteHandle, walking from the chain's anchors (an index's links
 * serve its ordered chain and its unordered list); null if none. */
static dockelCreateInstance_t* findGlobalPredecessor(const globalChain_t& chain, int32_t noteHandle,
                                                     bool_t scopeIsBroker) {
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    // A chain is recognised by the offset of its next link. The dead chain has one anchor; the
    // three index chains each have two possible starting points, which use the same link fields.
    const bool dead = chain.next == GLOBAL_DEAD_CHAIN.next;
    for (dockelCreateInstance_t* anchor :
         {dead ? &cb->deadAnchor.instance : &cb->indexAnchor.instance,
          dead ? nullptr : &cb->unorderedAnchor.instance}) {
        // For the dead chain the second anchor is null, so the loop below is skipped. Only forward
        // links are followed, because a back link may be the very thing that is wrong. noteHandle
        // must be a real handle: -1 would match the last element.
        dockelCreateInstance_t* at = anchor;
        while (at != nullptr && readHandle(at, chain.next) != noteHandle)
            at = globalNextOf(at, chain, scopeIsBroker);
        if (at != nullptr)
            return at;
    }
    return nullptr;
}

void unlinkGlobalNote(const globalChain_t& chain, dockelCreateInstance_t* note,
                      bool_t scopeIsBroker) {
    const int32_t noteHandle = addressToHandle(note, scopeIsBroker);
    const int32_t followingHandle = readHandle(note, chain.next);
    auto* previous = static_cast<dockelCreateInstance_t*>(
        handleToAddress(readHandle(note, chain.prev), scopeIsBroker));
    // A back link is believed only if the note it names points forward to this one. The check also
    // covers a note that was already unlinked: its own links remain, but its former predecessor
    // has moved on, so the search finds nothing and the chain is left unchanged.
    if (previous == nullptr || readHandle(previous, chain.next) != noteHandle) {
        /* A process that died inside a link left this back link stale (forward links are
         * written so that the forward chain is always whole): find the real predecessor. */
        TRACE_ERR("Stale back link in note at handle %.8x - searching the chain", noteHandle);
        previous = findGlobalPredecessor(chain, noteHandle, scopeIsBroker);
        if (previous == nullptr)
            return; /* not on the chain */
    }
    const int32_t previousHandle = addressToHandle(previous, scopeIsBroker);
    // The predecessor may be an anchor, so removing the first note needs no separate case. The
    // value comes from followingHandle, read before any change; -1 makes the predecessor the new
    // end.
    writeHandle(previous, chain.next, followingHandle);
    if (followingHandle != -1)
        writeHandle(
            static_cast<dockelCreateInstance_t*>(handleToAddress(followingHandle, scopeIsBroker)),
            chain.prev, previousHandle);
}

/* ---- Failure rules -------------------------------------------------------------------- */

const char* heapErrorText(int rc) {
    // Serves as a classifier as well as a text table: handleSharedMemoryFreeResult treats a
    // non-null result as heap damage. A code added here therefore becomes fatal for every free
    // that is checked there.
    switch (rc) {
        case TT_INVALID_EYECATCHER_ON_START:
            return "Eyecatcher at start of heap is corrupt";
        case TT_INVALID_EYECATCHER_ON_END:
            return "Eyecatcher at end of heap is corrupt";
        case TT_MUST_COMPLETE_STILL_SET:
            return "'Must Complete' flag still set - possible heap corruption";
        case TT_EYECATCHER_MISMATCH_ON_HEAP_1:
            return "Eyecatcher mismatch (1) on heap";
        case TT_EYECATCHER_MISMATCH_ON_HEAP_2:
            return "Eyecatcher mismatch (2) on heap";
        default:
            return nullptr;
    }
}

void sharedMemoryFatalExit(const char* function) {
    const char* reason = messageOtherText(MSG_SHARED_MEMORY_FAILURE);
    TRACE_ERR("Shared memory exception already thrown - this thread will now exit");
    cciLog(nullptr, CCI_LOG_ERROR, __FILE__, __LINE__, function, dockelMessageSource,
           MSG_SHARED_MEMORY_FAILURE, reason, brokerName, reason, (const char*)nullptr);
    // Writes out all buffered stdio output before std::exit begins to run exit handlers and static
    // destructors, so the last lines do not depend on those finishing.
    std::fflush(nullptr);
    std::exit(1);
}

void handleSharedMemoryFreeResult(int rc, const char* function) {
    const char* text = heapErrorText(rc);
    if (text == nullptr)
        return; /* success, or a failure the heap has already reported */
    // Tested before the flag is set below; in the reverse order the first damage would already end
    // the process instead of raising an exception.
    if (sharedMemoryExceptionThrown.load())
        sharedMemoryFatalExit(function);
    TRACE_ERR("Error detected in shared memory");
    sharedMemoryExceptionThrown.store(TRUE);
    char trace[128];
    formatMessage<MSG_HEAP_DAMAGED>(snprintf, trace, sizeof trace, text);
    raiseSharedMemoryException(function, MSG_HEAP_DAMAGED, trace, text);
}

bool_t wakeGarbageCollectorAndWait(void) {
    TRACE_ENTRY_VOID();
    // Without this check the caller would sit through the whole time limit for a pass that no
    // thread is going to make.
    if (!collectorWorker.created.load() || collectorWorker.shutdownRequested.load()) {
        TRACE_MID("No garbage collector running - not waiting for it");
        return TRACE_RETURN_INT(5, FALSE);
    }
    /* The collector holds its work mutex for a whole pass, so this lock waits for the end of
     * a pass in progress, and the signal reaches the collector while it sleeps. */
    threadMutexLock(shmemThreadWorkMutex);
    // Cleared while the mutex is held, so the end of a pass already in progress cannot be taken
    // for the one requested here. That pass may have gone by the storage this caller needs before
    // it became reclaimable.
    sharedMemoryGarbageCollectorHasRun.store(FALSE);
    TRACE_MID("About to signal garbage collector thread");
    threadCondSignal(shmemThreadWorkCondVar);
    threadMutexUnlock(shmemThreadWorkMutex);

    timespec start;
    // The monotonic clock keeps the time limit independent of changes to the system time.
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!sharedMemoryGarbageCollectorHasRun.load()) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and then corrects the seconds: from 5.9 s to 6.1 s
        // gives 1000 + (-800) = 200 ms.
        const long elapsedMs =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        // Shutdown is tested again on every round, because it can be requested after the signal
        // was sent; the wait then ends at once. Either way the caller gets FALSE and may still
        // retry its allocation.
        if (elapsedMs >= GARBAGE_COLLECTOR_WAIT_MS || collectorWorker.shutdownRequested.load()) {
            TRACE_ERR("Shared memory garbage collector did not complete a pass in %d ms",
                      GARBAGE_COLLECTOR_WAIT_MS);
            return TRACE_RETURN_INT(6, FALSE);
        }
        TRACE_MID("Waiting for shared memory garbage collector to run");
        // Polls about once a millisecond. The work mutex is not held meanwhile, as the collector
        // needs it for its pass.
        const timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return TRACE_RETURN_INT(3, TRUE);
}

/* A block that could not fit the heap even if it were empty: the request itself is wrong, not
 * the state of the segment, so it is refused without marking the process for exit (the
 * collector could not help and every other note of the group would be lost with it). */
static void refuseIfNeverFits(int memSize, bool_t scopeIsBroker, const char* function) {
    void* heap = shmGetHeapAddress(scopeIsBroker);
    if (heap == nullptr)
        return;
    // The comparison uses the size of the whole heap, not the space now free; a request that is
    // merely too large at the moment passes and is left to the allocation and its retry.
    const long heapSize = heapReturnHeapSize(heap);
    // Widened before the addition, so a memSize near INT_MAX cannot overflow when the block
    // overhead is added. A negative memSize fails the next test and is refused as well.
    const long blockSize = static_cast<long>(memSize) + HEAP_USED_OVERHEAD;
    if (memSize >= 0 && blockSize <= heapSize)
        return;
    char sizes[128];
    std::snprintf(sizes, sizeof sizes, "%d bytes requested, segment heap of %ld bytes", memSize,
                  heapSize);
    TRACE_ERR("Request can never fit the %s segment (%s) - refused", scopeText(scopeIsBroker),
              sizes);
    countSegmentEvent(scopeIsBroker, &segmentCounters_t::storageFull);
    // The counter and this flag are set just as for a full heap, so a caller that checks for a
    // storage refusal sees both cases alike.
    storageRefusedOnThisThread = true;
    cciLog(nullptr, CCI_LOG_ERROR, __FILE__, __LINE__, function, dockelMessageSource,
           MSG_NO_GLOBAL_STORAGE, messageOtherText(MSG_NO_GLOBAL_STORAGE), brokerName, sizes,
           (const char*)nullptr);
    raiseSharedMemoryException(function, MSG_NO_GLOBAL_STORAGE, messageText(MSG_NO_GLOBAL_STORAGE),
                               nullptr);
}

void* allocateGlobalStorage(int memSize, bool_t lockAlreadyTaken, bool_t scopeIsBroker,
                            bool_t collectorMayRun, const char* function) {
    TRACE_ENTRY("memSize=%d lockAlreadyTaken=%d scopeIsBroker=%d", memSize, lockAlreadyTaken,
                scopeIsBroker);
    // Runs before the sticky flag is looked at, so an impossible request raises its exception even
    // in a process that has already had a shared-memory failure.
    refuseIfNeverFits(memSize, scopeIsBroker, function);
    int rc = TT_SUCCESS;
    void* block = shmMalloc(memSize, lockAlreadyTaken, scopeIsBroker, &rc);
    if (sharedMemoryExceptionThrown.load()) {
        // The segment can outlive this process, so a block obtained by the first try is given back
        // before the exit; otherwise it would stay allocated with no owner.
        if (block != nullptr)
            shmFree(block, lockAlreadyTaken, scopeIsBroker);
        sharedMemoryFatalExit(function);
    }
    if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE) {
        // The result of the wait is ignored: the second try is made even if no pass was completed.
        // A caller that holds a lock needed by the collector must pass FALSE, or it would wait for
        // a pass that its own lock is blocking.
        if (collectorMayRun)
            wakeGarbageCollectorAndWait();
        else
            TRACE_MID("Garbage collector cannot run while this thread holds its locks");
        block = shmMalloc(memSize, lockAlreadyTaken, scopeIsBroker, &rc);
    }
    if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE) {
        TRACE_ERR("Insufficient global storage available - throwing exception");
        countSegmentEvent(scopeIsBroker, &segmentCounters_t::storageFull);
        storageRefusedOnThisThread = true;
        // From here on, the next allocation that gets past the size check ends the process at the
        // test after its first try.
        sharedMemoryExceptionThrown.store(TRUE);
        raiseSharedMemoryException(function, MSG_NO_GLOBAL_STORAGE,
                                   messageText(MSG_NO_GLOBAL_STORAGE), nullptr);
    }
    // Also covers a success code that comes with a null block, so a caller never receives null
    // from this function.
    if (rc != TT_SUCCESS || block == nullptr) {
        TRACE_ERR("Error detected in shared memory");
        sharedMemoryExceptionThrown.store(TRUE);
        raiseSharedMemoryException(function, MSG_SHARED_MEMORY_FAILURE,
                                   messageText(MSG_SHARED_MEMORY_FAILURE), nullptr);
    }
    return TRACE_RETURN_TYPE(4, "void *", block);
}

/* ---- Registry --------------------------------------------------------------------------- */

executionGroupEntry_t* findExecutionGroupEntry(bool_t scopeIsBroker) {
    TRACE_ENTRY("scopeIsBroker=%d", scopeIsBroker);
    const std::string name = fullyQualifiedName();
    TRACE_MID("Looking for execution group entry with fully qualified name '%s'", name.c_str());
    // The segment must be attached, as the base is used without a null check. An empty registry
    // has -1 in the anchor, so the loop body is not entered and the result is null.
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    for (int32_t handle = cb->executionGroupAnchor.nextHandle; handle != -1;) {
        executionGroupEntry_t* entry = entryAt(handle, scopeIsBroker);
        TRACE_MID("Processing entry at %.8x (handle=%.8x)", entry, handle);
        const char* entryName =
            static_cast<const char*>(handleToAddress(entry->nameHandle, scopeIsBroker));
        // An entry without a name block is passed over instead of being handed to strcmp. The
        // whole name must match, including case.
        if (entryName != nullptr && std::strcmp(entryName, name.c_str()) == 0) {
            TRACE_MID("Found a match containing pid %d", entry->pid);
            return TRACE_RETURN_TYPE(7, "executionGroupEntry_t *", entry);
        }
        handle = entry->nextHandle;
    }
    return TRACE_RETURN_TYPE(8, "executionGroupEntry_t *", (executionGroupEntry_t*)nullptr);
}

// Does not look for an existing entry, so the caller must have called findExecutionGroupEntry
// under the same lock to keep names unique. The first allocation may throw freely, as nothing has
// been obtained by then.
executionGroupEntry_t* createNewExecutionGroupEntry(bool_t scopeIsBroker) {
    TRACE_ENTRY("scopeIsBroker=%d", scopeIsBroker);
    const std::string name = fullyQualifiedName();
    TRACE_MID("Fully qualified name is '%s'", name.c_str());

    /* The collector cannot run a pass while this thread holds the segment lock. */
    auto* entry = static_cast<executionGroupEntry_t*>(allocateGlobalStorage(
        sizeof(executionGroupEntry_t), TRUE, scopeIsBroker, FALSE, "createNewExecutionGroupEntry"));
    const int32_t entryHandle = addressToHandle(entry, scopeIsBroker);
    TRACE_MID("New execution group entry block allocated at %.8x (handle=%.8x)", entry,
              entryHandle);
    *entry = executionGroupEntry_t{-1, 0, -1, -1};

    char* nameBuffer = nullptr;
    try {
        nameBuffer = static_cast<char*>(allocateGlobalStorage(static_cast<int>(name.size()) + 1,
                                                              TRUE, scopeIsBroker, FALSE,
                                                              "createNewExecutionGroupEntry"));
    } catch (...) {
        // The entry is not linked yet, so freeing its block undoes everything done so far, and no
        // other process can have seen it.
        shmFree(entry, TRUE, scopeIsBroker); /* leave nothing behind */
        TRACE_SET_INDENTATION(0);
        throw;
    }
    TRACE_MID("New execution group name buffer allocated at %.8x (handle=%.8x)", nameBuffer,
              addressToHandle(nameBuffer, scopeIsBroker));
    // The extra byte copies the terminating zero, which the strcmp in findExecutionGroupEntry
    // needs.
    std::memcpy(nameBuffer, name.c_str(), name.size() + 1);
    entry->nameHandle = addressToHandle(nameBuffer, scopeIsBroker);
    TRACE_MID("Name handle %.8x stored in execution group entry", entry->nameHandle);

    executionGroupEntry_t* anchor = &segmentBase(scopeIsBroker)->executionGroupAnchor;
    TRACE_MID("About to chain entry to anchor at %.8x", anchor);
    // Both links of the entry are set before a neighbour points to it. Suppose the first entry is
    // at handle 2000 and the new one at 3000: the new entry gets next 2000 and prev 804 (the
    // anchor), then 2000 gets prev 3000, and last the anchor gets next 3000.
    entry->nextHandle = anchor->nextHandle;
    entry->prevHandle = EXECUTION_GROUP_ANCHOR_HANDLE;
    if (anchor->nextHandle != -1)
        entryAt(anchor->nextHandle, scopeIsBroker)->prevHandle = entryHandle;
    anchor->nextHandle = entryHandle;
    TRACE_MID("New execution group entry added to global list");
    return TRACE_RETURN_TYPE(9, "executionGroupEntry_t *", entry);
}

void removeExecutionGroupFromGlobalStorage(bool_t scopeIsBroker) {
    TRACE_ENTRY("scopeIsBroker=%d", scopeIsBroker);
    executionGroupEntry_t* entry = findExecutionGroupEntry(scopeIsBroker);
    if (entry == nullptr) {
        TRACE_MID("No execution group found");
        TRACE_EXIT(10);
        return;
    }
    // For the first entry prevHandle is the anchor's handle, so this updates the anchor itself.
    // Unlinking comes before any free because a free can raise an exception; the registry then no
    // longer refers to a block that is being released.
    entryAt(entry->prevHandle, scopeIsBroker)->nextHandle = entry->nextHandle;
    if (entry->nextHandle != -1)
        entryAt(entry->nextHandle, scopeIsBroker)->prevHandle = entry->prevHandle;
    TRACE_MID("Execution group entry removed from global chains");

    if (entry->nameHandle != -1) {
        handleSharedMemoryFreeResult(
            shmFree(handleToAddress(entry->nameHandle, scopeIsBroker), TRUE, scopeIsBroker),
            "removeExecutionGroupFromGlobalStorage");
        TRACE_MID("Execution group name buffer freed");
    }
    bool_t last = FALSE;
    // Uses the pid stored in the entry, so this has to happen before the entry's block is freed
    // below.
    shmRemovePidFromList(entry->pid, TRUE, scopeIsBroker, &last);
    if (last) {
        TRACE_MID("We are the last process, removing pid list");
        shmFreePidList(TRUE, scopeIsBroker);
    }
    // Freed last, since nameHandle and pid are still read from it above.
    handleSharedMemoryFreeResult(shmFree(entry, TRUE, scopeIsBroker),
                                 "removeExecutionGroupFromGlobalStorage");
    TRACE_MID("Execution group entry control block freed");
    TRACE_EXIT(11);
}
