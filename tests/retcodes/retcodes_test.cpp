// Names of the result codes.

#include "retcodes/retcodes.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

struct nameCase_t {
    int code;
    const char* name;
};

TEST(RetCodes, NamesOfCodesAndOutOfRangeValues) {
    const nameCase_t cases[] = {
        {0, "TT_SUCCESS"},
        {1, "TT_FAILED"},
        {18, "TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED"},
        {22, "TT_PROPAGATION_EXCEPTION"},
        {65, "TT_MUST_COMPLETE_STILL_SET"},
        {67, "TT_EYECATCHER_MISMATCH_ON_HEAP_2"},
        {68, "TRACE_INVALID_RETURN_CODE"},
        {69, "TRACE_INVALID_RETURN_CODE"},
        {-1, "TRACE_INVALID_RETURN_CODE"},
        {INT_MIN, "TRACE_INVALID_RETURN_CODE"},
        {INT_MAX, "TRACE_INVALID_RETURN_CODE"},
    };
    // Both translators are held to the same table, so a change to the range check in one must be
    // made in the other. Code 68 has an entry in the string array but counts as out of range here.
    for (const nameCase_t& c : cases) {
        EXPECT_STREQ(RetCodeToString(c.code), c.name) << "code " << c.code;
        EXPECT_STREQ(TraceTranslateRetcode(c.code), c.name) << "code " << c.code;
    }
}

TEST(RetCodes, TableHoldsOneDistinctNamePerCodeAndEndsWithItsMarker) {
    EXPECT_EQ(traceMaxRetcodeValue, 68);
    std::set<std::string> names;
    // The bound is inclusive, so codes 0 to 68 give 69 entries; a set of 69 names then proves that
    // no two codes share a name.
    for (int code = 0; code <= traceMaxRetcodeValue; ++code) {
        // Stops the test on a null entry, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(traceRetcodeStrings[code], nullptr) << code;
        EXPECT_EQ(std::string(traceRetcodeStrings[code]).rfind("TT_", 0), 0u) << code;
        names.insert(traceRetcodeStrings[code]);
    }
    EXPECT_EQ(names.size(), 69u);
    EXPECT_STREQ(traceRetcodeStrings[TT_TRACE_MAX_RETURN_CODE_VALUE],
                 "TT_TRACE_MAX_RETURN_CODE_VALUE");
}

}  // namespace
