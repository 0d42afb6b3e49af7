// Broker exceptions: raise and catch with their data, the 576-byte record,
// rethrow, the pending exception per thread; log records.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "broker/engine.h"
#include "broker_test_util.h"

using namespace brokertest;

namespace {

// Checks how an exception raised through the C interface reaches a C++ catcher, and how log calls
// reach their sinks. catchBrokerException runs a callable and returns what it threw as data, and
// the exception then stays pending on that thread. The record and rethrow tests depend on this:
// they catch first, then read or rethrow the pending exception. The log tests depend on engine
// lifetime instead, as an engine takes in log records from its construction to its destruction
// unless its options turn that off.
const std::vector<CciChar> kSource = W("FLOWV2_dockel");

// Raises one exception with known data. The inserts are variable arguments, and the closing
// nullptr is what ends them.
void raiseSample() {
    cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, "attrs.cpp", 321, "processAttribute",
                      kSource.data(), 15, "The syntax element name is invalid", "TESTBROKER",
                      "CopyDataFrom", "DockelCreateNode(n1)", nullptr);
}

// Clears the whole record before setting the version, so a test can tell fields the call filled
// from fields it left alone.
CCI_EXCEPTION_ST freshRecord() {
    CCI_EXCEPTION_ST r;
    std::memset(&r, 0, sizeof r);
    r.versionId = CCI_EXCEPTION_ST_VERSION;
    return r;
}

TEST(BrokerExceptions, RaisedExceptionIsCaughtWithAllItsData) {
    cni::Evaluation e = cni::catchBrokerException(raiseSample);
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.type, CCI_CONFIGURATION_EXCEPTION);
    EXPECT_EQ(e.exception.file, "attrs.cpp");
    EXPECT_EQ(e.exception.line, 321);
    EXPECT_EQ(e.exception.function, "processAttribute");
    EXPECT_EQ(e.exception.messageSource, "FLOWV2_dockel");
    EXPECT_EQ(e.exception.messageNumber, 15);
    EXPECT_EQ(e.exception.traceText, "The syntax element name is invalid");
    EXPECT_EQ(e.exception.inserts,
              (std::vector<std::string>{"TESTBROKER", "CopyDataFrom", "DockelCreateNode(n1)"}));

    int rc = -1;
    CCI_EXCEPTION_ST r = freshRecord();
    // Works after the catch above because catching does not clear the pending exception.
    cciGetLastExceptionData(&rc, &r);
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(r.versionId, CCI_EXCEPTION_ST_VERSION);
    EXPECT_EQ(r.type, CCI_CONFIGURATION_EXCEPTION);
    EXPECT_EQ(r.messageNumber, 15);
    EXPECT_EQ(r.lineNumber, 321);
    EXPECT_STREQ(r.fileName, "attrs.cpp");
    EXPECT_STREQ(r.functionName, "processAttribute");
    EXPECT_EQ(narrow(r.messageSource), "FLOWV2_dockel");
    EXPECT_EQ(r.insertCount, 3);
    EXPECT_EQ(r.insertsTruncated, 0);
    // The inserts are packed one after the other, each with its terminator, and an empty string
    // ends the list. The literal's own terminator is that last zero: 11 + 13 + 21 + 1 = 46 bytes
    // compared.
    const char packed[] = "TESTBROKER\0CopyDataFrom\0DockelCreateNode(n1)\0";
    EXPECT_EQ(std::memcmp(r.inserts, packed, sizeof packed), 0);
}

TEST(BrokerExceptions, RecordFieldsAreCutAtCharacterBoundariesWithoutOverflow) {
    std::string longText;
    for (int i = 0; i < 200; ++i) longText += "\xC3\xA9";  // 400 bytes of two-byte characters
    std::string insert(50, 'i');
    cni::catchBrokerException([&] {
        cciThrowException(nullptr, CCI_FATAL_EXCEPTION, longText.c_str(), 1, longText.c_str(),
                          kSource.data(), 1, longText.c_str(), insert.c_str(), insert.c_str(),
                          insert.c_str(), nullptr);
    });
    // The guard lies directly behind the record, so a write past its end changes guard bytes.
    struct {
        CCI_EXCEPTION_ST record;
        unsigned char guard[64];
    } box;
    // The non-zero fill also covers the text fields, so the string checks below hold only if the
    // call writes its own terminators.
    std::memset(&box, 0x5A, sizeof box);
    box.record.versionId = CCI_EXCEPTION_ST_VERSION;
    int rc = -1;
    cciGetLastExceptionData(&rc, &box.record);
    ASSERT_EQ(rc, CCI_SUCCESS);
    for (unsigned char g : box.guard) ASSERT_EQ(g, 0x5A) << "wrote past the 576-byte record";
    for (const char* field : {box.record.fileName, box.record.functionName, box.record.traceText}) {
        std::string s(field);
        EXPECT_FALSE(s.empty());
        // The text is made of two-byte characters alone, so an odd length would mean half a
        // character at the end.
        EXPECT_EQ(s.size() % 2, 0u) << "a character was split";
    }
    // 238 bytes are 119 whole characters.
    EXPECT_EQ(std::strlen(box.record.traceText), 238u);
    // The count gives the inserts that were raised, not those that fitted.
    EXPECT_EQ(box.record.insertCount, 3);
    EXPECT_EQ(box.record.insertsTruncated, 1);  // two of 50 fit in 128 bytes, not three
    EXPECT_EQ(std::string(box.record.inserts), insert);
    // Each insert takes 50 bytes and a terminator, so the second starts at 51 and the list ends at
    // 102. The 26 bytes left cannot hold the third.
    EXPECT_EQ(std::string(box.record.inserts + 51), insert);
    EXPECT_EQ(box.record.inserts[102], 0);
}

