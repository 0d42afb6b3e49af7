// The messaging layer under the load users put on it, with its reference
// engine in the same run:
//
//  - put-then-get of 200-byte messages, persistent and not, in one process and
//    with a putter and a getter process, and the wake-up latency of a waiting
//    get, over the embedded queue manager;
//  - the demo's request/reply road (requester-like clients, 20 requests in
//    flight each, the broker with the demo flows: Create node, back end,
//    Apply node) over the embedded queue manager, over a RabbitMQ node
//    (a remote queue manager; skipped when rabbitmq-server is not installed),
//    and rebuilt on Redis lists on loopback as the anchor.
//
// At the end it prints round trips per second of each road and their ratios
// to the Redis road.
//
//   messaging_bench [--benchmark_filter=...]
//
// Each benchmark works in a queue manager of its own under a temporary root,
// removed at the end; servers are private, on loopback, and stopped at the end.
#include <benchmark/benchmark.h>
#include <hiredis.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "messaging/mqi.h"
#include "messaging/qmgr.h"
#include "support/e2e.h"
#include "support/servers.h"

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

// ---- The demo road ---------------------------------------------------------------------

const char kRequest[] =
    "<outer><tag1><tuk value='xyz'>aaa</tuk></tag1><tag2>data2</tag2><tag3>data3</tag3><inner>"
    "<innerMost><tag5>data5</tag5></innerMost><anotherInnerMost></anotherInnerMost></inner>"
    "<tag4>data4</tag4></outer>";
constexpr int kInFlight = 20;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

// Round trips per second of each road, for the ratios at the end.
std::map<std::string, double>& roadRates() {
    static std::map<std::string, double> rates;
    return rates;
}

// Runs `rounds(client, latencies)` for every client in its own thread, once per
// iteration, and reports round trips per second and latency percentiles.
template <class C>
void driveRoad(benchmark::State& state, std::vector<std::unique_ptr<C>>& clients,
               const std::string& road) {
    std::vector<double> latencies;
    std::mutex mutex;
    int64_t trips = 0;
    bool failed = false;
    auto start = e2e::Clock::now();
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (auto& c : clients) {
            running.emplace_back([&, client = c.get()] {
                std::vector<double> mine;
                bool ok = client->roundTrips(kInFlight, &mine);
                std::lock_guard<std::mutex> lock(mutex);
                failed = failed || !ok;
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                trips += int64_t(mine.size());
            });
        }
        for (std::thread& t : running) {
            t.join();
        }
        if (failed) {
            state.SkipWithError("a reply did not come within 30 seconds");
            return;
        }
    }
    double seconds = std::chrono::duration<double>(e2e::Clock::now() - start).count();
    state.counters["round_trips_per_s"] =
        benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
    state.counters["p50_ms"] = percentile(latencies, 0.50) / 1000;
    state.counters["p90_ms"] = percentile(latencies, 0.90) / 1000;
    state.counters["p99_ms"] = percentile(latencies, 0.99) / 1000;
    roadRates()[road + "/clients:" + std::to_string(clients.size())] = double(trips) / seconds;
}

// A requester-like client over the messaging interface: puts a window of
// requests, then gets each reply by its correlation identifier.
class MqClient {
  public:
    MqClient() {
        MQCHAR48 name = "NT_QM";
        MQLONG cc = 0, reason = 0;
        MQCONN(name, &connection_, &cc, &reason);
        ok_ = cc != MQCC_FAILED && open("I1.Q", MQOO_OUTPUT, &requests_) &&
              open("O1.Q", MQOO_INPUT_SHARED, &replies_);
    }
    ~MqClient() {
        MQLONG cc = 0, reason = 0;
        MQDISC(&connection_, &cc, &reason);
    }
    bool ok() const { return ok_; }

