/*
 * Node contexts and deployed-node records: createNodeContext and
 * deleteNodeContext, the per-class chains and counts, the broker identity.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cluster/cluster.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "retcodes/messages.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/store.h"
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"
#include "workers/workers.h"

using namespace dockel_internal;

namespace {

/* Size of each name buffer handed to cniGetBrokerInfo. */
constexpr int BROKER_INFO_BUFFER_LENGTH = 300;

/* ---- class definitions -------------------------------------------------------------------- */

struct attributeDefinition_t {
    const CciChar* name;
    int32_t valueType;
    // Text even for an integer property, because defaults are applied through setAttribute, which
    // takes text.
    const CciChar* defaultValue;
};

// What createNodeContext needs to build one node class. custom may be partly filled, so loops over
// it must stop at customCount: Delete uses 3 of the 5 places and the rest hold null names. outputs
// has no count, and buildNode walks the whole array, so a class must name exactly three output
// terminals.
struct classDefinition_t {
    const CciChar* className;
    int32_t nodeType;
    attributeDefinition_t custom[5];
    int customCount;
    const CciChar* outputs[3];
    const char* defaultsStartTrace;
};

// The order of the custom entries is the order in which the attributes are inserted and their
// defaults set. A property listed here also needs its branch in processAttribute, otherwise its
// value does not reach the deployed record.
const classDefinition_t classDefinitions[] = {
    {U_CREATE_NODE,
     NODE_TYPE_CREATE,
     {{U_DOCKEL_NAME, CCI_VALUE_TYPE_BYTEARRAY, U_EMPTY},
      {U_COPY_DATA_FROM, CCI_VALUE_TYPE_BYTEARRAY, U_DEFAULT_PATH},
      {U_TIMEOUT_SECONDS, CCI_VALUE_TYPE_INTEGER, U_ZERO},
      {U_NUMBER_OF_APPLICATIONS, CCI_VALUE_TYPE_INTEGER, U_ONE},
      {U_DOCKEL_SCOPE, CCI_VALUE_TYPE_BYTEARRAY, U_EXECUTION_GROUP}},
     5,
     {U_OUT, U_FAILURE, U_NO_DATA_COPIED},
     "<***********> Setting default values"},
    {U_APPLY_NODE,
     NODE_TYPE_APPLY,
     {{U_DOCKEL_NAME, CCI_VALUE_TYPE_BYTEARRAY, U_EMPTY},
      {U_COPY_DATA_TO, CCI_VALUE_TYPE_BYTEARRAY, U_DEFAULT_PATH},
      {U_MATCH_ON, CCI_VALUE_TYPE_BYTEARRAY, U_MATCH_CORRELID_MSGID},
      {U_DOCKEL_SCOPE, CCI_VALUE_TYPE_BYTEARRAY, U_EXECUTION_GROUP}},
     4,
     {U_OUT, U_FAILURE, U_NO_MATCH},
     "Setting default values"},
    {U_DELETE_NODE,
     NODE_TYPE_DELETE,
     {{U_DOCKEL_NAME, CCI_VALUE_TYPE_BYTEARRAY, U_EMPTY},
      {U_COPY_DATA_FROM, CCI_VALUE_TYPE_BYTEARRAY, U_DEFAULT_PATH},
      {U_DOCKEL_SCOPE, CCI_VALUE_TYPE_BYTEARRAY, U_EXECUTION_GROUP}},
     3,
     {U_OUT, U_FAILURE, U_NO_MATCH},
     "Setting default values"},
};

/* The non-custom attributes every class gets, in creation order. */
const CciChar* const standardAttributes[] = {U_LABEL, U_USER_TRACE_LEVEL, U_TRACE_LEVEL,
                                             U_USER_TRACE_FILTER, U_TRACE_FILTER};

// The result points into the static table and must not be freed. Null means an unknown class,
// which createNodeContext turns into an exception.
const classDefinition_t* findClassDefinition(const CciChar* className) {
    for (const classDefinition_t& definition : classDefinitions) {
        if (UCcmp(className, definition.className) == 0) {
            return &definition;
        }
    }
    return nullptr;
}

