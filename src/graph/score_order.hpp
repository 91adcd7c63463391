// The order of scores in the graph algorithms' result lists.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace dazevizer::graph {

// Descending IEEE total order with every NaN last: +inf, ..., +0, -0, ..., -inf, then NaN of either
// sign. Unlike core's score_before it tells +0 from -0 (anchor ranking ranks +0 above -0), and unlike
// the plain total order it never puts a positive NaN first. A strict weak order, safe for std::sort.
inline bool ranks_before(float a, float b) noexcept {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  // Flip the magnitude bits of negatives and the sign bit of positives: unsigned order is then the
  // total order, so -0 sorts below +0.
  const auto key = [](float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  };
  return key(a) > key(b);
}

}  // namespace dazevizer::graph
