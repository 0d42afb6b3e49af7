/*
 * Validators of the store's chains, for tests and diagnostics:
 *   every note on an index is on exactly one instance chain, and vice versa;
 *   each instance chain holds only notes of its own Create node;
 *   next->prev == self on every link;
 *   the indexes are in ascending key order and the alarm chain in ascending
 *   timeoutTime, and every note on the alarm chain is a note of this process;
 *   each index's and the alarm chain's search tree holds exactly the notes of
 *   its ordered chain, in the chain's order (key, then creation sequence),
 *   heap-ordered by priority; every other note of an index is on its unordered
 *   list, out of the tree, alone with its key (or null, heading no run) where a
 *   run table serves.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "node/node.h"
#include "store/chains.h"
#include "store/store.h"
#include "trace/trace.h"

namespace {

/* The first fault the running check found, for its caller's message. */
thread_local char faultText[256];

/* Records a fault (and writes it as an error trace line). */
__attribute__((format(printf, 1, 2))) void fault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(faultText, sizeof faultText, format, args);
    va_end(args);
    TRACE_ERR("%s", faultText);
}

/* Walks one chain from its anchor, checking back links; counts the members. */
bool walkChain(const noteChain_t& chain, dockelCreateInstance_t* anchor, const char* name,
               const std::unordered_set<const dockelCreateInstance_t*>& known, size_t* countP) {
    size_t count = 0;
    dockelCreateInstance_t* previous = anchor;
    for (dockelCreateInstance_t* note = nextOf(anchor, chain); note != nullptr;
         note = nextOf(note, chain)) {
        if (prevOf(note, chain) != previous) {
            fault("%s chain: back link of %p broken", name, (void*)note);
            return false;
        }
        if (!known.empty() && known.count(note) == 0) {
            fault("%s chain: %p is on no instance chain", name, (void*)note);
            return false;
        }
        if (++count > known.size() && !known.empty()) {
            fault("%s chain: more members than notes (loop?)", name);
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
            fault("%s index out of order at %p", index.name, (void*)note);
            return false;
        }
    }
    return true;
}

bool alarmChainIsSorted() REQUIRES(dockelChainMutex) {
    for (dockelCreateInstance_t* note = instanceAnchor.nextAlarmP;
         note != nullptr && note->nextAlarmP != nullptr; note = note->nextAlarmP) {
        if (note->timeoutTime > note->nextAlarmP->timeoutTime) {
            fault("Alarm chain out of order at %p", (void*)note);
            return false;
        }
    }
    return true;
}

/* The checks of checkDockelChains; the first fault is in faultText. */
int checkChains(void) REQUIRES(dockelChainMutex) {
    std::unordered_set<const dockelCreateInstance_t*> notes;
    for (deployedDockelCreate_t* node = dockelCreateAnchorP->prevP; node != nullptr;
         node = node->prevP) {
        dockelCreateInstance_t* previous = &node->instanceChainAnchor;
        for (dockelCreateInstance_t* note = previous->nextInstanceP; note != nullptr;
             note = note->nextInstanceP) {
            if (note->prevInstanceP != previous || note->deployedCreateP != node ||
                !notes.insert(note).second) {
                fault("Instance chain of node %p broken at %p", (void*)node, (void*)note);
                return TT_FAILED;
            }
            previous = note;
        }
    }
    static const struct {
        const noteChain_t* chain;
        const char* name;
    } indexes[] = {{&MSGID_CHAIN, "MsgId"}, {&CORRELID_CHAIN, "CorrelId"}, {&BOTH_CHAIN, "Both"}};
    for (const auto& index : indexes) {
        size_t ordered = 0, unordered = 0;
        if (!walkChain(*index.chain, &instanceAnchor, index.name, notes, &ordered) ||
            !walkChain(*index.chain, &unorderedAnchor, index.name, notes, &unordered))
            return TT_FAILED;
        noteIndex_t tree{};
        localIndexFor(index.chain == &MSGID_CHAIN      ? INDEX_MSGID
                      : index.chain == &CORRELID_CHAIN ? INDEX_CORRELID
                                                       : INDEX_BOTH,
                      &tree);
        if (!checkLocalTree(tree, ordered, unordered)) {
            fault("%s index: search tree, unordered list or run table does not match its chain",
                  index.name);
            return TT_FAILED;
        }
        if (ordered + unordered != notes.size()) {
            fault("%s index holds %zu notes, instance chains %zu", index.name, ordered + unordered,
                  notes.size());
            return TT_FAILED;
        }
    }
    size_t alarms = 0;
    if (!indexIsSorted(INDEX_MSGID) || !indexIsSorted(INDEX_CORRELID) ||
        !indexIsSorted(INDEX_BOTH) || !alarmChainIsSorted() ||
        !walkChain(ALARM_CHAIN, &instanceAnchor, "Alarm", notes, &alarms))
        return TT_FAILED;
    if (!checkLocalTree(alarmIndex(), alarms, 0)) {
        fault("Alarm chain: search tree does not match its chain");
        return TT_FAILED;
    }
    if (notes.empty() && (alarms != 0 || instanceAnchor.nextMsgIdP != nullptr ||
                          unorderedAnchor.nextMsgIdP != nullptr)) {
        fault("Chains hold notes although no instance chain does");
        return TT_FAILED;
    }
    return TT_SUCCESS;
}

}  // namespace

int checkDockelChains(char* message, std::size_t messageSize) {
    TRACE_ENTRY_VOID();
    const int rc = checkChains();
    if (rc != TT_SUCCESS && message != nullptr && messageSize != 0)
        std::snprintf(message, messageSize, "%s", faultText);
    return TRACE_RETURN_INT(8, rc);
}

void checkStoreInvariants(const char* what) {
    if (!invariantsChecked)
        return;
    char message[256];
    if (checkDockelChains(message, sizeof message) != TT_SUCCESS)
        invariantBroken(what, message);
}

int countDockels(void) {
    int count = 0;
    for (const dockelCreateInstance_t* anchor : {msgIdIndexAnchorP, &unorderedAnchor})
        for (dockelCreateInstance_t* note = anchor->nextMsgIdP; note != nullptr;
             note = note->nextMsgIdP)
            ++count;
    return count;
}