TEST(BrokerExceptions, RethrowPassesThePendingExceptionOn) {
    cni::catchBrokerException(raiseSample);
    cni::Evaluation again = cni::catchBrokerException([] {
        int rc = -1;
        cciRethrowLastException(&rc);
        // Reached only if the call returns; with an exception pending, control leaves it by
        // throwing.
        ADD_FAILURE() << "rethrow returned";
    });
    ASSERT_TRUE(again.threw);
    EXPECT_EQ(again.exception.messageNumber, 15);
    EXPECT_EQ(again.exception.inserts.size(), 3u);
}

TEST(BrokerExceptions, PendingExceptionsBelongToTheirThread) {
    cni::catchBrokerException(raiseSample);
    int rc = -1, rethrowRc = -1;
    CCI_EXCEPTION_ST r = freshRecord();
    std::thread([&] {
        cciGetLastExceptionData(&rc, &r);
        cciRethrowLastException(&rethrowRc);  // nothing pending here: returns
    }).join();
    EXPECT_EQ(rc, CCI_NO_EXCEPTION);
    EXPECT_EQ(rethrowRc, CCI_NO_EXCEPTION);
    // With nothing pending the record keeps the zeros from freshRecord.
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.fileName[0], 0);
    // Back on the raising thread an exception is pending, yet a null record pointer is reported
    // with its own code.
    cciGetLastExceptionData(&rc, nullptr);
    EXPECT_EQ(rc, CCI_INV_DATA_POINTER);
}

TEST(BrokerExceptions, OtherExceptionsFromNodeCodeBecomeFatalBrokerExceptions) {
    cni::Evaluation e = cni::catchBrokerException([] { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(e.threw);
    EXPECT_EQ(e.exception.type, CCI_FATAL_EXCEPTION);
    // Searches for the text of what() instead of comparing, so other words may surround it.
    EXPECT_NE(e.exception.traceText.find("disk on fire"), std::string::npos);
    // A callable that returns normally gives threw as false.
    EXPECT_FALSE(cni::catchBrokerException([] {}).threw);
}

TEST(BrokerLog, RecordsAreKeptWithTypeSourceNumberAndInserts) {
    cni::FlowEngine h;
    int rc = -1;
    cciLog(&rc, CCI_LOG_ERROR, "utilities", 77, "propagateMessage()", kSource.data(), 8,
           "Requested terminal noMatch is not attached in message flow", "TESTBROKER", "noMatch",
           nullptr);
    EXPECT_EQ(rc, CCI_SUCCESS);
    // Return code, file, function, source and text may all be null. The last nullptr ends an empty
    // insert list, and the null text is stored as an empty string.
    cciLog(nullptr, CCI_LOG_INFORMATION, nullptr, 0, nullptr, nullptr, 11, nullptr, nullptr);
    std::vector<cni::Record> logs = h.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].type, CCI_LOG_ERROR);
    EXPECT_EQ(logs[0].file, "utilities");
    EXPECT_EQ(logs[0].line, 77);
    EXPECT_EQ(logs[0].function, "propagateMessage()");
    EXPECT_EQ(logs[0].messageSource, "FLOWV2_dockel");
    EXPECT_EQ(logs[0].messageNumber, 8);
    EXPECT_EQ(logs[0].inserts, (std::vector<std::string>{"TESTBROKER", "noMatch"}));
    EXPECT_EQ(logs[1].messageNumber, 11);
    EXPECT_TRUE(logs[1].inserts.empty());
    EXPECT_EQ(logs[1].traceText, "");
}

TEST(BrokerLog, TheNewestSinkReceivesRecordsUntilRemoved) {
    std::vector<int> seen;
    int first = cni::addLogSink([&](const cni::Record& r) { seen.push_back(r.messageNumber); });
    {
        // The last option is false, so this engine collects no logs and record 1 goes to the sink
        // added before it.
        cni::FlowEngine quiet(cni::FlowEngineOptions{"B", "G", "Q", false});
        cciLog(nullptr, CCI_LOG_WARNING, "f", 1, "fn", kSource.data(), 1, "t", nullptr);
        EXPECT_TRUE(quiet.logs().empty());
        // This engine is now the newest sink and takes record 2, which the first sink does not
        // get.
        cni::FlowEngine h;
        cciLog(nullptr, CCI_LOG_WARNING, "f", 1, "fn", kSource.data(), 2, "t", nullptr);
        EXPECT_EQ(h.logs().size(), 1u);
        EXPECT_EQ(h.takeLogs().size(), 1u);
        EXPECT_TRUE(h.logs().empty());
    }
    // The engine has gone with its scope, so record 3 reaches the first sink again.
    cciLog(nullptr, CCI_LOG_WARNING, "f", 1, "fn", kSource.data(), 3, "t", nullptr);
    // The sink refers to the local vector, so it has to go before the vector does.
    cni::removeLogSink(first);
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

}  // namespace