// Types other than Create and Apply count as Delete, the same default that deployRecord and
// undeployRecord use; a new node type needs a case in each of them.
const char* classNameText(int32_t nodeType) {
    switch (nodeType) {
        case NODE_TYPE_CREATE:
            return "DockelCreateNode";
        case NODE_TYPE_APPLY:
            return "DockelApplyNode";
        default:
            return "DockelDeleteNode";
    }
}

/* ---- deployed-record chains --------------------------------------------------------------- */

/* Links record as the newest of the chain behind anchorP. Caller holds dockelChainMutex. */
template <class Record>
void linkDeployedRecord(Record* anchorP, Record* recordP) REQUIRES(dockelChainMutex) {
    // prevP leads from the anchor to the newest record and on to older ones, ending in null; nextP
    // leads back towards the anchor. After linking A and then B, the anchor's prevP is B, B's
    // prevP is A and A's prevP is null, while A's nextP is B and B's nextP is the anchor.
    recordP->prevP = anchorP->prevP;
    recordP->nextP = anchorP;
    if (anchorP->prevP != nullptr) {
        anchorP->prevP->nextP = recordP;
    }
    anchorP->prevP = recordP;
}

/* Takes record off its chain. Caller holds dockelChainMutex. */
template <class Record>
void unlinkDeployedRecord(Record* recordP) REQUIRES(dockelChainMutex) {
    // nextP needs no null test: the newest record points to the anchor and the others to a newer
    // record. The record must be linked, though, since the links are cleared below and a second
    // call would follow a null pointer.
    recordP->nextP->prevP = recordP->prevP;
    // Null for the oldest record, which has nothing behind it to relink.
    if (recordP->prevP != nullptr) {
        recordP->prevP->nextP = recordP->nextP;
    }
    recordP->prevP = nullptr;
    recordP->nextP = nullptr;
}

/* Checks one class's chain; the first fault goes to the trace and into fault. */
template <class Record>
bool chainIsValid(Record* anchorP, int32_t count, const char* className, char (&fault)[256]) {
    int32_t seen = 0;
    // The record that the next nextP must point back to: the anchor for the newest record, then
    // the record just visited.
    Record* expectedNextP = anchorP;
    for (Record* recordP = anchorP->prevP; recordP != nullptr; recordP = recordP->prevP) {
        if (recordP->nextP != expectedNextP) {
            snprintf(fault, sizeof fault, "%s chain: record at %.8x has a wrong next link",
                     className, traceAddress(recordP));
            TRACE_ERR("%s", fault);
            return false;
        }
        // Ends the walk at the first record too many, so a damaged chain cannot keep it running.
        // With a count of 2 and five linked records, seen stops at 3 and the message below reports
        // 3, not 5.
        if (++seen > count) {
            break;
        }
        expectedNextP = recordP;
    }
    // Reached both when the chain ended early and when it ran past count, so one test covers too
    // few and too many records.
    if (seen != count) {
        snprintf(fault, sizeof fault, "%s chain holds %d records, count is %d", className, seen,
                 count);
        TRACE_ERR("%s", fault);
        return false;
    }
    return true;
}

/* In the invariant-checking build: checkDeployedChains after a change of the chains. */
void checkDeployedInvariants(const char* what) REQUIRES(dockelChainMutex) {
    // Without invariant checking this returns at once, so callers can call it after each change
    // without walking the chains.
    if (!invariantsChecked)
        return;
    char message[256];
    if (checkDeployedChains(message, sizeof message) != TT_SUCCESS)
        invariantBroken(what, message);
}

/* Allocates the class's zeroed deployed record and links it; counts it. Null when it cannot
 * be allocated. Caller holds dockelChainMutex. */
