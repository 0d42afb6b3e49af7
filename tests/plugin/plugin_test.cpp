// A node's attribute table and terminal lists, tested directly on a context.

#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/engine.h"
#include "dockel/dockel.h"

namespace {

// Tests the plug-in's attribute table and terminal lists by calling its functions on a
// nodeContext_t. Text goes in through wide, which widens byte by byte and adds the terminator, and
// comes back through narrow, so both suit ASCII only. In the fixture an attribute must be added
// before it can be set, and get returns either the value or "rc=<code>", so one string comparison
// covers both outcomes. The terminal test uses a node made by the flow engine, since terminals are
// created on the broker's node as well as in the context's lists.
std::vector<CciChar> wide(const std::string& s) {
    std::vector<CciChar> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// A null pointer gives an empty string, the same as an empty text.
std::string narrow(const CciChar* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

// A context with an attribute table only; freed with everything it owns.
class AttributeTable : public ::testing::Test {
  protected:
    void TearDown() override {
        // The label is a separate copy held by the context, so freeing the table does not free it.
        // The context starts zeroed, so tests that never set a label pass null to free, which is
        // allowed.
        deleteAttributeTableEntries(&context);
        free(context.labelP);
    }

    attributeTableEntry_t* add(const std::string& name, int32_t type, bool_t custom = TRUE) {
        // The widened name is a temporary that dies at the end of this statement, so the table has
        // to keep its own copy of it.
        return insertAttributeTableEntry(&context, node.data(), custom, wide(name).data(), type);
    }
    int set(const std::string& name, const std::string& value) {
        return commonSetAttribute(&context, wide(name).data(), wide(value).data());
    }
    // The value as getAttribute gives it with a buffer of `size`, or "rc=<code>".
    std::string get(const std::string& name, int size = 300) {
        // The vector has at least one element, so data() stays valid for a size of zero or less,
        // while getAttribute is still told the size that was asked for.
        std::vector<CciChar> buffer(size > 0 ? size : 1, 0);
        int rc = getAttribute(&context, wide(name).data(), buffer.data(), size);
        return rc == CCI_SUCCESS ? narrow(buffer.data()) : "rc=" + std::to_string(rc);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        CciChar buffer[ATTRIBUTE_NAME_LENGTH];
        // Indexes run from 0 until the first non-zero return, so an error of another kind would
        // also end the list early.
        for (int i = 0; getAttributeName(&context, i, buffer, ATTRIBUTE_NAME_LENGTH) == 0; ++i)
            out.push_back(narrow(buffer));
        return out;
    }

    nodeContext_t context{};
    std::vector<CciChar> node = wide("TestNode");
};

TEST_F(AttributeTable, NamesLongerThanTheirBufferAreRefused) {
    // 127 characters and the terminator make 128 units, the longest name accepted. One character
    // more is refused with null, and names() shows that the refused one left no entry.
    EXPECT_NE(add(std::string(127, 'a'), CCI_VALUE_TYPE_BYTEARRAY), nullptr);
    EXPECT_EQ(add(std::string(128, 'b'), CCI_VALUE_TYPE_BYTEARRAY), nullptr);
    EXPECT_EQ(set(std::string(127, 'a'), "v"), 0);
    EXPECT_EQ(get(std::string(127, 'a')), "v");
    EXPECT_EQ(names(), std::vector<std::string>{std::string(127, 'a')});
}

TEST_F(AttributeTable, ValuesAreStoredByType) {
    struct Case {
        int32_t type;
        std::string value;
        std::string readBack;
    };
    // For booleans only the exact text "false" reads back as false; "FALSE" and the empty text
    // both become "true". Integers keep their text, so an empty one comes back empty.
    const std::vector<Case> cases = {
        {CCI_VALUE_TYPE_BOOL, "false", "false"},  {CCI_VALUE_TYPE_BOOL, "FALSE", "true"},
        {CCI_VALUE_TYPE_BOOL, "true", "true"},    {CCI_VALUE_TYPE_BOOL, "", "true"},
        {CCI_VALUE_TYPE_INTEGER, "42", "42"},     {CCI_VALUE_TYPE_INTEGER, "", ""},
        {CCI_VALUE_TYPE_BYTEARRAY, "abc", "abc"}, {CCI_VALUE_TYPE_BYTEARRAY, "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "attr" + std::to_string(n++);
        SCOPED_TRACE(name + "='" + c.value + "'");
        ASSERT_NE(add(name, c.type), nullptr);
        // An attribute that exists but was never set gives the same code as one that was never
        // added, as the last check below shows.
        EXPECT_EQ(get(name), "rc=65") << "no value before the first set";
        EXPECT_EQ(set(name, c.value), 0);
        EXPECT_EQ(get(name), c.readBack);
    }
    EXPECT_EQ(set("unknown", "x"), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(get("unknown"), "rc=65");
}

TEST_F(AttributeTable, ByteArrayValuesAreReplacedAndLabelIsCopiedToTheContext) {
    add("label", CCI_VALUE_TYPE_BYTEARRAY, FALSE);
    add("text", CCI_VALUE_TYPE_BYTEARRAY);
    EXPECT_EQ(set("text", "first"), 0);
    EXPECT_EQ(set("text", "second, longer than the first"), 0);
    EXPECT_EQ(get("text"), "second, longer than the first");
    // Setting "text" must not touch the context's label; only the attribute named "label" is
    // copied there.
    EXPECT_EQ(context.labelP, nullptr);
    EXPECT_EQ(set("label", "L1"), 0);
    EXPECT_EQ(narrow(context.labelP), "L1");
    EXPECT_EQ(set("label", "L2"), 0);
    EXPECT_EQ(narrow(context.labelP), "L2");
    EXPECT_EQ(get("label"), "L2");
}

TEST_F(AttributeTable, IntegerTextLongerThanItsBufferIsRefusedAndTheOldValueKept) {
    add("n", CCI_VALUE_TYPE_INTEGER);
    // 127 digits fit no machine integer, so reading them back unchanged shows that the value is
    // held as text and not converted.
    EXPECT_EQ(set("n", std::string(127, '7')), 0);
    EXPECT_EQ(get("n"), std::string(127, '7'));
    EXPECT_EQ(set("n", "12"), 0);
    // The length has to be checked before anything is written: 128 digits leave no room for a
    // terminator, and the earlier "12" must still be there.
    EXPECT_EQ(set("n", std::string(128, '8')), CCI_INVALID_DATA_VALUE);
    EXPECT_EQ(get("n"), "12");
}

TEST_F(AttributeTable, GetAttributeNeedsRoomForTheTerminator) {
    add("b", CCI_VALUE_TYPE_BOOL);
    add("s", CCI_VALUE_TYPE_BYTEARRAY);
    set("b", "false");
    set("s", "abcd");
    // "abcd" needs 5 units with its terminator, so 5 succeeds and 4 is refused; "false" likewise
    // needs 6. The code 22 is CCI_BUFFER_TOO_SMALL, as the direct call below with the same size
    // shows.
    EXPECT_EQ(get("s", 5), "abcd");
    EXPECT_EQ(get("s", 4), "rc=22");
    EXPECT_EQ(get("b", 6), "false");
    EXPECT_EQ(get("b", 5), "rc=22");
    // A refused read leaves the buffer as it was.
    CciChar buffer[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(getAttribute(&context, wide("s").data(), buffer, 4), CCI_BUFFER_TOO_SMALL);
    EXPECT_EQ(narrow(buffer), "xyz");
}

TEST_F(AttributeTable, NamesListCustomAttributesWithValuesNewestFirst) {
    add("first", CCI_VALUE_TYPE_BYTEARRAY);
    add("hidden", CCI_VALUE_TYPE_BYTEARRAY, FALSE);
    add("unset", CCI_VALUE_TYPE_BYTEARRAY);
    add("second", CCI_VALUE_TYPE_INTEGER);
    add("third", CCI_VALUE_TYPE_BYTEARRAY);
    for (const char* name : {"first", "hidden", "second", "third"}) set(name, "1");
    // "hidden" is left out because it is not custom and "unset" because it has no value. The rest
    // come in reverse order of insertion.
    EXPECT_EQ(names(), (std::vector<std::string>{"third", "second", "first"}));

    CciChar buffer[ATTRIBUTE_NAME_LENGTH];
    // The index counts only the names that are listed. Three are, so 0 to 2 are valid and 3 is
    // already past the end, although the table has five entries.
    EXPECT_EQ(getAttributeName(&context, 3, buffer, ATTRIBUTE_NAME_LENGTH), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(getAttributeName(&context, -1, buffer, ATTRIBUTE_NAME_LENGTH), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(getAttributeName(&context, 0, buffer, 5), CCI_BUFFER_TOO_SMALL);  // "third" needs 6
    EXPECT_EQ(getAttributeName(&context, 0, buffer, 6), CCI_SUCCESS);
    EXPECT_EQ(narrow(buffer), "third");
}

TEST_F(AttributeTable, TypedReaders) {
    add("int", CCI_VALUE_TYPE_BYTEARRAY);
    add("flag", CCI_VALUE_TYPE_BYTEARRAY);
    add("text", CCI_VALUE_TYPE_BYTEARRAY);
    add("unset", CCI_VALUE_TYPE_BYTEARRAY);
    set("int", " -12x");
    set("text", "hello");

    int32_t number = 99;
    EXPECT_EQ(getIntegerAttribute(&context, wide("int").data(), &number), 0);
    // Leading space is skipped and reading stops at the first character that is not a digit, so "
    // -12x" gives -12 and no error.
    EXPECT_EQ(number, -12);
    EXPECT_EQ(getIntegerAttribute(&context, wide("unset").data(), &number), 1);

    struct BoolCase {
        std::string value;
        int32_t expected;
    };
    // Only the exact text "true" gives 1. Other texts give 0 and still succeed, the reverse of
    // boolean attributes in the table, where only "false" is false.
    for (const BoolCase& c : std::vector<BoolCase>{{"true", 1}, {"True", 0}, {"yes", 0}}) {
        set("flag", c.value);
        int32_t flag = -1;
        EXPECT_EQ(getBooleanAttribute(&context, wide("flag").data(), &flag), 0);
        EXPECT_EQ(flag, c.expected) << c.value;
    }
    int32_t flag = -1;
    EXPECT_EQ(getBooleanAttribute(&context, wide("unset").data(), &flag), 1);

    CciChar buffer[16] = {'o', 'l', 'd', 0};
    // On entry length is the room in the buffer, terminator included; on return it is the length
    // of the text without it: 16 in, 5 out.
    int32_t length = 16;
    EXPECT_EQ(getStringAttribute(&context, wide("text").data(), &length, buffer), 0);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(narrow(buffer), "hello");
    length = 5;  // no room for the terminator
    // On failure this reader empties the buffer and sets the length to 0, while getAttribute
    // leaves the buffer as it was.
    EXPECT_EQ(getStringAttribute(&context, wide("text").data(), &length, buffer), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(narrow(buffer), "");
}

TEST_F(AttributeTable, HexadecimalValuesAreDecoded) {
    struct Case {
        std::string value;
        int rc;
        std::u16string decoded;
    };
    // Each pair of digits gives one byte, in either letter case: 6a and 4B give "jK". The bytes
    // are then read as UTF-8, so c3a9 becomes one character and the decoded length can be less
    // than half the digits. The limit is on the digits: 256 give 128 characters, 258 are refused.
    const std::vector<Case> cases = {
        {"414243", 0, u"ABC"},
        {"6a4B", 0, u"jK"},
        {"4142434", 0, u"ABC\x04"},  // a final single digit is read alone
        {"c3a9", 0, u"\u00e9"},      // the bytes are UTF-8
        {"", 0, u""},
        {"41 42", 1, u""},
        {"4G", 1, u""},
        {std::string(256, '4'), 0, std::u16string(128, u'D')},
        {std::string(258, '4'), 1, u""},  // longer than 256 characters
    };
    add("hex", CCI_VALUE_TYPE_BYTEARRAY);
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        set("hex", c.value);
        // The leading 'x' shows that failing cases really clear the buffer; the expected text
        // there is empty.
        CciChar buffer[300] = {'x', 0};
        int32_t length = 300;
        EXPECT_EQ(getHexAttribute(&context, wide("hex").data(), &length, buffer), c.rc);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), c.decoded);
        EXPECT_EQ(length, static_cast<int32_t>(c.decoded.size()));
    }
    // A missing value, and a result that does not fit the caller's buffer.
    add("unset", CCI_VALUE_TYPE_BYTEARRAY);
    CciChar small[3] = {'x', 0, 0};
    int32_t length = 3;
    EXPECT_EQ(getHexAttribute(&context, wide("unset").data(), &length, small), 1);
    EXPECT_EQ(length, 0);
    set("hex", "414243");
    length = 3;
    // "ABC" needs 4 units with its terminator and only 3 are offered, so the call fails and leaves
    // an empty text instead of a shortened one.
    EXPECT_EQ(getHexAttribute(&context, wide("hex").data(), &length, small), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(small[0], 0);
}

// Terminals are created on a real broker node (one made by the plug-in through the engine).
TEST(TerminalLists, TerminalsAreCreatedOnTheNodeAndFoundByName) {
    cni::FlowEngine engine;
    engine.loadPlugin(DOCKEL_LIBRARY_PATH);
    cni::Node brokerNode = engine.createNode("flow", "DockelDeleteNode", "d");
    nodeContext_t context{};
    context.nodeObject = brokerNode.handle();

    terminalListEntry_t* in = insertInputTerminalListEntry(&context, wide("extraIn").data());
    terminalListEntry_t* out1 = insertOutputTerminalListEntry(&context, wide("extra1").data());
    terminalListEntry_t* out2 = insertOutputTerminalListEntry(&context, wide("extra2").data());
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out1, nullptr);
    ASSERT_NE(out2, nullptr);
    EXPECT_NE(in->terminalHandle, nullptr);
    // New entries go in at the head, so the list runs extra2, extra1.
    EXPECT_EQ(context.outputTerminalListP, out2) << "newest first";
    EXPECT_EQ(out2->nextP, out1);

    EXPECT_EQ(getOutputTerminalHandle(&context, wide("extra1").data()), out1->terminalHandle);
    EXPECT_EQ(getOutputTerminalHandle(&context, wide("extra2").data()), out2->terminalHandle);
    EXPECT_EQ(getInputTerminalHandle(&context, wide("extraIn").data()), in->terminalHandle);
    // Each lookup searches only its own list, so an input terminal is not found among the outputs.
    // Names must also match in case.
    EXPECT_EQ(getOutputTerminalHandle(&context, wide("extraIn").data()), nullptr);
    EXPECT_EQ(getOutputTerminalHandle(&context, wide("missing").data()), nullptr);
    EXPECT_EQ(getOutputTerminalHandle(&context, wide("EXTRA1").data()), nullptr);

    // A name too long for the list creates no terminal.
    EXPECT_EQ(insertOutputTerminalListEntry(&context, wide(std::string(256, 't')).data()), nullptr);
    // The node lists its terminals in order of creation, after the three it had already, while the
    // context's list is newest first. The refused name is missing from both.
    EXPECT_EQ(engine.outputTerminals(brokerNode),
              (std::vector<std::string>{"out", "failure", "noMatch", "extra1", "extra2"}));

    // This context is a local outside the fixture, so no TearDown frees its entries. Both heads
    // must end up null, so that nothing points at freed entries.
    deleteAllTerminalListEntries(&context);
    EXPECT_EQ(context.inputTerminalListP, nullptr);
    EXPECT_EQ(context.outputTerminalListP, nullptr);
}

}  // namespace
