// Wide strings: comparison, conversion and formatting.

#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A CciChar copy of a UTF-16 literal.
std::vector<CciChar> W(const char16_t* s) {
    // Surrogate pairs stay two separate units, and the final zero is pushed even for an empty
    // literal, so data() points at a terminated string in every case.
    std::vector<CciChar> v;
    for (; *s; ++s) v.push_back(static_cast<CciChar>(*s));
    v.push_back(0);
    return v;
}

// Surplus variadic arguments are ignored, so a format with one conversion, or none, may leave b at
// its null default. The result must fit into 256 bytes.
std::string formatted(const char* format, const CciChar* a, const CciChar* b = nullptr) {
    char out[256];
    // A buffer full of 'Z' holds no zero by chance, so a forgotten terminator shows up as trailing
    // garbage in the comparison.
    memset(out, 'Z', sizeof out);
    // Success is 0 here, not the number of characters written as with sprintf.
    EXPECT_EQ(UCsprintf(out, format, a, b), 0);
    return out;
}

TEST(UnicodeCompare, OrdersByUnsignedUnitsWithPrefixFirst) {
    struct cmpCase_t {
        const char16_t* a;
        const char16_t* b;
        int n;  // for UCncmp
        int cmp;
        int ncmp;
    };
    // With a count of 0 or -3 the expected result is still -1, the same as for the full
    // comparison, where strncmp would report equality for 0. In the last row 0xe9 is greater than
    // 'z' (0x7a), which gives 1, but the first two units are equal, so a count of 2 gives 0.
    const cmpCase_t cases[] = {
        {u"Root", u"Root.", 4, -1, 0},
        {u"Root", u"Root.", 5, -1, -1},
        {u"Root", u"Root.", 0, -1, -1},
        {u"Root", u"Root.", -3, -1, -1},
        {u"Root.", u"Root", 5, 1, 1},
        {u"abc", u"abc", 10, 0, 0},
        {u"", u"", 1, 0, 0},
        {u"", u"a", 1, -1, -1},
        {u"b", u"a", 1, 1, 1},
        {u"a", u"B", 1, 1, 1},       // no case folding
        {u"\uFFFF", u"a", 1, 1, 1},  // unsigned: 0xFFFF sorts after 'a'
        {u"ab\u00e9", u"abz", 2, 1, 0},
    };
    for (const cmpCase_t& c : cases) {
        auto a = W(c.a), b = W(c.b);
        EXPECT_EQ(UCcmp(a.data(), b.data()), c.cmp) << "case " << (&c - cases);
        EXPECT_EQ(UCncmp(a.data(), b.data(), c.n), c.ncmp) << "case " << (&c - cases);
    }
    auto s = W(u"x");
    // A null argument on either side yields -1, even when both are null, so the sign says nothing
    // about order there and null does not equal null.
    EXPECT_EQ(UCcmp(nullptr, s.data()), -1);
    EXPECT_EQ(UCcmp(s.data(), nullptr), -1);
    EXPECT_EQ(UCcmp(nullptr, nullptr), -1);
    EXPECT_EQ(UCncmp(nullptr, s.data(), 1), -1);
}

TEST(UnicodeToInt, ReadsLeadingDecimalNumber) {
    struct intCase_t {
        const char16_t* text;
        int value;
    };
    // Leading blanks and tabs are skipped and one sign is accepted, but digits must follow it at
    // once: "- 5" gives 0. Values out of range stop at INT_MAX or INT_MIN instead of wrapping.
    // Text without a number also gives 0, so a caller can't tell it from a real zero.
    const intCase_t cases[] = {
        {u"0", 0},
        {u"-5", -5},
        {u"12abc", 12},
        {u"", 0},
        {u"  +42", 42},
        {u"\t7 8", 7},
        {u"abc", 0},
        {u"- 5", 0},
        {u"2147483647", INT_MAX},
        {u"99999999999", INT_MAX},
        {u"-2147483648", INT_MIN},
        {u"-99999999999", INT_MIN},
        {u"\u00e912", 0},
    };
    for (const intCase_t& c : cases) EXPECT_EQ(UCToInt(W(c.text).data()), c.value);
    EXPECT_EQ(UCToInt(nullptr), 0);
}

