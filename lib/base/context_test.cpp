/*
 * Tests how derived contexts combine a parent's cancellation with their own deadlines, and how
 * timeouts outside the steady clock's range become either no deadline or a deadline already past.
 */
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
  // The two-hour timeout falls after the one-hour deadline above it, so Deadline() still reports
  // far.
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

TEST(ContextTest, TimeoutBeyondTheClocksRangeSetsNoDeadline) {
  // Ten billion seconds is more nanoseconds than a signed 64-bit count holds, so on a nanosecond
  // clock the sum saturates to max() and no deadline results.
  EXPECT_FALSE(Context::DeadlineAfter(std::chrono::seconds(10000000000)).has_value());
  EXPECT_FALSE(Context::DeadlineAfter(std::chrono::seconds::max()).has_value());
  EXPECT_FALSE(Context::DeadlineAfter(Context::Clock::duration::max()).has_value());
  auto before = Context::Clock::now();
  auto hour = Context::DeadlineAfter(std::chrono::hours(1));
  ASSERT_TRUE(hour.has_value());
  EXPECT_GE(*hour, before + std::chrono::hours(1));

  for (const Context& unbounded :
       {Context::Background().WithTimeout(Context::Clock::duration::max()),
        Context::Background().WithTimeout(std::chrono::hours::max())}) {
    EXPECT_FALSE(unbounded.Deadline().has_value());
    EXPECT_FALSE(unbounded.Done());
  }

  // Far in the past rather than wrapped round into the future.
  auto past = Context::DeadlineAfter(std::chrono::seconds::min());
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, Context::Clock::time_point::min());
  // hours::min() saturates to time_point::min(), which now() already lies past, so the context is
  // done at once.
  EXPECT_TRUE(Context::Background().WithTimeout(std::chrono::hours::min()).Done());
}

}  // namespace
}  // namespace veltrane
