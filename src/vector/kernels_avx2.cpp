// The AVX2 + FMA forms. Each function carries its own target attribute so the library still runs on
// processors without AVX2; the dispatcher calls them only where the processor has the features.
#include <immintrin.h>

#include <algorithm>
#include <bit>

// F16C is listed for the binary16 loads only; the float forms emit no F16C instruction.
#define DAZEVIZER_KERNEL_TARGET __attribute__((target("avx2,fma,f16c")))
#define DAZEVIZER_AVX2 DAZEVIZER_KERNEL_TARGET
#include "vector/cosine_forms.hpp"
#include "vector/kernels.hpp"
#include "vector/kernels_internal.hpp"

namespace dazevizer::vector {
namespace {

// Eight lanes, fused multiply-add.
struct Isa {
  using Vec = __m256;
  static constexpr std::size_t kLanes = 8;

  DAZEVIZER_AVX2 static Vec zero() noexcept { return _mm256_setzero_ps(); }
  DAZEVIZER_AVX2 static Vec load(const float* p) noexcept { return _mm256_loadu_ps(p); }
  DAZEVIZER_AVX2 static Vec load(const f16* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  DAZEVIZER_AVX2 static void load_two(const float* p, Vec& lo, Vec& hi) noexcept {
    lo = load(p);
    hi = load(p + kLanes);
  }
  // One 32-byte load for both blocks: fewer loads per cache line stream faster.
  DAZEVIZER_AVX2 static void load_two(const f16* p, Vec& lo, Vec& hi) noexcept {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
    hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
  }
  DAZEVIZER_AVX2 static Vec mul_add(Vec x, Vec y, Vec acc) noexcept { return _mm256_fmadd_ps(x, y, acc); }
  // x_k = l_k + l_(k+4), then (x0 + x1) + (x2 + x3).
  DAZEVIZER_AVX2 static float reduce(Vec l) noexcept {
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
    const __m128 pairs = _mm_add_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));  // x0+x1, _, x2+x3, _
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
  }
};

constexpr std::size_t kLanes = Isa::kLanes;
constexpr int kBlocks384 = static_cast<int>(kRerankDim / kLanes);

// Block k of 48 goes into accumulator k mod 4; then (acc0 + acc1) + (acc2 + acc3) lane by lane.
DAZEVIZER_AVX2 inline __m256 combine4(const __m256 (&acc)[4]) noexcept {
  return _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
}

}  // namespace

float cosine_similarity_avx2(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_pair<Isa>(a, b);
}

float cosine_similarity_avx2(std::span<const f16> a, std::span<const f16> b) noexcept { return cosine_pair<Isa>(a, b); }

void cosine_rows_avx2(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                      std::span<float> out) noexcept {
  cosine_rows<Isa>(query, rows, dim, out);
}

void cosine_rows_avx2(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                      std::span<float> out) noexcept {
  cosine_rows<Isa>(query, rows, dim, out);
}

DAZEVIZER_AVX2 float norm_squared_avx2_384(const float* x) noexcept {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 48
  for (int k = 0; k < kBlocks384; ++k) {
    const __m256 v = _mm256_loadu_ps(x + k * kLanes);
    acc[k % 4] = _mm256_fmadd_ps(v, v, acc[k % 4]);
  }
  return Isa::reduce(combine4(acc));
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
  return cosine_from_sums({Isa::reduce(combine4(dot)), query_norm_sq, Isa::reduce(combine4(ns))});
}

namespace {

__attribute__((target("popcnt"))) inline float equal_bits_popcnt_words(const std::uint64_t* a, const std::uint64_t* b,
                                                                       std::size_t n) noexcept {
  // Four independent counters keep the popcount units busy; the total is the same sum.
  std::uint64_t differ[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      differ[k] += static_cast<std::uint64_t>(__builtin_popcountll(a[i + k] ^ b[i + k]));
    }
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
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (r % kRowsTogether == 0) prefetch_group(rows, r, dim);
    out[r] = equal_bits_popcnt_words(query.data(), rows.data() + r * dim, n);
  }
}

}  // namespace dazevizer::vector
