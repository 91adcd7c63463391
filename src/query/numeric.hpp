// Explicit number conversions of the query language (a plain conversion of an out-of-range double
// to float is undefined behaviour).
#pragma once

#include <cmath>
#include <limits>

namespace dazevizer::query {

// The nearest 32-bit float, ties to even: magnitudes that round past the largest float become
// infinities, NaN stays NaN.
inline float nearest_float(double x) noexcept {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the nearest float is infinite.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const double magnitude = std::fabs(x);
  if (std::isnan(x) || magnitude <= kLargest) return static_cast<float>(x);
  if (magnitude < kOverflow) return x > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return x > 0 ? kInf : -kInf;
}

}  // namespace dazevizer::query
