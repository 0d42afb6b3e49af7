// Element trees: the thirteen value types, the size-probe protocol, navigation,
// search, creation, detach, copy and bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/engine.h"
#include "broker_test_util.h"

using namespace brokertest;

namespace {

// Gives each test a new message with an empty tree. The members are initialised in declaration
// order, so scope has to stay ahead of msg, and msg ahead of root. The -1 in rc is there to be
// overwritten: a call that never stores its return code leaves it visible.
class BrokerTree : public ::testing::Test {
  protected:
    cni::MessageScope scope;
    CciMessage* msg = scope.newMessage();
    CciElement* root = cniRootElement(nullptr, msg);
    int rc = -1;
};

// One value type: a setter call and a check of the getter's result.
struct ValueCase {
    const char* name;
    // The type cniElementValueType must report after set has run, and also the key getterRc uses
    // to pick the matching getter.
    int type;
    std::function<void(int*, CciElement*)> set;
    std::function<void(CciElement*)> check;
};

// Compares field by field, so any padding bytes in the struct do not count. Exact float comparison
// works because the seconds used here, such as 60.5, have an exact binary form.
bool sameTime(const CCI_TIME& a, const CCI_TIME& b) {
    return a.hour == b.hour && a.minute == b.minute && a.seconds == b.seconds;
}
bool sameTimestamp(const CCI_TIMESTAMP& a, const CCI_TIMESTAMP& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.seconds == b.seconds;
}

// Builds one case for each value type. The lambdas capture the local samples by value because they
// run after this function has returned.
std::vector<ValueCase> valueCases() {
    // The seconds go past 59 on purpose: 60.5 must be accepted, as in a leap second.
    const CCI_TIME t{23, 59, 60.5f};
    // A leap day, valid because 2024 is divisible by 4 and is not a century year.
    const CCI_DATE d{2024, 2, 29};
    const CCI_TIMESTAMP ts{1999, 12, 31, 0, 1, 2.25f};
    // The non-zero fields are all negative. Zeros may stand between them, but a mix of positive
    // and negative fields is refused, as the bad-input test shows.
    const CCI_INTERVAL iv{-1, 0, -3, 0, -5, -6.5f};
    // Zero bytes at both ends would be lost if the value were handled as a terminated string
    // instead of by its length.
    const std::vector<CciByte> bytes{0x00, 0x0A, 0xFF, 0x00};
    // Several samples sit where a careless conversion would show. BOOL is set with 7 and must read
    // back as CCI_TRUE, -9007199254740993 is one beyond what a double can hold exactly, and
    // -1.5e300 is outside the range of a float.
    return {
        {"BOOL", CCI_VALUE_TYPE_BOOL,
         [](int* rc, CciElement* e) { cniSetElementBooleanValue(rc, e, 7); },
         [](CciElement* e) { EXPECT_EQ(cniElementBooleanValue(nullptr, e), CCI_TRUE); }},
        {"INTEGER", CCI_VALUE_TYPE_INTEGER,
         [](int* rc, CciElement* e) { cniSetElementIntegerValue(rc, e, -9007199254740993LL); },
         [](CciElement* e) { EXPECT_EQ(cniElementIntegerValue(nullptr, e), -9007199254740993LL); }},
        {"REAL", CCI_VALUE_TYPE_REAL,
         [](int* rc, CciElement* e) { cniSetElementRealValue(rc, e, -1.5e300); },
         [](CciElement* e) { EXPECT_EQ(cniElementRealValue(nullptr, e), -1.5e300); }},
        {"DECIMAL", CCI_VALUE_TYPE_DECIMAL,
         [](int* rc, CciElement* e) { cniSetElementDecimalValue(rc, e, W("-12.50").data()); },
         [](CciElement* e) {
             CciChar buf[16];
             // Text getters count the terminator: "-12.50" has 6 characters, so the result is 7.
             // The cci converters, by contrast, return the length without it.
             EXPECT_EQ(cniElementDecimalValue(nullptr, e, buf, 16), 7);
             EXPECT_EQ(narrow(buf), "-12.50");
         }},
        {"CHAR", CCI_VALUE_TYPE_CHAR,
         [](int* rc, CciElement* e) { cniSetElementCharacterValue(rc, e, W("REPLYQ").data(), 6); },
         [](CciElement* e) {
             CciChar buf[16];
             // The setter was given a length of 6 without the terminator, and the getter still
             // returns 7 with it.
             EXPECT_EQ(cniElementCharacterValue(nullptr, e, buf, 16), 7);
             EXPECT_EQ(narrow(buf), "REPLYQ");
         }},
        {"TIME", CCI_VALUE_TYPE_TIME,
         [t](int* rc, CciElement* e) { cniSetElementTimeValue(rc, e, t); },
         [t](CciElement* e) { EXPECT_TRUE(sameTime(cniElementTimeValue(nullptr, e), t)); }},
        {"GMTTIME", CCI_VALUE_TYPE_GMTTIME,
         [t](int* rc, CciElement* e) { cniSetElementGmtTimeValue(rc, e, t); },
         [t](CciElement* e) { EXPECT_TRUE(sameTime(cniElementGmtTimeValue(nullptr, e), t)); }},
        {"DATE", CCI_VALUE_TYPE_DATE,
         [d](int* rc, CciElement* e) { cniSetElementDateValue(rc, e, d); },
         [d](CciElement* e) {
             CCI_DATE r = cniElementDateValue(nullptr, e);
             // Comparing raw bytes demands that the whole struct comes back unchanged, not only
             // its three dates fields.
             EXPECT_EQ(std::memcmp(&r, &d, sizeof d), 0);
         }},
        {"TIMESTAMP", CCI_VALUE_TYPE_TIMESTAMP,
         [ts](int* rc, CciElement* e) { cniSetElementTimestampValue(rc, e, ts); },
         [ts](CciElement* e) {
             EXPECT_TRUE(sameTimestamp(cniElementTimestampValue(nullptr, e), ts));
         }},
        {"GMTTIMESTAMP", CCI_VALUE_TYPE_GMTTIMESTAMP,
         [ts](int* rc, CciElement* e) { cniSetElementGmtTimestampValue(rc, e, ts); },
         [ts](CciElement* e) {
             EXPECT_TRUE(sameTimestamp(cniElementGmtTimestampValue(nullptr, e), ts));
         }},
        {"INTERVAL", CCI_VALUE_TYPE_INTERVAL,
         [iv](int* rc, CciElement* e) { cniSetElementIntervalValue(rc, e, iv); },
         [iv](CciElement* e) {
             CCI_INTERVAL r = cniElementIntervalValue(nullptr, e);
             EXPECT_EQ(std::memcmp(&r, &iv, sizeof iv), 0);
         }},
        {"BYTEARRAY", CCI_VALUE_TYPE_BYTEARRAY,
         [bytes](int* rc, CciElement* e) { cniSetElementByteArrayValue(rc, e, bytes.data(), 4); },
         [bytes](CciElement* e) {
             CciByte buf[8];
             // Binary values have no terminator, so 4 bytes in give 4 out. A failed ASSERT leaves
             // only this lambda, which is enough to keep the next line from reading unset bytes.
             ASSERT_EQ(cniElementByteArrayValue(nullptr, e, buf, 8), 4);
             EXPECT_EQ(std::vector<CciByte>(buf, buf + 4), bytes);
         }},
        {"BITARRAY", CCI_VALUE_TYPE_BITARRAY,
         [bytes](int* rc, CciElement* e) { cniSetElementBitArrayValue(rc, e, bytes.data(), 4); },
         [bytes](CciElement* e) {
             CciByte buf[8];
             // The length handed to the bit array setter comes back as it was given, and the
             // comparison below covers that many bytes.
             ASSERT_EQ(cniElementBitArrayValue(nullptr, e, buf, 8), 4);
             EXPECT_EQ(std::vector<CciByte>(buf, buf + 4), bytes);
         }},
    };
}

// Calls the getter of `type` on e and returns its return code.
int getterRc(int type, CciElement* e) {
    // Stays -1 if type matches no case below, so an unhandled type cannot pass for either a
    // success or CCI_INV_VALUE_TYPE.
    int rc = -1;
    // Both buffers are larger than any sample value, so a wrong-type result cannot be confused
    // with CCI_BUFFER_TOO_SMALL.
    CciChar c[64];
    CciByte b[64];
    switch (type) {
        case CCI_VALUE_TYPE_BOOL:
            cniElementBooleanValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_INTEGER:
            cniElementIntegerValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_REAL:
            cniElementRealValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_DECIMAL:
            cniElementDecimalValue(&rc, e, c, 64);
            break;
        case CCI_VALUE_TYPE_CHAR:
            cniElementCharacterValue(&rc, e, c, 64);
            break;
        case CCI_VALUE_TYPE_TIME:
            cniElementTimeValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_GMTTIME:
            cniElementGmtTimeValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_DATE:
            cniElementDateValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_TIMESTAMP:
            cniElementTimestampValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            cniElementGmtTimestampValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_INTERVAL:
            cniElementIntervalValue(&rc, e);
            break;
        case CCI_VALUE_TYPE_BYTEARRAY:
            cniElementByteArrayValue(&rc, e, b, 64);
            break;
        case CCI_VALUE_TYPE_BITARRAY:
            cniElementBitArrayValue(&rc, e, b, 64);
            break;
    }
    return rc;
}

// Checks the full grid: each of the 13 elements is read by its own getter and then refused by the
// 12 others, which makes 156 mismatched reads. Types sharing a struct, such as TIME and GMTTIME,
// must still be told apart.
TEST_F(BrokerTree, EveryValueTypeReadsBackAndOnlyThroughItsOwnGetter) {
    auto cases = valueCases();
    // Stops the test if a type is dropped from the table, since the loops below would otherwise
    // pass with less coverage.
    ASSERT_EQ(cases.size(), 13u);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        CciElement* e = add(root, c.name, CCI_ELEMENT_TYPE_NAME_VALUE);
        c.set(&rc, e);
        ASSERT_EQ(rc, CCI_SUCCESS);
        EXPECT_EQ(cniElementValueType(&rc, e), c.type);
        c.check(e);
        for (const ValueCase& other : cases) {
            if (other.type == c.type)
                continue;
            EXPECT_EQ(getterRc(other.type, e), CCI_INV_VALUE_TYPE) << "getter of " << other.name;
        }
    }
    // An element without a value refuses every getter.
    CciElement* bare = add(root, "bare");
    // Having element type NAME_VALUE is not what gives an element a value type. Until a value is
    // set the type is UNKNOWN, and that matches none of the getters.
    EXPECT_EQ(cniElementValueType(&rc, bare), CCI_VALUE_TYPE_UNKNOWN);
    for (const ValueCase& c : cases)
        EXPECT_EQ(getterRc(c.type, bare), CCI_INV_VALUE_TYPE) << c.name;
}

