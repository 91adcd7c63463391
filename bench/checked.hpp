// Helpers of the benchmark programs that drive the engine: a failed engine call ends the run with
// its text, since a figure measured past a failure would mean nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>

#include "error.hpp"

namespace bench {

// The value of `r`, or exit(1) after printing `what` and the error's display text.
template <class V>
V checked(dazevizer::Result<V> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<V>) return std::move(*r);
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine's load averages over 1, 5 and 15 minutes, printed beside figures taken on a shared machine.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
