// The AVX-512 forms. Each function carries its own target attribute so the library still runs on
// processors without AVX-512; the dispatcher calls them only where the processor has the features.
// GCC 12 warns about the intrinsics' deliberately undefined pass-through operands once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#define DAZEVIZER_KERNEL_TARGET __attribute__((target("avx512f")))
#define DAZEVIZER_AVX512 DAZEVIZER_KERNEL_TARGET
#define DAZEVIZER_AVX512_POPCNT __attribute__((target("avx512f,avx512vpopcntdq")))
#include "vector/cosine_forms.hpp"
#include "vector/kernels.hpp"
#include "vector/kernels_internal.hpp"

namespace dazevizer::vector {
namespace {

constexpr std::size_t kWordLanes = 8;

// Sixteen lanes, fused multiply-add.
struct Isa {
  using Vec = __m512;
  static constexpr std::size_t kLanes = 16;

  DAZEVIZER_AVX512 static Vec zero() noexcept { return _mm512_setzero_ps(); }
  DAZEVIZER_AVX512 static Vec load(const float* p) noexcept { return _mm512_loadu_ps(p); }
  DAZEVIZER_AVX512 static Vec load(const f16* p) noexcept {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  DAZEVIZER_AVX512 static void load_two(const float* p, Vec& lo, Vec& hi) noexcept {
    lo = load(p);
    hi = load(p + kLanes);
  }
  // One 64-byte load for both blocks: fewer loads per cache line stream faster.
  DAZEVIZER_AVX512 static void load_two(const f16* p, Vec& lo, Vec& hi) noexcept {
    const __m512i h = _mm512_loadu_si512(p);
    lo = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
    hi = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
  }
  DAZEVIZER_AVX512 static Vec mul_add(Vec x, Vec y, Vec acc) noexcept { return _mm512_fmadd_ps(x, y, acc); }
  // y_k = l_k + l_(k+8), x_k = y_k + y_(k+4), then (x0 + x1) + (x2 + x3).
  DAZEVIZER_AVX512 static float reduce(Vec l) noexcept {
    const __m256 y = _mm256_add_ps(_mm512_castps512_ps256(l),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(l), 1)));
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    const __m128 pairs = _mm_add_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));  // x0+x1, _, x2+x3, _
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
  }
};

}  // namespace

float cosine_similarity_avx512(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_pair<Isa>(a, b);
}

float cosine_similarity_avx512(std::span<const f16> a, std::span<const f16> b) noexcept {
  return cosine_pair<Isa>(a, b);
}

void cosine_rows_avx512(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                        std::span<float> out) noexcept {
  cosine_rows<Isa>(query, rows, dim, out);
}

void cosine_rows_avx512(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                        std::span<float> out) noexcept {
  cosine_rows<Isa>(query, rows, dim, out);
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
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (r % kRowsTogether == 0) prefetch_group(rows, r, dim);
    out[r] = equal_bits_avx512_words(query.data(), rows.data() + r * dim, n);
  }
}

}  // namespace dazevizer::vector