void* deployRecord(int32_t nodeType) REQUIRES(dockelChainMutex) {
    switch (nodeType) {
        case NODE_TYPE_CREATE: {
            // The zeroed block is a usable starting state: the note chain is empty and the string
            // pointers are null, so the first replaceString and an early undeployRecord can pass
            // them to free. The contextP link is still null here and is set by buildNode.
            auto* recordP = static_cast<deployedDockelCreate_t*>(
                std::calloc(1, sizeof(deployedDockelCreate_t)));
            // Returning before the link and the increment keeps the count equal to the chain
            // length, which checkDeployedChains compares.
            if (recordP == nullptr)
                return nullptr;
            TRACE_MID("Deployed DockelCreate control block allocated at %.8x",
                      traceAddress(recordP));
            linkDeployedRecord(dockelCreateAnchorP, recordP);
            // Counted under the same hold of the mutex as the link, so nobody who takes the mutex
            // sees a chain and a count that disagree.
            ++numDockelCreateNodes;
            TRACE_MID("Global count of DockelCreate nodes incremented to %d", numDockelCreateNodes);
            return recordP;
        }
        case NODE_TYPE_APPLY: {
            auto* recordP =
                static_cast<deployedDockelApply_t*>(std::calloc(1, sizeof(deployedDockelApply_t)));
            if (recordP == nullptr)
                return nullptr;
            TRACE_MID("Deployed DockelApply control block allocated at %.8x",
                      traceAddress(recordP));
            linkDeployedRecord(dockelApplyAnchorP, recordP);
            ++numDockelApplyNodes;
            TRACE_MID("Global count of DockelApply nodes incremented to %d", numDockelApplyNodes);
            return recordP;
        }
        default: {
            auto* recordP = static_cast<deployedDockelDelete_t*>(
                std::calloc(1, sizeof(deployedDockelDelete_t)));
            if (recordP == nullptr)
                return nullptr;
            TRACE_MID("Deployed DockelDelete control block allocated at %.8x",
                      traceAddress(recordP));
            linkDeployedRecord(dockelDeleteAnchorP, recordP);
            ++numDockelDeleteNodes;
            TRACE_MID("Global count of DockelDelete nodes incremented to %d", numDockelDeleteNodes);
            return recordP;
        }
    }
}

/* Releases every note of a Create node, in chain order. Caller holds dockelChainMutex. */
void freeCreateNodeNotes(deployedDockelCreate_t* recordP) REQUIRES(dockelChainMutex) {
    dockelCreateInstance_t* noteP = recordP->instanceChainAnchor.nextInstanceP;
    // The walk ends at null or on coming back to the anchor, which is part of the record and must
    // not be released as a note.
    while (noteP != nullptr && noteP != &recordP->instanceChainAnchor) {
        // Read before releaseDockel, after which noteP may no longer be followed.
        dockelCreateInstance_t* nextP = noteP->nextInstanceP;
        TRACE_MID("Processing dockel instance at %.8x", traceAddress(noteP));
        releaseDockel(noteP, noteEnd_t::undeployed);
        noteP = nextP;
    }
}

/* Unlinks and frees the node's deployed record and its strings, counting it off (and, for a
 * Create node, frees its notes first). Caller holds dockelChainMutex. */
