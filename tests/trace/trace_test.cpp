// Trace lines: entry, intermediate and exit forms, indentation, suppression of
// nested announcements, hex dumps, prefixes, files and the blown-buffer stop.

#include "trace/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unicode/unicode.h"

namespace fs = std::filesystem;

// ---- traced functions used by the tests (names appear in the lines) ----

int leaf(int v) {
    TRACE_ENTRY("v=%d", v);
    return TRACE_RETURN_INT(1, v);
}

int outer(const CciChar* name) {
    // With every trace class on, one call of outer gives six lines: entry and exit for itself and
    // for leaf, one TRACE_MID line and one TRACE_ERR line. The class tests below count on this
    // mix.
    TRACE_ENTRY("%S", name);
    TRACE_MID("calling %s", "leaf");
    int rc = leaf(65);
    TRACE_ERR("rc=%d", rc);
    return TRACE_RETURN_INT(2, rc);
}

void quiet() {
    TRACE_ENTRY_VOID();
    TRACE_EXIT(3);
}

int announced(int x) {
    TRACE_ENTRY("x=%d", leaf(x));  // leaf runs while the entry is pending
    return TRACE_RETURN_INT(4, 0);
}

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/dockel-trace-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<std::string> readLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Traces into a file of a private directory; lines() closes it and reads it back.
class TraceLines : public testing::Test {
  protected:
    TempDir dir;
    // Built from dir.path, so it must stay declared after dir: members are initialised in
    // declaration order.
    fs::path file = dir.path / "t.trc";

    void SetUp() override { start(""); }
    void TearDown() override {
        // Runs before the members are destroyed, so the trace file is closed while its directory
        // still exists.
        traceResetForTests();
        unsetenv("DOCKEL_PLUGIN_TRACE");
    }
    // The first trace macro after start() reads the variable, so a test can still replace it
    // before tracing anything. Unless options contain -a, the file is begun anew.
    void start(const std::string& options) {
        traceResetForTests();
        setenv("DOCKEL_PLUGIN_TRACE", (options + " -f " + file.string()).c_str(), 1);
    }
    // The reset closes the file and so puts buffered lines on disk. The variable stays set, so a
    // traced call after lines() would set tracing up again and, without -a, empty the file.
    std::vector<std::string> lines() {
        traceResetForTests();
        return readLines(file);
    }
};

using Lines = std::vector<std::string>;

// Compares line by line, so that a failure names the first line that differs.
void expectLines(const Lines& got, const Lines& expected) {
    // The loop ends with the shorter list, so missing or extra lines are caught by the size check
    // below. ASSERT_EQ leaves only this helper, not the calling test.
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "line " << i;
    EXPECT_EQ(got.size(), expected.size());
}

TEST_F(TraceLines, EntryIntermediateAndExitLinesNestByIndentation) {
    std::vector<CciChar> root = {'R', 'o', 'o', 't', 0};
    EXPECT_EQ(outer(root.data()), 65);
    quiet();
    // The exit line prints the value as unsigned 32 bits, so -1 appears as 4294967295, while the
    // caller still gets -1.
    EXPECT_EQ(leaf(-1), -1);
    // An entry raises the indentation by two after its line, and an exit lowers it by two before
    // its line. The braces of outer therefore stand at 0, its intermediate lines and the braces of
    // leaf at 2.
    EXPECT_EQ(lines(), (Lines{
                           "{  outer(Root)",
                           "  |  calling leaf",
                           "  {  leaf(v=65)",
                           "  }  leaf [RSN:1] (65 TT_MUST_COMPLETE_STILL_SET)",
                           "  |  rc=65",
                           "}  outer [RSN:2] (65 TT_MUST_COMPLETE_STILL_SET)",
                           "{  quiet(void)",
                           "}  quiet [RSN:3]",
                           "{  leaf(v=-1)",
                           "}  leaf [RSN:1] (4294967295 TRACE_INVALID_RETURN_CODE)",
                       }));
}

