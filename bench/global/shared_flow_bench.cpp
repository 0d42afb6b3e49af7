// One note stored and applied through the real plug-in, per scope: what a Broker-scope note
// costs over a local one (segment allocation, the segment indexes, the private copy).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "broker/engine.h"
#include "sharedscope/sharedscope.h"

namespace {

void BM_CreateAndApply(benchmark::State& state, const char* scope) {
    const std::string broker = "SB" + std::to_string(getpid());
    cni::FlowEngineOptions options;
    options.broker = broker;
    {
        cni::FlowEngine h(options);
        h.loadPlugin(DOCKEL_PLUGIN_PATH);
        cni::Node create = h.createNode("flow", "DockelCreateNode", "create");
        cni::Node apply = h.createNode("flow", "DockelApplyNode", "apply");
        if (h.setAttribute(create, "DockelScope", scope) != 0 ||
            h.setAttribute(apply, "DockelScope", scope) != 0) {
            state.SkipWithError("scope refused");
        } else {
            h.captureAll(create);
            h.captureAll(apply);
            const cni::InputMessage request =
                cni::InputMessage::xml("<request/>").msgId("M1").replyToQ("STORED");
            const cni::InputMessage reply =
                cni::InputMessage::xml("<reply/>").msgId("R1").correlId("M1").replyToQ("");
            for (auto _ : state) {
                h.evaluate(create, request);
                h.evaluate(apply, reply);
                h.takeOutputs();
                h.takeLogs();
            }
        }
        h.deleteNode(apply);
        h.deleteNode(create);
    }
    // The segment goes with the last node; remove it anyway should a run have failed.
    const key_t key = static_cast<key_t>(brokerSegmentKey(broker.c_str()));
    if (int id = shmget(key, 0, 0); id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    if (int sem = semget(key, 0, 0); sem >= 0)
        semctl(sem, 0, IPC_RMID);
}
BENCHMARK_CAPTURE(BM_CreateAndApply, ExecutionGroup, "ExecutionGroup")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CreateAndApply, Broker, "Broker")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