void undeployRecord(nodeContext_t* contextP) REQUIRES(dockelChainMutex) {
    // The node type selects the record type behind the untyped deployedP, so it must be the type
    // the record was deployed with. In each case the record is unlinked before it is freed,
    // because unlinking writes to its neighbours through its own links.
    switch (contextP->nodeType) {
        case NODE_TYPE_CREATE: {
            auto* recordP = static_cast<deployedDockelCreate_t*>(contextP->deployedP);
            // The notes go first: their chain is anchored inside this record, and a note's
            // deployedCreateP leads back to it, so a note that outlived the record would point
            // into freed storage.
            freeCreateNodeNotes(recordP);
            unlinkDeployedRecord(recordP);
            std::free(recordP->copyDataFromP);
            TRACE_MID("Freeing deployed dockel name");
            std::free(recordP->dockelNameP);
            TRACE_MID("Freeing deployed dockel at %.8x", traceAddress(recordP));
            std::free(recordP);
            --numDockelCreateNodes;
            TRACE_MID("Number of dockel create nodes decremented to %d", numDockelCreateNodes);
            break;
        }
        case NODE_TYPE_APPLY: {
            auto* recordP = static_cast<deployedDockelApply_t*>(contextP->deployedP);
            unlinkDeployedRecord(recordP);
            std::free(recordP->copyDataToP);
            std::free(recordP->dockelNameP);
            std::free(recordP);
            --numDockelApplyNodes;
            TRACE_MID("Number of dockel apply nodes decremented to %d", numDockelApplyNodes);
            break;
        }
        default: {
            auto* recordP = static_cast<deployedDockelDelete_t*>(contextP->deployedP);
            unlinkDeployedRecord(recordP);
            std::free(recordP->copyDataFromP);
            std::free(recordP->dockelNameP);
            std::free(recordP);
            --numDockelDeleteNodes;
            TRACE_MID("Number of dockel delete nodes decremented to %d", numDockelDeleteNodes);
            break;
        }
    }
    // With the pointer cleared, processAttribute ignores further properties for this context, and
    // a test of deployedP shows that nothing is left to undeploy.
    contextP->deployedP = nullptr;
}

/* Frees what a context owns apart from its deployed record. */
void freeContext(nodeContext_t* contextP) {
    // Call this after undeployRecord, which still reads the context. It also takes a partly built
    // context, as the names that were not set yet are null and free accepts that. messageFlowNameP
    // is left alone because it belongs to the flow registry entry, not to the context.
    deleteAttributeTableEntries(contextP);
    deleteAllTerminalListEntries(contextP);
    std::free(contextP->nodeNameP);
    std::free(contextP->labelP);
    std::free(contextP);
}

/* ---- broker identity ---------------------------------------------------------------------- */

struct brokerInfoBuffers_t {
    char brokerName[BROKER_INFO_BUFFER_LENGTH];
    char executionGroupName[BROKER_INFO_BUFFER_LENGTH];
    char messageFlowName[BROKER_INFO_BUFFER_LENGTH];
    char queueManagerName[BROKER_INFO_BUFFER_LENGTH];
    bool_t deploymentCheck;
};

// The buffer is borrowed, not copied, so it must outlive the cniGetBrokerInfo call that fills it.
void setInfoName(CNI_BROKER_INFO_NAME& name, char* buffer) {
    name.buffer = buffer;
    name.bufferLength = BROKER_INFO_BUFFER_LENGTH;
}

// The call's return code is not asked for. A name it leaves unfilled reads as an empty string,
// because createNodeContext passes zeroed buffers.
void readBrokerInfo(CciNode* nodeObject, brokerInfoBuffers_t& buffers) {
    CNI_BROKER_INFO_ST info = {};
    info.versionId = CNI_BROKER_INFO_VERSION;
    setInfoName(info.brokerName, buffers.brokerName);
    setInfoName(info.executionGroupName, buffers.executionGroupName);
    setInfoName(info.messageFlowName, buffers.messageFlowName);
    setInfoName(info.queueManagerName, buffers.queueManagerName);
    info.reserved17 = 1;
    info.reserved18 = 5;
    cniGetBrokerInfo(nullptr, nodeObject, &info);
    // Reduces a nonzero flag to TRUE, so later code can treat it as a plain boolean.
    buffers.deploymentCheck = info.deploymentCheck != 0 ? TRUE : FALSE;
}

/* One name of the identity: the 8-bit global cut to its size, and its CciChar copy. */
void fillIdentityName(const char* source, char* narrow, CciChar* wide, int size) {
    // size serves both buffers: bytes for narrow and CciChar units for wide, terminator included.
    // The wide copy is made from the text already cut, so both forms hold the same name.
    copyNarrowCut(source, narrow, size);
    if (strToUC(narrow, size, wide, nullptr) == nullptr) {
        // A failed conversion leaves an empty wide name, while the narrow one keeps its text.
        wide[0] = 0;
    }
}