TEST_F(TraceLines, ExitLineShowsTheValueByItsTypeText) {
    int five = 5;
    unsigned uFive = 5;
    long negative = -7;
    unsigned long big = 4000000000UL;
    char letter = 'A';
    const char* text = "hello";
    std::string sixty(60, 'x');
    const char* longText = sixty.c_str();
    const char* none = nullptr;
    bool_t yes = TRUE, no = FALSE;
    void* pointer = reinterpret_cast<void*>(0x12abcUL);
    // value is the address of the variable, so a char * case passes a pointer to the pointer. The
    // type text picks the form: strings are cut at 50 characters, other pointers are shown in hex
    // as 0x00012abc, and an unknown type such as struct node leaves the brackets empty.
    struct {
        const char* type;
        const void* value;
        std::string shown;
    } cases[] = {
        {"int", &five, " (5)"},
        {"unsigned int", &uFive, " (5d)"},
        {"long", &negative, ", (-7)"},
        {"unsigned long", &big, " (4000000000)"},
        {"char", &letter, " ('A' 0x41)"},
        {"char *", &text, " ('hello')"},
        {"char *", &longText, " ('" + std::string(50, 'x') + "')"},
        {"char *", &none, " ('(null)')"},
        {"bool_t", &yes, " (TRUE)"},
        {"bool_t", &no, " (FALSE)"},
        {"void *", &pointer, " (0x00012abc)"},
        {"CciElement *", &pointer, " (0x00012abc)"},
        {"messageFlow_t*", &pointer, " (0x00012abc)"},
        {"struct node", &five, " ()"},
        {"void", nullptr, " ()"},
    };
    Lines expected;
    for (const auto& c : cases) {
        // Set again for each case, because every exit lowers it by two: 4 becomes 2, which gives
        // the two blanks in the expected line.
        TraceSetIndentationValue(4);
        TraceReturnType("f", 3, c.type, c.value);
        expected.push_back("  }  f [RSN:3]" + c.shown);
    }
    // The macro yields its value, and a narrower value is shown without reading past it.
    TraceSetIndentationValue(2);
    EXPECT_EQ(TRACE_RETURN_TYPE(9, "long", 9), 9);
    expected.push_back("}  TestBody [RSN:9], (9)");
    EXPECT_EQ(lines(), expected);
}

TEST_F(TraceLines, IndentationStaysBetweenZeroAndTwoHundred) {
    TraceSetIndentationValue(500);
    quiet();
    // From 0 the exit would step down to -2; it stays at 0, so the line of f has no blanks.
    TraceSetIndentationValue(0);
    TraceReturnVoid("f", 7);
    Lines got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(200, ' ') + "{  quiet(void)");
    EXPECT_EQ(got[1], std::string(200, ' ') + "}  quiet [RSN:3]");  // 202 lowered to 200
    EXPECT_EQ(got[2], "}  f [RSN:7]");
}

TEST_F(TraceLines, CallsMadeWhileAnEntryIsPendingLeaveNoLines) {
    // leaf(3) runs while the arguments of the entry are evaluated, so its two lines are dropped,
    // yet its result still appears as x=3.
    EXPECT_EQ(announced(3), 0);
    leaf(1);  // and the next call is traced normally again
    EXPECT_EQ(lines(), (Lines{"{  announced(x=3)", "}  announced [RSN:4] (0 TT_SUCCESS)",
                              "{  leaf(v=1)", "}  leaf [RSN:1] (1 TT_FAILED)"}));
}

TEST_F(TraceLines, HexDumpsSuppressRepeatedLines) {
    const std::string rule = "|        ----------------------------------- \t------------------";
    const std::string head = "|         0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII";
    // number counts 16-byte lines, not bytes: 0004 is the line that starts at byte 64.
    auto zeros = [](const char* number) {
        return std::string("|  ") + number +
               "  00000000 00000000 00000000 00000000 \t<................>";
    };
    const std::string gap(9, ' ');  // four unused positions: eight blanks and the group blank
    // The first line and the last two are kept when repeats are folded. 96 bytes make six lines,
    // so 0001 to 0003 become one note; 100 bytes make seven, the last with four bytes, so 0001 to
    // 0004 do. The four equal lines of 64 bytes are all printed, and length 0 leaves only the
    // rules and the heading.
    struct {
        int length;
        Lines body;
    } cases[] = {
        {0, {}},
        {64, {zeros("0000"), zeros("0001"), zeros("0002"), zeros("0003")}},
        {96, {zeros("0000"), "|           3 lines suppressed", zeros("0004"), zeros("0005")}},
        {100,
         {zeros("0000"), "|           4 lines suppressed", zeros("0005"),
          "|  0006  00000000 " + gap + gap + gap + "\t<....>"}},
        {48, {zeros("0000"), zeros("0001"), zeros("0002")}},
    };
    std::vector<unsigned char> data(100, 0);
    Lines expected;
    for (const auto& c : cases) {
        TRACE_HEX(data.data(), c.length);
        expected.insert(expected.end(), {rule, head, rule});
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        expected.push_back(rule);
    }
    // Nine bytes fill two groups and one byte of the third. After ff, three unused bytes take six
    // blanks and the group blank, and gap covers the fourth group. 0x7f, 0x1f and 0xff appear as
    // dots.
    const unsigned char mixed[] = {'H', 'i', ',', '%', 0x7f, 0x1f, '~', ' ', 0xff};
    TRACE_HEX(mixed, sizeof mixed);
    expected.insert(
        expected.end(),
        {rule, head, rule, "|  0000  48692c25 7f1f7e20 ff       " + gap + "\t<Hi'%..~ .>", rule});
    expectLines(lines(), expected);
}

