// Small numeric helpers every layer shares: saturating sizes, the order of scores, a hashing constant.
#pragma once

#include <cstdint>
#include <limits>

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

// The order of scores in every result list: descending, NaN after every number. A total order
// (NaNs are equal to each other), so it is safe with std::sort, unlike a bare `a > b`.
constexpr bool score_before(float a, float b) noexcept {
  if (a != a || b != b) return a == a && b != b;
  return a > b;
}

// Descending score, then ascending id among equal scores: a deterministic order for std::sort over
// any record with `score` and `id` members.
struct ScoreThenIdBefore {
  template <class Hit>
  constexpr bool operator()(const Hit& a, const Hit& b) const noexcept {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.id < b.id;
  }
};

}  // namespace dazevizer
