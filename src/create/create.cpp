/*
 * The Create behaviour.
 */
#include "create/create.h"

#include <cstring>
#include <memory>

#include "alarm/alarm.h"
#include "cluster/cluster.h"
#include "node/node.h"
#include "plugin/plugin.h"
#include "retcodes/messages.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/store.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"

/* ---- Create --------------------------------------------------------------------------------- */

namespace {

/* What one evaluation reads from its node's deployed record, taken under
 * dockelChainMutex so that an attribute change cannot free the path under it. */
struct createSettings_t {
    // Owned copy of the path, so it stays usable after the lock is released; evaluateDockelCreate
    // reads it for locating, logging and the cluster group. Null only while unset or after a
    // failed copy.
    std::unique_ptr<CciChar, freeDeleter> copyDataFromP;
    std::unique_ptr<CciChar, freeDeleter> dockelNameP; /* shared scopes only; null: no name */
    int32_t scope = SCOPE_EXECUTION_GROUP;
    int32_t numberOfApplications = 0;
    int32_t timeoutSeconds = DOCKEL_NO_TIMEOUT;
};

// Copies the node's attributes in one hold of the lock, so they all belong to the same state of
// the record. FALSE means a copy ran out of memory; the settings may then be half filled, and
// their destructors free whatever was copied.
bool readCreateSettings(deployedDockelCreate_t* deployed, createSettings_t* settings) {
    ThreadMutexGuard lock(dockelChainMutex);
    settings->copyDataFromP.reset(UCdup(deployed->copyDataFromP));
    settings->scope = deployed->scope;
    settings->numberOfApplications = deployed->numberOfApplications;
    settings->timeoutSeconds = deployed->timeoutSeconds;
    // A shared scope without a name is valid and leaves dockelNameP null with TRUE returned. Only
    // a null from UCdup for a name that does exist counts as failure, hence the separate test
    // after the copy.
    if (deployed->scope != SCOPE_EXECUTION_GROUP && deployed->dockelNameP != nullptr) {
        settings->dockelNameP.reset(UCdup(deployed->dockelNameP));
        if (settings->dockelNameP == nullptr)
            return false;
    }
    return settings->copyDataFromP != nullptr;
}

/* Puts a complete note on its node's chains and the indexes, under dockelChainMutex. */
void publishNote(deployedDockelCreate_t* deployed, dockelCreateInstance_t* note) {
    // One hold of the lock covers the chain, the alarm, the indexes and the counters, so no other
    // holder sees a note that is on some of them only. The caller must not hold the lock already.
    ThreadMutexGuard lock(dockelChainMutex);
    linkNoteAfter(INSTANCE_CHAIN, &deployed->instanceChainAnchor, note);
    // The timeout comes from the node's record again, not from the earlier copy, so the value in
    // force at the moment of publishing decides whether an alarm is set.
    if (deployed->timeoutSeconds != DOCKEL_NO_TIMEOUT) {
        setDockelTimeoutAlarm(note);
        // Must follow setDockelTimeoutAlarm: nothing in the create path fills in timeoutTime
        // before that call.
        wakeAlarmThreadBefore(note->timeoutTime);
    }
    updateAllIndexes(note, note->scope);
    countEvent(deployed->counters.outstanding);
    countEvent(deployed->counters.created);
    // Comes last but still under the lock, when chain, indexes and counters all include the new
    // note.
    checkStoreInvariants("a note was stored");
    TRACE_MID("Dockel at %p stored (%u bytes of data)", (void*)note, note->savedDataLength);
}

// buildSharedNote calls this when the scope has no segment and when the block would be too long.
// Both happen before the block is allocated, so there is nothing to give back.
[[noreturn]] void throwSharedStorageUnavailable(int scope) {
    TRACE_ERR("No shared storage for scope %d in this process", scope);
    // The exception leaves evaluateDockelCreate without passing any of its TRACE_RETURN_INT exits,
    // so the indentation is reset here.
    TRACE_SET_INDENTATION(0);
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, "create", __LINE__, "evaluateDockelCreate",
                      dockelMessageSource, MSG_SHARED_MEMORY_FAILURE,
                      messageText(MSG_SHARED_MEMORY_FAILURE), brokerName,
                      static_cast<const char*>(nullptr));
    abort(); /* not reached: the broker's exception has left the node */
}

