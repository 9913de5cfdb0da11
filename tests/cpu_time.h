#pragma once

#include <sys/resource.h>

namespace veltrane::testing {

// The user and system CPU seconds of RUSAGE_SELF, or of RUSAGE_CHILDREN: the children reaped
// so far. Tells a process that sleeps from one that spins.
inline double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace veltrane::testing
