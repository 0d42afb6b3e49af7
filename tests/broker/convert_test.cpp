// The UTF-8 <-> UTF-16 converters: round trips, surrogate pairs, malformed
// input and buffers that are too small.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/cni.h"

namespace {

// Returns the converted units without the terminator, since n does not count it. The buffer is
// filled with 0x7777 first, so units the converter failed to write show up in a comparison. On
// failure the result is a marker string carrying n.
std::u16string toUcs(const char* text, int* rc, int size = 64) {
    std::vector<CciChar> buf(size, 0x7777);
    int n = cciMbsToUcs(rc, text, buf.data(), size, CCI_CODEPAGE_UTF8);
    if (*rc != CCI_SUCCESS)
        return u"<fail:" + std::u16string(1, char16_t(n)) + u">";
    return std::u16string(buf.begin(), buf.begin() + n);
}

TEST(Convert, RoundTripsBmpAndSupplementaryCharacters) {
    // 1 + 2 + 3 + 4 + 1 = 11 bytes become 6 units, because U+1F600 lies above 0xFFFF and splits
    // into the pair 0xD83D, 0xDE00.
    const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a e-acute euro U+1F600 z
    int rc = -1;
    std::u16string w = toUcs(text, &rc);
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(w, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z'}));

    std::vector<CciChar> src(w.begin(), w.end());
    // cciUcsToMbs takes no source length, so the terminator is what ends the input.
    src.push_back(0);
    char out[32];
    int n = cciUcsToMbs(&rc, src.data(), out, sizeof out, CCI_CODEPAGE_UTF8);
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(std::string(out, n), text);
    EXPECT_EQ(out[n], 0);
}

TEST(Convert, RejectsMalformedUtf8) {
    // In order: a stray continuation byte, a lead byte alone, two overlong forms, an encoded
    // surrogate, a value above U+10FFFF, a byte UTF-8 never uses, and a sequence cut short after
    // valid text.
    const char* bad[] = {"\x80",         "\xC3",         "\xC0\xAF",
                         "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                         "\xFF",         "ab\xE2\x82"};
    for (const char* text : bad) {
        // The non-zero fill makes buf[0] == 0 below prove that a failed conversion leaves an empty
        // string, even after the valid prefix "ab".
        CciChar buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        int rc = 0;
        cciMbsToUcs(&rc, text, buf, 8, CCI_CODEPAGE_UTF8);
        EXPECT_EQ(rc, CCI_INV_DATA) << "input " << text;
        EXPECT_EQ(buf[0], 0);
    }
}

TEST(Convert, RejectsUnpairedSurrogates) {
    const CciChar cases[][3] = {{0xD800, 0, 0}, {0xDC00, 0, 0}, {0xD800, 'a', 0}, {'a', 0xDFFF, 0}};
    for (const auto& src : cases) {
        char out[16];
        int rc = 0;
        cciUcsToMbs(&rc, src, out, sizeof out, CCI_CODEPAGE_UTF8);
        EXPECT_EQ(rc, CCI_INV_DATA);
    }
}

TEST(Convert, ReportsSizeNeededWithoutWritingPastTheBuffer) {
    int rc = 0;
    CciChar wide[4] = {9, 9, 9, 9};
    // The array has 4 units but only 3 are offered, so wide[3] acts as a guard.
    int need = cciMbsToUcs(&rc, "hello", wide, 3, CCI_CODEPAGE_UTF8);
    EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
    EXPECT_EQ(need, 5);
    EXPECT_EQ(wide[3], 9);

    const CciChar src[] = {'h', 0xE9, 0};
    char narrow[4] = {'x', 'x', 'x', 'x'};
    need = cciUcsToMbs(&rc, src, narrow, 3, CCI_CODEPAGE_UTF8);  // needs 3 bytes + terminator
    EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
    EXPECT_EQ(need, 3);
    EXPECT_EQ(narrow[3], 'x');

    // An exact fit: 'h' takes 1 byte, 0xE9 takes 2 and the terminator 1, while the returned 3
    // leaves the terminator out.
    need = cciUcsToMbs(&rc, src, narrow, 4, CCI_CODEPAGE_UTF8);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(need, 3);
}

TEST(Convert, RejectsOtherCodePagesAndNullPointers) {
    int rc = 0;
    CciChar wide[4];
    cciMbsToUcs(&rc, "a", wide, 4, 819);
    EXPECT_EQ(rc, CCI_INV_CODEPAGE);
    cciMbsToUcs(&rc, nullptr, wide, 4, CCI_CODEPAGE_UTF8);
    EXPECT_EQ(rc, CCI_INV_DATA_POINTER);
    char narrow[4];
    cciUcsToMbs(&rc, nullptr, narrow, 4, CCI_CODEPAGE_UTF8);
    EXPECT_EQ(rc, CCI_INV_DATA_POINTER);
    // Counting only: a null target with length 0 reports the size needed.
    EXPECT_EQ(cciMbsToUcs(&rc, "abc", nullptr, 0, CCI_CODEPAGE_UTF8), 3);
    EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
}

}  // namespace
