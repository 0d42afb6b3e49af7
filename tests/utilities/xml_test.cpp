// Text forms of values and the XML rendering of text-mode serialised trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utilities/fixture.h"
#include "utilities/utilities.h"

using namespace utiltest;

namespace {

// Calls formatDataValueForXML twice: a null buffer of size 0 only asks for the length, then a
// string of exactly that length is filled. A failure of the first call comes back as text such as
// "<rc 5>", so a comparison in the caller fails and shows the code. rcP is optional and receives
// the first call's code.
std::string formatValue(CciElement* element, int* rcP = nullptr) {
    int length = -1;
    int rc = formatDataValueForXML(element, nullptr, 0, &length);
    if (rcP != nullptr)
        *rcP = rc;
    if (rc != TT_SUCCESS)
        return "<rc " + std::to_string(rc) + ">";
    // Sized to the reported length with nothing added for a terminator, because the formatter
    // writes none.
    std::string text(static_cast<size_t>(length), '\0');
    int written = -1;
    EXPECT_EQ(formatDataValueForXML(element, text.data(), length, &written), TT_SUCCESS);
    EXPECT_EQ(written, length);
    return text;
}

// Renders element: serialise in text mode, then build the document.
std::string render(CciElement* element, int* rcP = nullptr) {
    unsigned char* data = nullptr;
    unsigned int dataLength = 0;
    int rc = serialiseSyntaxElements(element, TRUE, FALSE, &data, &dataLength);
    if (rc == TT_SUCCESS) {
        char* xml = nullptr;
        unsigned int xmlLength = 0;
        rc = buildXMLFromSerialisedTree(data, dataLength, &xml, &xmlLength);
        // Copied by length before xml is freed, and done whatever rc says, so a caller can inspect
        // the part of the document built before a failure.
        std::string out(xml, xmlLength);
        free(xml);
        free(data);
        if (rcP != nullptr)
            *rcP = rc;
        return out;
    }
    // Reached only when serialisation itself failed. The empty result then means no document was
    // attempted, unlike the partial text returned above.
    if (rcP != nullptr)
        *rcP = rc;
    return "";
}

// Builds one element per value type under the root, pairs each with its expected text, and
// compares them all in one loop at the end.
TEST(ValueText, EachValueTypeHasItsTextForm) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        int rc = 0;
        struct Case {
            CciElement* element;
            std::string text;
        };
        auto field = [&](const char* name) {
            return addChild(r, name, CCI_ELEMENT_TYPE_NAME_VALUE);
        };
        std::vector<Case> cases;
        CciElement* e = field("bytes");
        const CciByte bytes[] = {0x0A, 0xFF};
        cniSetElementByteArrayValue(&rc, e, bytes, 2);
        cases.push_back({e, "0aff"});
        e = field("bits");
        // Starts at the second byte of the shared array, 0xFF, with a count of 1, hence "ff".
        cniSetElementBitArrayValue(&rc, e, bytes + 1, 1);
        cases.push_back({e, "ff"});
        e = field("t");
        cniSetElementBooleanValue(&rc, e, CCI_TRUE);
        cases.push_back({e, "TRUE"});
        e = field("f");
        cniSetElementBooleanValue(&rc, e, CCI_FALSE);
        cases.push_back({e, "FALSE"});
        e = field("big");
        // Needs more than 32 bits, so a narrowing conversion would change the digits.
        cniSetElementIntegerValue(&rc, e, -123456789012345LL);
        cases.push_back({e, "-123456789012345"});
        e = field("real");
        cniSetElementRealValue(&rc, e, 0.5);
        cases.push_back({e, "0.5"});
        e = field("date");
        cniSetElementDateValue(&rc, e, CCI_DATE{2001, 2, 3});
        cases.push_back({e, "2001-02-03"});
        e = field("time");
        // Hours and minutes are padded to two digits but seconds are not: 9, 5, 7.5 gives
        // "09:05:7.5". In the timestamp below, 1.0 seconds likewise ends as "1".
        cniSetElementTimeValue(&rc, e, CCI_TIME{9, 5, 7.5f});
        cases.push_back({e, "09:05:7.5"});
        e = field("gmtts");
        cniSetElementGmtTimestampValue(&rc, e, CCI_TIMESTAMP{1999, 12, 31, 23, 59, 1.0f});
        cases.push_back({e, "1999-12-31 23:59:1"});
        e = field("dec");
        // The trailing zero must survive, so the decimal cannot pass through a floating-point
        // form, which would lose it.
        cniSetElementDecimalValue(&rc, e, Wide("-12.50"));
        cases.push_back({e, "-12.50"});
        // Characters outside ASCII count in UTF-8 bytes and are not cut.
        cases.push_back({addChar(r, "char", "h\xC3\xA9 \xE2\x82\xAC"), "h\xC3\xA9 \xE2\x82\xAC"});
        // The setters all share rc, which is checked once here before any text is compared. A
        // failing ASSERT returns from the lambda only, not from the whole test.
        ASSERT_EQ(rc, 0);
        for (const Case& c : cases) {
            EXPECT_EQ(formatValue(c.element), c.text) << nameOf(c.element);
        }
        // The element has a name but no value. Only the code matters here, so the returned text is
        // ignored.
        int noValueRc = 0;
        formatValue(addChild(r, "folder", CCI_ELEMENT_TYPE_NAME), &noValueRc);
        EXPECT_EQ(noValueRc, TT_ELEMENT_HAS_NO_VALUE);
    });
}

