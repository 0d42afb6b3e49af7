/*
 * The Delete behaviour.
 */
#include "delete/delete.h"

#include <string>

#include "cluster/cluster.h"
#include "node/node.h"
#include "plugin/plugin.h"
#include "store/chains.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"

bool_t deleteNodeMatchesCreateNode(const deployedDockelDelete_t* deleteNode,
                                   const deployedDockelCreate_t* createNode) {
    return UCcmp(createNode->dockelNameP, deleteNode->dockelNameP) == 0 &&
           UCcmp(createNode->copyDataFromP, deleteNode->copyDataFromP) == 0 &&
           createNode->scope == deleteNode->scope;
}

/* Frees every note on a Create node's instance chain. */
static int freeNodeDockels(deployedDockelCreate_t* createNode) REQUIRES(dockelChainMutex) {
    int freed = 0;
    dockelCreateInstance_t* next = nullptr;
    for (dockelCreateInstance_t* note = createNode->instanceChainAnchor.nextInstanceP;
         note != nullptr; note = next) {
        // The successor is read before the release, because the note's own link cannot be read
        // once its storage is given back.
        next = note->nextInstanceP;
        releaseDockel(note, noteEnd_t::deleted);
        ++freed;
    }
    return freed;
}

int evaluateDockelDelete(nodeContext_t* contextP, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message) {
    TRACE_ENTRY("contextP=%p, message=%p", (void*)contextP, (void*)message);
    auto* deployed = static_cast<deployedDockelDelete_t*>(contextP->deployedP);
    int matchingNodes = 0;
    std::string clusterGroup; /* Cluster scope: the notes of this broker and execution group */
    {
        ThreadMutexGuard lock(dockelChainMutex);
        // The group is worked out while the mutex is held, since processAttribute may replace and
        // free these two strings under its own lock. The std::string outlives the lock, so the
        // store call below needs nothing more from them.
        if (deployed->scope == SCOPE_CLUSTER)
            clusterGroup = clusterGroupOf(deployed->dockelNameP, deployed->copyDataFromP);
        // The anchor is no node itself: its prevP is the newest Create record, and the walk goes
        // on to older ones until null.
        for (deployedDockelCreate_t* createNode = dockelCreateAnchorP->prevP; createNode != nullptr;
             createNode = createNode->prevP) {
            if (!deleteNodeMatchesCreateNode(deployed, createNode))
                continue;
            // Nodes are counted, not notes, so a matching node with an empty chain still sends the
            // message to "out".
            ++matchingNodes;
            int freed = freeNodeDockels(createNode);
            countEvent(deployed->counters.deleted, static_cast<uint64_t>(freed));
            TRACE_MID("Freed %d dockel(s) of Create node %p", freed, (void*)createNode);
        }
    }
    if (matchingNodes == 0)
        countEvent(deployed->counters.noMatch);
    // The note store is called after the mutex is let go, so a slow store does not hold up other
    // users of the chains. A failure is raised here, before the message is propagated, though the
    // local notes are already gone.
    if (matchingNodes != 0 && !clusterGroup.empty()) {
        long deleted = 0;
        std::string error;
        if (clusterDeleteGroup(clusterGroup, &deleted, &error) != TT_SUCCESS)
            throwNoteStoreFailure("delete", __LINE__, "evaluateDockelDelete", error);
        // Adds to the same counter as the local notes: 2 freed here and 3 in the store raise it by
        // 5.
        countEvent(deployed->counters.deleted, static_cast<uint64_t>(deleted));
        TRACE_MID("Deleted %ld cluster dockel(s)", deleted);
    }
    const CciChar* terminal = matchingNodes == 0 ? U_NO_MATCH_TERMINAL : U_OUT_TERMINAL;
    int rc = propagateMessage(getOutputTerminalHandle(contextP, terminal), terminal, brokerName,
                              message, destinationList, exceptionList, FALSE);
    return TRACE_RETURN_INT(1, propagationOutcome(rc, TT_SUCCESS));
}
