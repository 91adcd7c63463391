/*
 * Computes cosine similarity for the index's re-rank from three running sums per vector pair: the
 * dot product and both squared norms, which finish turns into dot / (sqrt(na) · sqrt(nb)). Three
 * summation forms with 4 scalar lanes, 8 AVX2 lanes or 16 AVX-512 lanes each sum whole blocks in
 * lanes, fold the lanes pairwise, then add the leftover elements one by one. rerank_cosine_f32
 * uses the form that chosen_sums picks once per process. Rerank384 fixes the length at 384 and, on
 * AVX2+FMA, computes the query's squared norm once in its constructor, so each score sums only the
 * dot product and the stored vector's norm.
 */
#include "index/tarvik/rerank_cosine.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "index/cpu.hpp"

namespace dazevizer::index {
namespace {

struct Sums {
  float dot, na, nb;
};

// Returns 0 when either vector has zero norm instead of dividing by zero; e.g. a = b = (3, 4)
// gives dot 25, norms 25 and 25, so 25 / (5 · 5) = 1.
float finish(const Sums& s) noexcept {
  if (s.na == 0.0f || s.nb == 0.0f) return 0.0f;
  return s.dot / (std::sqrt(s.na) * std::sqrt(s.nb));
}

// Each remaining element in order: product rounded, then added.
void add_tail(Sums& s, const float* a, const float* b, std::size_t from, std::size_t n) noexcept {
  for (std::size_t i = from; i < n; ++i) {
    s.dot += a[i] * b[i];
    s.na += a[i] * a[i];
    s.nb += b[i] * b[i];
  }
}

Sums sums_portable(const float* a, const float* b, std::size_t n) noexcept {
  // Element 4j + k goes into lane k of each sum; after the blocks the lanes fold as (0 + 1) + (2 +
  // 3), and only then are the elements past the last full block added.
  float d[4] = {0, 0, 0, 0}, x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
  const std::size_t blocks = n / 4;
  for (std::size_t j = 0; j < blocks; ++j) {
    for (std::size_t k = 0; k < 4; ++k) {
      const float av = a[4 * j + k], bv = b[4 * j + k];
      d[k] += av * bv;
      x[k] += av * av;
      y[k] += bv * bv;
    }
  }
  Sums s{(d[0] + d[1]) + (d[2] + d[3]), (x[0] + x[1]) + (x[2] + x[3]), (y[0] + y[1]) + (y[2] + y[3])};
  add_tail(s, a, b, 4 * blocks, n);
  return s;
}

__attribute__((target("avx2,fma"))) float reduce8(__m256 v) noexcept {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  // Folds lane k with lane k + 4, then adds the four results pairwise, so the order of additions
  // is the same on every call.
  const float x0 = l[0] + l[4], x1 = l[1] + l[5], x2 = l[2] + l[6], x3 = l[3] + l[7];
  return (x0 + x1) + (x2 + x3);
}

__attribute__((target("avx2,fma"))) Sums sums_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 d = _mm256_setzero_ps(), x = d, y = d;
  // Eight floats per block with one fused multiply-add per lane and sum; the n % 8 remaining
  // elements go through add_tail after the lanes are folded.
  const std::size_t blocks = n / 8;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256 av = _mm256_loadu_ps(a + 8 * j), bv = _mm256_loadu_ps(b + 8 * j);
    d = _mm256_fmadd_ps(av, bv, d);
    x = _mm256_fmadd_ps(av, av, x);
    y = _mm256_fmadd_ps(bv, bv, y);
  }
  Sums s{reduce8(d), reduce8(x), reduce8(y)};
  add_tail(s, a, b, 8 * blocks, n);
  return s;
}

__attribute__((target("avx512f"))) float reduce16(__m512 v) noexcept {
  alignas(64) float l[16];
  _mm512_store_ps(l, v);
  float y[8], x[4];
  // Halves the 16 lanes to 8, then to 4, then adds those pairwise.
  for (int k = 0; k < 8; ++k) y[k] = l[k] + l[k + 8];
  for (int k = 0; k < 4; ++k) x[k] = y[k] + y[k + 4];
  return (x[0] + x[1]) + (x[2] + x[3]);
}