/* Fills the broker identity once per process. Caller holds dockelChainMutex. */
void obtainBrokerIdentity(const brokerInfoBuffers_t& buffers) REQUIRES(dockelChainMutex) {
    // Set before the early return, so it follows the node being created now, while the names below
    // are kept from the first one. processAttribute reads it to decide whether a scope may attach
    // shared memory or start the expiry thread.
    deploymentCheckOnly = buffers.deploymentCheck;
    if (brokerInfoObtained) {
        return;
    }
    fillIdentityName(buffers.brokerName, brokerName, brokerNameUC, BROKER_NAME_LENGTH);
    TRACE_MID("Extracted brokerName is '%s'", brokerName);
    fillIdentityName(buffers.executionGroupName, executionGroupName, executionGroupNameUC,
                     EXECUTION_GROUP_NAME_LENGTH);
    TRACE_MID("Extracted executionGroupName is '%s'", executionGroupName);
    fillIdentityName(buffers.queueManagerName, queueManagerName, queueManagerNameUC,
                     QUEUE_MANAGER_NAME_LENGTH);
    TRACE_MID("Extracted queueManagerName is '%s'", queueManagerName);
    // Set last and under the mutex, so a later caller that finds it TRUE also finds the names
    // filled in.
    brokerInfoObtained = TRUE;
}

/* The registry entry of the flow, added when absent. Caller holds dockelChainMutex. */
messageFlow_t* registerMessageFlow(const CciChar* flowName) REQUIRES(dockelChainMutex) {
    // Nodes of the same flow share one entry. Null comes back when the entry could not be added,
    // and createNodeContext then gives up before it has allocated a context.
    messageFlow_t* flowP = findMessageFlow(flowName, &messageFlowAnchor);
    if (flowP == nullptr) {
        flowP = addMessageFlow(flowName, &messageFlowAnchor);
    }
    TRACE_MID("Current messageFlow entry at %.8x", traceAddress(flowP));
    return flowP;
}

/* ---- building a context ------------------------------------------------------------------- */

/* Attribute table, terminals and deployed record of the class. false when storage ran out;
 * whatever was built stays on the context for freeContext/undeployRecord. */
bool buildNode(nodeContext_t* contextP, const classDefinition_t& definition) {
    // Set before anything can fail, since undeployRecord, processAttribute and recordFieldsOf
    // choose the record type by it.
    contextP->nodeType = definition.nodeType;
    // The context gets its own copy, which freeContext frees; the class name in the table is
    // static.
    contextP->nodeNameP = UCdup(definition.className);
    if (contextP->nodeNameP == nullptr)
        return false;
    for (int i = 0; i < definition.customCount; ++i) {
        if (insertAttributeTableEntry(contextP, definition.className, TRUE,
                                      definition.custom[i].name,
                                      definition.custom[i].valueType) == nullptr)
            return false;
    }
    for (const CciChar* name : standardAttributes) {
        if (insertAttributeTableEntry(contextP, definition.className, FALSE, name,
                                      CCI_VALUE_TYPE_BYTEARRAY) == nullptr)
            return false;
    }
    if (insertInputTerminalListEntry(contextP, U_IN) == nullptr)
        return false;
    for (const CciChar* name : definition.outputs) {
        if (insertOutputTerminalListEntry(contextP, name) == nullptr)
            return false;
    }
    // The mutex is needed only from here on: the steps above touch a context that nobody else can
    // reach yet, while linking the record makes it visible to whoever walks the chains.
    ChainLock lock;
    contextP->deployedP = deployRecord(definition.nodeType);
    // Runs before the null test, so the chains are also checked when the allocation failed and
    // nothing should have changed.
    checkDeployedInvariants("a node's deployed record was linked");
    if (contextP->deployedP == nullptr)
        return false;
    // The back link is set before the lock is let go, so a walk of the chain under the mutex does
    // not meet a record without its context.
    switch (definition.nodeType) {
        case NODE_TYPE_CREATE:
            static_cast<deployedDockelCreate_t*>(contextP->deployedP)->contextP = contextP;
            break;
        case NODE_TYPE_APPLY:
            static_cast<deployedDockelApply_t*>(contextP->deployedP)->contextP = contextP;
            break;
        default:
            static_cast<deployedDockelDelete_t*>(contextP->deployedP)->contextP = contextP;
            break;
    }
    return true;
}

