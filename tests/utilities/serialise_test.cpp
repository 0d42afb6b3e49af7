// The serialised element-tree format: exact bytes of the worked examples, the
// growth rule, round trips of every value type, the reader's placement rules,
// and damaged buffers (refused, never read out of bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utilities/fixture.h"
#include "utilities/utilities.h"

using namespace utiltest;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the four bytes as they lie in memory, so the expected records follow the byte order of
// the machine running the test. Nothing is padded, so a word may start at any offset.
void putWord(Bytes& out, uint32_t v) {
    unsigned char b[4];
    memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// Writes one 16-bit unit per input byte and then the terminator: "QM1" gives 8 bytes. It does not
// decode UTF-8, so expected values built with it must be ASCII. The cast keeps a byte above 0x7F
// from being sign-extended.
void putWide(Bytes& out, const char* text) {
    for (const char* p = text;; ++p) {
        CciChar unit = static_cast<unsigned char>(*p);
        unsigned char b[2];
        memcpy(b, &unit, 2);
        out.insert(out.end(), b, b + 2);
        if (*p == '\0')
            break;
    }
}

// One record in host byte order; name null for an unnamed element.
Bytes record(uint32_t depth, uint32_t flags, uint32_t elementType, uint32_t valueType,
             const char* name, const Bytes& value) {
    // Flag bits as the expected records use them: 1 for a name, 2 for a value, 4 for children. A
    // named leaf with a value has 3, a folder with children 5, an unnamed value 2.
    Bytes out;
    // Five words make the fixed 20 bytes, and a name adds two bytes per character plus two for its
    // terminator. "ReplyToQ" gives 20 + 2 * 9 = 38. The value is not counted.
    uint32_t headerLength = 20 + (name ? 2 * (static_cast<uint32_t>(strlen(name)) + 1) : 0);
    putWord(out, headerLength);
    putWord(out, depth);
    putWord(out, flags);
    putWord(out, elementType);
    putWord(out, valueType);
    if (name)
        putWide(out, name);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes wideValue(const char* text) {
    Bytes out;
    putWide(out, text);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    // Records follow each other without padding, so joining the parts gives exactly the layout of
    // a whole tree.
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Serialises element (native mode) and returns the bytes.
Bytes serialise(CciElement* element, bool_t ignoreDTD = FALSE) {
    // These starting values matter: when the call fails it leaves both untouched, and when a
    // left-out DTD gives no records the length is 0. Either way the copy below comes out empty.
    unsigned char* buffer = nullptr;
    unsigned int length = 0;
    // The call hands over a malloc'ed buffer that the caller must release with free. EXPECT is
    // used because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(serialiseSyntaxElements(element, FALSE, ignoreDTD, &buffer, &length), TT_SUCCESS);
    Bytes out(buffer, buffer + length);
    free(buffer);
    return out;
}

// A heap copy of exactly data.size() bytes, so that AddressSanitizer sees any
// read past the end.
struct ExactCopy {
    explicit ExactCopy(const Bytes& data) : size(static_cast<unsigned int>(data.size())) {
        // At least one byte is requested because malloc(0) may return null. The size member still
        // says 0, so a reader that looks at the data anyway is working outside its bounds.
        bytes = static_cast<unsigned char*>(malloc(data.empty() ? 1 : data.size()));
        if (!data.empty())
            memcpy(bytes, data.data(), data.size());
    }
    ~ExactCopy() { free(bytes); }
    unsigned char* bytes;
    unsigned int size;
};

// recordsRead counts successful calls, so after a failure it is also the index of the refused
// record. The position is then the start of that record, and after a full read it equals the data
// size.
struct InflateResult {
    int rc = TT_SUCCESS;
    size_t recordsRead = 0;
    size_t position = 0;  // offset where reading stopped
};

// Drives the reader as the Apply behaviour does.
InflateResult inflateAll(CciElement* target, const Bytes& data, bool_t includeFirstElement) {
    ExactCopy copy(data);
    InflateResult result;
    // The anchor and the level carry the reader's place in the tree from one call to the next, so
    // both must outlive the loop and stay unchanged between calls. The anchor is a copy of the
    // pointer, which leaves target usable for the caller.
    CciElement* anchor = target;
    int level = 0;
    const unsigned char* pos = copy.bytes;
    bool first = true;
    while (pos < copy.bytes + copy.size) {
        const unsigned char* before = pos;
        // The first record is announced as such because its placement differs: includeFirstElement
        // decides whether it becomes a new element after the target or is merged into the target.
        // Later records are placed by their depth.
        result.rc = inflateSyntaxElement(&anchor, copy.bytes, copy.size, &pos, &level,
                                         first ? TRUE : FALSE, includeFirstElement);
        if (result.rc != TT_SUCCESS) {
            EXPECT_EQ(pos, before) << "a failing call leaves the position on its record";
            break;
        }
        EXPECT_GT(pos, before);
        ++result.recordsRead;
        first = false;
    }
    // Kept as an offset because the copied bytes are freed when this function returns, and a
    // pointer into them would dangle.
    result.position = static_cast<size_t>(pos - copy.bytes);
    return result;
}

// Leaves out the element's own name, type and value, so a rebuilt target can be compared with its
// source although the two are named differently.
std::string dumpChildren(CciElement* element) {
    std::string out;
    for (const cni::Element& c : cni::snapshot(element).children) out += c.dump();
    return out;
}

// Loc (folder) with Qm = "QM1" and Id = 0A 0B 0C: worked example 2.
CciElement* buildLocation(CciElement* parent) {
    CciElement* loc = addChild(parent, "Loc", CCI_ELEMENT_TYPE_NAME);
    addChar(loc, "Qm", "QM1");
    CciElement* id = addChild(loc, "Id", CCI_ELEMENT_TYPE_NAME_VALUE);
    const CciByte bytes[] = {0x0A, 0x0B, 0x0C};
    int rc = 0;
    cniSetElementByteArrayValue(&rc, id, bytes, 3);
    return loc;
}

TEST(SerialisedFormat, WorkedExamplesByteForByte) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // Example 1: one NAME_VALUE leaf with a CHAR value.
        CciElement* replyToQ = addChar(r, "ReplyToQ", "REPLYQ");
        Bytes example1 = record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHAR, "ReplyToQ",
                                wideValue("REPLYQ"));
        // 20 fixed bytes, 18 for the name with its terminator and 14 for the value with its
        // terminator. Checking the size first guards the expectation itself against a mistake in
        // the helpers.
        ASSERT_EQ(example1.size(), 52u);
        EXPECT_EQ(serialise(replyToQ), example1);

        // Example 2: three records, the third at offset 62, not a multiple of four.
        Bytes idValue;
        // A byte array starts with its length in a word of its own, as it has no terminator. A
        // CHAR value has no length and ends at its zero unit.
        putWord(idValue, 3);
        idValue.insert(idValue.end(), {0x0A, 0x0B, 0x0C});
        Bytes example2 = concat({
            record(0, 5, CCI_ELEMENT_TYPE_NAME, 0, "Loc", {}),
            record(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHAR, "Qm", wideValue("QM1")),
            record(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BYTEARRAY, "Id", idValue),
        });
        // Loc takes 20 + 8 = 28 bytes, Qm 26 + 8 = 34, which puts Id at offset 62, and Id takes 26
        // + 4 + 3 = 33.
        ASSERT_EQ(example2.size(), 95u);
        EXPECT_EQ(serialise(buildLocation(r)), example2);

        // An unnamed VALUE element: header of 20 bytes, name flag clear.
        CciElement* text = addChar(r, nullptr, "x", CCI_ELEMENT_TYPE_VALUE);
        EXPECT_EQ(serialise(text), record(0, 2, CCI_ELEMENT_TYPE_VALUE, CCI_VALUE_TYPE_CHAR,
                                          nullptr, wideValue("x")));

        // An empty byte array: length field 0 and no data; an element of an
        // unknown type with a CHAR value is kept with its type.
        CciElement* empty = addChild(r, "E", CCI_ELEMENT_TYPE_NAME_VALUE);
        int rc = 0;
        cniSetElementByteArrayValue(&rc, empty, nullptr, 0);
        Bytes zero;
        putWord(zero, 0);
        EXPECT_EQ(serialise(empty),
                  record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BYTEARRAY, "E", zero));
        // The type matches none of the plain element types. It is written unchanged because the
        // value is CHAR; with another value type such an element fails, as the next test shows.
        CciElement* odd = addChar(r, "Odd", "v", 0x03000100);
        EXPECT_EQ(serialise(odd),
                  record(0, 3, 0x03000100, CCI_VALUE_TYPE_CHAR, "Odd", wideValue("v")));
    });
}

