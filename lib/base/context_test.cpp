#include "lib/base/context.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(ContextTest, DerivedContextsSeeParentCancellationAndEarliestDeadline) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());

  Context parent = bg.WithCancel();
  auto far = Context::Clock::now() + std::chrono::hours(1);
  Context child = parent.WithDeadline(far).WithTimeout(std::chrono::hours(2));
  EXPECT_EQ(child.Deadline(), far);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_FALSE(bg.Done());

  Context expired = bg.WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace veltrane
