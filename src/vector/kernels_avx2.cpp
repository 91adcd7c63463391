// The AVX2 + FMA forms. Each function carries its own target attribute so the library still runs on
// processors without AVX2; the dispatcher calls them only where the processor has the features.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "vector/cosine_sums.hpp"
#include "vector/kernels.hpp"

// F16C is listed for the binary16 loads only; the float instantiations emit no F16C instruction.
#define DAZEVIZER_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace dazevizer::vector {
namespace {

constexpr std::size_t kLanes = 8;

DAZEVIZER_AVX2 inline __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }
DAZEVIZER_AVX2 inline __m256 load8(const f16* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// x_k = l_k + l_(k+4), then (x0 + x1) + (x2 + x3).
DAZEVIZER_AVX2 inline float reduce8(__m256 l) noexcept {
  const __m128 x = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
  const __m128 pairs = _mm_add_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));  // x0+x1, _, x2+x3, _
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

struct Avx2Sums {
  __m256 dot;
  __m256 na;
  __m256 nb;
};

DAZEVIZER_AVX2 inline void add_block(Avx2Sums& s, __m256 x, __m256 y) noexcept {
  s.dot = _mm256_fmadd_ps(x, y, s.dot);
  s.na = _mm256_fmadd_ps(x, x, s.na);
  s.nb = _mm256_fmadd_ps(y, y, s.nb);
}

template <class E>
DAZEVIZER_AVX2 float cosine_avx2(std::span<const E> a, std::span<const E> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const E* pa = a.data();
  const E* pb = b.data();
  Avx2Sums s{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    add_block(s, load8(pa + i), load8(pb + i));
    add_block(s, load8(pa + i + kLanes), load8(pb + i + kLanes));
  }
  if (i + kLanes <= n) {
    add_block(s, load8(pa + i), load8(pb + i));
    i += kLanes;
  }
  return finish_cosine({reduce8(s.dot), reduce8(s.na), reduce8(s.nb)}, pa + i, pb + i, n - i);
}

constexpr int kBlocks384 = static_cast<int>(kRerankDim / kLanes);

// Block k of 48 goes into accumulator k mod 4; then (acc0 + acc1) + (acc2 + acc3) lane by lane.
DAZEVIZER_AVX2 inline __m256 combine4(const __m256 (&acc)[4]) noexcept {
  return _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
}

}  // namespace

float cosine_similarity_avx2(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_avx2(a, b);
}

float cosine_similarity_avx2(std::span<const f16> a, std::span<const f16> b) noexcept { return cosine_avx2(a, b); }

DAZEVIZER_AVX2 float norm_squared_avx2_384(const float* x) noexcept {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 48
  for (int k = 0; k < kBlocks384; ++k) {
    const __m256 v = _mm256_loadu_ps(x + k * kLanes);
    acc[k % 4] = _mm256_fmadd_ps(v, v, acc[k % 4]);
  }
  return reduce8(combine4(acc));
}

DAZEVIZER_AVX2 float cosine_similarity_avx2_384_with_query_norm(const float* query, const float* stored,
                                                                float query_norm_sq) noexcept {
  __m256 dot[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256 ns[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 48
  for (int k = 0; k < kBlocks384; ++k) {
    const __m256 q = _mm256_loadu_ps(query + k * kLanes);
    const __m256 s = _mm256_loadu_ps(stored + k * kLanes);
    dot[k % 4] = _mm256_fmadd_ps(q, s, dot[k % 4]);
    ns[k % 4] = _mm256_fmadd_ps(s, s, ns[k % 4]);
  }
  return cosine_from_sums({reduce8(combine4(dot)), query_norm_sq, reduce8(combine4(ns))});
}

__attribute__((target("popcnt"))) float equal_bits_popcnt(std::span<const std::uint64_t> a,
                                                           std::span<const std::uint64_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // Four independent counters keep the popcount units busy; the total is the same sum.
  std::uint64_t differ[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) differ[k] += static_cast<std::uint64_t>(__builtin_popcountll(a[i + k] ^ b[i + k]));
  }
  for (; i < n; ++i) differ[0] += static_cast<std::uint64_t>(__builtin_popcountll(a[i] ^ b[i]));
  const std::uint64_t total = (differ[0] + differ[1]) + (differ[2] + differ[3]);
  // Sum of (64 - popcount) in a 32-bit counter: the same value modulo 2^32.
  return static_cast<float>(static_cast<std::uint32_t>(64 * n) - static_cast<std::uint32_t>(total));
}

}  // namespace dazevizer::vector
