/*
 * The plug-in's entry point: process-wide locks, the node factory and the
 * three node classes, and the module's globals.
 */
#include <unistd.h>

#include "alarm/alarm.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "garbage/garbage.h"
#include "retcodes/messages.h"
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "workers/workers.h"

using namespace dockel_internal;

namespace {

/* The function table shared by all three classes; the callbacks are stored just before the
 * factory is created. */
CNI_VFT functionTable = CNI_VFT_INITIALISER;

/* One process-wide lock or condition, in creation order. */
struct globalResource_t {
    const char* name;
    // Each entry sets either mutexP or condP, and createGlobalResource tests mutexP first. A
    // condition entry must also set pairedP, since it is dereferenced when the condition is
    // created.
    threadMutex_t* mutexP;  /* a mutex, or */
    threadCondVar_t* condP; /* a condition ... */
    threadMutex_t* pairedP; /* ... bound to this mutex */
};

// Order matters: the five mutexes come before the four conditions, because creating a condition
// reads the handle of its paired mutex. For example, alarmThreadSyncCondVar needs
// alarmThreadSyncMutex to be filled in already.
const globalResource_t globalResources[] = {
    {"dockelChainMutex", &dockelChainMutex, nullptr, nullptr},
    {"alarmThreadSyncMutex", &alarmThreadSyncMutex, nullptr, nullptr},
    {"shmemInitTermMutex", &shmemInitTermMutex, nullptr, nullptr},
    {"shmemThreadWorkMutex", &shmemThreadWorkMutex, nullptr, nullptr},
    {"shmemThreadSyncMutex", &shmemThreadSyncMutex, nullptr, nullptr},
    {"alarmThreadWorkCondVar", nullptr, &alarmThreadWorkCondVar, &dockelChainMutex},
    {"alarmThreadSyncCondVar", nullptr, &alarmThreadSyncCondVar, &alarmThreadSyncMutex},
    {"shmemThreadWorkCondVar", nullptr, &shmemThreadWorkCondVar, &shmemThreadWorkMutex},
    {"shmemThreadSyncCondVar", nullptr, &shmemThreadSyncCondVar, &shmemThreadSyncMutex},
};

/* Creates one resource unless it exists already (the locks outlive a repeated load of the
 * library in the same process, where threads may be holding them). TRUE when it exists. */
bool_t createGlobalResource(const globalResource_t& resource) {
    TRACE_MID("About to create %s", resource.name);
    if (resource.mutexP != nullptr) {
        return *resource.mutexP != nullptr || threadCreateMutex(0, resource.mutexP) == 0;
    }
    // Reads the mutex handle by value, so the paired mutex must exist by now. An existing
    // condition short-circuits the call and keeps its handle.
    return *resource.condP != nullptr ||
           threadCreateCondVar(*resource.pairedP, resource.condP) == 0;
}

/* Name of the first resource that could not be created, or null when all exist. */
const char* createGlobalResources() {
    // Stops at the first failure and leaves the resources already made in place; a later call
    // finds their handles set and goes on from the one that failed.
    for (const globalResource_t& resource : globalResources) {
        if (!createGlobalResource(resource)) {
            return resource.name;
        }
    }
    return nullptr;
}

// Holds the class name twice: className in the broker's character type for the definition call,
// classNameText as plain char for the exception insert. failureTrace is used as a format string
// and must keep exactly one %d for the return code.
struct nodeClass_t {
    const CciChar* className;
    const char* classNameText;
    const char* failureTrace;
    const char* shortName; /* the class name in MSG_NODE_CLASS_FAILED */
};

const nodeClass_t nodeClasses[] = {
    {U_CREATE_NODE, "DockelCreateNode",
     "Failed to create DockelCreate node (cniDefineNodeClass rc=%d)", "DockelCreate"},
    {U_APPLY_NODE, "DockelApplyNode",
     "Failed to create DockelApply node (cniDefineNodeClass rc=%d)", "DockelApply"},
    {U_DELETE_NODE, "DockelDeleteNode",
     "Failed to create DockelDelete node (cniDefineNodeClass rc=%d)", "DockelDelete"},
};

void writeBanner() {
    TRACE_MID("<------------------------------------------------------>");
    TRACE_MID("<**** Start of dockel deployment (pid=%d) ****>", currentPID);
    TRACE_MID("<**** Patch level %s ****>", patchLevel);
    TRACE_MID("<------------------------------------------------------>");
}

/* Rethrows the exception left pending by a failed cniCreateNodeFactory. */
void rethrowPendingException() {
    // The structure is zeroed and its version set before the call, because the broker reads
    // versionId to learn which layout the caller provides.
    CCI_EXCEPTION_ST exceptionData = {};
    exceptionData.versionId = CCI_EXCEPTION_ST_VERSION;
    int rc = 0;
    cciGetLastExceptionData(&rc, &exceptionData);
    TRACE_ERR("Factory creation raised exception %d", exceptionData.messageNumber);
    // Control normally leaves here by exception, so the message number has to be traced
    // beforehand.
    cciRethrowLastException(&rc);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory(void) {
    // Set first because writeBanner prints it.
    currentPID = static_cast<int32_t>(getpid());
    TRACE_ENTRY_VOID();
    writeBanner();

    // Has to succeed before any callback is handed to the broker, since node creation and property
    // changes take these locks.
    const char* failedResource = createGlobalResources();
    if (failedResource != nullptr) {
        char text[128];
        formatMessage<MSG_FACTORY_RESOURCE_FAILED>(UCsnprintf, text, sizeof text, failedResource);
        TRACE_ERR("%s", text);
        TRACE_EXIT(1);
        cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__,
                          "bipGetMessageflowNodeFactory()", dockelMessageSource,
                          MSG_FACTORY_RESOURCE_FAILED, text, brokerName, FACTORY_NAME,
                          failedResource, nullptr);
        return nullptr;
    }
    registerWorkerThreadBodies(processAlarms, sharedMemoryGarbageCollection);

    // One static table serves all three classes, so the callbacks must be in place before its
    // address goes to cniDefineNodeClass below. Changing an entry changes it for every class.
    functionTable.createNodeContext = createNodeContext;
    functionTable.deleteNodeContext = deleteNodeContext;
    functionTable.getAttributeName = getAttributeName;
    functionTable.setAttribute = setAttribute;
    functionTable.getAttribute = getAttribute;
    functionTable.evaluate = evaluate;

    int rc = 0;
    CciFactory* factoryObject = cniCreateNodeFactory(&rc, U_FACTORY_NAME);
    if (factoryObject == nullptr) {
        TRACE_ERR("Failed to create node factory (rc=%d)", rc);
        // CCI_EXCEPTION means the broker holds a pending exception, which is passed on with its
        // original details. With any other code there is nothing to rethrow, and the null factory
        // itself reports the failure.
        if (rc == CCI_EXCEPTION) {
            TRACE_EXIT(5);
            rethrowPendingException();
            return nullptr;
        }
        return TRACE_RETURN_TYPE(2, "CciFactory *", factoryObject);
    }

    for (const nodeClass_t& nodeClass : nodeClasses) {
        // Cleared for each class so that the test below sees only this call's result.
        rc = 0;
        cniDefineNodeClass(&rc, factoryObject, nodeClass.className, &functionTable);
        // The first failure ends the loop. If DockelApplyNode fails, for instance,
        // DockelCreateNode is already defined, DockelDeleteNode is never attempted, and the
        // exception names DockelApplyNode.
        if (rc != CCI_SUCCESS) {
            TRACE_ERR(nodeClass.failureTrace, rc);
            char text[128];
            formatMessage<MSG_NODE_CLASS_FAILED>(UCsnprintf, text, sizeof text,
                                                 nodeClass.shortName);
            TRACE_EXIT(3);
            cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__,
                              "bipGetMessageflowNodeFactory()", dockelMessageSource,
                              MSG_NODE_CLASS_FAILED, text, brokerName, FACTORY_NAME,
                              nodeClass.classNameText, nullptr);
            return nullptr;
        }
    }

    rc = 0;
    cniSetReportFunction(&rc, factoryObject, dockelReport);
    // Unlike a failed class definition, this is only traced: the factory is still returned, with
    // its three classes defined.
    if (rc != CCI_SUCCESS)
        TRACE_ERR("Failed to set the factory's report function (rc=%d)", rc);

    TRACE_MID("About to issue cciLog success message");
    // Reached only after all three classes are defined, so message 11 in the log means the factory
    // is about to be returned. The null first argument means no return code is checked here.
    cciLog(nullptr, CCI_LOG_INFORMATION, __FILE__, __LINE__, "bipGetMessageflowNodeFactory()",
           dockelMessageSource, MSG_FACTORY_LOADING, messageText(MSG_FACTORY_LOADING), FACTORY_NAME,
           nullptr);
    return TRACE_RETURN_TYPE(4, "CciFactory *", factoryObject);
}
