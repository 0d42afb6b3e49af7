// Trace set-up: option strings, output files and the set-up life cycle.

#include "traceinit/traceinit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A private directory, removed with everything in it when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/dockel-traceinit-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test starts and ends with the facility in its initial state and no trace variable.
class TraceInitTest : public testing::Test {
  protected:
    void SetUp() override {
        traceResetForTests();
        unsetenv("DOCKEL_PLUGIN_TRACE");
    }
    void TearDown() override {
        traceResetForTests();
        unsetenv("DOCKEL_PLUGIN_TRACE");
    }
    // Parses spec as process 123 would; returns the result and what went to stderr.
    int parse(const std::string& spec, std::string* errors = nullptr) {
        // Drops the settings and closes the file of the previous parse, so calls do not build on
        // each other. What this parse sets stays in the globals for the caller to check.
        traceResetForTests();
        myProcessId = 123;
        testing::internal::CaptureStderr();
        int rc = TraceParseTraceSpec(spec.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        if (errors)
            *errors = err;
        return rc;
    }
};

struct specCase_t {
    const char* spec;
    int rc;
    uint32_t flags;
    bool_t timeStamp, threadId, commit, append, ring;
    // accuracy is compared only where timeStamp is set, and ringSize only where it is not 0.
    int accuracy, ringSize;
    const char* error;  // text expected on stderr, "" for none
};

TEST_F(TraceInitTest, OptionStringsGiveTheirSettings) {
    const char* missingF = "missing required argument for -f option";
    // Without -l the flags are 0x7FFE. Names after -l work from left to right, split at bars or
    // quotes: TRACE_ALL|TRACE_NONE ends at 0, TRACE_NONE|TRACE_ERROR at 0x4. An error gives the
    // result 1 but does not end the parse: "-f -i" finds no file name yet sets threadId, and
    // TRACE_BOGUS|TRACE_INFO still gives 0x8. A -t without a single digit uses 4, and the size
    // after -r is limited to 999999999.
    const specCase_t cases[] = {
        // spec                                rc flags   ts th cm ap rb acc ring error
        {"", 0, 0x7FFE, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l TRACE_ALL|TRACE_NONE", 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l TRACE_NONE|TRACE_ERROR", 0, 0x4, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l TRACE_ENTRY_EXIT|TRACE_INFO", 0, 0xA, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l 'TRACE_USER_1_TO_4\"TRACE_USER_10'", 0, 0x1E0 | 0x4000, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l TRACE_USER_ALL -l TRACE_SYSTEM_ALL", 0, 0x7FFE, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-l TRACE_USER_5_TO_8|TRACE_USER_9_TO_10", 0, 0x7E00, 0, 0, 0, 0, 0, 0, 0, ""},
        {"-t -i", 0, 0x7FFE, 1, 1, 0, 0, 0, 4, 0, ""},
        {"-t 7 -c", 0, 0x7FFE, 1, 0, 1, 0, 0, 7, 0, ""},
        {"-t 77", 0, 0x7FFE, 1, 0, 0, 0, 0, 4, 0, ""},  // not a single digit: ignored token
        {"-f", 1, 0x7FFE, 0, 0, 0, 0, 0, 0, 0, missingF},
        {"-f -i", 1, 0x7FFE, 0, 1, 0, 0, 0, 0, 0, missingF},
        {"\"-l TRACE_ERROR -a\"", 0, 0x4, 0, 0, 0, 1, 0, 0, 0, ""},
        {"\"-c", 0, 0x7FFE, 0, 0, 1, 0, 0, 0, 0, ""},  // unmatched quote
        {"-l TRACE_BOGUS|TRACE_INFO", 1, 0x8, 0, 0, 0, 0, 0, 0, 0,
         "Invalid trace setting 'TRACE_BOGUS' found"},
        {"-l", 1, 0x7FFE, 0, 0, 0, 0, 0, 0, 0, "missing required argument for -l option"},
        {"-r", 0, 0x7FFE, 0, 0, 0, 0, 1, 0, 1000, ""},
        {"-r 500", 0, 0x7FFE, 0, 0, 0, 0, 1, 0, 500, ""},
        {"-r -a", 0, 0x7FFE, 0, 0, 0, 1, 1, 0, 1000, ""},
        {"-r 99999999999999", 0, 0x7FFE, 0, 0, 0, 0, 1, 0, 999999999, ""},
        {"-r 5 -f stderr", 0, 0x7FFE, 0, 0, 0, 0, 0, 0, 5, ""},  // a file switches the ring off
        {"  -x  unknown   -i  ", 0, 0x7FFE, 0, 1, 0, 0, 0, 0, 0, ""},
    };
    for (const specCase_t& c : cases) {
        std::string errors;
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(parse(c.spec, &errors), c.rc);
        EXPECT_EQ(traceFlags, c.flags);
        EXPECT_EQ(timeStamp, c.timeStamp);
        EXPECT_EQ(threadId, c.threadId);
        EXPECT_EQ(commitTrace, c.commit);
        EXPECT_EQ(appendTrace, c.append);
        EXPECT_EQ(ringBuffer, c.ring);
        if (c.timeStamp) {
            EXPECT_EQ(timeStampAccuracy, c.accuracy);
        }
        if (c.ringSize) {
            EXPECT_EQ(ringBufferSize, c.ringSize);
        }
        // Only part of the message is compared, but a case without an error must print nothing at
        // all.
        if (*c.error) {
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
    }
}

TEST_F(TraceInitTest, OversizedOptionPartsAreHandledWithoutOverflow) {
    TempDir dir;
    // The directory and its slash take 29 characters, so the 100 that are kept end in 71 n's and
    // still name a file in the temporary directory.
    std::string longName = dir.path.string() + "/" + std::string(300, 'n');
    EXPECT_EQ(parse("-f " + longName), 0);
    EXPECT_EQ(strlen(traceFileString), 100u);
    EXPECT_EQ(std::string(traceFileString), longName.substr(0, 100));

    std::string errors;
    std::string keyword(5000, 'K');
    EXPECT_EQ(parse("-l TRACE_INFO|" + keyword, &errors), 1);
    EXPECT_NE(errors.find("'" + keyword + "'"), std::string::npos);

    std::string many;
    // 12 characters repeated 2000 times make a string of 24000. The unknown -zz is passed over and
    // the result stays 0.
    for (int i = 0; i < 2000; ++i) many += "-i -t 3 -zz ";
    EXPECT_EQ(parse(many), 0);
    EXPECT_TRUE(threadId);
}

TEST_F(TraceInitTest, FileNamesTakeProcessAndThreadIds) {
    TempDir dir;
    std::string base = (dir.path / "trace").string();

    // With process id 123, %P becomes .00123. There is no %T, so the parse itself opens the file.
    EXPECT_EQ(parse("-f " + base + "%P"), 0);
    EXPECT_FALSE(filePerThread);
    EXPECT_TRUE(fs::exists(base + ".00123"));
    EXPECT_NE(globalTraceFile, stderr);

    // %T puts off the opening: the parse leaves globalTraceFile at stderr, and setUpOutputFile
    // opens a file for each thread block it is given.
    EXPECT_EQ(parse("-f " + base + "%p%T"), 0);
    EXPECT_TRUE(filePerThread);
    EXPECT_EQ(globalTraceFile, stderr);
    // This block is made by hand and does not come from TraceThreadInit, so the test closes its
    // file itself.
    threadControlBlock_t block{};
    block.ownerThreadId = 4;
    setUpOutputFile(&block);
    EXPECT_TRUE(block.fileOpened);
    ASSERT_NE(block.traceFile, nullptr);
    EXPECT_NE(block.traceFile, stderr);
    fclose(block.traceFile);
    EXPECT_TRUE(fs::exists(base + ".00123.4"));

    EXPECT_EQ(parse("-f stdout"), 0);
    EXPECT_EQ(globalTraceFile, stdout);
    EXPECT_EQ(parse("-f stderr"), 0);
    EXPECT_EQ(globalTraceFile, stderr);
    EXPECT_EQ(parse("-f " + (dir.path / "no/such/dir/x").string()), 0);
    EXPECT_EQ(globalTraceFile, stderr);  // unopenable: the standard error stream
}

TEST_F(TraceInitTest, AppendKeepsOldContentAndInvalidOptionsTouchNoFile) {
    TempDir dir;
    fs::path file = dir.path / "t.trc";
    for (bool append : {true, false}) {
        // The temporary stream is closed at the end of this statement, so the old text is on disk
        // before the parse opens the file.
        std::ofstream(file) << "old\n";
        ASSERT_EQ(parse(std::string(append ? "-a " : "") + "-f " + file.string()), 0);
        fputs("new\n", globalTraceFile);
        traceResetForTests();  // closes the file
        EXPECT_EQ(readFile(file), append ? "old\nnew\n" : "new\n");
    }
    std::ofstream(file) << "keep\n";
    // -f comes before the bad name and there is no -a, so the old text survives only because the
    // file is not opened until the whole string has been accepted.
    EXPECT_EQ(parse("-f " + file.string() + " -l TRACE_NOPE"), 1);
    traceResetForTests();
    EXPECT_EQ(readFile(file), "keep\n");
}

// What another user may plant at a predictable trace file name: a link to a file of ours, a
// FIFO, a file of their own. None is written; the lines go to standard error instead.
TEST_F(TraceInitTest, PlantedTraceFilesAreNotWrittenAndNewOnesArePrivate) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    std::ofstream(victim) << "precious\n";
    // parse() runs as process 123, so %P leads to the first link; the second is the name for
    // thread 4, used further down.
    fs::create_symlink(victim, dir.path / "trace.00123");
    fs::create_symlink(victim, dir.path / "trace.00123.4");
    // Opening a FIFO for writing waits for a reader by default, and there is none here, so the
    // refusal must also come without waiting.
    ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0666), 0);
    const fs::path foreign = dir.path / "foreign";
    std::ofstream(foreign) << "theirs\n";
    // Everyone may write to this file, so a refusal has to rest on its owner and not on its mode.
    chmod(foreign.c_str(), 0666);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 54321, 54321), 0);
    }

    struct Case {
        std::string spec;
        const char* why;
    } cases[] = {
        {"-f " + (dir.path / "trace%P").string(), "symbolic link"},
        {"-a -f " + (dir.path / "trace%P").string(), "symbolic link"},
        {"-f " + (dir.path / "fifo").string(), "not a regular file"},
        {"-f " + foreign.string(), root ? "belongs to another user" : nullptr},
    };
    for (const Case& c : cases) {
        if (!c.why)
            continue;  // a file of another user needs root to make
        SCOPED_TRACE(c.spec);
        std::string errors;
        // A refused file is not an option error: the result is 0 and the output falls back to
        // stderr.
        EXPECT_EQ(parse(c.spec, &errors), 0);
        EXPECT_EQ(globalTraceFile, stderr);
        EXPECT_NE(errors.find(c.why), std::string::npos) << errors;
    }
    // With %T the parse opens nothing, so the second link is met only in setUpOutputFile, which
    // has to refuse it too.
    EXPECT_EQ(parse("-f " + (dir.path / "trace%P%T").string()), 0);
    threadControlBlock_t block{};
    block.ownerThreadId = 4;
    testing::internal::CaptureStderr();
    setUpOutputFile(&block);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(block.traceFile, stderr);
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(foreign), "theirs\n");

    EXPECT_EQ(parse("-f " + (dir.path / "fresh").string()), 0);
    EXPECT_NE(globalTraceFile, stderr);
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // /dev/null is not a regular file either, yet it is accepted, so the check cannot be reduced
    // to regular files alone.
    EXPECT_EQ(parse("-f /dev/null"), 0);
    EXPECT_NE(globalTraceFile, stderr) << "a device is no planted file";
}

