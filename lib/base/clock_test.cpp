/*
 * Checks SaturatingAdd on steady_clock time points at both ends of the nanosecond range, with
 * durations in coarser, finer and unsigned units. Each case holds the computed sum beside the
 * expected point, and the loop compares their tick counts.
 */
#include "lib/base/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace veltrane {
namespace {

using namespace std::chrono;
using TimePoint = steady_clock::time_point;

// Builds the point that many nanoseconds from the clock's epoch, so expected values read as plain
// offsets.
constexpr TimePoint At(nanoseconds since) { return TimePoint(since); }
constexpr nanoseconds kMax = nanoseconds::max();
constexpr nanoseconds kMin = nanoseconds::min();
// The most hours the clock holds.
constexpr std::int64_t kHours = kMax.count() / 3'600'000'000'000;

TEST(SaturatingAddTest, SumsAtTheEdgesOfTheClock) {
  // Each row stores the computed sum, so every SaturatingAdd call runs while the array is built,
  // before any check.
  struct Case {
    const char* name;
    TimePoint got;
    TimePoint want;
  };
  // A sum that reaches exactly kMax becomes max() because the check uses >=, while max() - 2ns +
  // 1ns lands on kMax - 1ns and stays an ordinary point. hours(kHours + 1) is scaled in 128 bits,
  // so it exceeds the range instead of wrapping. The pico cases truncate: 2999 ps is 2 ns, and 1ns
  // plus that gives 3ns.
  const Case cases[] = {
      {"ordinary", SaturatingAdd(At(1s), 2500ms), At(3500ms)},
      {"negative", SaturatingAdd(At(1s), -3s), At(-2s)},
      {"largest from zero", SaturatingAdd(At(0ns), kMax), TimePoint::max()},
      {"one below the largest", SaturatingAdd(At(0ns), kMax - 1ns), At(kMax - 1ns)},
      {"largest from one", SaturatingAdd(At(1ns), kMax), TimePoint::max()},
      {"one more at max - 1", SaturatingAdd(TimePoint::max() - 1ns, 1ns), TimePoint::max()},
      {"one more at max - 2", SaturatingAdd(TimePoint::max() - 2ns, 1ns), At(kMax - 1ns)},
      {"past max", SaturatingAdd(TimePoint::max() - 1ns, 2ns), TimePoint::max()},
      {"at max", SaturatingAdd(TimePoint::max(), 0ns), TimePoint::max()},
      {"smallest from max", SaturatingAdd(TimePoint::max(), kMin), At(-1ns)},
      {"the hours that fit", SaturatingAdd(At(0ns), hours(kHours)), At(hours(kHours))},
      {"an hour more", SaturatingAdd(At(0ns), hours(kHours + 1)), TimePoint::max()},
      {"largest hours", SaturatingAdd(At(1ns), hours::max()), TimePoint::max()},
      {"largest seconds", SaturatingAdd(At(1h), seconds::max()), TimePoint::max()},
      {"largest unsigned", SaturatingAdd(At(1ns), duration<std::uint64_t>::max()),
       TimePoint::max()},
      {"smallest", SaturatingAdd(At(0ns), kMin), TimePoint::min()},
      {"smallest from one", SaturatingAdd(At(1ns), kMin), At(kMin + 1ns)},
      {"smallest from below zero", SaturatingAdd(At(-1ns), kMin), TimePoint::min()},
      {"smallest hours", SaturatingAdd(At(1h), hours::min()), TimePoint::min()},
      {"smallest seconds near max", SaturatingAdd(TimePoint::max(), seconds::min()),
       TimePoint::min()},
      {"hours that fit from below zero", SaturatingAdd(At(-hours(kHours)), hours(2 * kHours)),
       At(hours(kHours))},
      {"finer than the clock", SaturatingAdd(At(1ns), duration<std::int64_t, std::pico>(2999)),
       At(3ns)},
      {"finer, largest",
       SaturatingAdd(TimePoint::max() - 1ns, duration<std::int64_t, std::pico>::max()),
       TimePoint::max()},
  };
  for (const Case& c : cases) {
    // Comparing counts rather than time points keeps failure output numeric, and the case name
    // says which row failed.
    EXPECT_EQ(c.got.time_since_epoch().count(), c.want.time_since_epoch().count()) << c.name;
  }
}

}  // namespace
}  // namespace veltrane
