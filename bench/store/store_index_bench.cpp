// The store's own part of the Create-then-Apply cycle, without the broker:
// a note is linked into its node's chain and the three indexes, found by the
// search of the default MatchOn rule, counted and released -- with 0 to
// 100 000 other notes outstanding.  "items_per_second" is notes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dockel/dockel.h"
#include "store/store.h"

namespace {

// Appends a zeroed node at the tail of the list, just before dockelCreateAnchor; its instance
// chain starts out empty.
deployedDockelCreate_t* makeNode() {
    auto* node =
        static_cast<deployedDockelCreate_t*>(std::calloc(1, sizeof(deployedDockelCreate_t)));
    node->timeoutSeconds = DOCKEL_NO_TIMEOUT;
    node->numberOfApplications = 1;
    node->scope = SCOPE_EXECUTION_GROUP;
    node->prevP = dockelCreateAnchor.prevP;
    node->nextP = &dockelCreateAnchor;
    if (dockelCreateAnchor.prevP)
        dockelCreateAnchor.prevP->nextP = node;
    dockelCreateAnchor.prevP = node;
    return node;
}

// Pushes the note at the head of the node's chain, so the newest note comes first. The note keeps
// a pointer to its node, which must therefore outlive it.
void addNote(deployedDockelCreate_t* node, const char* msgId) {
    const unsigned char data[52] = {};
    auto* note = allocateLocalNote(data, sizeof data);
    std::memcpy(note->msgId, msgId, std::min<size_t>(std::strlen(msgId), DOCKEL_ID_LENGTH));
    note->deployedCreateP = node;
    note->scope = SCOPE_EXECUTION_GROUP;
    note->prevInstanceP = &node->instanceChainAnchor;
    note->nextInstanceP = node->instanceChainAnchor.nextInstanceP;
    if (note->nextInstanceP)
        note->nextInstanceP->prevInstanceP = note;
    node->instanceChainAnchor.nextInstanceP = note;
    // Comes after msgId is filled in, because the cycle looks the note up by that field.
    updateAllIndexes(note, SCOPE_EXECUTION_GROUP);
}

void BM_StoreCycle(benchmark::State& state) {
    deployedDockelCreate_t* background = makeNode();
    deployedDockelCreate_t* node = makeNode();
    char id[32];
    for (int64_t i = 0; i < state.range(0); ++i) {
        // For i = 7 this gives "bg0000000007", while the timed loop's seventh id is "c0000000006";
        // the prefixes keep the two sets apart, so a search has one match.
        std::snprintf(id, sizeof id, "bg%010lld", static_cast<long long>(i));
        addNote(background, id);
    }
    int64_t n = 0;
    for (auto _ : state) {
        std::snprintf(id, sizeof id, "c%010lld", static_cast<long long>(n++));
        addNote(node, id);
        // Zeroed first because the id is shorter than the key, and the bytes after it must not be
        // left undefined.
        unsigned char key[DOCKEL_ID_LENGTH] = {};
        std::memcpy(key, id, std::min(std::strlen(id), sizeof key));
        dockelCreateInstance_t** table = nullptr;
        int count = searchIndex(nullptr, key, INDEX_MSGID, SCOPE_EXECUTION_GROUP, &table);
        if (count != 1)
            state.SkipWithError("note not found");
        // The note is reached through the table, so the table is freed after it.
        freeDockel(table[0]);  // numberOfApplications 1: the application uses it up
        std::free(table);
    }
    state.SetItemsProcessed(state.iterations());
    // The library may call this function several times per argument, so each call takes down what
    // it built. Removing node first makes background the tail again; removing background then
    // restores the anchor's earlier prevP.
    for (deployedDockelCreate_t* each : {node, background}) {
        dockelCreateInstance_t* next = nullptr;
        for (auto* note = each->instanceChainAnchor.nextInstanceP; note; note = next) {
            // Read before freeDockel, since the note's links cannot be used afterwards.
            next = note->nextInstanceP;
            freeDockel(note);
        }
        each->nextP->prevP = each->prevP;
        if (each->prevP)
            each->prevP->nextP = each->nextP;
        std::free(each);
    }
}

}  // namespace

BENCHMARK(BM_StoreCycle)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
