/*
 * The process-wide records and state of node/node.h.
 */
#include "node/node.h"

const char* callersTraceEnvironmentVariable = "DOCKEL_PLUGIN_TRACE";

namespace {

/* Anchor records: all zero but the scope words. */
template <class Record>
constexpr Record makeAnchor() {
    // Value initialisation leaves prevP null, which is how an empty chain looks.
    Record anchor{};
    anchor.scope = SCOPE_EXECUTION_GROUP;
    return anchor;
}

// The Create anchor contains a second anchor, for the node's notes. makeAnchor sets only the outer
// scope, so the inner one is set here.
constexpr deployedDockelCreate_t makeCreateAnchor() {
    deployedDockelCreate_t anchor = makeAnchor<deployedDockelCreate_t>();
    anchor.instanceChainAnchor.scope = SCOPE_EXECUTION_GROUP;
    return anchor;
}

}  // namespace

// constinit forces initialisation at compile time, so the anchors are ready before any dynamic
// initialiser runs and no start-up code can overwrite a chain already in use.
constinit deployedDockelCreate_t dockelCreateAnchor = makeCreateAnchor();
constinit deployedDockelApply_t dockelApplyAnchor = makeAnchor<deployedDockelApply_t>();
constinit deployedDockelDelete_t dockelDeleteAnchor = makeAnchor<deployedDockelDelete_t>();
deployedDockelCreate_t* const dockelCreateAnchorP = &dockelCreateAnchor;
deployedDockelApply_t* const dockelApplyAnchorP = &dockelApplyAnchor;
deployedDockelDelete_t* const dockelDeleteAnchorP = &dockelDeleteAnchor;

// Zero agrees with the empty chains above; each count must change together with its chain, under
// dockelChainMutex.
int32_t numDockelCreateNodes = 0;
int32_t numDockelApplyNodes = 0;
int32_t numDockelDeleteNodes = 0;

int32_t currentPID = 0;
const char patchLevel[] = "006";

// Empty strings, hence already terminated if read before the identity is filled in.
char brokerName[BROKER_NAME_LENGTH] = "";
char executionGroupName[EXECUTION_GROUP_NAME_LENGTH] = "";
char queueManagerName[QUEUE_MANAGER_NAME_LENGTH] = "";
CciChar brokerNameUC[BROKER_NAME_LENGTH] = {0};
CciChar executionGroupNameUC[EXECUTION_GROUP_NAME_LENGTH] = {0};
CciChar queueManagerNameUC[QUEUE_MANAGER_NAME_LENGTH] = {0};
bool_t brokerInfoObtained = FALSE;
bool_t deploymentCheckOnly = FALSE;

// All of these stay null until the factory call creates them, so nothing may lock or wait on them
// earlier.
threadMutex_t dockelChainMutex = nullptr;
threadMutex_t alarmThreadSyncMutex = nullptr;
threadMutex_t shmemInitTermMutex = nullptr;
threadMutex_t shmemThreadWorkMutex = nullptr;
threadMutex_t shmemThreadSyncMutex = nullptr;
threadCondVar_t alarmThreadWorkCondVar = nullptr;
threadCondVar_t alarmThreadSyncCondVar = nullptr;
threadCondVar_t shmemThreadWorkCondVar = nullptr;
threadCondVar_t shmemThreadSyncCondVar = nullptr;

// A brace list adds no terminator, so the final 0 must be written out.
const CciChar dockelMessageSource[] = {'F', 'L', 'O', 'W', 'V', '2', '_',
                                       'd', 'o', 'c', 'k', 'e', 'l', 0};
