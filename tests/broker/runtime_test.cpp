// The broker runtime against what another local user or a hostile flow file
// can plant: run directories, links, pid files, loops among connections.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "broker/runtime/flowfile.h"
#include "broker/runtime/rundir.h"
#include "broker/runtime/supervisor.h"

namespace {

namespace fs = std::filesystem;

// Follows links, so it shows what a reader of the path would get. A path that can't be opened
// gives an empty string, not a failure.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Also follows links, and truncates what is there. The temporary stream is closed at the end of
// the statement, so the text is in the file before the next call looks at it.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// A private scratch directory, removed with everything in it (links are not
// followed) after each test; DOCKEL_BROKER_RUN_DIR is restored.
class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dockel-runtime-XXXXXX";
        // mkdtemp fills in the X characters in place, so the pattern has to be a writable array.
        // The directory it makes has mode 0700.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* old = std::getenv("DOCKEL_BROKER_RUN_DIR");
        // Kept apart from the saved text, since a variable set to an empty string must be put back
        // as empty, while one that was not set must be unset again. The value is copied because a
        // later setenv may invalidate the pointer.
        hadRunDir_ = old != nullptr;
        if (old)
            oldRunDir_ = old;
    }
    void TearDown() override {
        if (hadRunDir_)
            setenv("DOCKEL_BROKER_RUN_DIR", oldRunDir_.c_str(), 1);
        else
            unsetenv("DOCKEL_BROKER_RUN_DIR");
        std::error_code ec;
        // remove_all can only empty directories it may read, write and search, so their modes are
        // reset first. Both is_directory and chmod go through a link to its target; without the
        // is_symlink test, the mode of a directory behind a link would be changed.
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec))
                chmod(e.path().c_str(), 0700);
        fs::remove_all(dir, ec);
    }
    // runBroker, brokerStatus and stopBroker are not passed a directory by these tests, so the
    // environment is how they are pointed at the scratch one.
    void useRunDir(const fs::path& run) { setenv("DOCKEL_BROKER_RUN_DIR", run.c_str(), 1); }

    fs::path dir;

  private:
    bool hadRunDir_ = false;
    std::string oldRunDir_;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the sticky and
// set-id bits, as in 01777. If lstat fails the zeroed struct gives 0, which matches none of the
// modes expected here.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(RuntimeTest, RunDirectoryIsCreatedPrivateAndOnlyAPrivateOneOfOursIsTrusted) {
    // An empty string from checkRunDirectory means the directory is accepted; otherwise the string
    // says why not. The second argument lets it create the directory, so the next check with false
    // must find the one made here, trailing slash included.
    EXPECT_EQ(broker::checkRunDirectory((dir / "fresh").string(), true), "");
    EXPECT_EQ(modeOf(dir / "fresh"), 0700u);
    EXPECT_EQ(broker::checkRunDirectory((dir / "fresh/").string(), false), "");

    fs::create_directory(dir / "real");
    chmod((dir / "real").c_str(), 0700);
    // The target is private and ours and would pass by itself, so the link is the only ground for
    // refusing this name.
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directory(dir / "open");
    // The mode is set with chmod because the one given at creation is reduced by the umask. The
    // sticky bit does not make a shared directory acceptable, and it shows up in the message as
    // mode 1777.
    chmod((dir / "open").c_str(), 01777);
    fs::create_directory(dir / "group");
    chmod((dir / "group").c_str(), 0750);
    writeText(dir / "file", "x");
    fs::create_directory(dir / "foreign");
    chmod((dir / "foreign").c_str(), 0700);
    // Only root can give a directory away. For other users the expected text of the "foreign" case
    // stays null and the loop skips it.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "foreign").c_str(), 54321, 54321), 0);
    }

    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"link", "is a symbolic link"},
        {"link/", "is a symbolic link"},
        {"open", "grants access to group or others (mode 1777)"},
        {"group", "grants access to group or others (mode 0750)"},
        {"file", "is not a directory"},
        {"foreign", root ? "belongs to uid 54321" : nullptr},
    };
    // The "link/" case matters because a trailing slash makes the system resolve the link: lstat
    // on that path would describe "real", which is private, and the link would go unnoticed.
    for (const Case& c : cases) {
        if (!c.expected)
            continue;  // a directory of another user needs root to make
        SCOPED_TRACE(c.name);
        // The answer must be the same for a caller that may create the directory and for one that
        // only looks.
        for (bool create : {true, false}) {
            std::string why = broker::checkRunDirectory((dir / c.name).string(), create);
            EXPECT_NE(why.find(c.expected), std::string::npos) << why;
            // Every case path starts with the scratch directory, so the substr is that directory
            // itself. The rest of the name is left out of the comparison.
            EXPECT_NE(why.find((dir / c.name).string().substr(0, dir.string().size())),
                      std::string::npos)
                << "names the path: " << why;
        }
    }
    // An absent directory is not an error when nothing may be created: the result is empty as for
    // an accepted one, and only this flag tells the two apart.
    bool missing = false;
    EXPECT_EQ(broker::checkRunDirectory((dir / "none").string(), false, &missing), "");
    EXPECT_TRUE(missing);
    EXPECT_FALSE(fs::exists(dir / "none")) << "stop and status create nothing";
}