TEST(SerialisedFormat, UnknownElementTypeWithoutCharValueFails) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* folder = addChild(root(ev.message), "F", CCI_ELEMENT_TYPE_NAME);
        // A good record comes before the bad one, so the failure happens when part of the output
        // has already been written. That part must be discarded and not handed out.
        addChar(folder, "ok", "1");
        CciElement* bad = addChild(folder, "bad", 0x01000800);
        int rc = 0;
        cniSetElementIntegerValue(&rc, bad, 5);
        // Recognisable starting values, to prove that a failing call writes neither output. The
        // pointer is not a real address and must not be read or freed.
        unsigned char* buffer = reinterpret_cast<unsigned char*>(0x1);
        unsigned int length = 77;
        EXPECT_EQ(serialiseSyntaxElements(folder, FALSE, FALSE, &buffer, &length),
                  TT_UNKNOWN_ELEMENT_TYPE);
        EXPECT_EQ(buffer, reinterpret_cast<unsigned char*>(0x1)) << "nothing handed out";
        EXPECT_EQ(length, 77u);
    });
}

TEST(SerialisedFormat, DtdHeadersAreLeftOutOnRequest) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* dtd = addChar(r, "dtd", "<!DOCTYPE a>", CCI_ELEMENT_TYPE_XML_DTD);
        // The child shows that a left-out DTD takes its whole subtree with it: the output is
        // empty, without a record for "inner".
        addChar(dtd, "inner", "1");
        EXPECT_TRUE(serialise(dtd, TRUE).empty());
        EXPECT_FALSE(serialise(dtd, FALSE).empty());

        // A folder whose only child is a DTD keeps its has-child flag and has no
        // deeper record; the reader accepts that.
        CciElement* folder = addChild(r, "F", CCI_ELEMENT_TYPE_NAME);
        addChar(folder, "dtd2", "<!DOCTYPE b>", CCI_ELEMENT_TYPE_XML_DTD);
        Bytes data = serialise(folder, TRUE);
        // The flag word is 5 although no child record follows. The has-child flag thus describes
        // the source element, and a reader must not wait for a deeper record because of it.
        EXPECT_EQ(data, record(0, 5, CCI_ELEMENT_TYPE_NAME, 0, "F", {}));
        CciElement* target = addChild(r, "T", CCI_ELEMENT_TYPE_NAME);
        InflateResult result = inflateAll(target, data, TRUE);
        EXPECT_EQ(result.rc, TT_SUCCESS);
        // The source folder F stands before T, so an F directly after T can only be the rebuilt
        // one.
        EXPECT_EQ(nameOf(nextSibling(target)), "F");
    });
}