// Runs the same three calls on each kind of variable-length result: far too small, one unit short,
// and an exact fit. Only the last may write, and none may write beyond the room it was offered.
TEST_F(BrokerTree, TooSmallBuffersReportTheSizeNeededAndStayUntouched) {
    CciElement* e = add(root, "ReplyToQ", CCI_ELEMENT_TYPE_NAME_VALUE);
    // A length of -1 makes the setter read up to the terminator that W adds, so "QUEUE" is stored
    // as 5 characters.
    cniSetElementCharacterValue(&rc, e, W("QUEUE").data(), -1);
    CciElement* d = add(root, "d", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementDecimalValue(&rc, d, W("3.25").data());
    CciElement* b = add(root, "b", CCI_ELEMENT_TYPE_NAME_VALUE);
    const CciByte three[] = {1, 2, 3};
    cniSetElementByteArrayValue(&rc, b, three, 3);

    struct Probe {
        const char* what;
        std::function<int(int*, CciChar*, int)> call;  // buffer in CciChar units
        // The smallest buffer that succeeds, in CciChar units. Text includes its terminator:
        // "ReplyToQ" needs 8 + 1 = 9, "QUEUE" 5 + 1 = 6 and "3.25" 4 + 1 = 5.
        int needed;
    };
    std::vector<Probe> probes = {
        {"name", [&](int* r, CciChar* buf, int n) { return cniElementName(r, e, buf, n); }, 9},
        {"char",
         [&](int* r, CciChar* buf, int n) { return cniElementCharacterValue(r, e, buf, n); }, 6},
        {"decimal",
         [&](int* r, CciChar* buf, int n) { return cniElementDecimalValue(r, d, buf, n); }, 5},
        {"bytes (counted in bytes)",
         [&](int* r, CciChar* buf, int n) {
             // Converts units to bytes, as this getter counts bytes. One unit offers 2 bytes, too
             // few for 3, and two units offer 4, which is enough.
             return cniElementByteArrayValue(r, b, reinterpret_cast<CciByte*>(buf), n * 2);
         },
         2},  // 3 bytes need two CciChar units of buffer
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.what);
        CciChar buf[16];
        // A known pattern in the whole array lets the checks below detect a write at any position,
        // including beyond the size passed in.
        std::fill(std::begin(buf), std::end(buf), 0xABCD);
        int r = -1;
        // One unit is too small for all four probes, because the least any of them needs is 2.
        int size = p.call(&r, buf, 1);  // the 2-byte probe
        EXPECT_EQ(r, CCI_BUFFER_TOO_SMALL);
        for (CciChar c : buf) ASSERT_EQ(c, 0xABCD) << "a probe wrote into its buffer";
        r = -1;
        // Offers one unit less than needed. For the name that is 8 of 9, so a getter that forgot
        // to count the terminator would wrongly succeed here.
        size = p.call(&r, buf, p.needed - 1 > 0 ? p.needed - 1 : 0);
        if (p.needed > 1) {
            EXPECT_EQ(r, CCI_BUFFER_TOO_SMALL);
        }
        // The first unit outside the room just offered: for the name, buf[8] after a call with 8.
        EXPECT_EQ(buf[p.needed - 1 > 0 ? p.needed - 1 : 0], 0xABCD);
        r = -1;
        size = p.call(&r, buf, p.needed);
        EXPECT_EQ(r, CCI_SUCCESS);
        // For the byte array 4 bytes were offered and 3 are used, so buf[2] is the first unit that
        // must keep the pattern.
        EXPECT_EQ(buf[p.needed], 0xABCD) << "wrote past the buffer";
        (void)size;
    }
    // With a null buffer and size 0 the getter only reports the size, here 3 bytes and not the 2
    // units from the table.
    EXPECT_EQ(cniElementByteArrayValue(&rc, b, nullptr, 0), 3);
    EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
    EXPECT_EQ(cniElementName(&rc, e, nullptr, 0), 9);
    CciElement* unnamed = add(root, "");
    CciChar one[1] = {0xABCD};
    // An empty name still needs room for its terminator, so the size is 1 and one unit is enough.
    EXPECT_EQ(cniElementName(&rc, unnamed, one, 1), 1);
    EXPECT_EQ(one[0], 0);
}