TEST(ValueText, BufferSizeIsChecked) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* e = addChar(root(ev.message), "q", "REPLYQ");
        int length = -1;
        EXPECT_EQ(formatDataValueForXML(e, nullptr, 0, &length), TT_SUCCESS);
        EXPECT_EQ(length, 6);
        char buffer[8];
        // The '#' fill makes stray writes visible, both after a refused call and just past the end
        // of a successful one.
        memset(buffer, '#', sizeof buffer);
        // Reset so that the 6 expected next must come from the refused call, which still reports
        // the size needed.
        length = -1;
        EXPECT_EQ(formatDataValueForXML(e, buffer, 5, &length), TT_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 6);
        EXPECT_EQ(buffer[0], '#') << "nothing written";
        EXPECT_EQ(formatDataValueForXML(e, buffer, 6, &length), TT_SUCCESS);
        // Reads one byte beyond the six written; it must still be the '#' from the fill.
        EXPECT_EQ(std::string(buffer, 7), "REPLYQ#") << "no terminator written";

        // A long value (over a thousand bytes) comes out whole.
        std::string longText(1500, 'x');
        // A different last character shows that the tail itself arrived, not just the right number
        // of bytes.
        longText[1499] = 'y';
        EXPECT_EQ(formatValue(addChar(root(ev.message), "long", longText.c_str())), longText);
    });
}

TEST(ValueText, RetrieveFromElementsAndPaths) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* folder = addChild(r, "Folder", CCI_ELEMENT_TYPE_NAME);
        addChar(folder, nullptr, "inner text", CCI_ELEMENT_TYPE_VALUE);
        CciElement* other = addChild(r, "Other", CCI_ELEMENT_TYPE_NAME);
        addChar(other, "named", "v");
        addChar(r, "Field", "fv");

        char* text = nullptr;
        int size = 0;
        // The folder has no value of its own. With TRUE the value is taken from its nameless value
        // child; with FALSE that child is not consulted. The child of Other has a name, so it does
        // not count even with TRUE.
        ASSERT_EQ(retrieveElementValue(folder, TRUE, &text, &size), TT_SUCCESS);
        EXPECT_STREQ(text, "inner text");
        // Ten characters plus the terminator, unlike formatDataValueForXML, whose length leaves
        // the terminator out. The caller frees the returned text.
        EXPECT_EQ(size, 11);
        free(text);
        EXPECT_EQ(retrieveElementValue(folder, FALSE, &text, &size), TT_ELEMENT_HAS_NO_VALUE);
        EXPECT_EQ(retrieveElementValue(other, TRUE, &text, &size), TT_ELEMENT_HAS_NO_VALUE);
        EXPECT_EQ(retrieveElementValue(addChild(r, "odd", 0x01000800), TRUE, &text, &size),
                  TT_UNKNOWN_ELEMENT_TYPE);

        ASSERT_EQ(getValueFromSyntaxTree(ev.message, Wide("Root.Field"), FALSE, &text, &size),
                  TT_SUCCESS);
        EXPECT_STREQ(text, "fv");
        EXPECT_EQ(size, 3);
        free(text);
        EXPECT_EQ(getValueFromSyntaxTree(ev.message, Wide("Root.Nope"), FALSE, &text, &size),
                  TT_ELEMENT_NOT_FOUND);
    });
}

