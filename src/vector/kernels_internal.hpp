// Internal to the kernels: the cosine sums, the scalar steps every form shares, and the grouping and
// prefetching of the batch forms.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/f16.hpp"

namespace dazevizer::vector {

struct CosineSums {
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
};

// Inline so that each instruction set's kernels keep these per-vector steps in their own code, with no
// call (and no AVX state transition) per vector.

// 0 when a squared norm is 0 (ordered test: NaN is not 0), else dot / (sqrt(na) * sqrt(nb)).
inline float cosine_from_sums(const CosineSums& s) noexcept {
  if (s.na == 0.0f || s.nb == 0.0f) return 0.0f;
  return s.dot / (std::sqrt(s.na) * std::sqrt(s.nb));
}

inline float widen(float x) noexcept { return x; }
inline float widen(f16 h) noexcept { return f16_to_f32(h); }

// Adds the `count` tail elements one at a time to the reduced sums (product rounded, then added) and
// forms the cosine. Binary16 elements are widened exactly first.
template <class E>
inline float finish_cosine(CosineSums s, const E* a, const E* b, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = widen(a[i]);
    const float y = widen(b[i]);
    s.dot = s.dot + x * y;
    s.na = s.na + x * x;
    s.nb = s.nb + y * y;
  }
  return cosine_from_sums(s);
}

// The equal-bit count of `words` word pairs that differ in `differing_bits` bits, as a float: the sum
// of (64 - popcount) in a 32-bit counter is this difference modulo 2^32.
inline float equal_bits_from_differing(std::size_t words, std::uint64_t differing_bits) noexcept {
  return static_cast<float>(static_cast<std::uint32_t>(64 * words) - static_cast<std::uint32_t>(differing_bits));
}

// The batch forms score this many rows side by side: their sums are independent, so the fused-add
// latency of one row's chain hides behind the others'.
inline constexpr std::size_t kRowsTogether = 4;

// While a batch form scores one group of rows it prefetches, into L2, as many bytes as the group holds,
// starting at least kPrefetchAhead bytes further on (measured: far enough to cover the memory latency,
// near enough that the lines are still in L2 when they are read).
inline constexpr std::size_t kPrefetchAhead = 8192;

// Where that prefetch starts for the group beginning at row `group_start_row`: ahead of the group, or
// the group itself when the rows end sooner, so no prefetch leaves the caller's rows.
template <class E>
const char* prefetch_origin(std::span<const E> rows, std::size_t group_start_row, std::size_t dim) noexcept {
  const std::size_t group_bytes = kRowsTogether * dim * sizeof(E);
  const std::size_t here = group_start_row * dim * sizeof(E);
  const std::size_t ahead = here + std::max(group_bytes, kPrefetchAhead);
  const std::size_t start = ahead + group_bytes <= rows.size_bytes() ? ahead : here;
  return reinterpret_cast<const char*>(rows.data()) + start;
}

// Prefetches the `bytes` (a multiple of 64) from `p` into L2.
template <std::size_t bytes>
inline void prefetch_lines(const char* p) noexcept {
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 2);
}

// The whole-group prefetch of the batch forms whose rows are too short to spread it over a row's blocks.
template <class E>
inline void prefetch_group(std::span<const E> rows, std::size_t group_start_row, std::size_t dim) noexcept {
  const char* p = prefetch_origin(rows, group_start_row, dim);
  const char* end = reinterpret_cast<const char*>(rows.data()) + rows.size_bytes();
  const std::size_t bytes = std::min<std::size_t>(kRowsTogether * dim * sizeof(E), end - p);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 2);
}

}  // namespace dazevizer::vector
