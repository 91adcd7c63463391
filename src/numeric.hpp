// Small numeric helpers every layer shares: saturating sizes, hash-map capacity, a plain dot product,
// the order of scores, a hashing constant.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace dazevizer {

// 2^64 divided by the golden ratio, odd: multiplying by it spreads consecutive integers over the
// whole 64-bit range (the level seeds of index inserts and lock-stripe choice depend on the value).
inline constexpr std::uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ULL;

// a + b and a * b, saturating at 2^64 - 1: for sizes that only have to be compared with a limit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The entries a hash map of absl's Swiss tables can hold before it grows: 7/8 of its slots.
template <class Map>
std::uint64_t map_capacity(const Map& m) noexcept {
  const std::uint64_t slots = m.capacity();
  return slots - slots / 8;
}

// The dot product of the common prefix of `a` and `b`, summed in index order.
inline float dot(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The order of scores in the index's and the hooks' result lists: descending, NaN after every number
// (NaNs, and the two zeros, equal to each other). A strict weak order, so it is safe with std::sort,
// unlike a bare `a > b`.
constexpr bool score_before(float a, float b) noexcept {
  if (a != a || b != b) return a == a && b != b;
  return a > b;
}

// A float's place in the IEEE 754 total order, as a signed key:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN (a NaN's payload orders it among the NaNs).
constexpr std::int32_t total_order_key(float x) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// Higher first in the IEEE 754 total order (so +0 ranks above -0).
constexpr bool total_order_before(float a, float b) noexcept { return total_order_key(a) > total_order_key(b); }

// Descending score in the total order, then ascending id among equal scores: a deterministic order
// for std::sort over any record with `score` and `id` members.
struct ScoreThenIdBefore {
  template <class Hit>
  constexpr bool operator()(const Hit& a, const Hit& b) const noexcept {
    const std::int32_t ka = total_order_key(a.score);
    const std::int32_t kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.id < b.id;
  }
};

}  // namespace dazevizer
