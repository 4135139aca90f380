// Checks that the test harness and the libraries link.
#include <gtest/gtest.h>

TEST(Build, HarnessRuns) { EXPECT_EQ(1 + 1, 2); }
