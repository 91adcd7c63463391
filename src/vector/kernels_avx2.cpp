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

// Two consecutive blocks; binary16 takes one 32-byte load for both (fewer loads per cache line streams faster).
DAZEVIZER_AVX2 inline void load_two_blocks(const float* p, __m256& lo, __m256& hi) noexcept {
  lo = load8(p);
  hi = load8(p + kLanes);
}
DAZEVIZER_AVX2 inline void load_two_blocks(const f16* p, __m256& lo, __m256& hi) noexcept {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
  hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
}

// One row's dot and stored-norm sums over one block, in the pair form's order.
DAZEVIZER_AVX2 inline void add_row_block(__m256& dot, __m256& nb, __m256 x, __m256 y) noexcept {
  dot = _mm256_fmadd_ps(x, y, dot);
  nb = _mm256_fmadd_ps(y, y, nb);
}

// Scores kRowsTogether rows per pass; per row the sums and their order are those of cosine_avx2, and
// the query's squared norm, the same for every row, is summed once in that same order.
template <class E>
DAZEVIZER_AVX2 void cosine_rows_avx2(std::span<const E> query, std::span<const E> rows, std::size_t dim,
                                     std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  const std::size_t full = n / kLanes * kLanes;
  const E* q = query.data();
  __m256 qn = _mm256_setzero_ps();
  for (std::size_t i = 0; i < full; i += kLanes) qn = _mm256_fmadd_ps(load8(q + i), load8(q + i), qn);
  const float na = reduce8(qn);
  std::size_t r = 0;
  for (; r + kRowsTogether <= out.size(); r += kRowsTogether) {
    const E* row = rows.data() + r * dim;
    const char* ahead = prefetch_origin(rows, r, dim);
    __m256 dot[kRowsTogether];
    __m256 nb[kRowsTogether];
    for (std::size_t j = 0; j < kRowsTogether; ++j) dot[j] = nb[j] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 2 * kLanes <= full; i += 2 * kLanes) {
      prefetch_lines<kRowsTogether * 2 * kLanes * sizeof(E)>(ahead + kRowsTogether * i * sizeof(E));
      __m256 x0, x1;
      load_two_blocks(q + i, x0, x1);
      for (std::size_t j = 0; j < kRowsTogether; ++j) {
        __m256 y0, y1;
        load_two_blocks(row + j * dim + i, y0, y1);
        add_row_block(dot[j], nb[j], x0, y0);
        add_row_block(dot[j], nb[j], x1, y1);
      }
    }
    if (i < full) {
      const __m256 x = load8(q + i);
      for (std::size_t j = 0; j < kRowsTogether; ++j) add_row_block(dot[j], nb[j], x, load8(row + j * dim + i));
    }
    for (std::size_t j = 0; j < kRowsTogether; ++j) {
      out[r + j] = finish_cosine({reduce8(dot[j]), na, reduce8(nb[j])}, q + full, row + j * dim + full, n - full);
    }
  }
  for (; r < out.size(); ++r) out[r] = cosine_avx2(query, rows.subspan(r * dim, dim));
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

void cosine_rows_avx2(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                      std::span<float> out) noexcept {
  cosine_rows_avx2<float>(query, rows, dim, out);
}

void cosine_rows_avx2(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                      std::span<float> out) noexcept {
  cosine_rows_avx2<f16>(query, rows, dim, out);
}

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

namespace {

__attribute__((target("popcnt"))) inline float equal_bits_popcnt_words(const std::uint64_t* a, const std::uint64_t* b,
                                                                       std::size_t n) noexcept {
  // Four independent counters keep the popcount units busy; the total is the same sum.
  std::uint64_t differ[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) differ[k] += static_cast<std::uint64_t>(__builtin_popcountll(a[i + k] ^ b[i + k]));
  }
  for (; i < n; ++i) differ[0] += static_cast<std::uint64_t>(__builtin_popcountll(a[i] ^ b[i]));
  return equal_bits_from_differing(n, (differ[0] + differ[1]) + (differ[2] + differ[3]));
}

}  // namespace

__attribute__((target("popcnt"))) float equal_bits_popcnt(std::span<const std::uint64_t> a,
                                                           std::span<const std::uint64_t> b) noexcept {
  return equal_bits_popcnt_words(a.data(), b.data(), std::min(a.size(), b.size()));
}

__attribute__((target("popcnt"))) void equal_bits_rows_popcnt(std::span<const std::uint64_t> query,
                                                              std::span<const std::uint64_t> rows, std::size_t dim,
                                                              std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = equal_bits_popcnt_words(query.data(), rows.data() + r * dim, n);
}

}  // namespace dazevizer::vector