// Reads the text through a snapshot of the element rather than through a getter. The setters are
// given a null return-code pointer, so a rejected value would show up only as a wrong text.
TEST_F(BrokerTree, ValuesHaveATextForm) {
    struct Case {
        std::function<void(CciElement*)> set;
        const char* text;
    } cases[] = {
        {[](CciElement* e) { cniSetElementBooleanValue(nullptr, e, 0); }, "FALSE"},
        {[](CciElement* e) { cniSetElementIntegerValue(nullptr, e, -5000000000LL); },
         "-5000000000"},
        {[](CciElement* e) {
             cniSetElementDateValue(nullptr, e, CCI_DATE{2001, 2, 3});
         },
         "2001-02-03"},
        {[](CciElement* e) {
             // A fraction is printed with three digits, so 7.25 becomes "07.250". The timestamp
             // below has whole seconds and prints "00" with no fraction.
             cniSetElementTimeValue(nullptr, e, CCI_TIME{9, 5, 7.25f});
         },
         "09:05:07.250"},
        {[](CciElement* e) {
             cniSetElementTimestampValue(nullptr, e, CCI_TIMESTAMP{1999, 12, 31, 23, 59, 0});
         },
         "1999-12-31T23:59:00"},
        {[](CciElement* e) {
             // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an
             // int. Its sign is printed once for the whole interval, so the years must become
             // 2147483648 without overflowing. Unlike a time, the half second prints as "0.5"
             // without padding.
             cniSetElementIntervalValue(nullptr, e,
                                        CCI_INTERVAL{-2147483647 - 1, 0, -1, 0, 0, -0.5f});
         },
         "-P2147483648Y0M1DT0H0M0.5S"},
        {[](CciElement* e) {
             // Each byte becomes two lower-case hex digits, and the leading zero of 0x0A must be
             // kept.
             const CciByte b[] = {0x0A, 0xFF};
             cniSetElementByteArrayValue(nullptr, e, b, 2);
         },
         "0aff"},
    };
    for (const Case& c : cases) {
        // The elements all share the name "v", which is allowed. Each check uses the handle from
        // add, so the duplicates do not interfere.
        CciElement* e = add(root, "v", CCI_ELEMENT_TYPE_NAME_VALUE);
        c.set(e);
        EXPECT_EQ(cni::snapshot(e).valueText(), c.text);
    }
}

