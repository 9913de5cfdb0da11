#pragma once

#include <chrono>
#include <limits>
#include <ratio>
#include <type_traits>

namespace veltrane {

// `t + d` for a duration in any unit, without overflow: a sum beyond the clock's range is
// time_point::max(), which stands for "never", or time_point::min(). A duration in a unit finer
// than the clock's is truncated toward zero, as duration_cast does.
template <typename Clock, typename Duration, typename Rep, typename Period>
constexpr std::chrono::time_point<Clock, Duration> SaturatingAdd(
    std::chrono::time_point<Clock, Duration> t, std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  using Ticks = typename Duration::rep;
  static_assert(std::is_integral_v<Rep> && sizeof(Rep) <= 8, "a duration counted in integers");
  static_assert(std::is_integral_v<Ticks> && std::is_signed_v<Ticks> && sizeof(Ticks) <= 8,
                "a clock counting in signed integers");
  // A count below 2^64 times a factor below 2^63 fits in 128 bits.
  __extension__ typedef __int128 Wide;
  using Factor = std::ratio_divide<Period, typename Duration::period>;
  const Wide ticks = static_cast<Wide>(d.count()) * Factor::num / Factor::den;
  const Wide sum = static_cast<Wide>(t.time_since_epoch().count()) + ticks;
  if (sum >= std::numeric_limits<Ticks>::max()) return TimePoint::max();
  if (sum <= std::numeric_limits<Ticks>::min()) return TimePoint::min();
  return TimePoint(Duration(static_cast<Ticks>(sum)));
}

}  // namespace veltrane