TEST(UnicodeFormat, ConversionsWithFlagsWidthAndPrecision) {
    auto root = W(u"Root"), mqmd = W(u"MQMD"), accented = W(u"Gr\u00fc\u00dfe \u65e5\U0001F600");
    EXPECT_EQ(formatted("%S(%S)", root.data(), mqmd.data()), "Root(MQMD)");
    EXPECT_EQ(formatted("[%-6S|%6S]", root.data(), mqmd.data()), "[Root  |  MQMD]");
    EXPECT_EQ(formatted("[%.2S]", root.data()), "[Ro]");
    // U+1F600 is a surrogate pair in the input and must come out as one four-byte sequence, not
    // two of three bytes. The expected literal is split before "e" because a hex escape would
    // otherwise take that letter as another digit.
    EXPECT_EQ(formatted("%S", accented.data()),
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe6\x97\xa5\xf0\x9f\x98\x80");
    // A null wide string prints as nothing, with no "(null)" placeholder.
    EXPECT_EQ(formatted("a%Sb", nullptr), "ab");
    EXPECT_EQ(formatted("", nullptr), "");
    EXPECT_EQ(formatted("no conversions", nullptr), "no conversions");

    char out[128];
    struct {
        const char* format;
        int value;
        const char* expected;
    } ints[] = {
        {"%.8x", 255, "000000ff"}, {"%d", -12, "-12"},   {"%5d|", 42, "   42|"},
        {"%-5d|", 42, "42   |"},   {"%+d", 3, "+3"},     {"%c", 'Q', "Q"},
        {"%#x", 26, "0x1a"},       {"100%%", 0, "100%"},
    };
    for (const auto& c : ints) {
        UCsprintf(out, c.format, c.value);
        EXPECT_STREQ(out, c.expected) << c.format;
    }
    UCsprintf(out, "%s|%10s|%-4s|%.2s", "abc", "right", "l", "cut");
    EXPECT_STREQ(out, "abc|     right|l   |cu");
    // Each star takes an int before its value: width 4 for 7, left-justified width 3 for 8, then
    // precision 2, which cuts "xyz" to "xy".
    UCsprintf(out, "%*d|%-*d|%.*s", 4, 7, 3, 8, 2, "xyz");
    EXPECT_STREQ(out, "   7|8  |xy");
    UCsprintf(out, "%ld %lu %lld", -1L, 4000000000UL, 1LL << 40);
    EXPECT_STREQ(out, "-1 4000000000 1099511627776");
}

TEST(UnicodeFormat, LongWideTextIsConvertedWhole) {
    std::vector<CciChar> wide(20000, 0x65e5);  // 3 UTF-8 bytes each
    wide.push_back(0);
    // 60000 bytes of text, two brackets and the terminator make 60003; the closing bracket
    // therefore sits at index 60001.
    size_t need = 3 * 20000 + 3;
    std::vector<char> out(need + 1, 'Z');
    UCsprintf(out.data(), "<%S>", wide.data());
    EXPECT_EQ(strlen(out.data()), 3u * 20000 + 2);
    EXPECT_EQ(out[1], '\xe6');
    EXPECT_EQ(out[3 * 20000 + 1], '>');
}

TEST(UnicodeFormat, BoundedFormattingNeverWritesPastTheBuffer) {
    auto name = W(u"ReplyToQ");
    const std::string full = "name=ReplyToQ n=12345";
    // The full text has 21 characters. Size 13 cuts inside the wide name, 21 loses just the last
    // digit, and 22 is the smallest size that holds everything with its terminator.
    for (size_t size : {0u, 1u, 5u, 13u, 21u, 22u, 64u}) {
        std::vector<char> buffer(size + 8, '#');
        int n =
            UCsnprintf(size ? buffer.data() : nullptr, size, "name=%S n=%d", name.data(), 12345);
        // The return value is the length the whole text needs, whatever the size, so a result of
        // at least size means truncation.
        EXPECT_EQ(n, static_cast<int>(full.size())) << size;
        if (size > 0) {
            EXPECT_EQ(std::string(buffer.data()), full.substr(0, size - 1)) << size;
        }
        for (size_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "wrote past " << size << " at " << i;
    }
    char small[4];
    EXPECT_EQ(UCsnprintf(small, sizeof small, nullptr), -1);
    EXPECT_STREQ(small, "");
}

TEST(UnicodeStrings, LengthCopyDuplicateAndSearch) {
    auto s = W(u"Root.MQMD");
    EXPECT_EQ(UClen(s.data()), 9);
    EXPECT_EQ(UClen(nullptr), 0);

    CciChar dst[16];
    CciChar* end = UCcpy(dst, s.data());
    EXPECT_EQ(end, dst + 9);  // the terminator, not the start
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(UCcmp(dst, s.data()), 0);
    EXPECT_EQ(UCcpy(nullptr, s.data()), nullptr);
    EXPECT_EQ(UCcpy(dst, nullptr), nullptr);

    CciChar* copy = UCdup(s.data());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s.data());
    EXPECT_EQ(UCcmp(copy, s.data()), 0);
    // The duplicate belongs to the caller and is released with free, so UCdup has to allocate it
    // with the matching C allocator.
    free(copy);
    EXPECT_EQ(UCdup(nullptr), nullptr);

    EXPECT_EQ(UCchr(s.data(), u'.'), s.data() + 4);
    EXPECT_EQ(UCchr(s.data(), u'Q'), s.data() + 6);
    EXPECT_EQ(UCchr(s.data(), u'x'), nullptr);
    // Searching for the terminator finds nothing, unlike strchr, which would return its position.
    EXPECT_EQ(UCchr(s.data(), 0), nullptr);
    EXPECT_EQ(UCchr(W(u"").data(), u'a'), nullptr);
    EXPECT_EQ(UCchr(nullptr, u'a'), nullptr);
}

TEST(UnicodeConvert, RoundTripAndFailures) {
    const char* text =
        "Gr\xc3\xbc\xc3\x9f"
        "e";  // 5 units
    CciChar* wide = CciString(text);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(UClen(wide), 5);

    char back[32];
    int length = -1;
    EXPECT_EQ(UCToStr(wide, back, sizeof back, &length), back);
    EXPECT_STREQ(back, text);
    // Bytes without the terminator: two of the five units take two bytes each in UTF-8.
    EXPECT_EQ(length, 7);
    EXPECT_EQ(UCToStr(wide, back, 4, nullptr), nullptr);  // does not fit
    // A failed conversion leaves an empty string, not a partial one.
    EXPECT_STREQ(back, "");
    free(wide);

    EXPECT_EQ(CciString(nullptr), nullptr);
    EXPECT_EQ(CciString("bad \xc3"), nullptr);  // cut UTF-8 sequence

    CciChar dst[6];
    int units = -1;
    EXPECT_EQ(strToUC(text, 6, dst, &units), dst);
    EXPECT_EQ(units, 5);
    EXPECT_EQ(dst[2], 0xfc);
    EXPECT_EQ(strToUC(text, 5, dst, nullptr), nullptr);  // no room for the terminator
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(strToUC("x", 2, nullptr, nullptr), nullptr);
}

TEST(UnicodeConvert, UpperCaseChangesOnlyAsciiLetters) {
    // The conversion works in place, so this has to be a writable array and not a pointer to a
    // literal.
    char text[] = "abc-xyZ 09 \xc3\xa9";
    EXPECT_EQ(upperCase(text), text);
    EXPECT_STREQ(text, "ABC-XYZ 09 \xc3\xa9");
    EXPECT_EQ(upperCase(nullptr), nullptr);
}

}  // namespace
