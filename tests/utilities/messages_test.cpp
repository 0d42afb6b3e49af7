// Message helpers: propagation with its log records and the pending-exception
// rule, whole-message copies and the descriptor utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "node/node.h"
#include "plugin/plugin.h"
#include "utilities/fixture.h"
#include "utilities/utilities.h"

using namespace utiltest;

namespace {

// The values come back in the assertions below. Both ids are shorter than their field, and the
// tests rely on zero bytes after them when they read an id as a C string.
cni::InputMessage request() {
    return cni::InputMessage::xml("<doc><a>1</a></doc>")
        .msgId("MSGID-1")
        .correlId("CORREL-1")
        .replyToQ("REPLYQ")
        .replyToQMgr("QM1")
        .format("MQSTR");
}

// The result points into the caller's vector, so logs must be kept in a variable while it is used;
// a temporary would leave it dangling. With several records the test fails but the first one is
// still returned.
const cni::Record* onlyLog(const std::vector<cni::Record>& logs) {
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? nullptr : &logs.front();
}

TEST(PropagateMessage, SendsToAnAttachedTerminal) {
    TestFlow flow;
    // Capturing is what attaches something to "out"; without it the call below would meet an
    // unattached terminal.
    flow.engine.capture(flow.node, "out");
    flow.run(request(), [&](const Evaluation& ev) {
        EXPECT_EQ(
            propagateMessage(getOutputTerminalHandle(ev.context, Wide("out")), Wide("out"),
                             brokerName, ev.message, ev.destinationList, ev.exceptionList, FALSE),
            TT_SUCCESS);
    });
    auto outputs = flow.engine.outputs("util1", "out");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].text("MQMD.ReplyToQ"), "REPLYQ");
    EXPECT_EQ(outputs[0].text("XML.doc.a"), "1");
    EXPECT_TRUE(flow.engine.logs().empty());
}

TEST(PropagateMessage, MissingOrUnattachedTerminalIsLoggedAndNothingIsSent) {
    struct Case {
        const char* terminal;
        int expected;
        int messageNumber;
        const char* text;
    };
    // "noMatch" is registered by the fixture's context but nothing is connected to it, while
    // "nowhere" is not registered at all. The two situations have separate return codes and
    // message numbers.
    const std::vector<Case> cases = {
        {"noMatch", TT_TERMINAL_NOT_ATTACHED, 8,
         "Requested terminal noMatch is not attached in message flow"},
        {"nowhere", TT_TERMINAL_DOES_NOT_EXIST, 7,
         "Requested terminal nowhere does not exist in message flow"},
    };
    for (const Case& c : cases) {
        // A fresh engine for each case keeps the log of the previous one out of the count of one
        // record.
        TestFlow flow;
        // "out" is captured although no case names it, so a message sent to the wrong terminal
        // would show up in outputs().
        flow.engine.capture(flow.node, "out");
        flow.run(request(), [&](const Evaluation& ev) {
            EXPECT_EQ(propagateMessage(getOutputTerminalHandle(ev.context, Wide(c.terminal)),
                                       Wide(c.terminal), brokerName, ev.message, ev.destinationList,
                                       ev.exceptionList, TRUE),
                      c.expected);
        });
        EXPECT_TRUE(flow.engine.outputs().empty()) << c.terminal;
        const std::vector<cni::Record> logs = flow.engine.logs();
        const cni::Record* log = onlyLog(logs);
        // Stops the test before the null pointer is dereferenced below.
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->type, CCI_LOG_ERROR);
        EXPECT_EQ(log->messageNumber, c.messageNumber);
        EXPECT_EQ(log->messageSource, "FLOWV2_dockel");
        EXPECT_EQ(log->function, "propagateMessage()");
        EXPECT_EQ(log->file, "utilities");
        EXPECT_EQ(log->traceText, c.text);
        // The order counts: the broker name comes first, then the terminal, as the inserts of the
        // message text.
        EXPECT_EQ(log->inserts, (std::vector<std::string>{brokerName, c.terminal}));
    }
}

TEST(PropagateMessage, DownstreamExceptionStaysPendingForTheCaller) {
    TestFlow flow;
    // The receiving node raises its exception while propagateMessage is still running. It must
    // come back as a return code and not unwind through the body, or the checks after the call
    // would not be reached.
    flow.engine.connect(flow.node, "out", flow.thrower);
    flow.run(request(), [&](const Evaluation& ev) {
        EXPECT_EQ(
            propagateMessage(getOutputTerminalHandle(ev.context, Wide("out")), Wide("out"),
                             brokerName, ev.message, ev.destinationList, ev.exceptionList, FALSE),
            TT_PROPAGATION_EXCEPTION);
        CCI_EXCEPTION_ST data;
        memset(&data, 0, sizeof data);
        // The structure is cleared and its version set before the call, because the broker reads
        // the version to know which layout it may fill.
        data.versionId = CCI_EXCEPTION_ST_VERSION;
        int rc = 0;
        cciGetLastExceptionData(&rc, &data);
        EXPECT_EQ(rc, CCI_SUCCESS) << "the exception is still pending";
        EXPECT_EQ(data.messageNumber, 999);
        EXPECT_STREQ(data.traceText, "downstream failure");
    });
    // Unlike the terminal errors, a downstream failure writes no log record; reporting it is left
    // to whoever handles the pending exception.
    EXPECT_TRUE(flow.engine.logs().empty());
}