// A broker refuses a planted run directory and writes nothing into it; stop and status
// refuse it too.
TEST_F(RuntimeTest, BrokerWritesNothingIntoAPlantedRunDirectory) {
    fs::create_directory(dir / "planted");
    chmod((dir / "planted").c_str(), 0777);
    fs::create_directory(dir / "victim");
    // The target of the link is private, so it could be written to if the link were followed. The
    // emptiness check on it in the loop would then fail.
    chmod((dir / "victim").c_str(), 0700);
    fs::create_directory_symlink(dir / "victim", dir / "link");
    for (const char* run : {"planted", "link"}) {
        SCOPED_TRACE(run);
        useRunDir(dir / run);
        broker::BrokerConfig config;
        config.name = "T";
        config.queueManager = "QM";
        EXPECT_EQ(broker::runBroker(config), 1);
        EXPECT_TRUE(fs::is_empty(dir / "planted"));
        EXPECT_TRUE(fs::is_empty(dir / "victim"));
        std::string text;
        // Status 1 means that the question could not be answered. A broker that is known not to
        // run gives 3, as the test for a killed broker shows.
        EXPECT_EQ(broker::brokerStatus("T", &text), 1);
        EXPECT_NE(text.find(run), std::string::npos) << text;
        // Starts as true so that the check below proves stopBroker clears it even when it refuses
        // the directory.
        bool wasRunning = true;
        EXPECT_EQ(broker::stopBroker("T", &wasRunning, &text), 1);
        EXPECT_FALSE(wasRunning);
    }
}

TEST_F(RuntimeTest, FilesAreReplacedWithoutFollowingLinksAndArePrivate) {
    const fs::path victim = dir / "victim";
    writeText(victim, "precious");
    chmod(victim.c_str(), 0644);
    // Links are planted both at the final name and at the same name with .tmp added. Opening
    // either one for writing in the ordinary way would truncate the victim, which is why its text
    // is compared afterwards.
    fs::create_symlink(victim, dir / "T.pid");
    fs::create_symlink(victim, dir / "T.pid.tmp");
    EXPECT_EQ(broker::writeFileAtomically((dir / "T.pid").string(), "42\n"), "");
    EXPECT_EQ(readAll(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "T.pid"));
    EXPECT_EQ(readAll(dir / "T.pid"), "42\n");
    EXPECT_EQ(modeOf(dir / "T.pid"), 0600u);
    // symlink_status looks at the name itself. A plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "T.pid.tmp")));

    std::string text;
    fs::create_symlink(victim, dir / "link");
    EXPECT_FALSE(broker::readPrivateFile((dir / "link").string(), &text));
    EXPECT_TRUE(broker::readPrivateFile((dir / "T.pid").string(), &text));
    EXPECT_EQ(text, "42\n");
}

