// End-to-end round trips of the demo road (requester -> Request flow with a
// Create node -> back end -> Reply flow with an Apply node -> requester), with
// 1 or 4 threads per input node and several clients, each keeping a window of
// requests in flight like the requester does (put all, then read each reply
// by its correlation identifier).
//
//   e2e_bench [--benchmark_filter=...]
//
// Reports round trips per second and latency percentiles (put to reply got).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <regex>

#include "messaging/mqi.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

const char kRequest[] =
    "<outer><tag1><tuk value='xyz'>aaa</tuk></tag1><tag2>data2</tag2><tag3>data3</tag3><inner>"
    "<innerMost><tag5>data5</tag5></innerMost><anotherInnerMost></anotherInnerMost></inner>"
    "<tag4>data4</tag4></outer>";

// One requester-like client: its own connection, a window of requests.
class Client {
  public:
    Client() {
        MQCHAR48 name = "NT_QM";
        MQLONG cc = 0, reason = 0;
        MQCONN(name, &connection_, &cc, &reason);
        ok_ = cc != MQCC_FAILED && open("I1.Q", MQOO_OUTPUT, &requests_) &&
              open("O1.Q", MQOO_INPUT_SHARED, &replies_);
    }
    ~Client() {
        MQLONG cc = 0, reason = 0;
        MQDISC(&connection_, &cc, &reason);
    }
    bool ok() const { return ok_; }

    // Puts window requests, then gets each reply; appends latencies in
    // microseconds. False on a failure or a reply that does not come.
    bool roundTrips(int window, std::vector<double>* latencies) {
        std::vector<MQMD> sent(static_cast<std::size_t>(window));
        std::vector<e2e::Clock::time_point> at(sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            MQMD md = {MQMD_DEFAULT};
            std::memcpy(md.ReplyToQ, "O1.Q", 4);
            MQPMO pmo = {MQPMO_DEFAULT};
            MQLONG cc = 0, reason = 0;
            at[i] = e2e::Clock::now();
            MQPUT(connection_, requests_, &md, &pmo, sizeof kRequest - 1,
                  const_cast<char*>(kRequest), &cc, &reason);
            if (cc == MQCC_FAILED)
                return false;
            sent[i] = md;
        }
        char buffer[10000];
        for (std::size_t i = 0; i < sent.size(); ++i) {
            MQMD md = {MQMD_DEFAULT};
            std::memcpy(md.CorrelId, sent[i].MsgId, sizeof md.CorrelId);
            MQGMO gmo = {MQGMO_DEFAULT};
            gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
            gmo.WaitInterval = 30000;
            MQLONG cc = 0, reason = 0, length = 0;
            MQGET(connection_, replies_, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
            if (cc == MQCC_FAILED)
                return false;
            latencies->push_back(
                std::chrono::duration<double, std::micro>(e2e::Clock::now() - at[i]).count());
        }
        return true;
    }

  private:
    bool open(const char* queue, MQLONG options, MQHOBJ* object) {
        MQOD od = {MQOD_DEFAULT};
        std::strncpy(od.ObjectName, queue, sizeof od.ObjectName - 1);
        MQLONG cc = 0, reason = 0;
        MQOPEN(connection_, &od, options, object, &cc, &reason);
        return cc != MQCC_FAILED;
    }
    MQHCONN connection_ = MQHC_UNUSABLE_HCONN;
    MQHOBJ requests_ = MQHO_UNUSABLE_HOBJ, replies_ = MQHO_UNUSABLE_HOBJ;
    bool ok_ = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// Args: input threads per input node, clients, requests in flight per client,
// scope of the notes (0 ExecutionGroup: demo-eg.toml; 1 Broker: demo-broker.toml).
void BM_DemoRoundTrips(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const int window = static_cast<int>(state.range(2));
    const char* flowFile = state.range(3) == 1 ? "/demo-broker.toml" : "/demo-eg.toml";
    e2e::Sandbox box({DOCKEL_BROKER_BIN, DOCKEL_MQ_BIN, DOCKEL_REQUESTER_BIN, DOCKEL_PLUGIN_DIR,
                      DOCKEL_EXAMPLES_DIR});
    box.setupQueues();
    std::string flow = e2e::readFile(std::string(DOCKEL_EXAMPLES_DIR) + flowFile);
    flow =
        std::regex_replace(flow, std::regex("threads = 1"), "threads = " + std::to_string(threads));
    e2e::writeFile(box.dir / "bench.toml", flow);
    if (!box.startBroker((box.dir / "bench.toml").string())) {
        state.SkipWithError("the broker did not start");
        return;
    }
    std::vector<std::unique_ptr<Client>> pool;
    for (int i = 0; i < clients; ++i) pool.push_back(std::make_unique<Client>());
    for (auto& c : pool)
        if (!c->ok()) {
            state.SkipWithError("a client cannot connect");
            return;
        }
    std::vector<double> latencies;
    std::mutex mutex;
    std::int64_t trips = 0;
    bool failed = false;
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (auto& c : pool)
            running.emplace_back([&, client = c.get()] {
                std::vector<double> mine;
                bool ok = client->roundTrips(window, &mine);
                std::lock_guard<std::mutex> lock(mutex);
                failed = failed || !ok;
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                trips += static_cast<std::int64_t>(mine.size());
            });
        for (std::thread& t : running) t.join();
        if (failed) {
            state.SkipWithError("a reply did not come within 30 seconds");
            break;
        }
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
    state.counters["p50_ms"] = percentile(latencies, 0.50) / 1000;
    state.counters["p90_ms"] = percentile(latencies, 0.90) / 1000;
    state.counters["p99_ms"] = percentile(latencies, 0.99) / 1000;
    box.stopBroker();
}

BENCHMARK(BM_DemoRoundTrips)
    ->ArgNames({"input_threads", "clients", "in_flight", "broker_scope"})
    ->Args({1, 1, 20, 0})
    ->Args({1, 4, 20, 0})
    ->Args({4, 4, 20, 0})
    ->Args({4, 8, 20, 0})
    ->Args({1, 4, 20, 1})
    ->Args({4, 4, 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