TEST_F(TraceInitTest, TraceInitReadsTheVariableOnceAndReportsTheState) {
    struct initCase_t {
        const char* value;  // null: variable not set
        unsigned char state;
        bool_t enabled;
    };
    // state tells whether lines are written, enabled whether valid options were found. TRACE_NONE
    // is valid but leaves nothing to write, so it gives OFF with TRUE; -f without a name gives OFF
    // with FALSE.
    const initCase_t cases[] = {
        {nullptr, TRACE_STATE_OFF, FALSE},
        {"-f stderr", TRACE_STATE_ON, TRUE},
        {"-f stderr -l TRACE_NONE", TRACE_STATE_OFF, TRUE},  // nothing to write
        {"-f", TRACE_STATE_OFF, FALSE},
    };
    for (const initCase_t& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        traceResetForTests();
        if (c.value)
            setenv("DOCKEL_PLUGIN_TRACE", c.value, 1);
        else
            unsetenv("DOCKEL_PLUGIN_TRACE");
        testing::internal::CaptureStderr();
        EXPECT_EQ(TraceInit(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(traceState.load(), c.state);
        EXPECT_EQ(traceEnabled, c.enabled);
        // True in the OFF cases too: set-up counts as done even when it turned nothing on.
        EXPECT_TRUE(traceInitialised);
        EXPECT_STREQ(traceEnvironmentVariable, "DOCKEL_PLUGIN_TRACE");
        EXPECT_EQ(myProcessId, static_cast<int32_t>(getpid()));
        EXPECT_EQ(strlen(blanksBuffer), 200u);

        // Later changes of the variable are not read again.
        setenv("DOCKEL_PLUGIN_TRACE", "-l TRACE_ERROR", 1);
        // In the cases that ended in OFF, reading "-l TRACE_ERROR" now would turn tracing on, so
        // the unchanged state shows that it was not read.
        EXPECT_EQ(TraceInit(), 0);
        EXPECT_EQ(traceState.load(), c.state);
    }
}

TEST_F(TraceInitTest, ThreadBlocksAreKeptPerThreadAndReleasedByCloseTrace) {
    setenv("DOCKEL_PLUGIN_TRACE", "-f stderr", 1);
    ASSERT_EQ(TraceInit(), 0);
    threadControlBlock_t* mine = TraceThreadInit();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(TraceThreadInit(), mine);
    EXPECT_EQ(mine->ownerThreadId, getThreadId());
    EXPECT_EQ(mine->traceFile, stderr);

    threadControlBlock_t* other = nullptr;
    threadHandle_t t;
    // other is written by the new thread and read only after the join. The block stays in the list
    // after its thread has ended, so it can still be examined.
    ASSERT_EQ(threadCreateThread(
                  [](void* p) -> void* {
                      *static_cast<threadControlBlock_t**>(p) = TraceThreadInit();
                      return nullptr;
                  },
                  &other, &t),
              0);
    ASSERT_EQ(threadJoin(t), 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(threadControlBlockAnchorP, other);  // newest first
    EXPECT_EQ(other->nextP, mine);
    EXPECT_EQ(mine->prevP, other);

    // Releases the block behind mine, so that pointer must not be followed from here on. Unlinking
    // it leaves other as the only block in the list.
    CloseTrace();
    EXPECT_FALSE(traceInitialised);
    EXPECT_EQ(traceState.load(), TRACE_STATE_OFF);
    EXPECT_EQ(threadControlBlockAnchorP, other);  // only the caller's block is released
    EXPECT_EQ(other->nextP, nullptr);
    testing::internal::CaptureStderr();
    // The variable still holds valid options, so only the earlier CloseTrace keeps TraceInit from
    // starting again. The reset in TearDown lifts this for the next test.
    EXPECT_EQ(TraceInit(), 0);  // closed for good, and quietly
    EXPECT_FALSE(traceClassOn(TRACE_ALL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TraceInitTest, RingBufferStandInSaysItWasCalled) {
    setenv("DOCKEL_PLUGIN_TRACE", "-r 10", 1);
    ASSERT_EQ(TraceInit(), 0);
    testing::internal::CaptureStderr();
    // -r without -f selects the ring, so traceWriteLine passes the line there and the x itself
    // does not reach stderr. The length 2 leaves out the terminating null.
    traceWriteLine(TraceThreadInit(), "x\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TraceRingBufferWrite dummy function called\n");
}

}  // namespace