TEST(GrowthRule, GrowsByWholeKilobytesKeepingContentAndOffset) {
    struct Case {
        unsigned int used;
        unsigned int required;
        bool grows;
        unsigned int newCapacity;
    };
    // Starting from 1024 bytes: 1000 + 24 fits exactly and does not grow, one byte more gives
    // 2048. The size is not always the smallest that fits: with 1024 used, a request for 2048 ends
    // at 4096 although 3072 would hold it. Rounding the sum up to the next kilobyte would
    // therefore fail that row.
    const std::vector<Case> cases = {
        {1000, 24, false, 1024}, {1000, 25, true, 2048},   {0, 2048, true, 2048},
        {0, 2049, true, 3072},   {1024, 2048, true, 4096}, {1024, 2049, true, 4096},
        {1024, 1, true, 2048},
    };
    for (const Case& c : cases) {
        unsigned int capacity = ONE_KBYTE;
        auto* buffer = static_cast<unsigned char*>(malloc(capacity));
        // A pattern that changes from byte to byte, so that lost or shifted content is noticed
        // after the buffer has moved.
        for (unsigned int i = 0; i < capacity; ++i) buffer[i] = static_cast<unsigned char>(i * 7);
        unsigned char* pos = buffer + c.used;
        bool_t grew = extendBufferIfRequired(c.required, &buffer, &pos, &capacity);
        EXPECT_EQ(grew != FALSE, c.grows) << c.used << "+" << c.required;
        EXPECT_EQ(capacity, c.newCapacity) << c.used << "+" << c.required;
        // Growing may move the block, so the write position has to be recomputed from the new
        // start with the same offset.
        EXPECT_EQ(pos, buffer + c.used);
        // Compares the whole old kilobyte, including the bytes behind the write position. This
        // must come before the memset, which overwrites everything from c.used on.
        for (unsigned int i = 0; i < ONE_KBYTE; ++i) {
            ASSERT_EQ(buffer[i], static_cast<unsigned char>(i * 7));
        }
        memset(pos, 0xEE, c.required);  // the room is really there (ASan checks)
        free(buffer);
    }
}

