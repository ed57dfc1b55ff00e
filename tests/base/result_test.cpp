// Results of operations that can fail.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vexil {
namespace {

// With int on both sides the type cannot tell success from failure, so the state has to be kept
// separately from the value.
TEST(ResultTest, ValueAndErrorOfTheSameTypeStayApart) {
  auto ok = Result<int, int>::ok(3);
  auto err = Result<int, int>::err(3);
  EXPECT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value(), 3);
  EXPECT_TRUE(err.is_err());
  EXPECT_FALSE(static_cast<bool>(err));
  EXPECT_EQ(err.error(), 3);
}

TEST(ResultTest, MoveOnlyValueIsTakenOut) {
  auto r = Result<std::unique_ptr<int>, std::string>::ok(std::make_unique<int>(7));
  // The result must be an rvalue here, since a unique_ptr can only be moved out, not copied.
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(ResultTest, VoidResultCarriesOnlyTheError) {
  // The extra parentheses keep the macro from splitting its argument at the template's comma.
  EXPECT_TRUE((Result<void, std::string>::ok().is_ok()));
  auto err = Result<void, std::string>::err("closed");
  EXPECT_TRUE(err.is_err());
  EXPECT_EQ(err.error(), "closed");
}

}  // namespace
}  // namespace vexil
