// The AVX-512 forms. Each function carries its own target attribute so the library still runs on
// processors without AVX-512; the dispatcher calls them only where the processor has the features.
// GCC 12 warns about the intrinsics' deliberately undefined pass-through operands once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "vector/cosine_sums.hpp"
#include "vector/kernels.hpp"

#define DAZEVIZER_AVX512 __attribute__((target("avx512f")))
#define DAZEVIZER_AVX512_POPCNT __attribute__((target("avx512f,avx512vpopcntdq")))

namespace dazevizer::vector {
namespace {

constexpr std::size_t kLanes = 16;
constexpr std::size_t kWordLanes = 8;

DAZEVIZER_AVX512 inline __m512 load16(const float* p) noexcept { return _mm512_loadu_ps(p); }
DAZEVIZER_AVX512 inline __m512 load16(const f16* p) noexcept {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// y_k = l_k + l_(k+8), x_k = y_k + y_(k+4), then (x0 + x1) + (x2 + x3).
DAZEVIZER_AVX512 inline float reduce16(__m512 l) noexcept {
  const __m256 y = _mm256_add_ps(_mm512_castps512_ps256(l),
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(l), 1)));
  const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
  const __m128 pairs = _mm_add_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));  // x0+x1, _, x2+x3, _
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

struct Avx512Sums {
  __m512 dot;
  __m512 na;
  __m512 nb;
};

DAZEVIZER_AVX512 inline void add_block(Avx512Sums& s, __m512 x, __m512 y) noexcept {
  s.dot = _mm512_fmadd_ps(x, y, s.dot);
  s.na = _mm512_fmadd_ps(x, x, s.na);
  s.nb = _mm512_fmadd_ps(y, y, s.nb);
}

template <class E>
DAZEVIZER_AVX512 float cosine_avx512(std::span<const E> a, std::span<const E> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const E* pa = a.data();
  const E* pb = b.data();
  Avx512Sums s{_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    add_block(s, load16(pa + i), load16(pb + i));
    add_block(s, load16(pa + i + kLanes), load16(pb + i + kLanes));
  }
  if (i + kLanes <= n) {
    add_block(s, load16(pa + i), load16(pb + i));
    i += kLanes;
  }
  return finish_cosine({reduce16(s.dot), reduce16(s.na), reduce16(s.nb)}, pa + i, pb + i, n - i);
}

// Two consecutive blocks; binary16 takes one 64-byte load for both (fewer loads per cache line streams faster).
DAZEVIZER_AVX512 inline void load_two_blocks(const float* p, __m512& lo, __m512& hi) noexcept {
  lo = load16(p);
  hi = load16(p + kLanes);
}
DAZEVIZER_AVX512 inline void load_two_blocks(const f16* p, __m512& lo, __m512& hi) noexcept {
  const __m512i h = _mm512_loadu_si512(p);
  lo = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
  hi = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
}

// One row's dot and stored-norm sums over one block, in the pair form's order.
DAZEVIZER_AVX512 inline void add_row_block(__m512& dot, __m512& nb, __m512 x, __m512 y) noexcept {
  dot = _mm512_fmadd_ps(x, y, dot);
  nb = _mm512_fmadd_ps(y, y, nb);
}

// Scores kRowsTogether rows per pass; per row the sums and their order are those of cosine_avx512, and
// the query's squared norm, the same for every row, is summed once in that same order.
template <class E>
DAZEVIZER_AVX512 void cosine_rows_avx512(std::span<const E> query, std::span<const E> rows, std::size_t dim,
                                         std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  const std::size_t full = n / kLanes * kLanes;
  const E* q = query.data();
  __m512 qn = _mm512_setzero_ps();
  for (std::size_t i = 0; i < full; i += kLanes) qn = _mm512_fmadd_ps(load16(q + i), load16(q + i), qn);
  const float na = reduce16(qn);
  std::size_t r = 0;
  for (; r + kRowsTogether <= out.size(); r += kRowsTogether) {
    const E* row = rows.data() + r * dim;
    const char* ahead = prefetch_origin(rows, r, dim);
    __m512 dot[kRowsTogether];
    __m512 nb[kRowsTogether];
    for (std::size_t j = 0; j < kRowsTogether; ++j) dot[j] = nb[j] = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 2 * kLanes <= full; i += 2 * kLanes) {
      prefetch_lines<kRowsTogether * 2 * kLanes * sizeof(E)>(ahead + kRowsTogether * i * sizeof(E));
      __m512 x0, x1;
      load_two_blocks(q + i, x0, x1);
      for (std::size_t j = 0; j < kRowsTogether; ++j) {
        __m512 y0, y1;
        load_two_blocks(row + j * dim + i, y0, y1);
        add_row_block(dot[j], nb[j], x0, y0);
        add_row_block(dot[j], nb[j], x1, y1);
      }
    }
    if (i < full) {
      const __m512 x = load16(q + i);
      for (std::size_t j = 0; j < kRowsTogether; ++j) add_row_block(dot[j], nb[j], x, load16(row + j * dim + i));
    }
    for (std::size_t j = 0; j < kRowsTogether; ++j) {
      out[r + j] = finish_cosine({reduce16(dot[j]), na, reduce16(nb[j])}, q + full, row + j * dim + full, n - full);
    }
  }
  for (; r < out.size(); ++r) out[r] = cosine_avx512(query, rows.subspan(r * dim, dim));
}

}  // namespace

float cosine_similarity_avx512(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_avx512(a, b);
}

float cosine_similarity_avx512(std::span<const f16> a, std::span<const f16> b) noexcept {
  return cosine_avx512(a, b);
}

void cosine_rows_avx512(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                        std::span<float> out) noexcept {
  cosine_rows_avx512<float>(query, rows, dim, out);
}

void cosine_rows_avx512(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                        std::span<float> out) noexcept {
  cosine_rows_avx512<f16>(query, rows, dim, out);
}

namespace {

DAZEVIZER_AVX512_POPCNT inline float equal_bits_avx512_words(const std::uint64_t* a, const std::uint64_t* b,
                                                             std::size_t n) noexcept {
  __m512i differ = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + kWordLanes <= n; i += kWordLanes) {
    const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    differ = _mm512_add_epi64(differ, _mm512_popcnt_epi64(x));
  }
  if (i < n) {
    // The masked loads touch only the remaining words, so no read runs past either vector.
    const auto mask = static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, a + i), _mm512_maskz_loadu_epi64(mask, b + i));
    differ = _mm512_add_epi64(differ, _mm512_popcnt_epi64(x));
  }
  return equal_bits_from_differing(n, static_cast<std::uint64_t>(_mm512_reduce_add_epi64(differ)));
}

}  // namespace

DAZEVIZER_AVX512_POPCNT float equal_bits_avx512(std::span<const std::uint64_t> a,
                                                std::span<const std::uint64_t> b) noexcept {
  return equal_bits_avx512_words(a.data(), b.data(), std::min(a.size(), b.size()));
}

DAZEVIZER_AVX512_POPCNT void equal_bits_rows_avx512(std::span<const std::uint64_t> query,
                                                    std::span<const std::uint64_t> rows, std::size_t dim,
                                                    std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = equal_bits_avx512_words(query.data(), rows.data() + r * dim, n);
}

}  // namespace dazevizer::vector