TEST(GrowthRule, LengthSlotReservedBeforeGrowthGetsTheRightLength) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* folder = addChild(r, "Big", CCI_ELEMENT_TYPE_NAME);
        // The record takes 28 + 802 = 830 bytes. With the folder's 28 and the blob's header of 30,
        // the length slot starts at 888, still inside the first kilobyte.
        addChar(folder, "pad", std::string(400, 'p').c_str());  // 820 bytes of record
        CciElement* blob = addChild(folder, "blob", CCI_ELEMENT_TYPE_NAME_VALUE);
        std::vector<CciByte> bytes(3000);
        // The period of 251 does not divide 256 or 1024, so a block copied to a place shifted by
        // such an amount would not match.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<CciByte>(i % 251);
        int rc = 0;
        cniSetElementByteArrayValue(&rc, blob, bytes.data(), static_cast<int>(bytes.size()));
        Bytes data = serialise(folder);
        // folder header 28, pad (28 + 802), blob header 30, then the length slot.
        size_t slot = 28 + 28 + 802 + 30;
        ASSERT_EQ(data.size(), slot + 4 + bytes.size());
        uint32_t stored = 0;
        memcpy(&stored, &data[slot], 4);
        EXPECT_EQ(stored, bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + slot + 4));

        CciElement* target = addChild(r, "T", CCI_ELEMENT_TYPE_NAME);
        ASSERT_EQ(inflateAll(target, data, FALSE).rc, TT_SUCCESS);
        EXPECT_EQ(dumpChildren(target), dumpChildren(folder));
    });
}