// The broker log (--log) goes only to a file of this user's: a link planted at its name, a
// FIFO or a directory is refused and the file behind a link stays as it was; a new log is
// private; an existing log of ours is appended to; /dev/null is accepted.
TEST_F(RuntimeTest, LogFileIsNeverOpenedThroughALinkAndIsPrivate) {
    const fs::path victim = dir / "victim";
    writeText(victim, "precious");
    fs::create_symlink(victim, dir / "planted.log");
    // Opening a FIFO for writing blocks until a reader appears, so a log opened without regard to
    // the file type would hang the test here instead of failing it.
    ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0666), 0);
    fs::create_directory(dir / "dir.log");
    struct Case {
        const char* name;
        const char* why;  // empty: opened
    } const cases[] = {
        {"planted.log", "symbolic link"},
        {"fifo.log", "not a regular file"},
        {"dir.log", "Is a directory"},
        {"new.log", ""},
    };
    for (const Case& c : cases) {
        std::string why;
        int fd = broker::openPrivateLogFile((dir / c.name).string(), &why);
        // An empty reason marks a case that must open; for the others the descriptor must be
        // negative and the reason must contain the given text.
        if (*c.why == 0) {
            ASSERT_GE(fd, 0) << c.name << ": " << why;
            ASSERT_EQ(write(fd, "one\n", 4), 4);
            close(fd);
        } else {
            EXPECT_LT(fd, 0) << c.name;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        }
    }
    EXPECT_EQ(readAll(victim), "precious");
    EXPECT_EQ(modeOf(dir / "new.log"), 0600u);
    std::string why;
    // The second open must append. Truncating, or writing from offset 0, would both leave just
    // "two\n", because the two texts are four bytes each.
    int fd = broker::openPrivateLogFile((dir / "new.log").string(), &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_EQ(write(fd, "two\n", 4), 4);
    close(fd);
    EXPECT_EQ(readAll(dir / "new.log"), "one\ntwo\n");
    // /dev/null is a character device, so it is an exception to the rule that turned the FIFO away
    // for not being a regular file.
    fd = broker::openPrivateLogFile("/dev/null", &why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0)
        close(fd);
}