// Defaults take the same path as values from the broker, so they get the same checks and
// conversions; a TimeoutSeconds read as 0, for example, is stored as DOCKEL_NO_TIMEOUT. Call it
// without the chain lock, which processAttribute takes itself, and after buildNode, because
// processAttribute ignores a context that has no deployed record.
void setDefaultValues(nodeContext_t* contextP, const classDefinition_t& definition) {
    TRACE_MID("%s", definition.defaultsStartTrace);
    for (int i = 0; i < definition.customCount; ++i) {
        // The result is not looked at: a default that is refused leaves the field as it was, which
        // on a new record means zero or null, and the remaining defaults are still set.
        setAttribute(contextP, definition.custom[i].name, definition.custom[i].defaultValue);
    }
    TRACE_MID("<***********> Default values set");
}

/*
 * Starts the alarm thread for a new node. When the start fails with an exception (the thread
 * did not report in), the broker gets no context, so the node is taken down again before the
 * exception goes on: otherwise its record would stay counted and keep the threads alive.
 */
void startAlarmThreadForNewNode(nodeContext_t* contextP) {
    try {
        createAlarmThread(contextP);
    } catch (...) {
        TRACE_ERR("Alarm thread did not start; node context withdrawn");
        {
            // The inner block lets go of the lock before freeContext runs. The record must be
            // undeployed first, because its type is looked up in the context.
            ChainLock lock;
            undeployRecord(contextP);
        }
        freeContext(contextP);
        throw;
    }
}

/*
 * A node deployed while the alarm thread was being stopped found it still marked as running
 * and started none; start it now. The broker does not expect an exception from
 * deleteNodeContext, so a start-up failure is only traced here: the next node context tries
 * again.
 */
void restartAlarmThreadAfterStop() {
    try {
        // No node stands behind this start, so null is passed in place of a context.
        createAlarmThread(nullptr);
    } catch (...) {
        TRACE_ERR("Alarm thread could not be restarted");
    }
}

[[noreturn]] void throwUnrecognisedNode(const CciChar* nodeName) {
    // Allows three bytes for a CciChar, as toNarrow does, plus room for the fixed words of the
    // message. The quoted copy below needs room only for two quotes and the terminator.
    char text[CCI_MAX_NAME_LENGTH * 3 + 64];
    char quoted[CCI_MAX_NAME_LENGTH * 3 + 8];
    formatMessage<MSG_UNKNOWN_NODE_CLASS>(UCsnprintf, text, sizeof text, nodeName);
    UCsnprintf(quoted, sizeof quoted, "'%S'", nodeName);
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, "createNodeContext()",
                      dockelMessageSource, MSG_UNKNOWN_NODE_CLASS, text, brokerName, quoted,
                      nullptr);
    std::abort(); /* cciThrowException does not return */
}

}  // namespace

/* ---- callbacks ---------------------------------------------------------------------------- */