// A folder holding one child of every value type (and a few element types).
CciElement* buildEveryValueType(CciElement* parent) {
    int rc = 0;
    CciElement* vals = addChild(parent, "Vals", CCI_ELEMENT_TYPE_NAME);
    CciElement* e = addChild(vals, "bool", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementBooleanValue(&rc, e, CCI_TRUE);  // one byte: what follows is unaligned
    e = addChild(vals, "int", CCI_ELEMENT_TYPE_NAME_VALUE);
    // Needs more than 32 bits and is negative, so a narrowed or unsigned copy changes it.
    cniSetElementIntegerValue(&rc, e, -(1LL << 40) - 5);
    e = addChild(vals, "real", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementRealValue(&rc, e, 3.25e-7);
    e = addChild(vals, "dec", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementDecimalValue(&rc, e, Wide("-12.50"));
    // Contains a character of two UTF-8 bytes and one of three, so counting bytes instead of
    // 16-bit units would give a wrong length.
    addChar(vals, "char", "h\xC3\xA9llo \xE2\x82\xAC");
    e = addChild(vals, "time", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementTimeValue(&rc, e, CCI_TIME{13, 5, 7.5f});
    e = addChild(vals, "gmttime", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementGmtTimeValue(&rc, e, CCI_TIME{1, 2, 3.0f});
    e = addChild(vals, "date", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementDateValue(&rc, e, CCI_DATE{2001, 2, 3});
    e = addChild(vals, "ts", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementTimestampValue(&rc, e, CCI_TIMESTAMP{1999, 12, 31, 23, 59, 59.25f});
    e = addChild(vals, "gmtts", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementGmtTimestampValue(&rc, e, CCI_TIMESTAMP{2020, 2, 29, 0, 0, 0.0f});
    // Begins with a zero byte: code that treated the array as text would lose everything after it.
    const CciByte bytes[] = {0x00, 0xFF, 0x10};
    e = addChild(vals, "bytes", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementByteArrayValue(&rc, e, bytes, 3);
    e = addChild(vals, "nobytes", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementByteArrayValue(&rc, e, nullptr, 0);
    e = addChild(vals, "bits", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementBitArrayValue(&rc, e, bytes, 2);
    addChar(vals, nullptr, "text content", CCI_ELEMENT_TYPE_VALUE);
    addChar(vals, "attr", "a<&>", 0x03000100);
    CciElement* nested = addChild(vals, "nested", CCI_ELEMENT_TYPE_NAME);
    addChar(addChild(nested, "deeper", CCI_ELEMENT_TYPE_NAME), "leaf", "z");
    addChild(vals, "emptyFolder", CCI_ELEMENT_TYPE_NAME);
    // Nothing but the fixed fields is worth storing here, which tests the reader on an element
    // with neither name nor value.
    addChild(vals, "", CCI_ELEMENT_TYPE_NAME_VALUE);  // no name, no value
    // The name alone takes 602 bytes with its terminator, for a header length of 622.
    addChar(vals, std::string(300, 'n').c_str(), "a name longer than 256 characters");
    EXPECT_EQ(rc, 0);
    return vals;
}

TEST(SerialisedFormat, EveryValueTypeRoundTrips) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* vals = buildEveryValueType(r);
        Bytes data = serialise(vals);
        CciElement* target = addChild(r, "Target", CCI_ELEMENT_TYPE_NAME);
        // The top record is merged into Target, so Target receives the children of Vals but keeps
        // its own name. This is why the two headers compared below differ in length.
        InflateResult result = inflateAll(target, data, FALSE);
        ASSERT_EQ(result.rc, TT_SUCCESS);
        EXPECT_EQ(result.position, data.size());
        EXPECT_EQ(dumpChildren(target), dumpChildren(vals));
        EXPECT_EQ(nameOf(target), "Target");
        // Written again, the rebuilt tree gives the same bytes.
        Bytes again = serialise(target);
        ASSERT_GE(again.size(), 20u);
        // "Vals" has a header of 30 bytes, "Target" one of 34; the rest is equal.
        EXPECT_TRUE(std::equal(data.begin() + 30, data.end(), again.begin() + 34));
    });
}

TEST(SerialisedFormat, TextModeStoresValueTextsWithAZeroByte) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* folder = addChild(root(ev.message), "F", CCI_ELEMENT_TYPE_NAME);
        CciElement* n = addChild(folder, "n", CCI_ELEMENT_TYPE_NAME_VALUE);
        int rc = 0;
        cniSetElementIntegerValue(&rc, n, -42);
        addChar(folder, nullptr, "t\xC3\xA9", CCI_ELEMENT_TYPE_VALUE);
        // Called directly because the serialise helper always asks for native mode.
        unsigned char* buffer = nullptr;
        unsigned int length = 0;
        ASSERT_EQ(serialiseSyntaxElements(folder, TRUE, FALSE, &buffer, &length), TT_SUCCESS);
        Bytes data(buffer, buffer + length);
        free(buffer);
        // Text mode changes only the values. Names stay 16-bit with a 16-bit terminator, while -42
        // becomes three characters and one zero byte, and the CHAR value is stored as UTF-8. The
        // value type still says INTEGER, although the data is text.
        EXPECT_EQ(data, concat({
                            record(0, 5, CCI_ELEMENT_TYPE_NAME, 0, "F", {}),
                            record(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_INTEGER, "n",
                                   {'-', '4', '2', 0}),
                            record(1, 2, CCI_ELEMENT_TYPE_VALUE, CCI_VALUE_TYPE_CHAR, nullptr,
                                   {'t', 0xC3, 0xA9, 0}),
                        }));
    });
}

TEST(SerialisedFormat, ValueWithoutDataIsRebuiltWithoutValue) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* interval = addChild(r, "iv", CCI_ELEMENT_TYPE_NAME_VALUE);
        int rc = 0;
        cniSetElementIntervalValue(&rc, interval, CCI_INTERVAL{1, 2, 3, 4, 5, 6.0f});
        Bytes data = serialise(interval);
        // The record is just its header of 26 bytes: the value flag and the type INTERVAL are
        // written, but no data follows.
        EXPECT_EQ(data,
                  record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_INTERVAL, "iv", {}));
        CciElement* target = addChild(r, "T", CCI_ELEMENT_TYPE_NAME);
        ASSERT_EQ(inflateAll(target, data, TRUE).rc, TT_SUCCESS);
        CciElement* rebuilt = nextSibling(target);
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(nameOf(rebuilt), "iv");
        // Having no data to set, the reader accepts the record and creates the element by name and
        // type, but leaves it without a value.
        EXPECT_EQ(cniElementValueType(&rc, rebuilt), CCI_VALUE_TYPE_UNKNOWN);
    });
}

TEST(ReaderPlacement, TopRecordIntoTargetOrAfterIt) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // Building the source also puts a Loc at the front of the root, which accounts for the
        // first of the two in the child list below.
        Bytes data = serialise(buildLocation(r));

        // Not including the top record: its children are appended to T, which
        // keeps its name, type and existing children.
        CciElement* t = addChild(r, "T", CCI_ELEMENT_TYPE_NAME);
        addChar(t, "Existing", "e");
        ASSERT_EQ(inflateAll(t, data, FALSE).rc, TT_SUCCESS);
        EXPECT_EQ(childNames(t), (std::vector<std::string>{"Existing", "Qm", "Id"}));
        EXPECT_EQ(nameOf(t), "T");
        EXPECT_EQ(typeOf(t), CCI_ELEMENT_TYPE_NAME);
        // The top record carries no value, so the target must not receive even an empty one.
        EXPECT_EQ(cni::snapshot(t).valueType, CCI_VALUE_TYPE_UNKNOWN);

        // Including it: Loc is created right after T, with its subtree.
        CciElement* u = addChild(r, "U", CCI_ELEMENT_TYPE_NAME);
        addChild(r, "After", CCI_ELEMENT_TYPE_NAME);
        ASSERT_EQ(inflateAll(u, data, TRUE).rc, TT_SUCCESS);
        // The second Loc lies between U and After: the new element is inserted directly behind the
        // target and not appended to the root.
        EXPECT_EQ(childNames(r), (std::vector<std::string>{"Loc", "T", "U", "Loc", "After"}));
        EXPECT_EQ(childNames(nextSibling(u)), (std::vector<std::string>{"Qm", "Id"}));
        EXPECT_TRUE(childNames(u).empty());

        // A top record's value goes into the target itself.
        CciElement* src = addChar(r, "Src", "stored");
        CciElement* v = addChar(r, "V", "old");
        ASSERT_EQ(inflateAll(v, serialise(src), FALSE).rc, TT_SUCCESS);
        EXPECT_EQ(nameOf(v), "V");
        EXPECT_EQ(charValueOf(v), "stored");
    });
}

