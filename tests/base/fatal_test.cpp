/*
 * Checks that fatal errors and failed assertions end the process with the expected text on stderr.
 */
#include "base/fatal.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

TEST(FatalDeathTest, WritesExactMessageAndAborts) {
  EXPECT_DEATH(fatal("bug: the exact text"), "^bug: the exact text\n$");
}

TEST(FatalDeathTest, AssertionNamesTheCondition) {
  int depth = 3;
  EXPECT_DEATH(VX_ASSERT(depth == 4), "assertion failed: depth == 4");
}

TEST(FatalDeathTest, EqualityAssertionPrintsBothSides) {
  // The message shows evaluated operands, so 2 + 2 appears as 4.
  EXPECT_DEATH(VX_ASSERT_EQ(2 + 2, 5), "left: `4`,\n right: `5`");
}

}  // namespace
}  // namespace vexil
