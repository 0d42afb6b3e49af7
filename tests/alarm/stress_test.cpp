// Concurrency: Create and Apply nodes evaluated on several threads at once
// while the alarm thread expires notes.  Every note must be applied exactly
// as often as its node allows -- never more, never less -- and nothing may be
// left over.  Run it under ThreadSanitizer as well (DOCKEL_SANITIZE=thread).
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/flow_fixture.h"

namespace dockeltest {
namespace {

constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 150;
constexpr int kApplications = 3;  // fewer than kThreads: one reply per request finds nothing

TEST_F(FlowTest, ConcurrentCreateApplyAndExpiry) {
    // Each request leaves a note counted by applications (A) and one that only
    // expires (B); A's replies come from every thread.
    cni::Node createA =
        make("DockelCreateNode",
             {{"DockelName", "A"}, {"NumberOfApplications", std::to_string(kApplications)}}, false);
    cni::Node createB =
        create({{"DockelName", "B"}, {"TimeoutSeconds", "1"}, {"NumberOfApplications", "0"}});
    h.connect(createA, "out", createB);
    cni::Node applyA = apply({{"DockelName", "A"}});

    std::vector<std::string> ids;
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRequestsPerThread; ++r)
            ids.push_back("t" + std::to_string(t) + "-" + std::to_string(r));

    std::atomic<int> threw{0};
    std::barrier sync(kThreads);
    auto worker = [&](int t) {
        for (int r = 0; r < kRequestsPerThread; ++r)
            if (h.evaluate(createA, request(ids[t * kRequestsPerThread + r])).threw)
                ++threw;
        sync.arrive_and_wait();
        // Every thread replies to the requests in the same (shuffled) order, so
        // that the threads contend for the same note at the same moment.
        std::vector<std::string> order = ids;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        for (const std::string& id : order)
            if (h.evaluate(applyA, reply("R" + std::to_string(t), id)).threw)
                ++threw;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(threw.load(), 0);

    std::map<std::string, int> applied, missed;
    auto key = [](const cni::Output& o) {
        const std::vector<uint8_t>& id = o.at("MQMD.CorrelId").bytesValue;
        return std::string(id.begin(), std::find(id.begin(), id.end(), 0));
    };
    for (const cni::Output& o : out(applyA, "out")) {
        ++applied[key(o)];
        EXPECT_EQ(o.text("MQMD.ReplyToQ"), "REPLYQ");
    }
    for (const cni::Output& o : out(applyA, "noMatch")) ++missed[key(o)];
    ASSERT_EQ(out(createB, "out").size(), ids.size()) << "every request stored both notes";
    for (const std::string& id : ids) {
        EXPECT_EQ(applied[id], kApplications) << id;
        EXPECT_EQ(missed[id], kThreads - kApplications) << id;
    }
    EXPECT_TRUE(errorLogs().empty());

    // Every A note is used up; every B note expires (within a generous bound).
    cni::Node probeA = apply({{"DockelName", "A"}, {"MatchOn", "AllMessages"}});
    EXPECT_EQ(route(probeA, reply("P", "")), "noMatch");
    cni::Node probeB = apply({{"DockelName", "B"}, {"MatchOn", "AllMessages"}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string probe;
    while ((probe = route(probeB, reply("P", ""))) == "out" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(probe, "noMatch") << "B notes not expired within 20 s";
}

}  // namespace
}  // namespace dockeltest
