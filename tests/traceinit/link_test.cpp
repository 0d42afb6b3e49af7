// traceinitobj.o linked with the thread layer into a program that names its
// own trace variable.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "traceinit/traceinit.h"

// This program's own variable; it replaces the facility's default.
const char* callersTraceEnvironmentVariable = "DOCKEL_LINK_TEST_TRACE";

namespace {

TEST(TraceInitObject, LinksAndReadsTheVariableTheProgramNames) {
    setenv("DOCKEL_PLUGIN_TRACE", "-f", 1);  // would be invalid; must not be read
    setenv("DOCKEL_LINK_TEST_TRACE", "-f stdout -l TRACE_ERROR", 1);
    EXPECT_EQ(TraceInit(), 0);
    EXPECT_STREQ(traceEnvironmentVariable, "DOCKEL_LINK_TEST_TRACE");
    EXPECT_EQ(traceState.load(), TRACE_STATE_ON);
    EXPECT_EQ(traceFlags, static_cast<uint32_t>(TRACE_ERROR));
    EXPECT_EQ(globalTraceFile, stdout);
    traceResetForTests();
    unsetenv("DOCKEL_PLUGIN_TRACE");
    unsetenv("DOCKEL_LINK_TEST_TRACE");
}

}  // namespace