TEST(ReaderPlacement, SiblingOrderAndClimbingBackUp) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // Top: F(a), L1, G(H(x)), L2, L3 -- a sibling with children followed by
        // leaves, and a drop of two levels from x to L2.
        CciElement* top = addChild(r, "Top", CCI_ELEMENT_TYPE_NAME);
        addChar(addChild(top, "F", CCI_ELEMENT_TYPE_NAME), "a", "1");
        addChar(top, "L1", "2");
        addChar(addChild(addChild(top, "G", CCI_ELEMENT_TYPE_NAME), "H", CCI_ELEMENT_TYPE_NAME),
                "x", "3");
        addChar(top, "L2", "4");
        addChar(top, "L3", "5");
        // The records have the depths 0, 1, 2, 1, 1, 2, 3, 1, 1. The depth may rise by one at a
        // time but fall by several, as from x at 3 to L2 at 1, where the reader has to climb back
        // to find the right parent.
        Bytes data = serialise(top);
        for (bool_t include : {FALSE, TRUE}) {
            CciElement* target = addChild(r, "T", CCI_ELEMENT_TYPE_NAME);
            InflateResult result = inflateAll(target, data, include);
            ASSERT_EQ(result.rc, TT_SUCCESS);
            EXPECT_EQ(result.recordsRead, 9u);
            // When the top record is included the rebuilt Top is a new element behind T; otherwise
            // T itself has received the children.
            CciElement* rebuilt = include ? nextSibling(target) : target;
            EXPECT_EQ(childNames(rebuilt), (std::vector<std::string>{"F", "L1", "G", "L2", "L3"}));
            EXPECT_EQ(dumpChildren(rebuilt), dumpChildren(top));
        }
    });
}