__attribute__((target("avx512f"))) Sums sums_avx512(const float* a, const float* b, std::size_t n) noexcept {
  __m512 d = _mm512_setzero_ps(), x = d, y = d;
  const std::size_t blocks = n / 16;
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m512 av = _mm512_loadu_ps(a + 16 * j), bv = _mm512_loadu_ps(b + 16 * j);
    d = _mm512_fmadd_ps(av, bv, d);
    x = _mm512_fmadd_ps(av, av, x);
    y = _mm512_fmadd_ps(bv, bv, y);
  }
  Sums s{reduce16(d), reduce16(x), reduce16(y)};
  add_tail(s, a, b, 16 * blocks, n);
  return s;
}

using SumsForm = Sums (*)(const float*, const float*, std::size_t) noexcept;

SumsForm chosen_sums() {
  // Initialised once on the first call, so force_no_avx512 and the CPU features are read only
  // then; every later call reuses that choice.
  static const SumsForm form = [] {
    if (!force_no_avx512() && cpu_features().avx512f) return &sums_avx512;
    if (cpu_features().avx2 && cpu_features().fma) return &sums_avx2;
    return &sums_portable;
  }();
  return form;
}

// Four 8-lane accumulators over the 48 blocks, block k into accumulator k % 4.
__attribute__((target("avx2,fma"))) float norm_squared_avx2_384(const float* x) noexcept {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  // 384 floats are exactly 48 blocks of 8, so no tail remains.
  for (int k = 0; k < 48; ++k) {
    const __m256 v = _mm256_loadu_ps(x + 8 * k);
    acc[k % 4] = _mm256_fmadd_ps(v, v, acc[k % 4]);
  }
  return reduce8(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

__attribute__((target("avx2,fma"))) float cosine_avx2_384_with_query_norm(const float* q, const float* s,
                                                                          float query_norm_sq) noexcept {
  __m256 dot[4], ns[4];
  for (int k = 0; k < 4; ++k) dot[k] = ns[k] = _mm256_setzero_ps();
  for (int k = 0; k < 48; ++k) {
    const __m256 qv = _mm256_loadu_ps(q + 8 * k), sv = _mm256_loadu_ps(s + 8 * k);
    dot[k % 4] = _mm256_fmadd_ps(qv, sv, dot[k % 4]);
    ns[k % 4] = _mm256_fmadd_ps(sv, sv, ns[k % 4]);
  }
  const float d = reduce8(_mm256_add_ps(_mm256_add_ps(dot[0], dot[1]), _mm256_add_ps(dot[2], dot[3])));
  const float n = reduce8(_mm256_add_ps(_mm256_add_ps(ns[0], ns[1]), _mm256_add_ps(ns[2], ns[3])));
  // The zero check comes after the sums, as in finish: a zero stored or query norm scores 0.
  if (n == 0.0f || query_norm_sq == 0.0f) return 0.0f;
  return d / (std::sqrt(query_norm_sq) * std::sqrt(n));
}

}  // namespace

float rerank_cosine_f32(std::span<const float> a, std::span<const float> b) noexcept {
  // When the lengths differ only the shorter length is summed; an empty span gives all-zero sums
  // and a score of 0.
  return finish(chosen_sums()(a.data(), b.data(), std::min(a.size(), b.size())));
}

// Keeps only the pointer, so query must hold 384 floats and outlive the object; query_norm_sq_
// stays 0 off the AVX2+FMA path, where score never reads it.
Rerank384::Rerank384(const float* query) noexcept
    : query_(query), avx2_fma_(cpu_features().avx2 && cpu_features().fma) {
  if (avx2_fma_) query_norm_sq_ = norm_squared_avx2_384(query);
}

float Rerank384::score(const float* stored) const noexcept {
  if (avx2_fma_) return cosine_avx2_384_with_query_norm(query_, stored, query_norm_sq_);
  // Reached only without AVX2+FMA; each call then sums all three terms over the 384 elements, the
  // query norm included.
  if (!force_no_avx512() && cpu_features().avx512f) return finish(sums_avx512(query_, stored, 384));
  return finish(sums_portable(query_, stored, 384));
}

}  // namespace dazevizer::index
