/*
 * Validators of the store's chains, for tests and diagnostics:
 *   every note on an index is on exactly one instance chain, and vice versa;
 *   each instance chain holds only notes of its own Create node;
 *   next->prev == self on every link;
 *   the indexes are in ascending key order and the alarm chain in ascending
 *   timeoutTime, and every note on the alarm chain is a note of this process;
 *   each index's and the alarm chain's search tree holds exactly the notes of
 *   its chain, in the chain's order (key, then creation sequence), heap-ordered
 *   by priority.
 */
#include <cstring>
#include <unordered_set>

#include "node/node.h"
#include "store/chains.h"
#include "store/store.h"
#include "trace/trace.h"

namespace {

/* Walks one chain from its anchor, checking back links; counts the members. */
bool walkChain(const noteChain_t& chain, dockelCreateInstance_t* anchor, const char* name,
               const std::unordered_set<const dockelCreateInstance_t*>& known, size_t* countP) {
    size_t count = 0;
    dockelCreateInstance_t* previous = anchor;
    for (dockelCreateInstance_t* note = nextOf(anchor, chain); note != nullptr;
         note = nextOf(note, chain)) {
        if (prevOf(note, chain) != previous) {
            TRACE_ERR("%s chain: back link of %p broken", name, (void*)note);
            return false;
        }
        if (!known.empty() && known.count(note) == 0) {
            TRACE_ERR("%s chain: %p is on no instance chain", name, (void*)note);
            return false;
        }
        if (++count > known.size() && !known.empty()) {
            TRACE_ERR("%s chain: more members than notes (loop?)", name);
            return false;
        }
        previous = note;
    }
    *countP = count;
    return true;
}

bool indexIsSorted(int indexType) {
    noteIndex_t index{};
    localIndexFor(indexType, &index);
    const noteChain_t& chain = *index.chain;
    for (dockelCreateInstance_t* note = nextOf(index.anchor, chain);
         note != nullptr && nextOf(note, chain) != nullptr; note = nextOf(note, chain)) {
        if (memcmp(noteKey(note, index), noteKey(nextOf(note, chain), index), index.keyLength) >
            0) {
            TRACE_ERR("%s index out of order at %p", index.name, (void*)note);
            return false;
        }
    }
    return true;
}

bool alarmChainIsSorted() REQUIRES(dockelChainMutex) {
    for (dockelCreateInstance_t* note = instanceAnchor.nextAlarmP;
         note != nullptr && note->nextAlarmP != nullptr; note = note->nextAlarmP) {
        if (note->timeoutTime > note->nextAlarmP->timeoutTime) {
            TRACE_ERR("Alarm chain out of order at %p", (void*)note);
            return false;
        }
    }
    return true;
}

}  // namespace

int checkDockelChains(void) {
    TRACE_ENTRY_VOID();
    std::unordered_set<const dockelCreateInstance_t*> notes;
    for (deployedDockelCreate_t* node = dockelCreateAnchorP->prevP; node != nullptr;
         node = node->prevP) {
        dockelCreateInstance_t* previous = &node->instanceChainAnchor;
        for (dockelCreateInstance_t* note = previous->nextInstanceP; note != nullptr;
             note = note->nextInstanceP) {
            if (note->prevInstanceP != previous || note->deployedCreateP != node ||
                !notes.insert(note).second) {
                TRACE_ERR("Instance chain of node %p broken at %p", (void*)node, (void*)note);
                return TRACE_RETURN_INT(1, TT_FAILED);
            }
            previous = note;
        }
    }
    static const struct {
        const noteChain_t* chain;
        const char* name;
    } indexes[] = {{&MSGID_CHAIN, "MsgId"}, {&CORRELID_CHAIN, "CorrelId"}, {&BOTH_CHAIN, "Both"}};
    for (const auto& index : indexes) {
        size_t count = 0;
        if (!walkChain(*index.chain, &instanceAnchor, index.name, notes, &count))
            return TRACE_RETURN_INT(2, TT_FAILED);
        noteIndex_t tree{};
        localIndexFor(index.chain == &MSGID_CHAIN      ? INDEX_MSGID
                      : index.chain == &CORRELID_CHAIN ? INDEX_CORRELID
                                                       : INDEX_BOTH,
                      &tree);
        if (!checkLocalTree(tree, count))
            return TRACE_RETURN_INT(7, TT_FAILED);
        if (count != notes.size()) {
            TRACE_ERR("%s index holds %zu notes, instance chains %zu", index.name, count,
                      notes.size());
            return TRACE_RETURN_INT(3, TT_FAILED);
        }
    }
    size_t alarms = 0;
    if (!indexIsSorted(INDEX_MSGID) || !indexIsSorted(INDEX_CORRELID) ||
        !indexIsSorted(INDEX_BOTH) || !alarmChainIsSorted() ||
        !walkChain(ALARM_CHAIN, &instanceAnchor, "Alarm", notes, &alarms) ||
        !checkLocalTree(alarmIndex(), alarms))
        return TRACE_RETURN_INT(4, TT_FAILED);
    if (notes.empty() && (alarms != 0 || instanceAnchor.nextMsgIdP != nullptr)) {
        TRACE_ERR("Chains hold notes although no instance chain does");
        return TRACE_RETURN_INT(5, TT_FAILED);
    }
    return TRACE_RETURN_INT(6, TT_SUCCESS);
}

int countDockels(void) {
    int count = 0;
    for (dockelCreateInstance_t* note = msgIdIndexAnchorP->nextMsgIdP; note != nullptr;
         note = note->nextMsgIdP)
        ++count;
    return count;
}
