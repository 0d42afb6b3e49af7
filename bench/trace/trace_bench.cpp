// Cost of tracing: a traced function against an identical untraced one, with
// tracing off (one predictable branch per macro) and with tracing on into a file.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "trace/trace.h"

namespace {

// The same small piece of work in both functions; noinline keeps the calls real.
__attribute__((noinline)) int untracedWork(int a, int b) {
    int r = a;
    for (int i = 0; i < 4; ++i) r = r * 31 + b;
    if (r == 7)
        return -1;
    return r;
}

__attribute__((noinline)) int tracedWork(int a, int b) {
    TRACE_ENTRY("a=%d b=%d", a, b);
    int r = a;
    for (int i = 0; i < 4; ++i) r = r * 31 + b;
    TRACE_MID("r=%d", r);
    if (r == 7)
        return TRACE_RETURN_INT(1, -1);
    return TRACE_RETURN_INT(2, r);
}

void useTrace(const char* spec) {
    traceResetForTests();
    if (spec)
        setenv("DOCKEL_PLUGIN_TRACE", spec, 1);
    else
        unsetenv("DOCKEL_PLUGIN_TRACE");
    TraceInit();
}

void BM_Untraced(benchmark::State& state) {
    useTrace(nullptr);
    int x = 1;
    for (auto _ : state) benchmark::DoNotOptimize(x = untracedWork(x, 3));
}
BENCHMARK(BM_Untraced);

void BM_TracedTracingOff(benchmark::State& state) {
    useTrace(nullptr);
    int x = 1;
    for (auto _ : state) benchmark::DoNotOptimize(x = tracedWork(x, 3));
}
BENCHMARK(BM_TracedTracingOff);

void BM_TracedTracingOnToFile(benchmark::State& state) {
    char path[] = "/tmp/dockel-trace-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    useTrace(("-f " + std::string(path)).c_str());
    int x = 1;
    for (auto _ : state) benchmark::DoNotOptimize(x = tracedWork(x, 3));
    useTrace(nullptr);  // closes the file
    unlink(path);
}
BENCHMARK(BM_TracedTracingOnToFile);

}  // namespace

BENCHMARK_MAIN();