TEST_F(BrokerTree, NavigationFollowsSiblingOrder) {
    CciElement* a = add(root, "A");
    CciElement* b = add(root, "B", CCI_ELEMENT_TYPE_NAME_VALUE);
    CciElement* c = add(root, "C");
    // An element that can hold a value can have children too. This one must not appear when
    // walking the children of root.
    CciElement* inner = add(b, "inner");
    EXPECT_EQ(cniFirstChild(&rc, root), a);
    EXPECT_EQ(cniLastChild(&rc, root), c);
    EXPECT_EQ(cniNextSibling(&rc, a), b);
    EXPECT_EQ(cniPreviousSibling(&rc, c), b);
    // Running off the end is not an error: the result is null while the return code stays
    // CCI_SUCCESS. Loops such as childNames depend on that null to stop.
    EXPECT_EQ(cniNextSibling(&rc, c), nullptr);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(cniParent(&rc, inner), b);
    // The root has no parent, which is how a walk up the tree ends.
    EXPECT_EQ(cniParent(&rc, root), nullptr);
    EXPECT_EQ(cniFirstChild(&rc, a), nullptr);
    EXPECT_EQ(rc, CCI_SUCCESS);
}

// The four children are arranged so that name and type point to different elements: two share the
// name "A" but differ in type, and two can match VALUE. Each case then shows which of the
// candidates comes first under its mode.
TEST_F(BrokerTree, SearchFindsTheFirstMatchInSiblingOrder) {
    CciElement* folderA = add(root, "A", CCI_ELEMENT_TYPE_NAME);
    CciElement* fieldB = add(root, "B", CCI_ELEMENT_TYPE_NAME_VALUE);
    CciElement* fieldA = add(root, "A", CCI_ELEMENT_TYPE_NAME_VALUE);
    CciElement* text = add(root, "", CCI_ELEMENT_TYPE_VALUE);
    struct Case {
        // NAME_AND_TYPE accepts a NAME_VALUE element when NAME is asked for, while EXACT wants the
        // same type. This is why "B" is found as a NAME in one mode and not in the other. TYPE
        // with VALUE likewise stops at fieldB, before the pure value element.
        int mode;
        int type;
        const char* name;
        CciElement* expected;
    } cases[] = {
        {CCI_COMPARE_MODE_NAME_AND_TYPE, CCI_ELEMENT_TYPE_NAME, "A", folderA},
        {CCI_COMPARE_MODE_NAME_AND_TYPE, CCI_ELEMENT_TYPE_NAME, "B",
         fieldB},  // named values are names too
        {CCI_COMPARE_MODE_NAME_AND_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, "A", fieldA},
        {CCI_COMPARE_MODE_NAME_AND_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, "a",
         nullptr},  // case matters
        {CCI_COMPARE_MODE_EXACT, CCI_ELEMENT_TYPE_NAME, "B", nullptr},
        {CCI_COMPARE_MODE_NAME, 0, "A", folderA},
        {CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_VALUE, nullptr, fieldB},
        {CCI_COMPARE_MODE_EXACT, CCI_ELEMENT_TYPE_VALUE, "", text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " name " +
                     (c.name ? c.name : "(null)"));
        // The temporary vector made by W lives until the end of the full expression, so its data
        // pointer is valid during the search.
        EXPECT_EQ(
            cniSearchFirstChild(&rc, root, c.mode, c.type, c.name ? W(c.name).data() : nullptr),
            c.expected);
        // Holds for the cases expecting null as well: finding no match is a success, unlike an
        // unknown mode.
        EXPECT_EQ(rc, CCI_SUCCESS);
    }
    // The search begins after folderA, so folderA does not match itself. B fails on its name, and
    // fieldA passes because a named value also counts as a name.
    EXPECT_EQ(cniSearchNextSibling(&rc, folderA, CCI_COMPARE_MODE_NAME_AND_TYPE,
                                   CCI_ELEMENT_TYPE_NAME, W("A").data()),
              fieldA);
    EXPECT_EQ(cniSearchNextSibling(&rc, fieldA, CCI_COMPARE_MODE_NAME, 0, W("A").data()), nullptr);
    // 9 is not a known mode. The null result alone looks like "not found", so callers need the
    // return code to tell the two apart.
    EXPECT_EQ(cniSearchFirstChild(&rc, root, 9, 0, W("A").data()), nullptr);
    EXPECT_EQ(rc, CCI_INV_OPERATION);
}

