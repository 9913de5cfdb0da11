#pragma once

#include <cstdio>
#include <cstdlib>

namespace veltrane::fuzz {

// A broken invariant is a finding: abort so that libFuzzer saves the input.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace veltrane::fuzz