/* Copies count bytes to the block at *offsetP and returns their handle. */
int32_t placeInBlock(unsigned char* block, int32_t* offsetP, const void* data, std::size_t count,
                     bool_t scopeIsBroker) {
    // No bounds check is made: the caller must have counted these bytes in the length it
    // allocated. The offset moves on by count, so successive calls lay their pieces end to end.
    unsigned char* at = block + *offsetP;
    std::memcpy(at, data, count);
    *offsetP += static_cast<int32_t>(count);
    return addressToHandle(at, scopeIsBroker);
}

/* Builds the shared note for a local note whose identifiers, node and scope are set: one
 * segment-heap block with the names and the serialised tree. Raises message 17 or 18 when
 * the segment has no room; message 18 when this process has no segment for the scope. */
dockelCreateInstance_t* buildSharedNote(const dockelCreateInstance_t* local,
                                        const createSettings_t& settings, const CciChar* flowName,
                                        const unsigned char* data, unsigned int dataLength) {
    // Selects the segment for the base check, the allocation and every handle; all of them must
    // use the same value, or a handle would be worked out against the wrong segment.
    const bool_t scopeIsBroker = settings.scope == SCOPE_BROKER ? TRUE : FALSE;
    if (segmentBase(scopeIsBroker) == nullptr)
        throwSharedStorageUnavailable(settings.scope);
    // A missing flow name is stored as an empty, terminated string, so messageFlowNameHandle
    // refers to real text in every block, unlike dockelNameHandle, which may be -1.
    static const CciChar noName[1] = {0};
    if (flowName == nullptr)
        flowName = noName;
    // The group name is a byte string, while the flow and dockel names are CciChar strings. Each
    // size includes its terminator, because the copies below move exactly these counts.
    const std::size_t groupBytes = std::strlen(executionGroupName) + 1;
    const std::size_t flowBytes = (UClen(flowName) + 1) * sizeof(CciChar);
    const CciChar* dockelName = settings.dockelNameP.get();
    const std::size_t nameBytes =
        dockelName == nullptr ? 0 : (UClen(dockelName) + 1) * sizeof(CciChar);
    const std::size_t length =
        sizeof(globalDockelCreateInstance_t) + groupBytes + flowBytes + dataLength + nameBytes;
    // The sum is made in size_t and tested before it is narrowed: the allocator, globalLength and
    // the running offset are signed 32-bit values, and a length of 0x80000000 would not fit them.
    if (length > 0x7fffffff)
        throwSharedStorageUnavailable(settings.scope);
    auto* block = static_cast<globalDockelCreateInstance_t*>(allocateGlobalStorage(
        static_cast<int>(length), FALSE, scopeIsBroker, TRUE, "evaluateDockelCreate"));

    std::memset(block, 0, sizeof *block);
    // Brings over identifiers, scope, creation time and node pointer in one copy. The assignments
    // that follow must stay after it, since it overwrites the whole instance.
    std::memcpy(&block->instance, local, sizeof block->instance);
    dockelCreateInstance_t* note = &block->instance;
    note->isGlobal = TRUE;
    note->onDeadChain = FALSE;
    note->numTimesApplied = 0;
    // In a shared note -1 stands for no handle, as it does for an absent dockel name. The local
    // record was zero-initialised, so each link has to be set explicitly before the note is
    // published.
    note->nextGlobalP = note->prevGlobalP = -1;
    note->nextGlobalMsgIdP = note->prevGlobalMsgIdP = -1;
    note->nextGlobalCorrelIdP = note->prevGlobalCorrelIdP = -1;
    note->nextGlobalBothP = note->prevGlobalBothP = -1;
    note->leftGlobalMsgIdP = note->rightGlobalMsgIdP = note->parentGlobalMsgIdP = -1;
    note->leftGlobalCorrelIdP = note->rightGlobalCorrelIdP = note->parentGlobalCorrelIdP = -1;
    note->leftGlobalBothP = note->rightGlobalBothP = note->parentGlobalBothP = -1;
    block->numberOfApplications = settings.numberOfApplications;
    block->globalLength = static_cast<int32_t>(length);
    block->ownerPid = currentPID;

    auto* bytes = reinterpret_cast<unsigned char*>(block);
    // Variable parts start right behind the structure. With a group name of 4 bytes, a flow name
    // of 8, a tree of 100 and no dockel name, the offset grows by 4, 12 and then 112, ending
    // exactly at length. Any further part must be added to the length sum as well.
    int32_t offset = sizeof(globalDockelCreateInstance_t);
    block->executionGroupNameHandle =
        placeInBlock(bytes, &offset, executionGroupName, groupBytes, scopeIsBroker);
    block->messageFlowNameHandle = placeInBlock(bytes, &offset, flowName, flowBytes, scopeIsBroker);
    note->savedDataHandle = placeInBlock(bytes, &offset, data, dataLength, scopeIsBroker);
    note->savedDataLength = dataLength;
    block->dockelNameHandle =
        dockelName == nullptr ? -1
                              : placeInBlock(bytes, &offset, dockelName, nameBytes, scopeIsBroker);
    return note;
}