TEST_F(BrokerTree, CreationPlacesElementsWhereAsked) {
    CciElement* m = add(root, "M");
    // The new element goes straight into the naming call. Both calls store into rc, so a failed
    // creation would be seen as the naming call's code.
    cniSetElementName(&rc, cniCreateElementAsFirstChild(&rc, root), W("first").data());
    // Before and after are relative to M, not to the ends of the list: "first, M" becomes "first,
    // beforeM, M", and the next line puts afterM directly behind M.
    cniSetElementName(&rc, cniCreateElementBefore(&rc, m), W("beforeM").data());
    cniSetElementName(&rc, cniCreateElementAfter(&rc, m), W("afterM").data());
    cniSetElementName(&rc, cniCreateElementAsLastChild(&rc, root), W("last").data());
    EXPECT_EQ(childNames(root),
              (std::vector<std::string>{"first", "beforeM", "M", "afterM", "last"}));
    CciElement* fresh = cniCreateElementAsLastChild(&rc, m);
    // Creation sets neither an element type nor a value type, which is why the add helper sets the
    // type itself.
    EXPECT_EQ(cniElementType(&rc, fresh), CCI_ELEMENT_TYPE_UNKNOWN);
    EXPECT_EQ(cniElementValueType(&rc, fresh), CCI_VALUE_TYPE_UNKNOWN);
    // The root cannot have siblings, so this is refused and returns null.
    EXPECT_EQ(cniCreateElementAfter(&rc, root), nullptr);
    EXPECT_EQ(rc, CCI_INV_OPERATION);
}

TEST_F(BrokerTree, ParsersCreateTheirFolders) {
    // This parser does more than create a named folder: MsgId is found below although the test
    // never adds it.
    CciElement* md = cniCreateElementAsLastChildUsingParser(&rc, root, W("MQMD").data());
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(nameOf(md), "MQMD");
    CciElement* msgId = cniSearchFirstChild(&rc, md, CCI_COMPARE_MODE_NAME_AND_TYPE,
                                            CCI_ELEMENT_TYPE_NAME_VALUE, W("MsgId").data());
    ASSERT_NE(msgId, nullptr);
    CciByte id[24];
    // The field already holds a 24-byte value, so the getter succeeds without a setter having been
    // called.
    EXPECT_EQ(cniElementByteArrayValue(&rc, msgId, id, 24), 24);
    CciElement* xml = cniCreateElementAsLastChildUsingParser(&rc, root, W("XML").data());
    EXPECT_EQ(cniElementType(&rc, xml), CCI_ELEMENT_TYPE_XML_BODY);
    EXPECT_EQ(nameOf(xml), "XML");
    // The parser name need not equal the folder name: "none" yields a folder called "BLOB".
    CciElement* blob = cniCreateElementAsLastChildUsingParser(&rc, root, W("none").data());
    EXPECT_EQ(nameOf(blob), "BLOB");
    EXPECT_EQ(cniCreateElementAsLastChildUsingParser(&rc, root, W("JSON").data()), nullptr);
    EXPECT_EQ(rc, CCI_INV_PARSER);
    // Three entries for four requests: the refused "JSON" parser must not leave a half-made
    // element under root.
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"MQMD", "XML", "BLOB"}));
}

TEST_F(BrokerTree, DetachedElementsCanBeAddedBackAndTheRootStays) {
    CciElement* a = add(root, "A");
    CciElement* b = add(root, "B");
    add(b, "b1");
    CciElement* c = add(root, "C");
    // Unlinks B together with its subtree. The handle stays usable, which the reads of b below
    // rely on.
    cniDetach(&rc, b);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(cniParent(&rc, b), nullptr);
    EXPECT_EQ(childNames(b), std::vector<std::string>{"b1"});
    cniDetach(&rc, b);  // again: nothing happens
    EXPECT_EQ(rc, CCI_SUCCESS);
    cniAddAsLastChild(&rc, c, b);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(childNames(c), std::vector<std::string>{"B"});
    // B now sits under C. An element must be detached before it can be added elsewhere, so it
    // never has two parents.
    cniAddAsLastChild(&rc, a, b);  // attached: refused
    EXPECT_EQ(rc, CCI_INV_OPERATION);
    cniDetach(&rc, root);
    EXPECT_EQ(rc, CCI_INV_OPERATION);
    // An element detached from one message and added to another moves with it.
    CciMessage* other = scope.newMessage();
    // C takes its child B and grandchild b1 along, so the deletion below must leave the whole
    // chain alone.
    cniDetach(&rc, c);
    cniAddAsLastChild(&rc, cniRootElement(&rc, other), c);
    EXPECT_EQ(childNames(cniRootElement(&rc, other)), std::vector<std::string>{"C"});
    int deleteRc = -1;
    // The handles msg, root and a are dead from here on, so the last check goes through c, which
    // now belongs to the other message.
    cniDeleteMessage(&deleteRc, msg);  // frees A only; C and B live on in other
    EXPECT_EQ(deleteRc, CCI_SUCCESS);
    EXPECT_EQ(nameOf(cniFirstChild(&rc, c)), "B");
}

