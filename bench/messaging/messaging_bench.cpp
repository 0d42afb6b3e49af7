// Throughput of put-then-get with 200-byte messages, in one process and with
// a putter and a getter process, and the wake-up latency of a waiting get.
//
// Each benchmark works in a queue manager of its own under a temporary root,
// removed at the end.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "messaging/mqi.h"
#include "messaging/qmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

// A temporary root with queue manager BENCH and queue B.Q.
class Setup {
  public:
    Setup() {
        char pattern[] = "/tmp/dockel-mq-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("DOCKEL_MQ_ROOT", root_.c_str(), 1);
        dkmq::Store::createQmgr(root_, "BENCH");
        dkmq::Store(root_, "BENCH").defineQueue("B.Q", {1000000, 4096, 0, 0});
    }
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

struct Client {
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQHOBJ in = 0;
    MQHOBJ out = 0;
    Client() {
        MQLONG cc, rc;
        MQCHAR48 name = {'B', 'E', 'N', 'C', 'H'};
        MQCONN(name, &h, &cc, &rc);
        MQOD od = {MQOD_DEFAULT};
        std::strcpy(od.ObjectName, "B.Q");
        MQOPEN(h, &od, MQOO_OUTPUT, &out, &cc, &rc);
        MQOPEN(h, &od, MQOO_INPUT_SHARED, &in, &cc, &rc);
    }
    ~Client() {
        MQLONG cc, rc;
        MQDISC(&h, &cc, &rc);
    }
    bool put(bool persistent) {
        static const std::string body(200, 'm');
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        MQPMO pmo = {MQPMO_DEFAULT};
        MQLONG cc, rc;
        MQPUT(h, out, &md, &pmo, MQLONG(body.size()), const_cast<char*>(body.data()), &cc, &rc);
        return rc == MQRC_NONE;
    }
    bool get(MQLONG options, MQLONG wait) {
        char buffer[256];
        MQMD md = {MQMD_DEFAULT};
        MQGMO gmo = {MQGMO_DEFAULT};
        gmo.Options = options;
        gmo.WaitInterval = wait;
        MQLONG length, cc, rc;
        MQGET(h, in, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
        return rc == MQRC_NONE;
    }
};

void PutThenGetOneProcess(benchmark::State& state) {
    Setup setup;
    Client client;
    bool persistent = state.range(0) != 0;
    for (auto _ : state) {
        if (!client.put(persistent) || !client.get(MQGMO_NO_SYNCPOINT, 0)) {
            state.SkipWithError("messaging call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PutThenGetOneProcess)->ArgName("persistent")->Arg(0)->Arg(1)->UseRealTime();

// A child process puts as many messages as the benchmark will get.
void PutterAndGetterProcesses(benchmark::State& state) {
    Setup setup;
    bool persistent = state.range(0) != 0;
    int64_t count = int64_t(state.max_iterations);
    pid_t putter = fork();
    if (putter == 0) {
        int rc = 0;
        {
            Client client;
            for (int64_t i = 0; i < count && rc == 0; ++i) {
                rc = client.put(persistent) ? 0 : 1;
            }
        }
        _exit(rc);
    }
    {
        Client client;
        for (auto _ : state) {
            if (!client.get(MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 30000)) {
                state.SkipWithError("get failed");
                break;
            }
        }
    }
    kill(putter, SIGKILL);
    waitpid(putter, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PutterAndGetterProcesses)
    ->ArgName("persistent")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->UseRealTime();

// A child waits in MQGET; the benchmark puts once the child is asleep and the
// child reports when its get returned. Median and 99th percentile in counters.
void WakeUpLatency(benchmark::State& state) {
    Setup setup;
    int times[2];
    if (pipe(times) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    int64_t samples = int64_t(state.max_iterations);
    pid_t getter = fork();
    if (getter == 0) {
        close(times[0]);
        Client client;
        for (int64_t i = 0; i < samples; ++i) {
            if (!client.get(MQGMO_WAIT | MQGMO_NO_SYNCPOINT, MQWI_UNLIMITED)) {
                _exit(1);
            }
            int64_t t = Clock::now().time_since_epoch().count();
            if (write(times[1], &t, sizeof t) != sizeof t) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(times[1]);
    std::vector<double> latencies;
    {
        Client client;
        dkmq::Store store(setup.root(), "BENCH");
        for (auto _ : state) {
            auto deadline = Clock::now() + std::chrono::seconds(30);
            while (store.doorbell().waiting() == 0 && Clock::now() < deadline) {
                sched_yield();
            }
            int64_t sent = Clock::now().time_since_epoch().count();
            int64_t woke = 0;
            if (!client.put(false) || read(times[0], &woke, sizeof woke) != sizeof woke) {
                state.SkipWithError("wake-up round failed");
                break;
            }
            latencies.push_back(double(woke - sent) / 1000.0);
        }
    }
    close(times[0]);
    kill(getter, SIGKILL);
    waitpid(getter, nullptr, 0);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] =
            latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
}
BENCHMARK(WakeUpLatency)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