/* Stores a Cluster note; raises message 24 when the note store cannot take it. No lock held. */
void storeClusterNote(const nodeContext_t* contextP, const dockelCreateInstance_t* note,
                      const createSettings_t& settings, const unsigned char* data,
                      unsigned int dataLength) {
    // The values are given by position and must follow the member order of clusterNoteSpec_t. The
    // pointers refer to the caller's note, settings and tree buffer, which all outlive the call.
    clusterNoteSpec_t spec{note->msgId,
                           note->correlId,
                           data,
                           dataLength,
                           settings.dockelNameP.get(),
                           settings.numberOfApplications,
                           settings.timeoutSeconds,
                           clusterGroupOf(settings.dockelNameP.get(), settings.copyDataFromP.get()),
                           clusterMakerOf(contextP->messageFlowNameP, contextP->labelP)};
    std::string error;
    if (clusterCreateNote(spec, &error) != TT_SUCCESS)
        throwNoteStoreFailure("create", __LINE__, "evaluateDockelCreate", error);
}

}  // namespace

// The note is stored before the message goes to the out terminal, so nodes downstream run when it
// already exists. Every earlier exit leaves no note behind. The number given to TRACE_RETURN_INT
// differs at each exit and tells them apart in a trace.
int evaluateDockelCreate(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message) {
    TRACE_ENTRY("contextP=%p, message=%p", (void*)contextP, (void*)message);
    auto* deployed = static_cast<deployedDockelCreate_t*>(contextP->deployedP);

    /* The note's fields are gathered here, then copied into the storage of its scope. */
    dockelCreateInstance_t record{};
    dockelCreateInstance_t* const note = &record;
    createSettings_t settings;
    if (!readCreateSettings(deployed, &settings)) {
        TRACE_ERR("Failed to allocate storage for a dockel");
        int rc = propagateMessage(getOutputTerminalHandle(contextP, U_FAILURE_TERMINAL),
                                  U_FAILURE_TERMINAL, brokerName, message, destinationList,
                                  exceptionList, FALSE);
        return TRACE_RETURN_INT(1, propagationOutcome(rc, TT_FAILED));
    }

    CciElement* idElement = getMessageElement(message, MESSAGE_ID);
    // Without a readable identifier the function returns before any propagateMessage call, so the
    // message leaves through no terminal.
    if (idElement == nullptr || !readIdentifier(idElement, note->msgId))
        return TRACE_RETURN_INT(2, TT_MESSAGE_ID_NOT_FOUND);
    idElement = getMessageElement(message, CORREL_ID);
    if (idElement == nullptr || !readIdentifier(idElement, note->correlId))
        return TRACE_RETURN_INT(3, TT_CORRELID_NOT_FOUND);
    note->deployedCreateP = deployed;
    note->scope = settings.scope;
    note->createdTime = currentTimeMillis();

    const CciChar* path = settings.copyDataFromP.get();
    CciElement* source = locateElementInMessage(message, path, FALSE, nullptr, nullptr);
    if (source == nullptr) {
        logDockelError("create", __LINE__, "evaluateDockelCreate", MSG_ELEMENT_NOT_LOCATED, path,
                       nullptr);
        // Counts both kinds of copy failure: an element that is not there, and, further down, a
        // subtree that cannot be serialised.
        countEvent(deployed->counters.copyFailures);
        int rc = propagateMessage(getOutputTerminalHandle(contextP, U_NO_DATA_COPIED_TERMINAL),
                                  U_NO_DATA_COPIED_TERMINAL, brokerName, message, destinationList,
                                  exceptionList, FALSE);
        return TRACE_RETURN_INT(4, propagationOutcome(rc, TT_SUCCESS));
    }

    unsigned char* data = nullptr;
    unsigned int dataLength = 0;
    int rc = serialiseSyntaxElements(source, FALSE, FALSE, &data, &dataLength);
    if (rc != TT_SUCCESS) {
        logDockelError("create", __LINE__, "evaluateDockelCreate", MSG_SERIALISATION_FAILED, path,
                       nullptr);
        countEvent(deployed->counters.copyFailures);
        rc = propagateMessage(getOutputTerminalHandle(contextP, U_FAILURE_TERMINAL),
                              U_FAILURE_TERMINAL, brokerName, message, destinationList,
                              exceptionList, FALSE);
        return TRACE_RETURN_INT(5, propagationOutcome(rc, TT_SUCCESS));
    }
    // From here the serialised tree is freed on every way out, exceptions included. Each scope's
    // branch therefore has to store its own copy of the bytes and must not keep this pointer.
    std::unique_ptr<unsigned char, freeDeleter> savedData(data);
    note->savedDataLength = dataLength;

    if (settings.scope == SCOPE_CLUSTER) {
        // This branch skips publishNote: the note joins no chain or index here and is not counted
        // as outstanding. A failure throws, so the created counter is reached only after success.
        storeClusterNote(contextP, note, settings, savedData.get(), dataLength);
        countEvent(deployed->counters.created); /* its life goes on in the note store */
    } else if (settings.scope != SCOPE_EXECUTION_GROUP) {
        /* Allocated before dockelChainMutex is taken: a full heap may wait for the collector. */
        dockelCreateInstance_t* shared = nullptr;
        // Cleared first, so that a refusal left over from an earlier allocation on this thread is
        // not counted against this note.
        storageRefusedOnThisThread = false;
        try {
            shared = buildSharedNote(note, settings, contextP->messageFlowNameP, savedData.get(),
                                     dataLength);
        } catch (...) {
            // Only an exception that came with a storage refusal counts as storageFull; in either
            // case it travels on unchanged.
            if (storageRefusedOnThisThread)
                countEvent(deployed->counters.storageFull);
            throw;
        }
        publishNote(deployed, shared);
    } else {
        /* The note moves into memory of the store's own, its tree beside it. */
        dockelCreateInstance_t* kept = allocateLocalNote(savedData.get(), dataLength);
        if (kept == nullptr) {
            TRACE_ERR("Failed to allocate storage for a dockel");
            rc = propagateMessage(getOutputTerminalHandle(contextP, U_FAILURE_TERMINAL),
                                  U_FAILURE_TERMINAL, brokerName, message, destinationList,
                                  exceptionList, FALSE);
            return TRACE_RETURN_INT(7, propagationOutcome(rc, TT_FAILED));
        }
        // The record's own savedDataP is null, and the memcpy would put that null over the pointer
        // allocateLocalNote set up, so the pointer is saved and put back. savedDataLength needs no
        // such care, as the record already holds it.
        unsigned char* keptData = kept->savedDataP;
        std::memcpy(kept, note, sizeof(dockelCreateInstance_t));
        kept->savedDataP = keptData;
        kept->isGlobal = FALSE;
        publishNote(deployed, kept);
    }

    // Reached by all scopes once the note is stored. dockelChainMutex is free again by now, so
    // downstream nodes that run inside this call can take it.
    rc = propagateMessage(getOutputTerminalHandle(contextP, U_OUT_TERMINAL), U_OUT_TERMINAL,
                          brokerName, message, destinationList, exceptionList, FALSE);
    return TRACE_RETURN_INT(6, propagationOutcome(rc, TT_SUCCESS));
}