TEST_F(BrokerTree, CopyIsDeepAndIndependent) {
    CciElement* src = add(root, "src");
    CciElement* f = add(src, "f", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementIntegerValue(&rc, f, 5);
    CciElement* g = add(src, "g");
    add(g, "g1", CCI_ELEMENT_TYPE_NAME_VALUE);
    CciMessage* other = scope.newMessage();
    CciElement* target = cniRootElement(&rc, other);
    add(target, "existing");
    // Copies the children of src, not src itself: target gains f and g after its existing child,
    // and no element named "src".
    cniCopyElementTree(&rc, src, target);
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(childNames(target), (std::vector<std::string>{"existing", "f", "g"}));
    // The snapshot is a separate value whose at() takes a dotted path, so "g.g1" goes down two
    // levels.
    cni::Element copy = cni::snapshot(target);
    EXPECT_EQ(copy.at("f").integerValue, 5);
    EXPECT_EQ(copy.at("g.g1").elementType, CCI_ELEMENT_TYPE_NAME_VALUE);
    // Changing the source after the copy shows that the value was not shared: the copy must still
    // hold 5.
    cniSetElementIntegerValue(&rc, f, 6);
    EXPECT_EQ(cni::snapshot(target).at("f").integerValue, 5);
    // g lies below src, which lies below root, so this copy would have to include its own growing
    // target. It is refused instead.
    cniCopyElementTree(&rc, root, g);  // into its own subtree
    EXPECT_EQ(rc, CCI_INV_OPERATION);
}

// A small tree whose names and texts are too long for inline storage.
void buildOrder(CciElement* parent, int items) {
    int rc = 0;
    CciElement* order = add(parent, "PurchaseOrderHeader");
    for (int i = 0; i < items; ++i) {
        CciElement* item = add(order, "OrderLineItem" + std::to_string(i));
        CciElement* sku = add(item, "StockKeepingUnit", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementCharacterValue(&rc, sku, W("SKU-0000000000-" + std::to_string(i)).data(), -1);
        CciElement* id = add(item, "CorrelationIdentifier", CCI_ELEMENT_TYPE_NAME_VALUE);
        // The fill byte is i reduced to 8 bits, so item 256 gets the same bytes as item 0. Their
        // names and texts still differ.
        std::vector<CciByte> bytes(24, static_cast<CciByte>(i));
        cniSetElementByteArrayValue(&rc, id, bytes.data(), 24);
    }
}

// One line per element of e's subtree in pre-order: depth, name, type and the
// value (the trees here hold CHAR and BYTEARRAY values only). Iterative, so
// that deep trees cost no more than wide ones.
std::string dumpOf(CciElement* top) {
    std::string out;
    int rc = 0;
    int depth = 0;
    for (CciElement* e = top; e;) {
        out += std::to_string(depth) + " " + nameOf(e) + " " +
               std::to_string(cniElementType(&rc, e)) + " ";
        if (cniElementValueType(&rc, e) == CCI_VALUE_TYPE_CHAR) {
            // The fixed buffers are enough for the values these tests build, the longest of which
            // have about 40 characters or bytes. A longer one would need more room here.
            CciChar text[64];
            cniElementCharacterValue(&rc, e, text, 64);
            out += narrow(text);
        } else if (cniElementValueType(&rc, e) == CCI_VALUE_TYPE_BYTEARRAY) {
            CciByte bytes[64];
            int n = cniElementByteArrayValue(&rc, e, bytes, 64);
            for (int i = 0; i < n; ++i) out += std::to_string(bytes[i]) + ",";
        }
        out += "\n";
        // Children come before siblings, which gives the pre-order. The continue skips the climb
        // below.
        if (CciElement* child = cniFirstChild(&rc, e)) {
            e = child;
            ++depth;
            continue;
        }
        // Climbs until some ancestor has a next sibling, lowering depth at each step. Stopping at
        // top keeps the walk inside the subtree even when top has siblings of its own.
        while (e != top && !cniNextSibling(&rc, e)) {
            e = cniParent(&rc, e);
            --depth;
        }
        // Being back at top means that everything has been visited. For a top with children a and
        // b, where a has a child a1, the walk goes a, a1, up to a, then b, and after b it climbs
        // to top and ends. A top without children ends here at once.
        e = e == top ? nullptr : cniNextSibling(&rc, e);
    }
    return out;
}

// Copied elements moved to other messages, one in another message context,
// survive every order in which the messages holding them go.
TEST(BrokerTreeCopy, MovedCopiesSurviveEveryOrderOfDeletion) {
    // The first three values index messages, and all four index expected and gone. kOtherContext
    // has no entry in messages because its message belongs to otherScope.
    enum Holder { kSource, kCopy, kTarget, kOtherContext };
    // Must start in ascending order: next_permutation returns false after the last ordering, so
    // only a sorted start visits all 4! = 24.
    std::vector<int> order{kSource, kCopy, kTarget, kOtherContext};
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        int rc = 0;
        // Built anew for every ordering, since each pass destroys all the messages it made.
        cni::MessageScope scope;
        // Held by pointer so that this context can end at any point of the ordering, before or
        // after the messages of scope.
        auto otherScope = std::make_unique<cni::MessageScope>();
        CciMessage* messages[3] = {scope.newMessage(), scope.newMessage(), scope.newMessage()};
        CciElement* source = cniRootElement(&rc, messages[kSource]);
        buildOrder(source, 5);
        CciMessage* other = otherScope->newMessage();
        cniCopyElementTree(&rc, source, cniRootElement(&rc, messages[kCopy]));
        ASSERT_EQ(rc, CCI_SUCCESS);
        CciElement* header = cniFirstChild(&rc, cniRootElement(&rc, messages[kCopy]));
        // All three lines are looked up before any is detached, because detaching changes the
        // sibling links. The second child is OrderLineItem1, two steps on is OrderLineItem3, and
        // then OrderLineItem4.
        CciElement* line1 = cniNextSibling(&rc, cniFirstChild(&rc, header));
        CciElement* line3 = cniNextSibling(&rc, cniNextSibling(&rc, line1));
        CciElement* line4 = cniNextSibling(&rc, line3);
        // Leaves items 0 and 2 under the copied header. Each detached item keeps its two fields.
        for (CciElement* e : {line1, line3, line4}) cniDetach(&rc, e);
        cniAddAsLastChild(&rc, cniRootElement(&rc, messages[kTarget]), line1);
        cniAddAsLastChild(&rc, cniRootElement(&rc, other), line3);
        // line4 stays detached from the copy.
        std::string expected[4] = {dumpOf(source), dumpOf(header),
                                   dumpOf(cniRootElement(&rc, messages[kTarget])),
                                   dumpOf(cniRootElement(&rc, other))};
        // Recorded separately because no dump of the copy's tree reaches line4 any more.
        std::string detached = dumpOf(line4);
        // Guards against a silent failure of the moves: two empty roots would match their own
        // dumps in every ordering.
        EXPECT_NE(expected[kTarget].find("OrderLineItem1"), std::string::npos);
        EXPECT_NE(expected[kOtherContext].find("OrderLineItem3"), std::string::npos);
        bool gone[4] = {};
        for (int holder : order) {
            // Ending the scope takes its message and the whole context with it, whereas the other
            // branch deletes one message and leaves the context running.
            if (holder == kOtherContext)
                otherScope.reset();
            else
                cniDeleteMessage(&rc, messages[holder]);
            gone[holder] = true;
            // After each deletion all the remaining holders are dumped again, so a block freed too
            // early is noticed at the step that freed it. Holders already gone are skipped because
            // their handles are dead.
            if (!gone[kSource]) {
                EXPECT_EQ(dumpOf(cniRootElement(&rc, messages[kSource])), expected[kSource]);
            }
            if (!gone[kCopy]) {
                EXPECT_EQ(dumpOf(header), expected[kCopy]);
                // The detached line4 is checked only while the copy's message exists, since it was
                // not moved to another one.
                EXPECT_EQ(dumpOf(line4), detached);
            }
            if (!gone[kTarget]) {
                EXPECT_EQ(dumpOf(cniRootElement(&rc, messages[kTarget])), expected[kTarget]);
            }
            if (!gone[kOtherContext]) {
                EXPECT_EQ(dumpOf(cniRootElement(&rc, other)), expected[kOtherContext]);
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// Deep, wide and small trees, copied and copied again from the copy after the
// first copy is gone.
TEST(BrokerTreeCopy, CopiesOfCopiesMatchTheirSourceAtEveryShape) {
    struct Shape {
        const char* what;
        // Receives Top, not the root, so Top is counted in addition to whatever a shape builds.
        std::function<void(CciElement*)> build;
    } shapes[] = {
        {"one leaf", [](CciElement* r) { add(r, "leaf"); }},
        {"two leaves",
         [](CciElement* r) {
             add(r, "a");
             add(r, "b");
         }},
        {"64 children",
         [](CciElement* r) {
             // Top and these 63 children make 64 elements below the root. The next shape adds one
             // more child, for 65.
             for (int i = 0; i < 63; ++i) add(r, "c" + std::to_string(i));
         }},
        {"65 children",
         [](CciElement* r) {
             for (int i = 0; i < 64; ++i) add(r, "c" + std::to_string(i));
         }},
        {"1000 wide",
         [](CciElement* r) {
             for (int i = 0; i < 1000; ++i) add(r, "c" + std::to_string(i));
         }},
        {"1000 deep",
         [](CciElement* r) {
             // Reassigning r to the new element makes it the parent of the next, so the tree is a
             // single chain. A copy or deletion that recursed would need 1000 nested calls here.
             for (int i = 0; i < 1000; ++i) r = add(r, "d" + std::to_string(i));
         }},
        {"wide and deep", [](CciElement* r) { buildOrder(add(r, "Orders"), 300); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        int rc = 0;
        cni::MessageScope scope;
        CciMessage* source = scope.newMessage();
        CciElement* top = add(cniRootElement(&rc, source), "Top");
        shape.build(top);
        CciMessage* first = scope.newMessage();
        // Going from root to root copies Top and everything beneath it, because the children of
        // the source element are what gets copied.
        cniCopyElementTree(&rc, cniRootElement(&rc, source), cniRootElement(&rc, first));
        ASSERT_EQ(rc, CCI_SUCCESS);
        CciMessage* second = scope.newMessage();
        cniCopyElementTree(&rc, cniRootElement(&rc, first), cniRootElement(&rc, second));
        ASSERT_EQ(rc, CCI_SUCCESS);
        // The first copy goes before the comparison, so anything the second copy still borrowed
        // from it would be lost by then.
        cniDeleteMessage(&rc, first);
        EXPECT_EQ(dumpOf(cniRootElement(&rc, second)), dumpOf(cniRootElement(&rc, source)));
        // The source goes first; the copy stays whole and editable.
        cniDeleteMessage(&rc, source);
        CciElement* copied = cniFirstChild(&rc, cniRootElement(&rc, second));
        EXPECT_EQ(nameOf(copied), "Top");
        // Adding to the copy after both earlier messages are gone shows that it can still grow,
        // not just be read.
        add(copied, "added");
        EXPECT_EQ(childNames(copied).back(), "added");
    }
}

// Names, texts and byte arrays of every length around what an element holds
// in place: a copy keeps its own whatever happens to the source afterwards.
TEST(BrokerTreeCopy, CopiedNamesAndValuesStayIndependentAtEveryLength) {
    // Includes neighbouring lengths such as 11, 12, 13 and 24, 25, so that values just below, at
    // and just above a limit are all copied. Length 0 covers an empty name, text and byte array.
    for (std::size_t length : {0, 1, 11, 12, 13, 24, 25, 40}) {
        SCOPED_TRACE(length);
        int rc = 0;
        cni::MessageScope scope;
        CciMessage* source = scope.newMessage();
        CciElement* top = add(cniRootElement(&rc, source), "Top");
        std::string name(length, 'n'), text(length, 't');
        std::vector<CciByte> bytes(length, 0xab);
        CciElement* named = add(top, name, CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementCharacterValue(&rc, named, W(text).data(), -1);
        CciElement* binary = add(top, "b", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementByteArrayValue(&rc, binary, bytes.data(), static_cast<int>(length));
        CciMessage* copy = scope.newMessage();
        cniCopyElementTree(&rc, cniRootElement(&rc, source), cniRootElement(&rc, copy));
        ASSERT_EQ(rc, CCI_SUCCESS);
        // Taken from the copy before the source is touched, and used as the reference for both
        // later comparisons.
        const std::string expected = dumpOf(cniRootElement(&rc, copy));
        EXPECT_EQ(expected, dumpOf(cniRootElement(&rc, source)));
        // Equal dumps alone would not reveal a name or text missing from both trees, so the
        // expected line is also looked for in full.
        EXPECT_NE(
            expected.find(name + " " + std::to_string(CCI_ELEMENT_TYPE_NAME_VALUE) + " " + text),
            std::string::npos);
        // The source changes, then goes; the copy stays as it was.
        cniSetElementName(&rc, named, W(name + "x").data());
        cniSetElementCharacterValue(&rc, named, W("x" + text).data(), -1);
        std::vector<CciByte> other(length + 1, 0x01);
        // Both the length and the content differ from before, so either one leaking into the copy
        // changes its dump.
        cniSetElementByteArrayValue(&rc, binary, other.data(), static_cast<int>(other.size()));
        EXPECT_EQ(dumpOf(cniRootElement(&rc, copy)), expected);
        cniDeleteMessage(&rc, source);
        EXPECT_EQ(dumpOf(cniRootElement(&rc, copy)), expected);
    }
}

TEST_F(BrokerTree, BadInputGivesReturnCodesAndChangesNothing) {
    // The failing setters below aim at this element, so its name and date show whether a refused
    // call changed anything.
    CciElement* e = add(root, "keep", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementDateValue(&rc, e, CCI_DATE{2001, 2, 3});
    struct Case {
        const char* what;
        // Receives the return-code pointer as an argument so that the loop can run the same call
        // with a real pointer and with null.
        std::function<void(int*)> call;
        int expected;
    } cases[] = {
        {"first child of null", [](int* r) { EXPECT_EQ(cniFirstChild(r, nullptr), nullptr); },
         CCI_INV_HANDLE},
        {"message as element",
         [&](int* r) { EXPECT_EQ(cniFirstChild(r, reinterpret_cast<CciElement*>(msg)), nullptr); },
         CCI_INV_HANDLE},
        {"create under null",
         [](int* r) { EXPECT_EQ(cniCreateElementAsLastChild(r, nullptr), nullptr); },
         CCI_INV_HANDLE},
        {"name of null", [](int* r) { cniSetElementName(r, nullptr, nullptr); }, CCI_INV_HANDLE},
        {"over-long name",
         [&](int* r) {
             // One character over the limit, the shortest name that must be refused.
             cniSetElementName(r, e, W(std::string(CCI_MAX_NAME_LENGTH + 1, 'x')).data());
         },
         CCI_INV_NAME},
        {"February 30th",
         [&](int* r) {
             cniSetElementDateValue(r, e, CCI_DATE{2001, 2, 30});
         },
         CCI_INV_VALUE},
        {"hour 24",
         [&](int* r) {
             // Hours end at 23, although seconds may go beyond 59 as the 60.5 in valueCases shows.
             cniSetElementTimeValue(r, e, CCI_TIME{24, 0, 0});
         },
         CCI_INV_VALUE},
        {"decimal text", [&](int* r) { cniSetElementDecimalValue(r, e, W("1.2.3").data()); },
         CCI_INV_VALUE},
        {"mixed-sign interval",
         [&](int* r) {
             // One year and minus one month disagree in sign. Zero fields do not count towards
             // either sign.
             cniSetElementIntervalValue(r, e, CCI_INTERVAL{1, -1, 0, 0, 0, 0});
         },
         CCI_INV_VALUE},
        {"negative byte length", [&](int* r) { cniSetElementByteArrayValue(r, e, nullptr, -1); },
         CCI_INV_VALUE},
        {"null bytes", [&](int* r) { cniSetElementByteArrayValue(r, e, nullptr, 2); },
         CCI_INV_DATA_POINTER},
        {"search without name",
         [&](int* r) { cniSearchFirstChild(r, root, CCI_COMPARE_MODE_NAME, 0, nullptr); },
         CCI_INV_DATA_POINTER},
        {"null parser name",
         [&](int* r) { cniCreateElementAsLastChildUsingParser(r, root, nullptr); },
         CCI_INV_DATA_POINTER},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a call that stores nothing cannot pass on the code of the case
        // before.
        int r = -1;
        c.call(&r);
        EXPECT_EQ(r, c.expected) << c.what;
        c.call(nullptr);  // a null return-code pointer is harmless
    }
    EXPECT_EQ(nameOf(e), "keep");
    CCI_DATE kept = cniElementDateValue(&rc, e);
    // The date set at the start must still be there after the February 30th, hour 24 and decimal
    // attempts. A setter that cleared the old value before checking the new one would fail here.
    EXPECT_EQ(kept.day, 3);
}

}  // namespace