TEST(CopyMessage, NewMessageGetsTheWholeTree) {
    TestFlow flow;
    flow.engine.capture(flow.node, "out");
    flow.run(request(), [&](const Evaluation& ev) {
        int rc = 0;
        CciMessage* copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, ev.message));
        // A failed ASSERT leaves just this lambda. The flow then finishes and the checks after run
        // still execute.
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copyMessage(copy, ev.message), TT_SUCCESS);
        EXPECT_EQ(childNames(root(copy)), childNames(root(ev.message)));
        // The copy is the one message sent, so the output examined after the run proves that its
        // content is complete, beyond the child names compared above.
        propagateMessage(getOutputTerminalHandle(ev.context, Wide("out")), Wide("out"), brokerName,
                         copy, ev.destinationList, ev.exceptionList, TRUE);
        CciMessage* created = createNewMessage(ev.message);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(childNames(root(created)), (std::vector<std::string>{"MQMD", "XML"}));
        EXPECT_EQ(copyMessage(nullptr, ev.message), TT_FAILED_TO_GET_MESSAGE_ROOT);
    });
    auto outputs = flow.engine.outputs("util1", "out");
    ASSERT_EQ(outputs.size(), 1u);
    // Byte fields read as hexadecimal text, two digits per byte, so eight digits cover the first
    // four characters of "CORREL-1".
    EXPECT_EQ(outputs[0].text("MQMD.CorrelId").substr(0, 8), "434f5252");  // "CORR"
    EXPECT_EQ(outputs[0].text("XML.doc.a"), "1");
}

TEST(DescriptorHelpers, ReadSwapAndSetFields) {
    TestFlow flow;
    flow.run(request(), [&](const Evaluation& ev) {
        unsigned char id[MQMD_ID_LENGTH + 8];
        // Goes in as the capacity in bytes and comes back as the size of the value, here 24 out of
        // 32.
        int length = sizeof id;
        CciElement* element = nullptr;
        ASSERT_EQ(getMessageCharArrayValue(ev.message, MESSAGE_ID, id, &length, &element),
                  TT_SUCCESS);
        EXPECT_EQ(length, MQMD_ID_LENGTH);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id)), "MSGID-1");
        EXPECT_EQ(nameOf(element), "MsgId");
        length = 4;  // too small for 24 bytes
        EXPECT_EQ(getMessageCharArrayValue(ev.message, CORREL_ID, id, &length, nullptr),
                  TT_ELEMENT_VALUE_NOT_RETRIEVED);
        // MQMD selects the whole header and not one of its fields, so it is refused as a type and
        // not reported as a missing element.
        EXPECT_EQ(getMessageCharArrayValue(ev.message, MQMD, id, &length, nullptr),
                  TT_INVALID_ELEMENT_TYPE_SPECIFIED);

        CciChar queue[64];
        // The capacity is in bytes for character fields too, not in CciChar units. Here it comes
        // back unchanged, so the length of the name has to be taken from the text itself.
        int queueBytes = sizeof queue;
        ASSERT_EQ(getMessageCharArrayValue(ev.message, REPLY_TO_QUEUE, queue, &queueBytes, nullptr),
                  TT_SUCCESS);
        // Comparing just the prefix leaves room for padding up to the width of the field.
        EXPECT_EQ(narrow(queue).substr(0, 6), "REPLYQ");
        EXPECT_EQ(queueBytes, static_cast<int>(sizeof queue));

        ASSERT_EQ(swapMessageIdAndCorrelId(ev.message), TT_SUCCESS);
        // The failed read above left 4 in length, and each read may change it, so the capacity is
        // set again before every call.
        length = sizeof id;
        getMessageCharArrayValue(ev.message, MESSAGE_ID, id, &length, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id)), "CORREL-1");
        length = sizeof id;
        getMessageCharArrayValue(ev.message, CORREL_ID, id, &length, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id)), "MSGID-1");

        // One unit more than the field for the terminator. These capacities are passed in units,
        // while getMessageCharArrayValue takes bytes.
        CciChar oldQueue[MQMD_Q_NAME_LENGTH + 1];
        CciChar oldManager[MQMD_Q_NAME_LENGTH + 1];
        ASSERT_EQ(
            swapMessageReplyDetails(ev.message, Wide("NEWQ"), Wide("NEWQM"), oldQueue,
                                    MQMD_Q_NAME_LENGTH + 1, oldManager, MQMD_Q_NAME_LENGTH + 1),
            TT_SUCCESS);
        EXPECT_EQ(narrow(oldQueue).substr(0, 6), "REPLYQ");
        EXPECT_EQ(narrow(oldManager).substr(0, 3), "QM1");
        EXPECT_EQ(charValueOf(getMessageElement(ev.message, REPLY_TO_QUEUE)).substr(0, 4), "NEWQ");
        EXPECT_EQ(charValueOf(getMessageElement(ev.message, REPLY_TO_QUEUE_MANAGER)).substr(0, 5),
                  "NEWQM");
        // A value longer than the field is cut to it.
        std::string longQueue(60, 'Q');
        // Null buffers with capacity 0 are accepted when the old names are not wanted.
        ASSERT_EQ(
            swapMessageReplyDetails(ev.message, Wide(longQueue), Wide("M"), nullptr, 0, nullptr, 0),
            TT_SUCCESS);
        EXPECT_EQ(charValueOf(getMessageElement(ev.message, REPLY_TO_QUEUE)),
                  std::string(MQMD_Q_NAME_LENGTH, 'Q'));

        // Format names fill eight characters, so shorter ones are padded with blanks, and the
        // blanks are part of the value read back.
        ASSERT_EQ(setMessageFormat(ev.message, Wide("MQHRF2  ")), TT_SUCCESS);
        CciElement* format =
            locateElementInMessage(ev.message, Wide("Root.MQMD.Format"), FALSE, nullptr, nullptr);
        EXPECT_EQ(charValueOf(format), "MQHRF2  ");
        // Still true although Format no longer says MQSTR, so the answer does not depend on that
        // value.
        EXPECT_TRUE(messageBodyIsXML(ev.message));
    });
}

