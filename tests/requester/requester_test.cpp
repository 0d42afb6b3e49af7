// The requester program, run as a user runs it, against a small responder
// process on a private queue manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/messaging.h"

namespace {

using namespace mqtest;

// Runs the requester as a separate process and compares its output, error text and exit status
// with exact expected strings. A second child process runs respond, which collects the twenty
// requests, checks them and answers through the queues of a queue manager under the test's
// TempRoot. The queue manager and queues must exist before either process starts. The responder
// reports by exit status which step went wrong, and tests also open the store directly to see
// queue depths and waiting readers.
const std::string kRequester = REQUESTER_PATH;
// The text is 201 characters long, and respond checks that number too, so the two must change
// together. The length excludes a terminator.
const std::string kText =
    "<outer><tag1><tuk value='xyz'>aaa</tuk></tag1><tag2>data2</tag2><tag3>data3</tag3><inner>"
    "<innerMost><tag5>data5</tag5></innerMost><anotherInnerMost></anotherInnerMost></inner>"
    "<tag4>data4</tag4></outer>";
constexpr int kRequests = 20;

std::string replyBody(int i) {
    char text[16];
    // The number is padded to two digits, so request 0 is answered with "reply-00" and request 19
    // with "reply-19".
    snprintf(text, sizeof text, "reply-%02d", i);
    return text;
}

// The default names are the ones the requester uses when it is run without arguments.
struct Responder {
    std::string qmgr = "NT_QM";
    std::string requestQueue = "I1.Q";
    std::string expectedReplyQueue = "O1.Q";
    bool reverse = false;         // answer the last request first
    size_t firstReplyLength = 0;  // > 0: the first reply is this long instead
    int wrongFirst = -1;          // >= 0: first send replies with wrong CorrelIds, then
                                  // wait for a byte on this descriptor
};

// Reads all requests, then answers each on its reply-to queue with the
// request's MsgId as CorrelId. Exit status 0 when every request looked right.
int respond(const Responder& r) {
    MQHCONN h = connect(r.qmgr);
    MQHOBJ in = open(h, r.requestQueue, MQOO_INPUT_AS_Q_DEF);
    std::vector<MQMD> requests;
    for (int i = 0; i < kRequests; ++i) {
        // Waits up to a minute for each request, so a requester that stops early makes the
        // responder end with status 2 instead of hanging.
        Got g = getAny(h, in, MQGMO_WAIT | MQGMO_NO_SYNCPOINT, 60000);
        if (g.codes.rc != MQRC_NONE || g.body != kText || g.dataLength != 201) {
            return 2;
        }
        // Requests must arrive as plain datagrams with an empty CorrelId, so the reply can be tied
        // to its request only through the MsgId.
        if (dkmq::fieldText(g.md.ReplyToQ, 48) != r.expectedReplyQueue ||
            g.md.MsgType != MQMT_DATAGRAM || !dkmq::isZeroId(g.md.CorrelId)) {
            return 3;
        }
        requests.push_back(g.md);
    }
    auto reply = [&](int i, const MQBYTE* correl, const std::string& body) {
        MQOD od = {MQOD_DEFAULT};
        std::memcpy(od.ObjectName, requests[size_t(i)].ReplyToQ, 48);
        std::memcpy(od.ObjectQMgrName, requests[size_t(i)].ReplyToQMgr, 48);
        MQMD md = {MQMD_DEFAULT};
        md.MsgType = MQMT_REPLY;
        std::memcpy(md.CorrelId, correl, 24);
        MQPMO pmo = {MQPMO_DEFAULT};
        Codes c;
        // MQPUT1 opens, puts and closes in one call, so each reply goes to the queue and queue
        // manager named in its own request and no reply queue stays open.
        MQPUT1(h, &od, &md, &pmo, MQLONG(body.size()), const_cast<char*>(body.data()), &c.cc,
               &c.rc);
        return c.rc == MQRC_NONE;
    };
    if (r.wrongFirst >= 0) {
        MQBYTE wrong[24];
        // A CorrelId of 24 equal bytes that matches no request's MsgId, so a requester that
        // selects properly must leave these replies alone.
        std::memset(wrong, 0xee, sizeof wrong);
        for (int i = 0; i < kRequests; ++i) {
            if (!reply(i, wrong, "wrong")) {
                return 4;
            }
        }
        char go;
        // Blocks until the test has seen the wrong replies ignored and writes one byte; only then
        // do the real replies go out.
        if (read(r.wrongFirst, &go, 1) != 1) {
            return 5;
        }
    }
    std::vector<int> order(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        // Reversed, position 0 takes request 19 and position 19 takes request 0.
        order[size_t(i)] = r.reverse ? kRequests - 1 - i : i;
    }
    for (int i : order) {
        std::string body = replyBody(i);
        // The long body belongs to request 0, wherever that request comes in the order.
        if (i == 0 && r.firstReplyLength > 0) {
            body.assign(r.firstReplyLength, 'L');
        }
        if (!reply(i, requests[size_t(i)].MsgId, body)) {
            return 4;
        }
    }
    return disconnect(h).rc == MQRC_NONE ? 0 : 6;
}

std::string expectedOut(const std::string& qm, const std::string& req, const std::string& rep) {
    std::string out =
        "Queue manager: " + qm + "\nRequest queue: " + req + "\nReply queue: " + rep + "\n";
    for (int i = 0; i < kRequests; ++i) {
        out += "Putting request message '" + kText + "' on queue " + req + "\n";
    }
    return out;
}

std::string expectedErr(const std::string& rep) {
    std::string err;
    for (int i = 1; i <= kRequests; ++i) {
        err += "about to read reply " + std::to_string(i) + " from queue " + rep + "\n";
        // Replies are announced from 1 but their bodies are numbered from 0, so the text after
        // "about to read reply 1" is 'reply-00'.
        err += "Reply message is:\n'" + replyBody(i - 1) + "'\n";
    }
    return err;
}

int64_t depth(const TempRoot& root, const std::string& qm, const std::string& queue) {
    dkmq::Store store(root.path(), qm);
    // Reads the store directly, so looking at the depth takes no message off the queue. The queue
    // must exist, since the result is dereferenced unchecked.
    return store.findQueue(queue)->depth;
}

TEST(RequesterUsage, WrongArgumentCountsPrintUsageWithoutConnecting) {
    TempRoot root;  // no queue manager at all: a connection attempt would fail
    // One, two and four names are refused. None and three are the accepted counts, which the run
    // tests use.
    const std::vector<std::vector<std::string>> argLists = {
        {"one"}, {"one", "two"}, {"one", "two", "three", "four"}};
    for (const auto& args : argLists) {
        std::vector<std::string> argv = {"./my-requester"};
        argv.insert(argv.end(), args.begin(), args.end());
        Program p(kRequester, argv);
        // A usage message ends with status 0, unlike the failures further down, which end with 1.
        EXPECT_EQ(p.finish(), 0) << args.size();
        EXPECT_EQ(p.out,
                  "Usage: ./my-requester < <queueManagerName> <requestQueue> <replyQueue>\n");
        EXPECT_EQ(p.err, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

struct RunCase {
    const char* what;
    std::vector<std::string> args;
    std::string qm, req, rep;
    bool reverse;
};

TEST(RequesterRun, TwentyRequestsGetTheirRepliesInPutOrder) {
    // The expected output is the same for both reply orders, because the requester asks for each
    // reply by its request's MsgId and not by arrival.
    const RunCase cases[] = {
        {"defaults", {}, "NT_QM", "I1.Q", "O1.Q", false},
        {"defaults, replies out of order", {}, "NT_QM", "I1.Q", "O1.Q", true},
        {"named", {"QM.TWO", "REQ.IN", "REP.OUT"}, "QM.TWO", "REQ.IN", "REP.OUT", true},
    };
    for (const RunCase& c : cases) {
        TempRoot root;
        // Decoy queues with the default names catch a program that ignores its arguments.
        std::vector<std::string> queues = {c.req, c.rep};
        for (const char* decoy : {"I1.Q", "O1.Q"}) {
            // Adds a default name only if the case does not use it already, so no queue is listed
            // twice. The "named" case gets both decoys, the default cases none.
            if (std::find(queues.begin(), queues.end(), decoy) == queues.end()) {
                queues.push_back(decoy);
            }
        }
        root.qmgr(c.qm, queues);
        Responder r;
        r.qmgr = c.qm;
        r.requestQueue = c.req;
        r.expectedReplyQueue = c.rep;
        r.reverse = c.reverse;
        Child responder([&] { return respond(r); });
        std::vector<std::string> argv = {"requester"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(kRequester, argv);
        EXPECT_EQ(p.finish(), 0) << c.what << "\n" << p.out << p.err;
        EXPECT_EQ(responder.wait(), 0) << c.what;
        EXPECT_EQ(p.out, expectedOut(c.qm, c.req, c.rep)) << c.what;
        EXPECT_EQ(p.err, expectedErr(c.rep)) << c.what;
        // Both queues must be empty at the end: each request was taken by the responder and each
        // reply by the requester.
        EXPECT_EQ(depth(root, c.qm, c.req), 0) << c.what;
        EXPECT_EQ(depth(root, c.qm, c.rep), 0) << c.what;
    }
}

// Asked to, the requester shows each request's MsgId and, beside each reply's identifiers, the
// MsgId of the request it answers; without the variable its output stays as above.
TEST(RequesterRun, ShowsIdentifiersWhenAsked) {
    TempRoot root;
    root.qmgr("NT_QM", {"I1.Q", "O1.Q"});
    Responder r;
    r.reverse = true;
    Child responder([&] { return respond(r); });
    setenv("DOCKEL_REQUESTER_SHOW_IDS", "1", 1);
    Program p(kRequester, {"requester"});
    // Removed as soon as the program has been started, so that programs run by later tests do not
    // inherit it.
    unsetenv("DOCKEL_REQUESTER_SHOW_IDS");
    EXPECT_EQ(p.finish(), 0) << p.out << p.err;
    EXPECT_EQ(responder.wait(), 0);
    for (int i = 1; i <= kRequests; ++i) {
        std::string request = "Request " + std::to_string(i) + " MsgId ";
        std::size_t at = p.out.find(request);
        ASSERT_NE(at, std::string::npos) << p.out;
        // The 24 bytes of a MsgId are printed as 48 hexadecimal digits; all zeros would mean that
        // no identifier was assigned.
        std::string msgId = p.out.substr(at + request.size(), 48);
        EXPECT_NE(msgId, std::string(48, '0'));
        std::string reply = "Reply " + std::to_string(i) + " MsgId ";
        at = p.err.find(reply);
        ASSERT_NE(at, std::string::npos) << p.err;
        std::string line = p.err.substr(at, p.err.find('\n', at) - at);
        // Replies were sent in reverse, yet reply i must carry the MsgId of request i as its
        // CorrelId and name that same request.
        EXPECT_NE(line.find(" CorrelId " + msgId + " for request " + std::to_string(i) + " MsgId " +
                            msgId),
                  std::string::npos)
            << line;
    }
}

TEST(RequesterRun, RepliesWithOtherCorrelIdsAreNeverReadAndTheProgramWaits) {
    TempRoot root;
    root.qmgr("NT_QM", {"I1.Q", "O1.Q"});
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Responder r;
    r.wrongFirst = go[0];
    Child responder([&] { return respond(r); });
    // The responder has its own copy of the read end by now. Closing it before the child was
    // created would leave the responder nothing to read.
    close(go[0]);
    Program p(kRequester, {"requester"});
    ASSERT_TRUE(p.read(60s, "about to read reply 1 from queue O1.Q\n"));
    dkmq::Store store(root.path(), "NT_QM");
    // Twenty wrong replies are on the queue and the program sleeps on it.
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed: the depth shows that all wrong replies have arrived, and a
        // waiter on the doorbell shows that the requester looked and went to sleep. A wrong reply
        // taken in error would keep the depth below twenty.
        return store.findQueue("O1.Q")->depth == kRequests && store.doorbell().waiting() > 0;
    }));
    EXPECT_TRUE(p.child().running());
    // Only the first announcement has been printed, so no reply text has followed it.
    EXPECT_EQ(p.err, "about to read reply 1 from queue O1.Q\n");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(responder.wait(), 0);
    EXPECT_EQ(p.err, expectedErr("O1.Q"));
    EXPECT_EQ(store.findQueue("O1.Q")->depth, kRequests);  // the wrong ones stay
}

struct FailCase {
    const char* what;
    std::function<void(TempRoot&)> setup;
    std::vector<std::string> args;
    std::string lastLine;
    // The line is printed before the put is tried, so a failing put counts as well.
    int putLines;  // "Putting ..." lines printed, the failing put's included
    Responder responder;
    bool respond;
};

TEST(RequesterRun, FailuresPrintTheirMessageAndEndWithStatusOne) {
    dkmq::QueueAttributes shallow;
    shallow.maxDepth = 5;
    // Queue manager names hold 48 characters; this is one too many.
    const std::string longName(49, 'Q');
    Responder longReply;
    // Too long for the requester's buffer. MQGET then gives only a warning (compcode 1), which the
    // requester still has to treat as a failure.
    longReply.firstReplyLength = 10001;
    const FailCase cases[] = {
        {"no queue manager",
         [](TempRoot&) {},
         {},
         "MQCONN failed with compcode=2, reason=2058",
         0,
         {},
         false},
        {"no request queue",
         [](TempRoot& t) { t.qmgr("NT_QM", {"O1.Q"}); },
         {},
         "MQOPEN for input queue 'I1.Q' failed with compcode=2, reason=2085",
         0,
         {},
         false},
        {"no reply queue",
         [](TempRoot& t) { t.qmgr("NT_QM", {"I1.Q"}); },
         {},
         "MQOPEN for reply queue 'O1.Q' failed with compcode=2, reason=2085",
         0,
         {},
         false},
        {"request queue full",
         [&](TempRoot& t) {
             t.qmgr("NT_QM", {"O1.Q"});
             // Defined separately, to give it a maximum depth of 5. Five puts succeed and the
             // sixth fails, hence six "Putting" lines.
             dkmq::Store(t.path(), "NT_QM").defineQueue("I1.Q", shallow);
         },
         {},
         "MQPUT failed with compcode=2, reason=2053",
         6,
         {},
         false},
        {"reply longer than the buffer",
         [](TempRoot& t) {
             // All twenty requests are put before the first reply is read, so this case still
             // prints twenty lines although the first get fails.
             t.qmgr("NT_QM", {"I1.Q", "O1.Q"});
         },
         {},
         "MQGET failed with compcode=1, reason=2080",
         20,
         longReply,
         true},
        {"queue manager name too long",
         [](TempRoot&) {},
         {longName, "I1.Q", "O1.Q"},
         "Queue manager name '" + longName + "' is longer than 48 characters",
         0,
         {},
         false},
        {"queue name with quotes",
         [](TempRoot& t) {
             // Both real queues exist, so the failure can come only from the quoted name, which
             // gets reason 2152 and not the 2085 of a missing queue.
             t.qmgr("NT_QM", {"I1.Q", "O1.Q"});
         },
         {"NT_QM", "I1.Q'--", "O1.Q"},
         "MQOPEN for input queue 'I1.Q'--' failed with compcode=2, reason=2152",
         0,
         {},
         false},
    };
    for (const FailCase& c : cases) {
        TempRoot root;
        c.setup(root);
        // Stays empty unless the case needs a responder; only then is it waited for below.
        Child responder;
        if (c.respond) {
            responder = Child([&] { return respond(c.responder); });
        }
        std::vector<std::string> argv = {"requester"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(kRequester, argv);
        EXPECT_EQ(p.finish(), 1) << c.what << "\n" << p.out << p.err;
        // Stops the test if the output is shorter than the expected line, since the unsigned
        // subtraction below would wrap round.
        ASSERT_GE(p.out.size(), c.lastLine.size() + 1) << c.what;
        EXPECT_EQ(p.out.substr(p.out.size() - c.lastLine.size() - 1), c.lastLine + "\n") << c.what;
        size_t puts = 0;
        // Each search resumes one character after the previous match, so every occurrence is
        // counted once.
        for (size_t at = 0; (at = p.out.find("Putting request", at)) != std::string::npos; ++at) {
            ++puts;
        }
        EXPECT_EQ(puts, size_t(c.putLines)) << c.what;
        if (c.respond) {
            EXPECT_EQ(responder.wait(), 0) << c.what;
        }
    }
}

}  // namespace
