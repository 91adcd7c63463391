// The portable forms: plain C++, no processor-specific instruction, and the scalar steps shared by all.
#include <algorithm>
#include <bit>
#include <cmath>

#include "vector/cosine_sums.hpp"
#include "vector/kernels.hpp"

namespace dazevizer::vector {
namespace {

constexpr std::size_t kLanes = 4;
// Binary16 inputs are widened this many elements at a time on the stack: a multiple of the lanes.
constexpr std::size_t kWidenChunk = 256;

float reduce_lanes(const float (&l)[kLanes]) noexcept { return (l[0] + l[1]) + (l[2] + l[3]); }

struct PortableLanes {
  float dot[kLanes] = {};
  float na[kLanes] = {};
  float nb[kLanes] = {};

  // Blocks of 4 in order; lane k takes element 4j+k as a rounded product, then a rounded add.
  void add_blocks(const float* a, const float* b, std::size_t blocks) noexcept {
    for (std::size_t j = 0; j < blocks; ++j) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        const float x = a[j * kLanes + k];
        const float y = b[j * kLanes + k];
        dot[k] = dot[k] + x * y;
        na[k] = na[k] + x * x;
        nb[k] = nb[k] + y * y;
      }
    }
  }

  CosineSums reduce() const noexcept { return {reduce_lanes(dot), reduce_lanes(na), reduce_lanes(nb)}; }
};

float widen(float x) noexcept { return x; }
float widen(f16 h) noexcept { return f16_to_f32(h); }

template <class E>
float add_tail(CosineSums s, const E* a, const E* b, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = widen(a[i]);
    const float y = widen(b[i]);
    s.dot = s.dot + x * y;
    s.na = s.na + x * x;
    s.nb = s.nb + y * y;
  }
  return cosine_from_sums(s);
}

}  // namespace

float cosine_from_sums(const CosineSums& s) noexcept {
  if (s.na == 0.0f || s.nb == 0.0f) return 0.0f;
  return s.dot / (std::sqrt(s.na) * std::sqrt(s.nb));
}

float finish_cosine(CosineSums s, const float* a, const float* b, std::size_t count) noexcept {
  return add_tail(s, a, b, count);
}

float finish_cosine(CosineSums s, const f16* a, const f16* b, std::size_t count) noexcept {
  return add_tail(s, a, b, count);
}

float cosine_similarity_portable(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t blocks = n / kLanes;
  PortableLanes lanes;
  lanes.add_blocks(a.data(), b.data(), blocks);
  const std::size_t done = blocks * kLanes;
  return finish_cosine(lanes.reduce(), a.data() + done, b.data() + done, n - done);
}

float cosine_similarity_portable(std::span<const f16> a, std::span<const f16> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t done = n / kLanes * kLanes;
  PortableLanes lanes;
  float wa[kWidenChunk];
  float wb[kWidenChunk];
  for (std::size_t start = 0; start < done; start += kWidenChunk) {
    const std::size_t len = std::min(kWidenChunk, done - start);
    f16_to_f32(a.subspan(start, len), std::span(wa, len));
    f16_to_f32(b.subspan(start, len), std::span(wb, len));
    lanes.add_blocks(wa, wb, len / kLanes);
  }
  return finish_cosine(lanes.reduce(), a.data() + done, b.data() + done, n - done);
}

float equal_bits_from_differing(std::size_t words, std::uint64_t differing_bits) noexcept {
  // The sum of (64 - popcount) in a 32-bit counter is this difference modulo 2^32.
  return static_cast<float>(static_cast<std::uint32_t>(64 * words) - static_cast<std::uint32_t>(differing_bits));
}

namespace {

float equal_bits_portable_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept {
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  return equal_bits_from_differing(n, differ);
}

}  // namespace

float equal_bits_portable(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
  return equal_bits_portable_words(a.data(), b.data(), std::min(a.size(), b.size()));
}

void equal_bits_rows_portable(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                              std::size_t dim, std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = equal_bits_portable_words(query.data(), rows.data() + r * dim, n);
}

void cosine_rows_portable(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                          std::span<float> out) noexcept {
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = cosine_similarity_portable(query, rows.subspan(r * dim, dim));
}

void cosine_rows_portable(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                          std::span<float> out) noexcept {
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = cosine_similarity_portable(query, rows.subspan(r * dim, dim));
}

}  // namespace dazevizer::vector
