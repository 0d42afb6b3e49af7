// The event counters of the Create, Apply and Delete nodes and of the Broker segment, read
// through the plug-in's report (the lines `dockel-broker status` shows), after each kind of
// event: notes made, applied, used up, expired, deleted, undeployed; replies with no match;
// subtrees that could not be copied.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/flow_fixture.h"
#include "support/segments.h"

namespace dockeltest {
namespace {

// A missing key matters here: operator[] on a map adds it with an empty string. An absent counter
// therefore never equals "0", and std::stol on it throws std::invalid_argument.
typedef std::map<std::string, std::string> Fields;

// One report line as its fields.
Fields fieldsOf(const std::string& line) {
    // Fields are separated by tabs and split at their first '=', so a value may itself hold '='.
    // "record=node\tapplied=1" gives two entries; a word without '=' is skipped, and a repeated
    // name keeps its last value.
    Fields fields;
    std::size_t at = 0;
    while (at <= line.size()) {
        std::size_t end = line.find('\t', at);
        // Without this, end + 1 would wrap round from npos to 0 and the loop would start over for
        // ever. With it, the last field leaves at one past line.size(), which ends the loop.
        if (end == std::string::npos)
            end = line.size();
        std::string field = line.substr(at, end - at);
        std::size_t eq = field.find('=');
        if (eq != std::string::npos)
            fields[field.substr(0, eq)] = field.substr(eq + 1);
        at = end + 1;
    }
    return fields;
}

// The helpers are public because the case lambdas call them through a Counters reference;
// protected members could not be reached that way from the test classes that TEST_F derives.
class Counters : public FlowTest {
  public:
    using FlowTest::route;

    // Broker scope attaches a segment whose key comes from the broker name: kept apart.
    static void SetUpTestSuite() { shmtest::privateIpcNamespace(); }

    // The counters of the node with this label, or of the segment when label is "segment".
    Fields counters(const std::string& label) {
        // Each call asks for a new report and returns the first line that fits, so the labels of
        // nodes deployed together must differ.
        for (const std::string& line : h.report("counters")) {
            Fields f = fieldsOf(line);
            if ((label == "segment" && f["record"] == "segment") ||
                (f["record"] == "node" && f["node"] == label))
                return f;
        }
        // No such line gives an empty map, so a check for "0" fails instead of passing on a node
        // that was never reported.
        return {};
    }

    // Expects each named counter of the node (or segment) to have its value.
    void expectCounters(const std::string& label, const Fields& expected,
                        const std::string& context) {
        // One snapshot serves all the names, so the values compared belong to the same report.
        // Only the names in expected are checked; an empty map checks nothing.
        Fields actual = counters(label);
        for (const auto& [name, value] : expected)
            EXPECT_EQ(actual[name], value) << context << ": " << label << " " << name;
    }

