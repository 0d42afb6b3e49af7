// Note timeouts in the real plug-in: the alarm thread frees notes when their
// time has come, in the order of their expiry, and never those of a node
// without a timeout.  Waits are polls with generous deadlines.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/flow_fixture.h"

namespace dockeltest {
namespace {

using Clock = std::chrono::steady_clock;

class TimeoutTest : public FlowTest {
  protected:
    // TRUE while a note of the Create nodes named `name` is stored (an Apply
    // probe; the Create nodes here apply without limit, so probing uses nothing).
    bool present(const std::string& name) {
        auto it = probes_.find(name);
        if (it == probes_.end())
            it = probes_.emplace(name, apply({{"DockelName", name}, {"MatchOn", "AllMessages"}}))
                     .first;
        return route(it->second, reply("P", "")) == "out";
    }

    // Polls until the notes named `name` are gone; the time it took, or
    // nothing after the deadline.
    std::optional<std::chrono::milliseconds> waitUntilGone(const std::string& name,
                                                           Clock::time_point since,
                                                           std::chrono::seconds deadline) {
        while (Clock::now() - since < deadline) {
            if (!present(name))
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::map<std::string, cni::Node> probes_;
};

// A note with TimeoutSeconds 1 is freed about a second after it was made and
// not before; a note of a node without timeout stays.
TEST_F(TimeoutTest, OneSecondTimeoutExpiresOnTime) {
    cni::Node timed =
        create({{"DockelName", "T"}, {"TimeoutSeconds", "1"}, {"NumberOfApplications", "0"}});
    cni::Node forever =
        create({{"DockelName", "F"}, {"TimeoutSeconds", "0"}, {"NumberOfApplications", "0"}});
    Clock::time_point made = Clock::now();
    ASSERT_EQ(route(forever, request("F1")), "out");
    ASSERT_EQ(route(timed, request("T1")), "out");
    ASSERT_TRUE(present("T"));

    auto gone = waitUntilGone("T", made, std::chrono::seconds(10));
    ASSERT_TRUE(gone) << "note not expired within 10 s";
    EXPECT_GE(gone->count(), 950);
    EXPECT_TRUE(present("F"));
}

// A note with the longer timeout made first and one with the shorter made
// second expire in the order of their times.
TEST_F(TimeoutTest, NotesExpireInOrderOfTheirTimes) {
    cni::Node longer =
        create({{"DockelName", "L"}, {"TimeoutSeconds", "3"}, {"NumberOfApplications", "0"}});
    cni::Node shorter =
        create({{"DockelName", "S"}, {"TimeoutSeconds", "1"}, {"NumberOfApplications", "0"}});
    Clock::time_point made = Clock::now();
    ASSERT_EQ(route(longer, request("L1")), "out");
    ASSERT_EQ(route(shorter, request("S1")), "out");

    auto shortGone = waitUntilGone("S", made, std::chrono::seconds(10));
    ASSERT_TRUE(shortGone);
    EXPECT_TRUE(present("L")) << "the longer timeout expired with the shorter one";
    auto longGone = waitUntilGone("L", made, std::chrono::seconds(15));
    ASSERT_TRUE(longGone);
    EXPECT_GE(longGone->count(), 2950);
}

}  // namespace
}  // namespace dockeltest
