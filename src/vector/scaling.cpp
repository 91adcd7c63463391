#include "vector/scaling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace dazevizer::vector {

float largest_magnitude(std::span<const float> v) noexcept {
  float largest = 0.0f;
  for (const float x : v) {
    if (std::fabs(x) > largest) largest = std::fabs(x);
  }
  return largest;
}

int overflow_shift(float largest, std::size_t terms) noexcept {
  if (!(largest > 0.0f) || !std::isfinite(largest)) return 0;
  // largest < 2^(e + 1) and terms <= 2^c: after k halvings the sums stay below
  // 2^c * 2^(2 * (e + 1 - k)), which is at most 2^127 once e + 1 - k <= (127 - c) / 2.
  const int e = std::ilogb(largest);
  const int c = std::bit_width(std::max<std::size_t>(terms, 1) - 1);
  const int top = (127 - c) / 2;
  return std::max(0, e + 1 - top);
}

void scale_by_power_of_two(std::span<float> v, int exponent) noexcept {
  if (exponent == 0) return;
  const float factor = std::ldexp(1.0f, exponent);
  for (float& x : v) x *= factor;
}

int fit_for_cosine(std::span<float> v) noexcept {
  const int shift = overflow_shift(largest_magnitude(v), v.size());
  scale_by_power_of_two(v, -shift);
  return shift;
}

}  // namespace dazevizer::vector