// Splits "[pid.tid] <brace> secs.mmm rest" and checks the widths of its fields.
struct prefixed_t {
    long pid = -1, tid = -1, seconds = -1;
    char brace = 0;
    std::string rest;
};
bool parsePrefixed(const std::string& line, prefixed_t* p) {
    char tid[16] = "", millis[8] = "";
    int restAt = -1;
    // The thread id and the milliseconds are read as text, because their leading zeros count
    // towards the widths of 9 and 3 checked at the end. %n is not counted in the result of sscanf,
    // so restAt keeps -1 if the match stops before it.
    if (sscanf(line.c_str(), "[%ld.%15[0-9]] %c %ld.%7[0-9] %n", &p->pid, tid, &p->brace,
               &p->seconds, millis, &restAt) != 5 ||
        restAt < 0)
        return false;
    p->tid = atol(tid);
    p->rest = line.substr(static_cast<size_t>(restAt));
    return strlen(tid) == 9 && strlen(millis) == 3;
}

TEST_F(TraceLines, IdentityPrefixAndTimeStamp) {
    start("-i -t");
    quiet();
    Lines got = lines();
    ASSERT_EQ(got.size(), 2u);
    prefixed_t entry, exit;
    ASSERT_TRUE(parsePrefixed(got[0], &entry)) << got[0];
    ASSERT_TRUE(parsePrefixed(got[1], &exit)) << got[1];
    EXPECT_EQ(entry.pid, getpid());
    EXPECT_EQ(entry.tid, gettid());
    EXPECT_NEAR(entry.seconds, time(nullptr), 60);
    EXPECT_EQ(entry.brace, '{');
    EXPECT_EQ(entry.rest, "quiet(void)");
    EXPECT_EQ(exit.brace, '}');
    EXPECT_EQ(exit.rest, "quiet [RSN:3]");
}

TEST_F(TraceLines, OnlyTheChosenClassesAreWritten) {
    std::vector<CciChar> name = {'N', 0};
    // No entry is written with this class, so none raises the indentation and the line starts at
    // 0, not at 2 as in the full trace.
    start("-l TRACE_ERROR");
    outer(name.data());
    EXPECT_EQ(lines(), (Lines{"|  rc=65"}));
    start("-l TRACE_ENTRY_EXIT");
    outer(name.data());
    EXPECT_EQ(lines().size(), 4u);
    start("-l TRACE_INFO");
    outer(name.data());
    EXPECT_EQ(lines(), (Lines{"|  calling leaf"}));
}

TEST_F(TraceLines, WideTextsInIntermediateLines) {
    std::vector<CciChar> q = {'Q', 0x00e9, 0};
    // Widths count UTF-8 bytes: Q and the two bytes of 0x00e9 make three, so %-4S adds one blank
    // and %3S adds none.
    TRACE_MID("[%-4S] [%3S] %d", q.data(), q.data(), 7);
    EXPECT_EQ(lines(), (Lines{"|  [Q\xc3\xa9 ] [Q\xc3\xa9] 7"}));
}