TEST(DescriptorHelpers, MissingFieldsAreReported) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        unsigned char id[MQMD_ID_LENGTH];
        int length = sizeof id;
        EXPECT_EQ(getMessageCharArrayValue(ev.message, MESSAGE_ID, id, &length, nullptr),
                  TT_ELEMENT_NOT_FOUND);
        // The message id is missing as well, but the correlation id is the one reported.
        EXPECT_EQ(swapMessageIdAndCorrelId(ev.message), TT_CORRELID_NOT_FOUND);
        EXPECT_EQ(swapMessageReplyDetails(ev.message, Wide("Q"), Wide("M"), nullptr, 0, nullptr, 0),
                  TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
        EXPECT_EQ(setMessageFormat(ev.message, Wide("MQSTR   ")), TT_FAILED_TO_GET_MESSAGE_MQMD);
        // An empty header moves the failure one step on: the same call now finds the MQMD and
        // misses the Format field in it.
        addChild(root(ev.message), "MQMD", CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(setMessageFormat(ev.message, Wide("MQSTR   ")), TT_FAILED_TO_GET_MESSAGE_FORMAT);
        EXPECT_FALSE(messageBodyIsXML(ev.message));
    });
}

TEST(MessageLength, ParsedMessageUsesItsBitStreamAndBuiltOneIsMeasured) {
    TestFlow flow;
    cni::InputMessage in = request();
    flow.run(in, [&](const Evaluation& ev) {
        int length = -1;
        // For a message read from input, the length must equal the bit stream it was parsed from,
        // descriptor included.
        ASSERT_EQ(getMessageLength(ev.message, &length), TT_SUCCESS);
        EXPECT_EQ(length, static_cast<int>(in.bitstream().size()));
        traceMessageBuffer(ev.message);  // must not disturb anything with tracing off

        int rc = 0;
        CciMessage* built = cniCreateMessage(&rc, cniGetMessageContext(&rc, ev.message));
        ASSERT_EQ(copyMessage(built, ev.message), TT_SUCCESS);
        // The added element makes the tree differ from the input, so a length merely taken over
        // from the original message would fail the comparison below.
        addChar(locateElementInMessage(built, Wide("Root.XML.doc"), FALSE, nullptr, nullptr), "b",
                "2");
        // A buffer size of 0 confirms that the built message has no bit stream yet, which is the
        // condition for having to measure it.
        ASSERT_EQ(cniBufferSize(&rc, built), 0);
        length = -1;
        ASSERT_EQ(getMessageLength(built, &length), TT_SUCCESS);
        // Greater is enough: the exact size depends on how the parser writes the tree.
        EXPECT_GT(length, static_cast<int>(in.bitstream().size()));
        EXPECT_EQ(cniBufferSize(&rc, built), 0) << "the measured copy is not the message";
    });
}

}  // namespace
