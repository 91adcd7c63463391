/*
 * Splits a duration into seconds and nanoseconds, negatives becoming zero: 1'500'000'000 ns gives
 * {1, 500000000}.
 */
#include "hook/context.hpp"

namespace dazevizer {

HookDuration HookDuration::from(std::chrono::nanoseconds d) {
  const auto count = d.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d.count());
  return {count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)};
}

}  // namespace dazevizer