// A process that waits until told to end; with takeLock it holds the lock file first.
class Waiter {
  public:
    Waiter(const fs::path& lockFile, bool takeLock) {
        // toParent carries one byte that says the child is ready. Nothing is ever written to
        // toChild; the child waits on it for the end of file. If a pipe can't be made, pid_ stays
        // -1 and ready() is false.
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent[0]);
            // The child must drop its own copy of the write end, or its read below could not see
            // the end of file when the parent goes.
            close(toChild[1]);
            if (takeLock) {
                // The file is opened after the fork because an flock lock belongs to the open file
                // description; one opened earlier would be shared with the parent. The descriptor
                // is left open on purpose to hold the lock, which the kernel releases when the
                // process ends.
                int fd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0 || flock(fd, LOCK_EX) != 0)
                    _exit(1);
            }
            // Sent only once the lock is held, so a ready Waiter made with takeLock is known to
            // own it.
            char c = 'R';
            (void)!write(toParent[1], &c, 1);
            (void)!read(toChild[0], &c, 1);  // until the parent says so, or goes
            // _exit skips the exit handlers and the buffered output inherited from the test
            // process, which would otherwise run or be printed a second time.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting gives end of
        // file. The read then returns 0 and ready_ is false, where it would otherwise block for
        // good.
        close(toParent[1]);
        close(toChild[0]);
        toChild_ = toChild[1];
        char c = 0;
        ready_ = read(toParent[0], &c, 1) == 1;
        close(toParent[0]);
    }
    ~Waiter() {
        // A child that endedBySignal has reaped must not be signalled again, since its pid may by
        // then belong to another process.
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (toChild_ >= 0)
            close(toChild_);
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    // True when it has ended by a signal, reaping it.
    bool endedBySignal() {
        int status = 0;
        // WNOHANG makes this a look at the present moment: for a child still running waitpid
        // returns 0 and the answer is false. Once the child is reaped, a further call also gives
        // false, so true is seen at most once.
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        ended_ = true;
        return WIFSIGNALED(status);
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool ready_ = false;
    bool ended_ = false;
};

// A pid file is believed only when its process holds the broker's lock: one planted to
// name an unrelated process of ours (with the lock held elsewhere) signals nothing.
TEST_F(RuntimeTest, StopSignalsOnlyTheProcessHoldingTheBrokersLock) {
    const fs::path run = dir / "run";
    ASSERT_EQ(broker::checkRunDirectory(run.string(), true), "");
    useRunDir(run);
    Waiter bystander(run / "T.lock", false);
    Waiter holder(run / "T.lock", true);
    // Without this the holder might not have the lock yet, and stopBroker would find no running
    // broker at all.
    ASSERT_TRUE(bystander.ready() && holder.ready());

    writeText(run / "T.pid", std::to_string(bystander.pid()) + "\n");
    bool wasRunning = false;
    std::string why;
    // The held lock shows that a broker runs, hence wasRunning is true, but the pid file names a
    // process that does not hold it. The call therefore fails with 1.
    EXPECT_EQ(broker::stopBroker("T", &wasRunning, &why), 1);
    EXPECT_TRUE(wasRunning);
    EXPECT_NE(why.find("not this user's broker"), std::string::npos) << why;
    EXPECT_FALSE(bystander.endedBySignal()) << "the bystander was signalled";

    // Only the pid changes. Now it agrees with the owner of the lock, and the same call succeeds
    // and ends that process.
    writeText(run / "T.pid", std::to_string(holder.pid()) + "\n");
    EXPECT_EQ(broker::stopBroker("T", &wasRunning, &why), 0) << why;
    EXPECT_TRUE(holder.endedBySignal());
    EXPECT_FALSE(bystander.endedBySignal());
}

// Files left by a broker that was killed describe nothing that runs: status says so and
// removes them.
TEST_F(RuntimeTest, StatusIgnoresAndRemovesFilesOfAKilledBroker) {
    const fs::path run = dir / "run";
    ASSERT_EQ(broker::checkRunDirectory(run.string(), true), "");
    useRunDir(run);
    // The lock file exists but no process holds a lock on it, which is what a killed broker
    // leaves. That settles the matter, whether or not some process happens to have pid 1234.
    writeText(run / "T.lock", "");
    writeText(run / "T.pid", "1234\n");
    writeText(run / "T.status",
              "broker T pid 1234 queue-manager QM\ngroup g pid 99 state running\n");
    std::string text;
    EXPECT_EQ(broker::brokerStatus("T", &text), 3);
    EXPECT_EQ(text, "broker T is not running\n");
    EXPECT_FALSE(fs::exists(run / "T.pid"));
    EXPECT_FALSE(fs::exists(run / "T.status"));
}

const char kHead[] =
    "[broker]\n"
    "name = \"T\"\n"
    "queue_manager = \"QM\"\n"
    "[groups.g.flows.F]\n";  // line 4

std::string flowWith(const std::string& connections) {
    std::string text = std::string(kHead) + "connections = [\n" + connections + "]\n";
    for (const char* n : {"a", "b", "c", "d"})
        text += std::string("[groups.g.flows.F.nodes.") + n + "]\nclass = \"TraceNode\"\n";
    return text;
}

// Names that become paths (broker, queue manager, execution group) hold no path separator
// and cannot climb out of their directory.
TEST_F(RuntimeTest, NamesThatBecomePathsAreCheckedWithTheirLine) {
    // The column in each message is that of the value's opening quote: name = " puts it at 8 and
    // queue_manager = " at 17. The .hidden case shows that a leading dot is refused even without a
    // separator.
    struct Case {
        const char* broker;
        const char* queueManager;
        const char* expected;
    } cases[] = {
        {"T", "../../../tmp/x", "flow.toml:3:17: queue manager name '../../../tmp/x' must be"},
        {"T", ".hidden", "flow.toml:3:17: queue manager name '.hidden' must be"},
        {"../T", "QM", "flow.toml:2:8: broker name '../T' must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const fs::path file = dir / "flow.toml";
        writeText(file, std::string("[broker]\nname = \"") + c.broker + "\"\nqueue_manager = \"" +
                            c.queueManager +
                            "\"\n[groups.g.flows.F.nodes.a]\nclass = \"TraceNode\"\n");
        try {
            broker::loadFlowFile(file.string(), {});
            ADD_FAILURE() << "accepted";
        } catch (const broker::FlowFileError& e) {
            // One bad name must give one error, with no further ones caused by it.
            ASSERT_EQ(e.errors.size(), 1u) << e.what();
            EXPECT_NE(e.errors[0].find(c.expected), std::string::npos) << e.errors[0];
        }
    }
}

// The note store settings: a well-formed address without a password, a timeout in range; the
// password file is taken relative to the flow file and handed on with the rest.
TEST_F(RuntimeTest, NoteStoreSettingsAreCheckedWithTheirLine) {
    struct Case {
        std::string settings;
        const char* expected;  // null: accepted
    } cases[] = {
        {"note_store = \"rediss://10.0.0.5:7000/2\"\nnote_store_timeout_ms = 250\n"
         "note_store_password_file = \"pw\"\nnote_store_prefix = \"team-a.1\"\n"
         "note_store_tls_ca_file = \"ca.pem\"\nnote_store_tls_cert_file = \"/c.pem\"\n"
         "note_store_tls_key_file = \"k.pem\"\n",
         nullptr},
        {"note_store = \"redis://x\"\nnote_store_tls_ca_file = \"ca.pem\"\n",
         "flow.toml:5:26: 'note_store_tls_ca_file' in [broker] needs a note_store address "
         "rediss://"},
        {"note_store = \"rediss://x\"\nnote_store_tls_cert_file = \"c.pem\"\n",
         "'note_store_tls_cert_file' and 'note_store_tls_key_file' in [broker] go together"},
        {"note_store = \"redis://x\"\nnote_store_prefix = \"a:b\"\n",
         "flow.toml:5:21: 'note_store_prefix' in [broker] must be 1-64 of A-Z a-z 0-9 . _ -"},
        {"note_store = \"redis://x\"\nnote_store_prefix = \"\"\n", "must be 1-64 of"},
        {"note_store = \"http://x\"\n", "flow.toml:4:14: note_store 'http://x' must be"},
        {"note_store = \"http://u:secret@x\"\n", "may not hold a user or password"},
        {"note_store = \"redis://x\"\nnote_store_timeout_ms = 0\n",
         "flow.toml:5:25: 'note_store_timeout_ms' in [broker] must be an integer 1-600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const fs::path file = dir / "flow.toml";
        writeText(file, "[broker]\nname = \"T\"\nqueue_manager = \"QM\"\n" + c.settings +
                            "[groups.g.flows.F.nodes.a]\nclass = \"TraceNode\"\n");
        try {
            const broker::BrokerConfig config = broker::loadFlowFile(file.string(), {});
            // Reached only when the file was accepted, so a case that expects an error stops here.
            ASSERT_EQ(c.expected, nullptr) << "accepted";
            broker::exportNoteStore(config);
            EXPECT_STREQ(std::getenv("DOCKEL_NOTE_STORE"), "rediss://10.0.0.5:7000/2");
            // Relative file names are resolved against the directory of the flow file, not the
            // working directory of the process; the absolute /c.pem is handed on unchanged.
            const fs::path beside = fs::path(config.file).parent_path();
            EXPECT_EQ(std::string(std::getenv("DOCKEL_NOTE_STORE_TLS_CA_FILE")),
                      (beside / "ca.pem").string());
            EXPECT_STREQ(std::getenv("DOCKEL_NOTE_STORE_TLS_CERT_FILE"), "/c.pem");
            EXPECT_EQ(std::string(std::getenv("DOCKEL_NOTE_STORE_TLS_KEY_FILE")),
                      (beside / "k.pem").string());
            EXPECT_STREQ(std::getenv("DOCKEL_NOTE_STORE_TIMEOUT_MS"), "250");
            EXPECT_STREQ(std::getenv("DOCKEL_NOTE_STORE_PREFIX"), "team-a.1");
            EXPECT_EQ(std::string(std::getenv("DOCKEL_NOTE_STORE_PASSWORD_FILE")),
                      (fs::path(config.file).parent_path() / "pw").string());
            // A configuration without a note store must clear the variables, or the values
            // exported just above, or inherited ones, would still be in force.
            broker::exportNoteStore(broker::BrokerConfig{});
            EXPECT_EQ(std::getenv("DOCKEL_NOTE_STORE"), nullptr) << "the flow file alone decides";
            EXPECT_EQ(std::getenv("DOCKEL_NOTE_STORE_PREFIX"), nullptr);
            EXPECT_EQ(std::getenv("DOCKEL_NOTE_STORE_TLS_KEY_FILE"), nullptr);
        } catch (const broker::FlowFileError& e) {
            ASSERT_NE(c.expected, nullptr) << e.what();
            ASSERT_EQ(e.errors.size(), 1u) << e.what();
            EXPECT_NE(e.errors[0].find(c.expected), std::string::npos) << e.errors[0];
            // One rejected address holds the password "secret". The message has to explain the
            // refusal without repeating it.
            EXPECT_EQ(e.errors[0].find("secret"), std::string::npos) << e.errors[0];
        }
    }
}

TEST_F(RuntimeTest, ConnectionsThatCloseALoopAreErrorsWithTheirLine) {
    struct Case {
        const char* what;
        std::string connections;
        std::vector<std::string> expected;  // empty: the flow is accepted
    } cases[] = {
        {"a node wired to itself",
         "\"a.out -> b\",\n\"b.out -> b\",\n",
         {"flow.toml:7:1: connection 'b.out -> b.in' of flow 'F' closes a loop (b -> b)"}},
        {"a loop of three through another terminal",
         "\"a.out -> b\",\n\"b.out -> c\",\n\"c.failure -> a\",\n",
         {"flow.toml:8:1: connection 'c.failure -> a.in' of flow 'F' closes a loop "
          "(a -> b -> c -> a)"}},
        {"two loops",
         "\"a.out -> a\",\n\"c.out -> d\",\n\"d.out -> c.in\",\n",
         {"flow.toml:6:1: connection 'a.out -> a.in'",
          "flow.toml:8:1: connection 'd.out -> c.in'"}},
        {"a diamond is no loop",
         "\"a.out -> b\",\n\"a.failure -> c\",\n\"b.out -> d\",\n"
         "\"c.out -> d\",\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "flow.toml";
        writeText(file, flowWith(c.connections));
        try {
            broker::loadFlowFile(file.string(), {});
            EXPECT_TRUE(c.expected.empty()) << "accepted";
        } catch (const broker::FlowFileError& e) {
            // The counts must agree before the entries are compared by index. This also catches an
            // accepted flow, such as the diamond, being refused with an error.
            ASSERT_EQ(e.errors.size(), c.expected.size()) << e.what();
            for (std::size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_NE(e.errors[i].find(c.expected[i]), std::string::npos) << e.errors[i];
        }
    }
}

}  // namespace