    bool roundTrips(int window, std::vector<double>* latencies) {
        std::vector<MQMD> sent(static_cast<size_t>(window));
        std::vector<e2e::Clock::time_point> at(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            MQMD md = {MQMD_DEFAULT};
            std::memcpy(md.ReplyToQ, "O1.Q", 4);
            MQPMO pmo = {MQPMO_DEFAULT};
            MQLONG cc = 0, reason = 0;
            at[i] = e2e::Clock::now();
            MQPUT(connection_, requests_, &md, &pmo, sizeof kRequest - 1,
                  const_cast<char*>(kRequest), &cc, &reason);
            if (cc == MQCC_FAILED) {
                return false;
            }
            sent[i] = md;
        }
        char buffer[10000];
        for (size_t i = 0; i < sent.size(); ++i) {
            MQMD md = {MQMD_DEFAULT};
            std::memcpy(md.CorrelId, sent[i].MsgId, sizeof md.CorrelId);
            MQGMO gmo = {MQGMO_DEFAULT};
            gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
            gmo.WaitInterval = 30000;
            MQLONG cc = 0, reason = 0, length = 0;
            MQGET(connection_, replies_, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
            if (cc == MQCC_FAILED) {
                return false;
            }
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

// The road through the broker and the demo flows (notes in process memory).
// `url`: empty for the embedded queue manager, else the remote broker's.
void brokerRoad(benchmark::State& state, const std::string& url, const std::string& road) {
    const int clients = int(state.range(0));
    e2e::Sandbox box({DOCKEL_BROKER_BIN, DOCKEL_MQ_BIN, DOCKEL_REQUESTER_BIN, DOCKEL_PLUGIN_DIR,
                      DOCKEL_EXAMPLES_DIR});
    if (!url.empty()) {
        std::string out, err;
        if (box.run({DOCKEL_MQ_BIN, "create-qmgr", "NT_QM", "--url", url}, &out, &err) != 0) {
            state.SkipWithError(("cannot create the remote queue manager: " + err).c_str());
            return;
        }
    }
    box.setupQueues();
    if (!box.startBroker(std::string(DOCKEL_EXAMPLES_DIR) + "/demo-eg.toml")) {
        state.SkipWithError("the broker did not start");
        return;
    }
    std::vector<std::unique_ptr<MqClient>> pool;
    for (int i = 0; i < clients; ++i) {
        pool.push_back(std::make_unique<MqClient>());
        if (!pool.back()->ok()) {
            state.SkipWithError("a client cannot connect");
            return;
        }
    }
    driveRoad(state, pool, road);
    pool.clear();
    box.stopBroker();
}

void DemoRoadEmbedded(benchmark::State& state) {
    brokerRoad(state, "", "embedded");
}
BENCHMARK(DemoRoadEmbedded)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// The road with the queue manager on a private RabbitMQ node, one node for
// both runs (stopped at the end of main).
std::unique_ptr<servers::Rabbit> rabbitNode;

void DemoRoadRemote(benchmark::State& state) {
    if (!rabbitNode) {
        rabbitNode = std::make_unique<servers::Rabbit>();
    }
    servers::Rabbit* rabbit = rabbitNode.get();
    if (!rabbit->ok()) {
        state.SkipWithError(rabbit->why().c_str());
        return;
    }
    brokerRoad(state, rabbit->url(), "remote");
}
BENCHMARK(DemoRoadRemote)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// ---- The same road on Redis lists ----------------------------------------------------------
//
// Lists stand for queues. A message is a fixed header (24-byte identifier,
// 24-byte correlation identifier, 48-byte reply-to list) and the body. The
// request stage notes each request's reply-to list in its memory and sends the
// request on with the back end's reply list; the back end answers with the
// correlation identifier set to the request's identifier; the reply stage
// restores the reply-to list from the note. The request and reply stages run
// as two threads of one process (as the demo's Request and Reply flows share
// an execution group), the back end in a process of its own. Lists cannot be
// read by correlation identifier, so each client has a reply list of its own
// and matches the replies it pops.

struct RedisMessage {
    char id[24];
    char correl[24];
    char replyTo[48];
};

redisContext* connectRedis(int port) {
    redisContext* c = ::redisConnect("127.0.0.1", port);
    if (c != nullptr && c->err != 0) {
        redisFree(c);
        return nullptr;
    }
    return c;
}

// Pops from `list` (waiting up to a second); false when nothing came.
bool redisPop(redisContext* c, const char* list, std::string* out) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "BRPOP %s 1", list));
    bool got = r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2;
    if (got) {
        out->assign(r->element[1]->str, r->element[1]->len);
    }
    if (r != nullptr) {
        freeReplyObject(r);
    }
    return got;
}

bool redisPush(redisContext* c, const char* list, const std::string& m) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "LPUSH %s %b", list, m.data(), m.size()));
    bool ok = r != nullptr && r->type == REDIS_REPLY_INTEGER;
    if (r != nullptr) {
        freeReplyObject(r);
    }
    return ok;
}