    cni::Node labelled(const std::string& className, const std::string& label,
                       Attributes attributes = {}) {
        // The attributes come by value, so the caller's list stays as it was. The label is what
        // counters() later finds the node by.
        attributes.insert(attributes.begin(), {"label", label});
        return make(className, attributes);
    }
};

// Each case drives a small flow and states every counter that its events must have moved,
// and the ones they must have left alone.
TEST_F(Counters, EachEventCountsOnTheNodeThatSawIt) {
    // The first three maps hold absolute values, as the nodes are new in each case. The segment
    // map holds mostly growth, because the segment carries its totals over. Counters left out of a
    // map are not checked.
    struct Case {
        const char* name;
        const char* scope;
        std::function<void(Counters&, cni::Node c, cni::Node a, cni::Node d)> run;
        Fields create, apply, remover, segment;
    };
    const std::vector<Case> cases = {
        {"a request and its reply",
         "ExecutionGroup",
         [](Counters& t, cni::Node c, cni::Node a, cni::Node) {
             ASSERT_EQ(t.route(c, request("Q1")), "out");
             // No NumberOfApplications is given and one reply uses the note up. That counts on
             // both nodes: usedUp is 1 on the Create node and 1 on the Apply node, and 1 created
             // less 1 used up leaves 0 outstanding.
             ASSERT_EQ(t.route(a, reply("R1", "Q1")), "out");
         },
         {{"created", "1"}, {"usedUp", "1"}, {"outstanding", "0"}, {"expired", "0"}},
         {{"applied", "1"}, {"usedUp", "1"}, {"noMatch", "0"}},
         {{"deleted", "0"}, {"noMatch", "0"}},
         {}},
        {"a reply without its request",
         "ExecutionGroup",
         [](Counters& t, cni::Node c, cni::Node a, cni::Node) {
             ASSERT_EQ(t.route(c, request("Q1")), "out");
             ASSERT_EQ(t.route(a, reply("R1", "OTHER")), "noMatch");
         },
         {{"created", "1"}, {"usedUp", "0"}, {"outstanding", "1"}},
         {{"applied", "0"}, {"noMatch", "1"}},
         {},
         {}},
        {"a request without the subtree to keep",
         "ExecutionGroup",
         [](Counters& t, cni::Node, cni::Node, cni::Node) {
             // The failure needs its own Create node, whose path is not in the message. The table
             // looks only at the labels create, apply and delete, so this node is checked inside
             // the case.
             cni::Node missing =
                 t.labelled("DockelCreateNode", "missing", {{"CopyDataFrom", "Root.XML.absent"}});
             ASSERT_EQ(t.route(missing, request("Q1")), "noDataCopied");
             t.expectCounters("missing", {{"copyFailures", "1"}, {"created", "0"}}, "missing");
         },
         {{"copyFailures", "0"}},
         {},
         {},
         {}},
        {"a Delete node removes the notes of its Create node",
         "ExecutionGroup",
         [](Counters& t, cni::Node c, cni::Node, cni::Node d) {
             for (const char* q : {"Q1", "Q2", "Q3"}) ASSERT_EQ(t.route(c, request(q)), "out");
             // The request X shares no identifier with Q1 to Q3, yet all three notes go: this node
             // does not select by message identifier.
             ASSERT_EQ(t.route(d, request("X")), "out");
             cni::Node other = t.labelled("DockelDeleteNode", "other", {{"DockelName", "none"}});
             ASSERT_EQ(t.route(other, request("X")), "noMatch");
             // The miss belongs to this node alone; the table still expects noMatch 0 on the first
             // Delete node.
             t.expectCounters("other", {{"noMatch", "1"}, {"deleted", "0"}}, "other");
         },
         {{"created", "3"}, {"deleted", "3"}, {"outstanding", "0"}},
         {},
         {{"deleted", "3"}, {"noMatch", "0"}},
         {}},
        {"notes applied twice of three allowed",
         "ExecutionGroup",
         [](Counters& t, cni::Node c, cni::Node a, cni::Node) {
             // The name D differs from the N of the case's own Create node, but the Apply node has
             // no name and so takes notes of either. Two of three applications leave the note
             // stored: applied is 2, usedUp 0, outstanding 1.
             cni::Node thrice = t.labelled("DockelCreateNode", "thrice",
                                           {{"DockelName", "D"}, {"NumberOfApplications", "3"}});
             ASSERT_EQ(t.route(thrice, request("Q1")), "out");
             ASSERT_EQ(t.route(a, reply("R1", "Q1")), "out");
             ASSERT_EQ(t.route(a, reply("R2", "Q1")), "out");
             t.expectCounters("thrice", {{"usedUp", "0"}, {"outstanding", "1"}}, "thrice");
             (void)c;
         },
         {},
         {{"applied", "2"}, {"usedUp", "0"}},
         {},
         {}},
        {"Broker scope: the segment counts with the nodes",
         "Broker",
         [](Counters& t, cni::Node c, cni::Node a, cni::Node d) {
             for (const char* q : {"Q1", "Q2", "Q3"}) ASSERT_EQ(t.route(c, request(q)), "out");
             ASSERT_EQ(t.route(a, reply("R1", "Q1")), "out");
             ASSERT_EQ(t.route(a, reply("R2", "NONE")), "noMatch");
             // 3 created less 1 used up. This is an absolute value, so it holds only while no
             // earlier Broker-scope note is still stored.
             t.expectCounters("segment", {{"outstanding", "2"}}, "before the Delete node");
             ASSERT_EQ(t.route(d, request("X")), "out");
         },
         {{"created", "3"}, {"usedUp", "1"}, {"deleted", "2"}, {"outstanding", "0"}},
         {{"applied", "1"}, {"usedUp", "1"}, {"noMatch", "1"}},
         {{"deleted", "2"}},
         {{"created", "3"},
          {"applied", "1"},
          {"usedUp", "1"},
          {"deleted", "2"},
          {"expired", "0"},
          {"outstanding", "0"},
          {"awaitingRelease", "0"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cni::Node c =
            labelled("DockelCreateNode", "create", {{"DockelName", "N"}, {"DockelScope", k.scope}});
        cni::Node a = labelled("DockelApplyNode", "apply", {{"DockelScope", k.scope}});
        cni::Node d =
            labelled("DockelDeleteNode", "delete", {{"DockelName", "N"}, {"DockelScope", k.scope}});
        const Fields segmentBefore = counters("segment");
        // An ASSERT that fails inside the lambda returns from the lambda only, so the checks below
        // still run and may report further failures.
        k.run(*this, c, a, d);
        expectCounters("create", k.create, k.name);
        expectCounters("apply", k.apply, k.name);
        expectCounters("delete", k.remover, k.name);
        // The segment outlives the nodes: compare what the case added.
        Fields segmentAfter = counters("segment");
        for (const auto& [name, value] : k.segment) {
            long before = segmentBefore.count(name) ? std::stol(segmentBefore.at(name)) : 0;
            // These two are current levels, not running totals, so they are compared as they
            // stand. A total such as created is compared by difference: 3 before and 6 after count
            // as 3.
            if (name == "outstanding" || name == "awaitingRelease")
                before = 0;
            EXPECT_EQ(std::stol(segmentAfter[name]) - before, std::stol(value))
                << k.name << ": segment " << name;
        }
        // The next case deploys nodes under the same labels, so this case's must go first. The
        // test framework calls TearDown again at the end of the test, so it has to bear repeated
        // calls.
        TearDown();
    }
}

// Expiry and undeployment of Broker-scope notes: the node and the segment count the expired
// note, the segment the undeployed one, and the segment's equation holds.
TEST_F(Counters, ExpiryAndUndeployment) {
    // Earlier tests may have left totals in the segment, so this test measures growth from here.
    const Fields before = counters("segment");
    auto delta = [&](const char* name) {
        long was = before.count(name) ? std::stol(before.at(name)) : 0;
        return std::stol(counters("segment")[name]) - was;
    };
    cni::Node expiring = labelled("DockelCreateNode", "expiring",
                                  {{"DockelScope", "Broker"}, {"TimeoutSeconds", "1"}});
    cni::Node keeping = labelled("DockelCreateNode", "keeping", {{"DockelScope", "Broker"}});
    ASSERT_EQ(route(expiring, request("E1")), "out");
    ASSERT_EQ(route(keeping, request("K1")), "out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop also ends at the deadline, without failing; the check after it decides.
    while (counters("expiring")["expired"] != "1" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the alarm's own timing
    expectCounters("expiring", {{"expired", "1"}, {"outstanding", "0"}}, "after expiry");
    EXPECT_EQ(delta("expired"), 1);
    // The note goes with its node, so its end is looked up on the segment.
    undeploy(keeping);
    EXPECT_EQ(delta("undeployed"), 1);
    Fields s = counters("segment");
    // This uses whole totals, not growth, so it covers earlier tests too. In a new segment it
    // would read 2 created, 1 expired and 1 undeployed, leaving 0.
    EXPECT_EQ(std::stol(s["outstanding"]),
              std::stol(s["created"]) - std::stol(s["usedUp"]) - std::stol(s["expired"]) -
                  std::stol(s["deleted"]) - std::stol(s["undeployed"]) - std::stol(s["reclaimed"]));
    EXPECT_GT(std::stol(s["size"]), std::stol(s["free"]));
    // The two are equal when the free space is in one piece.
    EXPECT_GE(std::stol(s["free"]), std::stol(s["largestFree"]));
}

// The listing shows each note with its node, identifiers and applications, and its filters
// pick by node, scope and identifier; a bad filter is an error line.
TEST_F(Counters, NotesAreListedAndFiltered) {
    // With two applications allowed, the reply to AAA below leaves its note in the listing with
    // one counted.
    cni::Node c = labelled("DockelCreateNode", "maker", {{"NumberOfApplications", "2"}});
    cni::Node b = labelled("DockelCreateNode", "shared", {{"DockelScope", "Broker"}});
    cni::Node a = apply();
    ASSERT_EQ(route(c, request("AAA")), "out");
    ASSERT_EQ(route(c, request("BBB")), "out");
    ASSERT_EQ(route(b, request("CCC")), "out");
    ASSERT_EQ(route(a, reply("R1", "AAA")), "out");

    std::vector<Fields> notes;
    for (const std::string& line : h.report("notes")) notes.push_back(fieldsOf(line));
    // The indexes below depend on this size, so the test stops here if it is wrong. It also means
    // that notes left by another test would fail it.
    ASSERT_EQ(notes.size(), 4u);                                    // three notes, then the count
    // Identifiers are listed in hex: "AAA" is 414141, and 42 zeros fill it up to the 48 digits of
    // a 24-byte MsgId.
    EXPECT_EQ(notes[0]["msgId"], "414141" + std::string(42, '0'));  // MsgId order
    EXPECT_EQ(notes[0]["node"], "maker");
    EXPECT_EQ(notes[0]["applied"], "1");
    EXPECT_EQ(notes[0]["allowed"], "2");
    EXPECT_EQ(notes[0]["scope"], "ExecutionGroup");
    EXPECT_EQ(notes[2]["scope"], "Broker");
    EXPECT_EQ(notes[3]["record"], "count");
    EXPECT_EQ(notes[3]["notes"], "3");

    struct Filter {
        const char* request;
        const char* count;
    };
    // Part of an identifier is enough: 4242 finds BBB. Filters given together must all hold: 4343
    // is in CCC, but that note has Broker scope, so adding ExecutionGroup gives 0. A known scope
    // without notes counts 0 and is no error.
    for (const Filter& f : std::vector<Filter>{{"notes\tcount", "3"},
                                               {"notes\tcount\tnode=maker", "2"},
                                               {"notes\tcount\tscope=Broker", "1"},
                                               {"notes\tcount\tid=4242", "1"},
                                               {"notes\tcount\tid=4343\tscope=ExecutionGroup", "0"},
                                               {"notes\tcount\tnode=nobody", "0"},
                                               {"notes\tcount\tscope=Cluster", "0"}}) {
        std::vector<std::string> lines = h.report(f.request);
        ASSERT_EQ(lines.size(), 1u) << f.request;
        EXPECT_EQ(fieldsOf(lines[0])["notes"], f.count) << f.request;
    }
    // In turn: an unknown scope, an identifier that is not hex, an unknown filter and an unknown
    // report.
    for (const char* bad :
         {"notes\tscope=Shared", "notes\tid=xyz", "notes\tcolour=red", "nonsense"})
        EXPECT_EQ(fieldsOf(h.report(bad).at(0))["record"], "error") << bad;
}

}  // namespace
}  // namespace dockeltest
