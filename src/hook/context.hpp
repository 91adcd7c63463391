// What the hooks and the pipeline record about one search. Owned by whoever starts the search and used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace dazevizer {

// A stage duration: whole seconds plus nanoseconds (0 .. 999999999).
struct HookDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static HookDuration from(std::chrono::nanoseconds d);
  bool operator==(const HookDuration&) const = default;
};

struct HookContext {
  std::vector<std::pair<std::string, HookDuration>> timings;  // recording order
  std::vector<std::pair<std::string, std::size_t>> counts;
  std::vector<std::pair<std::string, std::uint64_t>> observations;
  json::Value custom_data;  // free for the hooks; null when the search starts
  bool aborted = false;     // a hook sets it to end the search with no results

  // Each appends one entry; recording a name twice gives two entries.
  void record_timing(std::string_view name, HookDuration duration) { timings.emplace_back(name, duration); }
  void record_count(std::string_view name, std::size_t count) { counts.emplace_back(name, count); }
  void record_observation(std::string_view name, std::uint64_t value) { observations.emplace_back(name, value); }
};

}  // namespace dazevizer
