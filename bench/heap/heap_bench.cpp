// Segment heap throughput.
//
//  * Steady allocate/free mixes of note-sized blocks (100-400 bytes) in a 64 MB heap filled to
//    10, 50 and 90 percent, against glibc malloc/free of the same sizes in the same run.
//  * The same mix through a shared segment (shmMalloc/shmFree, which take the global lock), in one
//    process and in two processes contending for the lock.
//  * 100 000 blocks of one size allocated, then freed in random order: equal sizes all go left
//    in the free tree, so this is where an unbalanced size tree degenerates.
//
// Items/s counts single operations (an allocate or a free).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "heap/heap.h"
#include "shmem/shmem.h"

namespace {

constexpr int kHeapBytes = 64 * 1024 * 1024;
constexpr int kMinNote = 100;
constexpr int kMaxNote = 400;

// The sizes every variant uses, so that heap and malloc see the same requests.
std::vector<int> noteSizes(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(kMinNote, kMaxNote);
    std::vector<int> sizes(count);
    for (int& s : sizes) {
        s = size(rng);
    }
    return sizes;
}

// Allocator front ends with one signature.
struct HeapAllocator {
    void* heapP;
    void* allocate(int bytes) {
        void* p = nullptr;
        heapAllocateMemBlockFromHeap(heapP, bytes, &p);
        return p;
    }
    void release(void* p) { heapFreeMemBlock(heapP, p); }
};

struct MallocAllocator {
    void* allocate(int bytes) { return std::malloc(static_cast<std::size_t>(bytes)); }
    void release(void* p) { std::free(p); }
};

struct SegmentAllocator {
    void* allocate(int bytes) {
        int rc;
        return shmMalloc(bytes, FALSE, TRUE, &rc);
    }
    void release(void* p) { shmFree(p, FALSE, TRUE); }
};

// Fills to fillPercent of kHeapBytes, then replaces a random live block per step.
template <class Allocator>
void steadyMix(benchmark::State& state, Allocator alloc, int fillPercent,
               const std::function<void()>& onFilled = {}) {
    const std::int64_t target = static_cast<std::int64_t>(kHeapBytes) * fillPercent / 100;
    const std::vector<int> sizes = noteSizes(1 << 20, 7);
    std::vector<void*> live;
    std::int64_t used = 0;
    std::size_t next = 0;
    while (used < target) {
        const int s = sizes[next++ % sizes.size()];
        void* p = alloc.allocate(s);
        if (p == nullptr) {
            break;
        }
        live.push_back(p);
        used += s + 16;
    }
    std::mt19937 rng(11);
    if (onFilled) {
        onFilled();
    }
    for (auto _ : state) {
        const std::size_t victim = rng() % live.size();
        alloc.release(live[victim]);
        live[victim] = alloc.allocate(sizes[next++ % sizes.size()]);
        benchmark::DoNotOptimize(live[victim]);
        if (live[victim] == nullptr) {
            state.SkipWithError("allocation failed in the steady state");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["live_blocks"] = static_cast<double>(live.size());
    for (void* p : live) {
        alloc.release(p);
    }
}

// A heap in process memory, word aligned.
struct LocalHeap {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kHeapBytes / 4);
    LocalHeap() { heapInitialiseHeap(words.data(), kHeapBytes); }
    void* heapP() { return words.data(); }
};

void BM_HeapMix(benchmark::State& state) {
    LocalHeap heap;
    steadyMix(state, HeapAllocator{heap.heapP()}, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_HeapMix)->Arg(10)->Arg(50)->Arg(90);

void BM_MallocMix(benchmark::State& state) {
    steadyMix(state, MallocAllocator{}, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_MallocMix)->Arg(10)->Arg(50)->Arg(90);

// ---- Through a segment, one and two processes ---------------------------------------------------

key_t benchKey() {
    return static_cast<key_t>(0x6C000000u | ((getpid() & 0xFFFF) << 4));
}

void removeBenchSegment() {  // also called from a signal handler: system calls only
    const key_t key = benchKey();
    if (const int id = shmget(key, 0, 0); id >= 0) {
        shmctl(id, IPC_RMID, nullptr);
    }
    if (const int sem = semget(key, 0, 0); sem >= 0) {
        semctl(sem, 0, IPC_RMID);
    }
}

// Our control block: a stop flag for the contending child.
struct BenchCB {
    std::int32_t phase;  // 0 wait, 1 run, 2 stop
    std::int32_t childOpsPerSecond;
};

bool attachBenchSegment() {
    static bool registered = (std::atexit(removeBenchSegment), true);
    (void)registered;
    removeBenchSegment();
    char name[5] = {};
    const key_t key = benchKey();
    std::memcpy(name, &key, 4);
    BenchCB cb{0, 0};
    const int segmentBytes = kHeapBytes + shmemHeapOffset(sizeof cb);
    return shmAttach(name, segmentBytes, &cb, sizeof cb, getpid(), "bench", TRUE) == TT_SUCCESS;
}

// The child's half of the contention: its own mix until the parent raises the stop flag.
[[noreturn]] void contend(int fillPercent) {
    auto* cb = static_cast<BenchCB*>(shmGetCBAddress(TRUE));
    SegmentAllocator alloc;
    const std::vector<int> sizes = noteSizes(1 << 16, 99);
    std::vector<void*> live;
    const std::size_t count = static_cast<std::size_t>(fillPercent) * 10;
    for (std::size_t i = 0; i < count; ++i) {
        live.push_back(alloc.allocate(sizes[i]));
    }
    std::mt19937 rng(5);
    std::int64_t ops = 0;
    std::size_t next = 0;
    std::atomic_ref<std::int32_t> phase(cb->phase);
    while (phase.load(std::memory_order_relaxed) == 0) {
        sched_yield();  // the parent fills its share first
    }
    const auto start = std::chrono::steady_clock::now();
    while (phase.load(std::memory_order_relaxed) == 1) {
        const std::size_t victim = rng() % live.size();
        alloc.release(live[victim]);
        live[victim] = alloc.allocate(sizes[next++ % sizes.size()]);
        ops += 2;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = elapsed.count() > 0 ? static_cast<double>(ops) / elapsed.count() : 0;
    std::atomic_ref<std::int32_t>(cb->childOpsPerSecond)
        .store(static_cast<std::int32_t>(rate), std::memory_order_relaxed);
    _exit(0);
}

void segmentMix(benchmark::State& state, bool twoProcesses) {
    if (!attachBenchSegment()) {
        state.SkipWithError("could not attach the benchmark segment");
        return;
    }
    const int fill = static_cast<int>(state.range(0));
    pid_t child = -1;
    if (twoProcesses) {
        child = fork();
        if (child == 0) {
            contend(fill);
        }
    }
    auto* cb = static_cast<BenchCB*>(shmGetCBAddress(TRUE));
    std::atomic_ref<std::int32_t> phase(cb->phase);
    steadyMix(state, SegmentAllocator{}, fill,
              [&phase] { phase.store(1, std::memory_order_relaxed); });
    if (child > 0) {
        phase.store(2, std::memory_order_relaxed);
        int status;
        waitpid(child, &status, 0);
        state.counters["other_process_items_per_second"] =
            std::atomic_ref<std::int32_t>(cb->childOpsPerSecond).load();
    }
    shmDetach(getpid(), TRUE);
}

void BM_SegmentMixOneProcess(benchmark::State& state) {
    segmentMix(state, false);
}
BENCHMARK(BM_SegmentMixOneProcess)->Arg(10)->Arg(50)->Arg(90);

void BM_SegmentMixTwoProcesses(benchmark::State& state) {
    segmentMix(state, true);
}
BENCHMARK(BM_SegmentMixTwoProcesses)->Arg(10)->Arg(50)->Arg(90)->UseRealTime();

// ---- One size, freed in random order -----------------------------------------------------------

constexpr int kSameSizeBlocks = 100000;
constexpr int kSameSize = 100;

template <class Allocator>
void sameSizeRandomFree(benchmark::State& state, Allocator& alloc, const std::vector<int>& order,
                        std::vector<void*>& blocks) {
    state.PauseTiming();
    for (void*& p : blocks) {
        p = alloc.allocate(kSameSize);
    }
    state.ResumeTiming();
    for (int i : order) {
        alloc.release(blocks[static_cast<std::size_t>(i)]);
    }
}

std::vector<int> shuffledOrder() {
    std::vector<int> order(kSameSizeBlocks);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    return order;
}

void BM_HeapSameSizeAllocate(benchmark::State& state) {
    LocalHeap heap;
    HeapAllocator alloc{heap.heapP()};
    std::vector<void*> blocks(kSameSizeBlocks);
    for (auto _ : state) {
        for (void*& p : blocks) {
            p = alloc.allocate(kSameSize);
        }
        state.PauseTiming();
        for (void* p : blocks) {
            alloc.release(p);  // in address order: every free merges, the tree stays tiny
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSameSizeBlocks);
}
BENCHMARK(BM_HeapSameSizeAllocate)->Unit(benchmark::kMillisecond);

void BM_HeapSameSizeFreeRandomOrder(benchmark::State& state) {
    LocalHeap heap;
    HeapAllocator alloc{heap.heapP()};
    const std::vector<int> order = shuffledOrder();
    std::vector<void*> blocks(kSameSizeBlocks);
    for (auto _ : state) {
        sameSizeRandomFree(state, alloc, order, blocks);
    }
    state.SetItemsProcessed(state.iterations() * kSameSizeBlocks);
    char message[128];
    if (heapCheckHeap(heap.heapP(), message, sizeof message) != 0) {
        state.SkipWithError(message);
    }
}
BENCHMARK(BM_HeapSameSizeFreeRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MallocSameSizeFreeRandomOrder(benchmark::State& state) {
    MallocAllocator alloc;
    const std::vector<int> order = shuffledOrder();
    std::vector<void*> blocks(kSameSizeBlocks);
    for (auto _ : state) {
        sameSizeRandomFree(state, alloc, order, blocks);
    }
    state.SetItemsProcessed(state.iterations() * kSameSizeBlocks);
}
BENCHMARK(BM_MallocSameSizeFreeRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The segment goes with the run, also when the run is interrupted.
extern "C" void removeAndExit(int signal) {
    removeBenchSegment();
    _exit(128 + signal);
}

int main(int argc, char** argv) {
    signal(SIGINT, removeAndExit);
    signal(SIGTERM, removeAndExit);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