TEST(XmlRendering, FoldersValuesAndSiblings) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // A(B(x), C = y)
        CciElement* a = addChild(r, "A", CCI_ELEMENT_TYPE_NAME);
        // B holds its text in a nameless child while C carries its own value, yet both render in
        // the same shape.
        addChar(addChild(a, "B", CCI_ELEMENT_TYPE_NAME), nullptr, "x", CCI_ELEMENT_TYPE_VALUE);
        addChar(a, "C", "y");
        EXPECT_EQ(render(a), "<A><B>x</B><C>y</C></A>");

        // Two sibling folders with children render one after the other.
        CciElement* top = addChild(r, "Top", CCI_ELEMENT_TYPE_NAME);
        addChar(addChild(top, "F1", CCI_ELEMENT_TYPE_NAME), "a", "1");
        addChar(addChild(top, "F2", CCI_ELEMENT_TYPE_NAME), "b", "2");
        // A folder without children still gets an opening and a closing tag, not the self-closing
        // form.
        addChild(top, "Empty", CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(render(top), "<Top><F1><a>1</a></F1><F2><b>2</b></F2><Empty></Empty></Top>");

        // Deep nesting closes every level; children of a named value follow it.
        CciElement* deep = addChild(r, "D", CCI_ELEMENT_TYPE_NAME);
        CciElement* nv = addChar(
            addChild(addChild(deep, "E", CCI_ELEMENT_TYPE_NAME), "F", CCI_ELEMENT_TYPE_NAME), "G",
            "g");
        // H is a child of G in the tree but is written after G's closing tag. F and E must then
        // both close before I, which belongs to D.
        addChar(nv, "H", "h");
        addChar(deep, "I", "i");
        EXPECT_EQ(render(deep), "<D><E><F><G>g</G><H>h</H></F></E><I>i</I></D>");
        int rc = 0;
        CciElement* typed = addChild(r, "N", CCI_ELEMENT_TYPE_NAME_VALUE);
        // This is 2 to the power 32, the first value that no longer fits an unsigned 32-bit
        // integer.
        cniSetElementIntegerValue(&rc, typed, 4294967296LL);
        EXPECT_EQ(render(typed), "<N>4294967296</N>");
    });
}

TEST(XmlRendering, MarkupCharactersAreEscaped) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* a = addChild(r, "A", CCI_ELEMENT_TYPE_NAME);
        // The value already contains "&amp;". Its ampersand is escaped again, giving "&amp;amp;",
        // so that a reader of the XML gets back the original characters.
        addChar(a, "v", "x</v><evil>&amp;");
        addChar(a, nullptr, "1 < 2 & 3 > 2", CCI_ELEMENT_TYPE_VALUE);
        // Names are escaped too, in the opening and the closing tag alike.
        addChar(a, "n<m>", "ok");
        EXPECT_EQ(render(a),
                  "<A><v>x&lt;/v&gt;&lt;evil&gt;&amp;amp;</v>1 &lt; 2 &amp; 3 &gt; 2"
                  "<n&lt;m&gt;>ok</n&lt;m&gt;></A>");
        // The value itself, outside the document, is not escaped.
        EXPECT_EQ(formatValue(firstChild(a)), "x</v><evil>&amp;");
    });
}

TEST(XmlRendering, UnknownTypesAndDamagedBuffersFail) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        CciElement* a = addChild(r, "A", CCI_ELEMENT_TYPE_NAME);
        addChar(a, "ok", "1");
        addChar(a, "attr", "v", 0x03000100);
        int rc = 0;
        // The text stops where the unknown type was met: the finished "ok" element is kept, and A
        // is left without its closing tag.
        std::string partial = render(a, &rc);
        EXPECT_EQ(rc, TT_UNKNOWN_ELEMENT_TYPE);
        EXPECT_EQ(partial, "<A><ok>1</ok>");

        // A text-mode buffer cut anywhere is refused or rendered up to whole
        // records; nothing past the data is read (exact-size copies).
        CciElement* b = addChild(r, "B", CCI_ELEMENT_TYPE_NAME);
        addChar(b, "c", "text");
        unsigned char* data = nullptr;
        unsigned int dataLength = 0;
        ASSERT_EQ(serialiseSyntaxElements(b, TRUE, FALSE, &data, &dataLength), TT_SUCCESS);
        for (unsigned int length = 1; length < dataLength; ++length) {
            // A fresh allocation of exactly the cut length, so that a memory checker can catch a
            // read past the end.
            auto* cut = static_cast<unsigned char*>(malloc(length));
            memcpy(cut, data, length);
            char* xml = nullptr;
            unsigned int xmlLength = 0;
            int cutRc = buildXMLFromSerialisedTree(cut, length, &xml, &xmlLength);
            EXPECT_TRUE(cutRc == TT_SUCCESS || cutRc == TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE)
                << length;
            // Freed after failures as well, since a refused buffer may already have produced some
            // output. Starting from null keeps this valid if nothing was allocated.
            free(xml);
            free(cut);
        }
        free(data);
        char* xml = nullptr;
        // Starts at a nonzero value so that the zero checked below must have been written by the
        // call.
        unsigned int xmlLength = 7;
        EXPECT_EQ(buildXMLFromSerialisedTree(nullptr, 0, &xml, &xmlLength), TT_SUCCESS);
        EXPECT_EQ(xmlLength, 0u);
        free(xml);
    });
}

TEST(XmlRendering, DispHexWritesLowercasePairs) {
    const unsigned char bytes[] = {0x00, 0x0A, 0xFF, 0x7b};
    // Two digits for each of the four bytes plus the terminator makes nine.
    char text[9];
    dispHex(bytes, 4, text);
    EXPECT_STREQ(text, "000aff7b");
    // With no bytes to convert the terminator is still written, replacing the start of the
    // previous result.
    dispHex(bytes, 0, text);
    EXPECT_STREQ(text, "");
}

}  // namespace
