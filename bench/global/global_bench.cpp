// Global storage: how fast the garbage collector frees this process's notes from a dead chain,
// and what one attach (registry entry, collector start) and orderly leave cost. The segment's
// key comes from a broker name unique to the run; the segment and its attach gate are removed
// at the end.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarm/alarm.h"
#include "garbage/garbage.h"
#include "node/node.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/segment.h"
#include "store/store.h"
#include "threads/threads.h"
#include "workers/workers.h"

namespace {

key_t benchKey = 0;

void removeKey() {
    const int id = shmget(benchKey, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    const int sem = semget(benchKey, 0, 0);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
}

void setUpProcess() {
    for (threadMutex_t* m : {&dockelChainMutex, &alarmThreadSyncMutex, &shmemInitTermMutex,
                             &shmemThreadWorkMutex, &shmemThreadSyncMutex})
        if (*m == nullptr)
            threadCreateMutex(0, m);
    if (shmemThreadWorkCondVar == nullptr)
        threadCreateCondVar(shmemThreadWorkMutex, &shmemThreadWorkCondVar);
    if (shmemThreadSyncCondVar == nullptr)
        threadCreateCondVar(shmemThreadSyncMutex, &shmemThreadSyncCondVar);
    currentPID = static_cast<int32_t>(getpid());
    std::snprintf(brokerName, sizeof brokerName, "GB%d", static_cast<int>(getpid()));
    std::snprintf(executionGroupName, sizeof executionGroupName, "EG1");
    benchKey = static_cast<key_t>(brokerSegmentKey(brokerName));
    removeKey();
    std::atexit(removeKey);
    setenv(sharedSegmentEnvironmentVariableName, "16384", 1);  // room for 10 000 notes
}

void stopCollector() {
    threadMutexLock(dockelChainMutex);
    collectorWorker.stopIfIdle();
    threadMutexUnlock(dockelChainMutex);
}

void leave() {
    stopCollector();
    detachSharedMemory();
}

dockelCreateInstance_t instanceChain;

// n notes of this process on the dead chain and on its local chains, as another process
// leaves them after their last application.
void makeOwnDeadNotes(int n) {
    ThreadMutexGuard chain(dockelChainMutex);
    ProcessLockGuard lock(shmemLock_Broker);
    for (int i = 0; i < n; ++i) {
        int rc;
        auto* g = static_cast<globalDockelCreateInstance_t*>(
            shmMalloc(sizeof(globalDockelCreateInstance_t) + 64, TRUE, TRUE, &rc));
        if (g == nullptr)
            std::abort();
        std::memset(g, 0, sizeof *g);
        dockelCreateInstance_t* note = &g->instance;
        std::memcpy(note->msgId, &i, sizeof i);
        note->scope = SCOPE_BROKER;
        note->isGlobal = TRUE;
        g->ownerPid = currentPID;
        segmentIndexInsert(note, TRUE);
        segmentMoveToDeadChain(note, TRUE);
        linkNoteAfter(INSTANCE_CHAIN, &instanceChain, note);
        for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH}) {
            noteIndex_t index{};
            localIndexFor(indexType, &index);
            linkIntoLocalIndex(index, note);
        }
    }
}

void BM_CollectDeadChain(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    registerWorkerThreadBodies(processAlarms, sharedMemoryGarbageCollection);
    if (attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) != TT_SUCCESS) {
        state.SkipWithError("attach failed");
        return;
    }
    stopCollector();  // the benchmark runs the passes itself
    threadMutexLock(shmemThreadWorkMutex);
    for (auto _ : state) {
        state.PauseTiming();
        makeOwnDeadNotes(notes);
        state.ResumeTiming();
        if (collectDeadDockels(TRUE) != notes)
            state.SkipWithError("pass did not free every note");
    }
    threadMutexUnlock(shmemThreadWorkMutex);
    state.SetItemsProcessed(state.iterations() * notes);
    leave();
}
BENCHMARK(BM_CollectDeadChain)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_AttachAndLeave(benchmark::State& state) {
    for (auto _ : state) {
        if (attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER) != TT_SUCCESS) {
            state.SkipWithError("attach failed");
            break;
        }
        leave();
    }
}
BENCHMARK(BM_AttachAndLeave)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setUpProcess();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
