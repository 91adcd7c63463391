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

}  // namespace

float cosine_similarity_avx512(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_avx512(a, b);
}

float cosine_similarity_avx512(std::span<const f16> a, std::span<const f16> b) noexcept {
  return cosine_avx512(a, b);
}

__attribute__((target("avx512f,avx512vpopcntdq"))) float equal_bits_avx512(std::span<const std::uint64_t> a,
                                                                           std::span<const std::uint64_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  __m512i differ = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + kWordLanes <= n; i += kWordLanes) {
    const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a.data() + i), _mm512_loadu_si512(b.data() + i));
    differ = _mm512_add_epi64(differ, _mm512_popcnt_epi64(x));
  }
  if (i < n) {
    // The masked loads touch only the remaining words, so no read runs past either vector.
    const auto mask = static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, a.data() + i),
                                       _mm512_maskz_loadu_epi64(mask, b.data() + i));
    differ = _mm512_add_epi64(differ, _mm512_popcnt_epi64(x));
  }
  const auto total = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(differ));
  // Sum of (64 - popcount) in a 32-bit counter: the same value modulo 2^32.
  return static_cast<float>(static_cast<std::uint32_t>(64 * n) - static_cast<std::uint32_t>(total));
}

}  // namespace dazevizer::vector