extern "C" CciContext* createNodeContext(CciFactory* factoryObject, const CciChar* nodeName,
                                         CciNode* nodeObject) {
    TRACE_ENTRY("factoryObject=%.8x, nodeName='%S', nodeObject=%.8x", traceAddress(factoryObject),
                nodeName, traceAddress(nodeObject));
    // Zeroed, so that names the broker does not supply are empty strings and not leftover stack
    // bytes.
    brokerInfoBuffers_t buffers = {};
    readBrokerInfo(nodeObject, buffers);

    char flowName[MESSAGE_FLOW_NAME_LENGTH];
    CciChar flowNameUC[MESSAGE_FLOW_NAME_LENGTH];
    fillIdentityName(buffers.messageFlowName, flowName, flowNameUC, MESSAGE_FLOW_NAME_LENGTH);
    TRACE_MID("Extracted messageFlowName is '%s'", flowName);

    messageFlow_t* flowP = nullptr;
    {
        // The lock covers just the registry and the identity. It has to be released before
        // buildNode and setDefaultValues, which take it again themselves.
        ChainLock lock;
        flowP = registerMessageFlow(flowNameUC);
        obtainBrokerIdentity(buffers);
    }
    if (flowP == nullptr) {
        TRACE_ERR("Failed to register message flow");
        return TRACE_RETURN_TYPE(1, "nodeContext_t *", (CciContext*)nullptr);
    }

    // Looked up after the identity has been obtained, so that the exception for an unknown class
    // can carry brokerName.
    const classDefinition_t* definition = findClassDefinition(nodeName);
    if (definition == nullptr) {
        TRACE_ERR("Unrecognised node");
        TRACE_EXIT(2);
        throwUnrecognisedNode(nodeName);
    }

    // Zeroing matters for the failure path: freeContext may meet this context at any stage of
    // buildNode and relies on unset pointers being null.
    auto* contextP = static_cast<nodeContext_t*>(std::calloc(1, sizeof(nodeContext_t)));
    if (contextP == nullptr) {
        TRACE_ERR("Failed to allocate node context");
        return TRACE_RETURN_TYPE(3, "nodeContext_t *", (CciContext*)nullptr);
    }
    contextP->nodeObject = nodeObject;
    // Borrowed from the registry entry, so the entry must stay in place as long as the context
    // uses the name.
    contextP->messageFlowNameP = flowP->messageFlowNameP;

    if (!buildNode(contextP, *definition)) {
        TRACE_ERR("Failed to allocate storage for the node");
        if (contextP->deployedP != nullptr) {
            ChainLock lock;
            undeployRecord(contextP);
        }
        freeContext(contextP);
        return TRACE_RETURN_TYPE(4, "nodeContext_t *", (CciContext*)nullptr);
    }
    // Follows buildNode because the properties are written into the deployed record, and comes
    // before the alarm thread is started for the node.
    setDefaultValues(contextP, *definition);

    // The last step, taken when the node is complete, so a failed start can withdraw it as a
    // whole. A thread that is just being stopped still counts as created; deleteNodeContext covers
    // that case with its restart.
    if (!alarmWorker.created) {
        startAlarmThreadForNewNode(contextP);
    }
    return TRACE_RETURN_TYPE(5, "nodeContext_t *", (CciContext*)contextP);
}

/* When no Create or Apply node is left and the collector has stopped, takes this execution
 * group out of every attached segment's registry and detaches the segment. Caller holds
 * dockelChainMutex. */
static void detachSharedSegmentsIfIdle() REQUIRES(dockelChainMutex) {
    // Delete nodes are left out of the test, so a process with nothing but Delete nodes gives up
    // its segments. A collector still marked as created keeps them attached.
    if (numDockelCreateNodes != 0 || numDockelApplyNodes != 0 || collectorWorker.created.load())
        return;
    detachSharedMemory();
}