TEST(TraceOff, ArgumentsAreNotEvaluatedAndValuesPassThrough) {
    traceResetForTests();
    unsetenv("DOCKEL_PLUGIN_TRACE");
    int evaluated = 0;
    TRACE_ENTRY("%d", ++evaluated);
    TRACE_MID("%d", ++evaluated);
    TRACE_ERR("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(traceState.load(), TRACE_STATE_OFF);
    int once = 0;
    // This macro has to evaluate its argument once even with tracing off, because the caller needs
    // the result.
    EXPECT_EQ(TRACE_RETURN_INT(1, ++once), 1);
    EXPECT_EQ(once, 1);
    traceResetForTests();
}

TEST_F(TraceLines, PerThreadFilesHoldOnlyTheirThreadsLines) {
    start("");
    // Nothing has been traced since start(), so this replaces its setting before it is read. %P
    // and %T become a dot with the process id and a dot with the thread id.
    std::string spec = "-f " + (dir.path / "per%P%T").string();
    setenv("DOCKEL_PLUGIN_TRACE", spec.c_str(), 1);
    auto body = [](void* p) -> void* {
        // The int carries the value in and the thread id out, so leaf must run before it is
        // overwritten. The main thread reads it only after the joins.
        leaf(*static_cast<int*>(p));
        *static_cast<int*>(p) = getThreadId();
        return nullptr;
    };
    int values[2] = {10, 20};
    threadHandle_t threads[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(threadCreateThread(body, &values[i], &threads[i]), 0);
    for (threadHandle_t t : threads) ASSERT_EQ(threadJoin(t), 0);
    traceResetForTests();
    for (int i = 0; i < 2; ++i) {
        char name[64];
        snprintf(name, sizeof name, "per.%5.5d.%d", getpid(), values[i]);
        // values[i] now holds the thread id, so the number passed to leaf is restated from the
        // index.
        int v = i == 0 ? 10 : 20;
        EXPECT_EQ(readLines(dir.path / name),
                  (Lines{"{  leaf(v=" + std::to_string(v) + ")",
                         "}  leaf [RSN:1] (" + std::to_string(v) + " " + RetCodeToString(v) + ")"}))
            << name;
    }
}

TEST_F(TraceLines, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreads = 4, kCalls = 300;
    auto body = [](void*) -> void* {
        for (int i = 0; i < kCalls; ++i) leaf(i);
        return nullptr;
    };
    threadHandle_t threads[kThreads];
    for (auto& t : threads) ASSERT_EQ(threadCreateThread(body, nullptr, &t), 0);
    for (auto& t : threads) ASSERT_EQ(threadJoin(t), 0);
    Lines got = lines();
    EXPECT_EQ(got.size(), 2u * kThreads * kCalls);
    auto whole = [](const std::string& line) {
        auto between = [&](const std::string& head, const std::string& tail) {
            // The strict comparison demands at least one character for the value and keeps head
            // and tail from overlapping. The order of lines from different threads is not checked.
            return line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        };
        return between("{  leaf(v=", ")") || between("}  leaf [RSN:1] (", ")");
    };
    for (const std::string& line : got) ASSERT_TRUE(whole(line)) << line;
}

TEST_F(TraceLines, TextBeyondTheBufferStopsTheProcessInOrder) {
    std::string fits(TRACE_MAX_TEXT, 'a');
    TRACE_MID("%s", fits.c_str());
    std::string tooLong(5000, 'b');
    // EXPECT_EXIT runs the statement in a child process, so the test goes on after the stop. The
    // last comparison shows that the line traced before it is in the file just once.
    EXPECT_EXIT(TRACE_MID("%s", tooLong.c_str()), testing::ExitedWithCode(1),
                "Blown trace buffer with size 5000\n");
    std::vector<CciChar> wide(4097, 'w');
    wide.push_back(0);
    EXPECT_EXIT(TRACE_ENTRY("%S", wide.data()), testing::ExitedWithCode(1),
                "Blown trace buffer with size 4097\n");
    EXPECT_EQ(lines(), (Lines{"|  " + fits}));
}

TEST_F(TraceLines, ForkedChildWritesItsOwnIdsAndNoLineTwice) {
    start("-i");
    quiet();  // two lines still in the parent's buffer when it forks
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        quiet();
        exit(0);  // flushes the child's buffer
    }
    int status = 0;
    // The child must have ended, and so flushed its lines, before lines() reads the file.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char parentIds[64], childIds[64];
    snprintf(parentIds, sizeof parentIds, "[%d.%9.9d] ", getpid(), static_cast<int>(gettid()));
    // On Linux the only thread of a forked child has a thread id equal to its process id, so child
    // stands in both places.
    snprintf(childIds, sizeof childIds, "[%d.%9.9d] ", child, child);
    EXPECT_EQ(lines(), (Lines{std::string(parentIds) + "{  quiet(void)",
                              std::string(parentIds) + "}  quiet [RSN:3]",
                              std::string(childIds) + "{  quiet(void)",
                              std::string(childIds) + "}  quiet [RSN:3]"}));
}

TEST_F(TraceLines, LinesWrittenBeforeExitReachTheFile) {
    EXPECT_EXIT(
        {
            quiet();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Only the child has traced, so the parent has no open trace file and can read without a
    // reset.
    EXPECT_EQ(readLines(file), (Lines{"{  quiet(void)", "}  quiet [RSN:3]"}));
}

}  // namespace