TEST(ReaderSafety, TruncatedBuffersAreRefusedWithoutReadingPastTheEnd) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        Bytes data = serialise(buildEveryValueType(r));
        // Record boundaries from a full read.
        std::vector<size_t> boundaries;
        {
            ExactCopy copy(data);
            // The loop is written out here because inflateAll reports only the last position, and
            // the end of each record is needed.
            CciElement* anchor = addChild(r, "Probe", CCI_ELEMENT_TYPE_NAME);
            int level = 0;
            const unsigned char* pos = copy.bytes;
            bool first = true;
            while (pos < copy.bytes + copy.size) {
                ASSERT_EQ(inflateSyntaxElement(&anchor, copy.bytes, copy.size, &pos, &level, first,
                                               FALSE),
                          TT_SUCCESS);
                first = false;
                boundaries.push_back(static_cast<size_t>(pos - copy.bytes));
            }
        }
        // Tries each shorter length. Zero is left to EmptyDataRebuildsNothing, and the full length
        // is covered by the round trip.
        for (size_t length = 1; length < data.size(); ++length) {
            Bytes cut(data.begin(), data.begin() + static_cast<long>(length));
            CciElement* target = addChild(r, "Cut", CCI_ELEMENT_TYPE_NAME);
            InflateResult result = inflateAll(target, cut, FALSE);
            bool atBoundary =
                std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end();
            // A cut between two records leaves a shorter but well-formed sequence, which the
            // reader accepts, even if a folder announced children that are now gone. A cut inside
            // a record must fail and leave the position at that record's start.
            if (atBoundary) {
                EXPECT_EQ(result.rc, TT_SUCCESS) << length;
                EXPECT_EQ(result.position, length);
            } else {
                EXPECT_EQ(result.rc, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE) << length;
                EXPECT_LT(result.position, length);
            }
            int rc = 0;
            // Removes the partly rebuilt tree, as otherwise the root would gather one for each
            // length tried.
            cniDetach(&rc, target);
        }
    });
}

