// The default request/reply flow through the real plug-in: a Create node
// makes a note for a request, an Apply node (default MatchOn) applies it to
// the reply and removes it.  One iteration is one such note; the counter
// "items_per_second" is notes per second.  The argument is the number of
// other notes outstanding in the process while the cycle runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "broker/harness.h"

namespace {

struct Flow {
    cni::Harness harness;
    cni::Node create, apply, background;
    int backgroundNotes = -1;

    Flow() {
        harness.loadPlugin(DOCKEL_PLUGIN_PATH);
        create = harness.createNode("bench", "DockelCreateNode", "create");
        apply = harness.createNode("bench", "DockelApplyNode", "apply");
        for (const char* terminal : {"out", "failure", "noDataCopied"})
            harness.sink(create, terminal, [](CciMessage*) {});
        for (const char* terminal : {"out", "failure", "noMatch"})
            harness.sink(apply, terminal, [](CciMessage*) {});
    }

    // Keeps exactly `count` notes of another Create node outstanding; they
    // never match the cycle's replies and are never used up.
    void setBackground(int count) {
        if (count == backgroundNotes)
            return;
        if (background)
            harness.deleteNode(background);
        background = harness.createNode("bench", "DockelCreateNode", "background");
        harness.setAttribute(background, "NumberOfApplications", "0");
        harness.sink(background, "out", [](CciMessage*) {});
        for (int i = 0; i < count; ++i)
            harness.evaluate(background,
                             cni::InputMessage::blob({}).msgId("bg" + std::to_string(i)));
        backgroundNotes = count;
        harness.clear();
    }
};

Flow& flow() {
    static Flow* instance = new Flow();  // lives for the program, as a loaded plug-in does
    return *instance;
}

void BM_CreateThenApply(benchmark::State& state) {
    if (state.thread_index() == 0)
        flow().setBackground(static_cast<int>(state.range(0)));
    Flow& f = flow();
    const std::string prefix = "c" + std::to_string(state.thread_index()) + "-";
    long n = 0;
    bool ok = true;
    for (auto _ : state) {
        std::string id = prefix + std::to_string(n++);
        cni::Evaluation created =
            f.harness.evaluate(f.create, cni::InputMessage::blob({}).msgId(id).replyToQ("REPLYQ"));
        cni::Evaluation applied =
            f.harness.evaluate(f.apply, cni::InputMessage::blob({}).msgId("r").correlId(id));
        ok = ok && !created.threw && !applied.threw;
    }
    if (!ok)
        state.SkipWithError("an evaluation threw");
    state.SetItemsProcessed(state.iterations());
}

// The same harness work without the plug-in's store, for comparison: the
// message building and propagation cost that every cycle above includes.
void BM_HarnessOnly(benchmark::State& state) {
    Flow& f = flow();
    if (state.thread_index() == 0)
        f.setBackground(0);
    for (auto _ : state) {
        f.harness.evaluate(f.apply, cni::InputMessage::blob({}).msgId("r").correlId(""));
        f.harness.evaluate(f.apply, cni::InputMessage::blob({}).msgId("r").correlId(""));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HarnessOnly)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_CreateThenApply)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

BENCHMARK_MAIN();