extern "C" void deleteNodeContext(CciContext* context) {
    auto* contextP = static_cast<nodeContext_t*>(context);
    TRACE_ENTRY("contextP=%.8x", traceAddress(contextP));
    if (contextP == nullptr) {
        TRACE_EXIT(6);
        return;
    }
    // Taken now because the context is gone by the time the log message is written; the text
    // itself is a literal and stays valid.
    const char* className = classNameText(contextP->nodeType);
    bool restartAlarmThread = false;
    {
        // Undeploying the record and deciding whether the threads and segments are still needed
        // share this block, and the order counts: undeployRecord lowers the counts first, so the
        // last Create or Apply node finds them at 0. With two Create nodes, the first deletion
        // leaves 1 and the expiry thread keeps running.
        ChainLock lock;
        if (contextP->deployedP != nullptr) {
            undeployRecord(contextP);
            checkDeployedInvariants("a node's deployed record was unlinked");
        }
        restartAlarmThread = stopWorkerThreadsIfIdle();
        if (numDockelCreateNodes == 0 && numDockelApplyNodes == 0)
            clusterStopExpiryThread(); /* never takes dockelChainMutex */
        // Comes after the stop of the worker threads, since a collector that still runs prevents
        // the detach.
        detachSharedSegmentsIfIdle();
    }

    char label[BROKER_NAME_LENGTH];
    // Copied before freeContext frees labelP. A context without a label gives an empty string, and
    // a long one is cut to the buffer.
    toNarrow(contextP->labelP, label, sizeof label);
    freeContext(contextP);

    char text[64 + sizeof label];
    formatMessage<MSG_NODE_CONTEXT_DELETED>(UCsnprintf, text, sizeof text, className, label);
    TRACE_MID("%s", text);
    cciLog(nullptr, CCI_LOG_INFORMATION, __FILE__, __LINE__, "deleteNodeContext()",
           dockelMessageSource, MSG_NODE_CONTEXT_DELETED, text, brokerName, className, label,
           nullptr);
    // Done after the lock is released, and from a flag set inside it. The context is freed by now,
    // which is why the restart takes no context.
    if (restartAlarmThread) {
        restartAlarmThreadAfterStop();
    }
    TRACE_EXIT(7);
}

// Compares the links and the length of the three chains with the global counts. It takes no lock,
// so the caller must hold dockelChainMutex to keep chains and counts from changing during the
// walk.
int checkDeployedChains(char* message, std::size_t messageSize) {
    TRACE_ENTRY_VOID();
    char fault[256] = "";
    // The && stops at the first bad chain, so fault describes one chain and later ones are not
    // looked at.
    bool valid = chainIsValid(dockelCreateAnchorP, numDockelCreateNodes, "DockelCreate", fault) &&
                 chainIsValid(dockelApplyAnchorP, numDockelApplyNodes, "DockelApply", fault) &&
                 chainIsValid(dockelDeleteAnchorP, numDockelDeleteNodes, "DockelDelete", fault);
    // message is written only on a fault, so a caller must not read it after TT_SUCCESS. A null
    // message or a size of 0 asks for the result alone.
    if (!valid && message != nullptr && messageSize != 0)
        snprintf(message, messageSize, "%s", fault);
    return TRACE_RETURN_INT(8, valid ? TT_SUCCESS : TT_FAILED);
}

/* ---- text helpers ------------------------------------------------------------------------- */

namespace dockel_internal {

// Copies at most size - 1 bytes and ends the buffer with a null byte; null text gives an empty
// string. For the four bytes 61 62 C3 A9 and a size of 4, length drops to 3, text[3] is the
// continuation byte A9, so it drops to 2, where C3 starts a character. The result is 61 62,
// without half a character.
void copyNarrowCut(const char* text, char* buffer, int size) {
    if (size <= 0)
        return;
    // Null text counts as length 0, and the test before memcpy then keeps the null pointer from
    // being passed on.
    int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    if (length > size - 1) {
        length = size - 1;
        /* Step back over continuation bytes so no character is cut in half. */
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    if (length > 0)
        std::memcpy(buffer, text, length);
    buffer[length] = 0;
}

// Converts into a temporary heap buffer large enough for the whole text and then cuts, so text
// that is too long arrives shortened instead of failing to convert.
void toNarrow(const CciChar* text, char* buffer, int size) {
    if (size <= 0)
        return;
    // Emptied first, so that null text, a failed allocation and a failed conversion all leave an
    // empty string and callers can use the buffer without a result code.
    buffer[0] = 0;
    if (text == nullptr)
        return;
    int wideLength = UClen(text);
    // Up to three bytes for a CciChar plus the terminator: 10 characters get 31 bytes.
    int narrowSize = wideLength * 3 + 1;
    char* narrowP = static_cast<char*>(std::malloc(narrowSize));
    if (narrowP == nullptr)
        return;
    if (UCToStr(text, narrowP, narrowSize, nullptr) != nullptr) {
        copyNarrowCut(narrowP, buffer, size);
    }
    std::free(narrowP);
}

}  // namespace dockel_internal