std::string listName(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// A stage: pops from `in`, lets `turn` rewrite the message (false: drop it),
// pushes to the list named in the message's reply-to field. Runs until killed.
template <class F>
void redisStage(int port, const char* in, F turn) {
    redisContext* c = connectRedis(port);
    std::string m;
    while (c != nullptr) {
        if (!redisPop(c, in, &m) || m.size() < sizeof(RedisMessage)) {
            continue;
        }
        if (turn(m)) {
            auto* header = reinterpret_cast<RedisMessage*>(m.data());
            redisPush(c, listName(header->replyTo, sizeof header->replyTo).c_str(), m);
        }
    }
}

pid_t forkStages(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

void setField(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

class RedisClient {
  public:
    RedisClient(int port, int number)
        : c_(connectRedis(port)), replies_("O1.Q." + std::to_string(number)) {}
    ~RedisClient() {
        if (c_ != nullptr) {
            redisFree(c_);
        }
    }
    bool ok() const { return c_ != nullptr; }

    bool roundTrips(int window, std::vector<double>* latencies) {
        std::unordered_map<std::string, e2e::Clock::time_point> waiting;
        for (int i = 0; i < window; ++i) {
            std::string m(sizeof(RedisMessage), '\0');
            m += kRequest;
            auto* header = reinterpret_cast<RedisMessage*>(m.data());
            MQBYTE id[24];
            dkmq::newMessageId(id);
            std::memcpy(header->id, id, sizeof id);
            setField(header->replyTo, sizeof header->replyTo, replies_);
            waiting[std::string(header->id, sizeof header->id)] = e2e::Clock::now();
            if (!redisPush(c_, "I1.Q", m)) {
                return false;
            }
        }
        auto deadline = e2e::Clock::now() + std::chrono::seconds(30);
        std::string m;
        while (!waiting.empty()) {
            if (e2e::Clock::now() > deadline) {
                return false;
            }
            if (!redisPop(c_, replies_.c_str(), &m) || m.size() < sizeof(RedisMessage)) {
                continue;
            }
            auto* header = reinterpret_cast<const RedisMessage*>(m.data());
            auto it = waiting.find(std::string(header->correl, sizeof header->correl));
            if (it == waiting.end()) {
                continue;  // not one of ours
            }
            latencies->push_back(
                std::chrono::duration<double, std::micro>(e2e::Clock::now() - it->second).count());
            waiting.erase(it);
        }
        return true;
    }

  private:
    redisContext* c_;
    std::string replies_;
};

void DemoRoadRedis(benchmark::State& state) {
    servers::Redis redis;
    if (!redis.ok()) {
        state.SkipWithError(redis.why().c_str());
        return;
    }
    int port = redis.port();
    pid_t flows = forkStages([port] {
        std::mutex mutex;
        std::unordered_map<std::string, std::string> notes;  // request id -> reply-to list
        std::thread request([&] {
            redisStage(port, "I1.Q", [&](std::string& m) {
                auto* h = reinterpret_cast<RedisMessage*>(m.data());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    notes[std::string(h->id, sizeof h->id)] =
                        listName(h->replyTo, sizeof h->replyTo);
                }
                setField(h->replyTo, sizeof h->replyTo, "BACKEND.IN.Q");
                return true;
            });
        });
        redisStage(port, "BACKEND.REPLY.Q", [&](std::string& m) {
            auto* h = reinterpret_cast<RedisMessage*>(m.data());
            std::lock_guard<std::mutex> lock(mutex);
            auto it = notes.find(std::string(h->correl, sizeof h->correl));
            if (it == notes.end()) {
                return false;
            }
            setField(h->replyTo, sizeof h->replyTo, it->second);
            notes.erase(it);
            return true;
        });
        request.join();
    });
    pid_t backend = forkStages([port] {
        redisStage(port, "BACKEND.IN.Q", [](std::string& m) {
            auto* h = reinterpret_cast<RedisMessage*>(m.data());
            std::memcpy(h->correl, h->id, sizeof h->id);
            setField(h->replyTo, sizeof h->replyTo, "BACKEND.REPLY.Q");
            m.insert(m.size() - 8, "<status>answered by the back end</status>");
            return true;
        });
    });
    std::vector<std::unique_ptr<RedisClient>> pool;
    for (int i = 0; i < int(state.range(0)); ++i) {
        pool.push_back(std::make_unique<RedisClient>(port, i));
        if (!pool.back()->ok()) {
            state.SkipWithError("a client cannot connect");
            break;
        }
    }
    if (pool.back()->ok()) {
        driveRoad(state, pool, "redis");
    }
    for (pid_t pid : {flows, backend}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(DemoRoadRedis)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void printRatios() {
    const auto& rates = roadRates();
    if (rates.empty()) {
        return;
    }
    std::printf("\nDemo road, round trips/s (ratio to the Redis road of the same clients):\n");
    for (const char* clients : {"1", "4"}) {
        auto anchor = rates.find(std::string("redis/clients:") + clients);
        for (const char* road : {"embedded", "remote", "redis"}) {
            auto it = rates.find(std::string(road) + "/clients:" + clients);
            if (it == rates.end()) {
                continue;
            }
            std::printf("  %-9s clients %s  %10.0f", road, clients, it->second);
            if (anchor != rates.end() && anchor->second > 0) {
                std::printf("   x%.2f", it->second / anchor->second);
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rabbitNode.reset();
    printRatios();
    return 0;
}
