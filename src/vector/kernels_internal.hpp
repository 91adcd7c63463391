// Internal to the kernels: the cosine sums, the scalar steps every form shares, and the grouping and
// prefetching of the batch forms.
#pragma once

#include <algorithm>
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

// 0 when a squared norm is 0 (ordered test: NaN is not 0), else dot / (sqrt(na) * sqrt(nb)).
float cosine_from_sums(const CosineSums& s) noexcept;

// Adds the `count` tail elements one at a time to the reduced sums (product rounded, then added) and
// forms the cosine. Binary16 elements are widened exactly first.
float finish_cosine(CosineSums s, const float* a, const float* b, std::size_t count) noexcept;
float finish_cosine(CosineSums s, const f16* a, const f16* b, std::size_t count) noexcept;

// The equal-bit count of `words` word pairs that differ in `differing_bits` bits, as a float.
float equal_bits_from_differing(std::size_t words, std::uint64_t differing_bits) noexcept;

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