TEST(ReaderSafety, DamagedFieldsAreRefusedBeforeAnythingIsCreated) {
    Bytes idValue;
    putWord(idValue, 3);
    idValue.insert(idValue.end(), {1, 2, 3});
    // The undamaged record has 33 bytes: header length at offset 0, depth at 4, name at 20, array
    // length at 26 and data at 30. The patches below use these offsets.
    const Bytes good =
        record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BYTEARRAY, "Id", idValue);
    // Takes the bytes by value, so every case starts from an intact record and carries exactly one
    // damage.
    auto patched = [](Bytes b, size_t offset, uint32_t value) {
        memcpy(&b[offset], &value, 4);
        return b;
    };
    Bytes unterminatedName = good;
    // "Id" fills offsets 20 to 23 and its terminator 24 and 25. Overwriting it leaves no zero unit
    // within the 26 bytes of the header.
    unterminatedName[20 + 4] = 'X';  // the name's terminator
    unterminatedName[20 + 5] = 0;
    Bytes charWithoutEnd =
        record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHAR, "C", {'a', 0, 'b', 0});
    // The stored DECIMAL length counts bytes, so 3 cannot be a whole number of 16-bit units. In
    // the next record the length of 4 is even, but neither unit is the required zero.
    Bytes oddDecimal = record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_DECIMAL, "D",
                              {3, 0, 0, 0, '1', 0, 0});
    Bytes unterminatedDecimal = record(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_DECIMAL,
                                       "D", {4, 0, 0, 0, '1', 0, '2', 0});
    const Bytes child =
        record(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHAR, "c", wideValue("v"));
    const Bytes top = record(0, 5, CCI_ELEMENT_TYPE_NAME, 0, "Top", {});
    struct Case {
        const char* what;
        Bytes data;
        size_t recordsBefore;  // records read before the damaged one
    };
    // A header length of 22 leaves room for one unit of the name, where 26 is needed. The length
    // 0xFFFFFFF0 catches checks that add in 32 bits: 30 plus this value wraps to 14, which looks
    // as if it lay inside the 33 bytes. For the depth rows, Top is read first at depth 0, so 1 is
    // the deepest level that may follow.
    const std::vector<Case> cases = {
        {"header length below the fixed header", patched(good, 0, 4), 0},
        {"header length past the data", patched(good, 0, 4000), 0},
        {"header length not covering the name", patched(good, 0, 22), 0},
        {"name without terminator", unterminatedName, 0},
        {"array length past the data", patched(good, 26, 0xFFFFFFF0u), 0},
        {"array length one too long", patched(good, 26, 4), 0},
        {"CHAR without terminator", charWithoutEnd, 0},
        {"odd DECIMAL length", oddDecimal, 0},
        {"DECIMAL without terminator", unterminatedDecimal, 0},
        {"depth skipping a level", concat({top, patched(child, 4, 3)}), 1},
        {"depth far below the level", concat({top, patched(child, 4, 0x7FFFFFFF)}), 1},
        {"array data cut short", Bytes(good.begin(), good.end() - 1), 0},
        {"a value on a folder, which the writer never gives one",
         record(0, 3, CCI_ELEMENT_TYPE_NAME, CCI_VALUE_TYPE_CHAR, "N", wideValue("v")), 0},
    };
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        for (const Case& c : cases) {
            CciElement* target = addChild(root(ev.message), "T", CCI_ELEMENT_TYPE_NAME);
            // The top record is included, so an element created too early would appear directly
            // behind the target, where the check below looks for it.
            InflateResult result = inflateAll(target, c.data, TRUE);
            EXPECT_EQ(result.rc, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE) << c.what;
            EXPECT_EQ(result.recordsRead, c.recordsBefore) << c.what;
            // Where a good record came first, Top has rightly been created behind the target, so
            // this check does not apply.
            if (c.recordsBefore == 0) {
                EXPECT_NE(nameOf(nextSibling(target)), "Id") << c.what;
            }
            // The followers go first because they are found through the target, which must still
            // be attached. The next case then starts with an empty root again.
            int rc = 0;
            while (CciElement* s = nextSibling(target)) cniDetach(&rc, s);
            cniDetach(&rc, target);
        }
        // A record that runs past a correct length is refused also as the
        // first, value-only record.
        CciElement* target = addChild(root(ev.message), "V", CCI_ELEMENT_TYPE_NAME_VALUE);
        // The array claims 9 bytes where 3 are left. With FALSE the value would go into the target
        // itself, so the target having no value afterwards shows that the length is checked before
        // anything is set.
        EXPECT_EQ(inflateAll(target, patched(good, 26, 9), FALSE).rc,
                  TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
        int rc = 0;
        EXPECT_EQ(cniElementValueType(&rc, target), CCI_VALUE_TYPE_UNKNOWN);
    });
}

TEST(ReaderSafety, EmptyDataRebuildsNothing) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* target = addChild(root(ev.message), "T", CCI_ELEMENT_TYPE_NAME);
        // With a size of 0 the helper's loop does not run, so the reader is not called and the
        // result keeps its initial TT_SUCCESS.
        InflateResult result = inflateAll(target, {}, FALSE);
        EXPECT_EQ(result.rc, TT_SUCCESS);
        EXPECT_EQ(result.recordsRead, 0u);
        EXPECT_TRUE(childNames(target).empty());
    });
}

}  // namespace
