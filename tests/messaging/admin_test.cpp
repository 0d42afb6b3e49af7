// dockel-mq, run as an operator runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/messaging.h"

namespace {

using namespace mqtest;

// Runs the dockel-mq program as a child process and judges it by its exit status and by the text
// on its two output streams. A test first makes a TempRoot, on which both the commands and the
// in-process MQ calls then work, so each side can check what the other left behind. Steps within a
// test build on the state left by earlier ones, so their order matters. The tests expect status 0
// for success, 1 for an operation that failed or was refused, 2 for a bad command line and 3 for a
// get that found no message.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Puts the program name in front as argv[0], so callers pass just what an operator would type; an
// empty list runs the bare command. The streams are copied only after finish() has returned, when
// the output is complete.
Outcome admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dockel-mq"};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(DOCKEL_MQ_ADMIN, argv);
    int status = p.finish(60s);
    return {status, p.out, p.err};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Admin, HelpAndCommandLineErrors) {
    TempRoot root;
    Outcome help = admin({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: dockel-mq <command>"));
    EXPECT_TRUE(contains(help.out, "browse-queue"));
    EXPECT_EQ(admin({"define-queue", "--help"}).status, 0);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // 49 characters, one more than the 48 of a name field in the MQ records. Q is a legal
    // character, so length alone makes this name bad.
    const std::string tooLong(49, 'Q');
    // QM1 does not exist in this test. Status 2 for the rows that name it therefore shows that
    // names and options are checked before the queue manager is looked for, which would end in
    // status 1.
    const Case cases[] = {
        {{}, "Usage: dockel-mq"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"create-qmgr"}, "wrong number of arguments"},
        {{"create-qmgr", "../escape"}, "not a valid queue manager name"},
        {{"create-qmgr", ".hidden"}, "not a valid queue manager name"},
        {{"create-qmgr", tooLong}, "not a valid queue manager name"},
        {{"define-queue", "QM1", "A;DROP TABLE queues"}, "not a valid queue name"},
        {{"define-queue", "QM1", "../x"}, "not a valid queue name"},
        {{"create-qmgr", "QM..1"}, "not a valid queue manager name"},
        {{"define-queue", "QM1", "A.Q", "--max-depth", "lots"}, "--max-depth needs a number"},
        {{"define-queue", "QM1", "A.Q", "--colour", "red"}, "unknown option --colour"},
        {{"browse-queue", "QM1", "A.Q", "--limit"}, "--limit needs a value"},
    };
    for (const Case& c : cases) {
        Outcome r = admin(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Nothing was created anywhere, in particular not beside the root.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    // The emptiness check looks only inside the root. A directory made from '../escape' would lie
    // next to it and needs a check of its own.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/../escape"));
}

TEST(Admin, QueueManagerAndQueueLifecycle) {
    TempRoot root;
    Outcome where = admin({"root"});
    // Compared whole: the command prints the path and one newline, nothing more, and the child
    // process works on the same root as this test.
    EXPECT_EQ(where.out, root.path() + "\n");
    ASSERT_EQ(admin({"create-qmgr", "QM1"}).status, 0);
    Outcome again = admin({"create-qmgr", "QM1"});
    // Status 1 rather than 2, because the command line is well formed and it is the existing queue
    // manager that stands in the way.
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "already exists"));
    ASSERT_EQ(admin({"define-queue", "QM1", "A.Q", "--max-depth", "7", "--persistent"}).status, 0);
    // A second definition is refused even though its options differ; it does not change the
    // attributes of the existing queue.
    EXPECT_EQ(admin({"define-queue", "QM1", "A.Q"}).status, 1);

    MQHCONN h = connect("QM1");
    MQHOBJ o = open(h, "A.Q", MQOO_OUTPUT);
    // The default descriptor leaves persistence to the queue, which was defined with --persistent.
    // That is why the browse below shows "1 (persistent)".
    MQMD text = {MQMD_DEFAULT};
    // The format field is 8 bytes padded with blanks, so the browse shows 'MQSTR   ' with three
    // trailing blanks.
    std::memcpy(text.Format, MQFMT_STRING, 8);
    std::memset(text.CorrelId, 0xab, 24);
    // Only the reply queue is named here. The put fills in the queue manager, which the browse
    // then shows as QM1.
    setName(text.ReplyToQ, "R.Q");
    ASSERT_EQ(put(h, o, text, "hello <world>").rc, MQRC_NONE);
    MQMD binary = {MQMD_DEFAULT};
    // The explicit length of 4 keeps the zero byte and what follows it; without it the string
    // would end after 0x02. This message has no string format, so its body is shown in hex.
    ASSERT_EQ(put(h, o, binary, std::string("\x01\x02\x00\xff", 4)).rc, MQRC_NONE);
    disconnect(h);

    Outcome list = admin({"list-queues", "QM1"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(contains(list.out, "A.Q")) << list.out;
    EXPECT_TRUE(contains(list.out, "yes")) << list.out;  // persistent by default
    Outcome depth = admin({"depth", "QM1", "A.Q"});
    EXPECT_TRUE(contains(depth.out, "A.Q")) << depth.out;
    // The blank and the newline pin the number down: a depth of 12 would not match.
    EXPECT_TRUE(contains(depth.out, " 2\n")) << depth.out;

    Outcome browse = admin({"browse-queue", "QM1", "A.Q"});
    EXPECT_EQ(browse.status, 0);
    for (const char* part : {"Message 1 (available)", "Body (text)     : 'hello <world>'",
                             "Format          : 'MQSTR   '", "ReplyToQ        : 'R.Q'",
                             "ReplyToQMgr     : 'QM1'", "Persistence     : 1 (persistent)",
                             "CorrelId        : abababababababababababababababababababababababab",
                             "Body (hex)", "01 02 00 ff", "2 messages shown, depth 2"}) {
        EXPECT_TRUE(contains(browse.out, part)) << part << "\n" << browse.out;
    }
    // The limit shortens what is shown, while the depth in the last line still counts both
    // messages.
    EXPECT_TRUE(contains(admin({"browse-queue", "QM1", "A.Q", "--limit", "1"}).out,
                         "1 messages shown, depth 2"));

    // A queue that holds messages is not deleted without --purge. Once it has been cleared, the
    // same command succeeds.
    Outcome refused = admin({"delete-queue", "QM1", "A.Q"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "--purge"));
    Outcome clear = admin({"clear-queue", "QM1", "A.Q"});
    EXPECT_EQ(clear.out, "2 messages removed from 'A.Q'\n");
    EXPECT_EQ(admin({"delete-queue", "QM1", "A.Q"}).status, 0);
    EXPECT_EQ(admin({"browse-queue", "QM1", "A.Q"}).status, 1);

    EXPECT_TRUE(contains(admin({"list-qmgrs"}).out, "running"));
    EXPECT_EQ(admin({"quiesce-qmgr", "QM1"}).status, 0);
    EXPECT_TRUE(contains(admin({"list-qmgrs"}).out, "quiescing"));
    EXPECT_EQ(admin({"start-qmgr", "QM1"}).status, 0);
    EXPECT_EQ(admin({"delete-qmgr", "QM1"}).status, 0);
    // With no queue manager left the listing is empty, without even a heading.
    EXPECT_EQ(admin({"list-qmgrs"}).out, "");
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// Messages by hand: put from an argument, a file or standard input with the descriptor fields
// a flow looks at, get them back by identifier, and wait for one.
TEST(Admin, PutAndGetByHand) {
    TempRoot root;
    ASSERT_EQ(admin({"create-qmgr", "QM1"}).status, 0);
    ASSERT_EQ(admin({"define-queue", "QM1", "A.Q"}).status, 0);

    Outcome first = admin({"put", "QM1", "A.Q", "<a>1</a>", "--correl-id", "0a0B", "--reply-to",
                           "R.Q", "--persistent", "--type", "request"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The queue manager's MsgId is shown, so that a reply can be matched to it.
    ASSERT_TRUE(contains(first.out, "Message put on 'A.Q': MsgId ")) << first.out;
    // Skips the 6 characters of "MsgId " and takes 48 hex digits, which are 24 bytes. The
    // assertion above guarantees that the text is there to be found.
    std::string firstId = first.out.substr(first.out.find("MsgId ") + 6, 48);
    // An all-zero identifier would mean that none was assigned, and a get by it would match any
    // message.
    EXPECT_NE(firstId, std::string(48, '0'));
    // The two bytes given as 0a0B come back in lower case, padded with 22 zero bytes, or 44
    // digits, to the full 24. The body <a>1</a> has 8 characters.
    EXPECT_TRUE(contains(first.out, "CorrelId 0a0b" + std::string(44, '0') + ", 8 bytes"));

    const std::string binary("\x01\x00\xff", 3);
    const std::string file = root.path() + "/body.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program opens it.
    std::ofstream(file, std::ios::binary) << binary;
    EXPECT_EQ(admin({"put", "QM1", "A.Q", "--file", file, "--msg-id", "4142"}).status, 0);
    // With neither a body argument nor --file, the body is read from standard input. The shell
    // returns the status of the last command in the pipe, which is dockel-mq.
    Program piped("/bin/sh", {"sh", "-c",
                              std::string("printf 'from stdin' | ") + DOCKEL_MQ_ADMIN +
                                  " put QM1 A.Q --correl-id cc --not-persistent"});
    EXPECT_EQ(piped.finish(60s), 0) << piped.err;

    // By identifier, not in arrival order.
    Outcome third = admin({"get", "QM1", "A.Q", "--correl-id", "cc"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(contains(third.out, "Body (text)     : 'from stdin'")) << third.out;
    EXPECT_TRUE(contains(third.out, "Persistence     : 0 (not persistent)")) << third.out;
    Outcome second = admin({"get", "QM1", "A.Q", "--msg-id", "4142", "--body-only"});
    EXPECT_EQ(second.status, 0) << second.err;
    // With --body-only the output is the raw body, with no label and no added newline.
    EXPECT_EQ(second.out, binary);
    Outcome got = admin({"get", "QM1", "A.Q", "--msg-id", firstId});
    EXPECT_EQ(got.status, 0) << got.err;
    for (const char* part :
         {"Message got", "Body (text)     : '<a>1</a>'", "MsgType         : 1 (request)",
          "ReplyToQ        : 'R.Q'", "Persistence     : 1 (persistent)"}) {
        EXPECT_TRUE(contains(got.out, part)) << part << "\n" << got.out;
    }

    // Empty queue: status 3 at once; with a wait, a message put meanwhile is got.
    Outcome none = admin({"get", "QM1", "A.Q"});
    EXPECT_EQ(none.status, 3);
    EXPECT_TRUE(contains(none.err, "no message on 'A.Q'")) << none.err;
    // Started here and collected later, so it runs while the put below is made. Whichever reaches
    // the queue first, the get must end with "late".
    Program waiting(DOCKEL_MQ_ADMIN,
                    {"dockel-mq", "get", "QM1", "A.Q", "--wait", "60", "--body-only"});
    EXPECT_EQ(admin({"put", "QM1", "A.Q", "late"}).status, 0);
    EXPECT_EQ(waiting.finish(60s), 0) << waiting.err;
    EXPECT_EQ(waiting.out, "late");

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 marks errors visible in the command line alone, status 1 those met while carrying
    // it out. "123" has an odd number of digits and so is not whole bytes; 50 digits are 25 bytes,
    // one too many.
    const Case errors[] = {
        {{"put", "QM1", "A.Q", "x", "--msg-id", "123"}, 2, "--msg-id needs 1 to 24 bytes"},
        {{"put", "QM1", "A.Q", "x", "--correl-id", std::string(50, 'a')},
         2,
         "--correl-id needs 1 to 24 bytes"},
        {{"put", "QM1", "A.Q", "x", "--file", file}, 2, "not both"},
        {{"put", "QM1", "A.Q", "x", "--persistent", "--not-persistent"}, 2, "exclude each other"},
        {{"put", "QM1", "A.Q", "x", "--type", "letter"}, 2, "--type needs a number"},
        {{"get", "QM1", "A.Q", "--wait", "soon"}, 2, "--wait needs a number"},
        {{"put", "QM1", "NO.Q", "x"}, 1, "cannot open queue 'NO.Q' on 'QM1' (reason 2085)"},
        {{"get", "NO_QM", "A.Q"}, 1, "cannot connect to queue manager 'NO_QM'"},
        {{"put", "QM1", "A.Q", "--file", root.path() + "/none"}, 1, "cannot open"},
    };
    for (const Case& c : errors) {
        Outcome r = admin(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(admin({"get", "QM1", "A.Q"}).status, 3);  // no error put anything
}

TEST(Admin, LiveConnectionsAndDamageAreReported) {
    TempRoot root;
    root.qmgr("QM1", {"A.Q"});
    root.qmgr("QM2", {});
    // This connection belongs to the test process, so the separate program has to learn of it
    // across processes before it can refuse the deletion.
    MQHCONN h = connect("QM1");
    Outcome refused = admin({"delete-qmgr", "QM1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "live connections"));
    EXPECT_TRUE(contains(admin({"list-qmgrs"}).out, "connections=1"));
    disconnect(h);

    // Replaces the whole database with 4096 bytes that are no database. The listing must still
    // name QM2 and carry on, instead of failing as a whole.
    std::ofstream(root.path() + "/QM2/qm.db", std::ios::trunc) << std::string(4096, 'x');
    Outcome list = admin({"list-qmgrs"});
    EXPECT_TRUE(contains(list.out, "QM2")) << list.out;
    EXPECT_TRUE(contains(list.out, "damaged")) << list.out;
    Outcome open = admin({"list-queues", "QM2"});
    EXPECT_EQ(open.status, 1);
    EXPECT_TRUE(contains(open.err, "reason 2059")) << open.err;
    // A damaged queue manager is not deleted by the plain command; the error names --force, which
    // then removes it.
    Outcome careful = admin({"delete-qmgr", "QM2"});
    EXPECT_EQ(careful.status, 1);
    EXPECT_TRUE(contains(careful.err, "--force")) << careful.err;
    EXPECT_EQ(admin({"delete-qmgr", "QM2", "--force"}).status, 0);
    EXPECT_EQ(admin({"delete-qmgr", "QM1"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
