// Similarity kernels: cosine over 32-bit floats (and over binary16 widened on the fly), the fixed
// 384-dimension forms of the index re-rank, and the equal-bit count of unsigned 64-bit vectors.
//
// Every cosine form computes dot = sum a[i]*b[i], na = sum a[i]^2, nb = sum b[i]^2 over the first
// n = min(len a, len b) elements in 32-bit floats, returns 0 when na == 0 or nb == 0 (a NaN sum is not 0),
// otherwise dot / (sqrt(na) * sqrt(nb)), unclamped. The forms differ only in how the sums are grouped,
// which fixes their rounding:
//   portable: 4 lanes, rounded product then rounded add per lane, lanes reduced (l0+l1)+(l2+l3);
//   AVX2:     8 lanes, one fused multiply-add per block, x_k = l_k + l_(k+4), then (x0+x1)+(x2+x3);
//   AVX-512: 16 lanes, fused, y_k = l_k + l_(k+8), x_k = y_k + y_(k+4), then (x0+x1)+(x2+x3);
// and each adds the n mod lanes tail elements one by one (rounded product, rounded add) to the reduced
// sums. All kernels are pure, allocate nothing and may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/f16.hpp"

namespace dazevizer::vector {

// The cosine of the element type's active form: AVX-512 unless FORCE_NO_AVX512 or the processor lacks
// AVX-512F, else AVX2 when it has AVX2 and FMA, else portable.
float cosine_similarity_f32(std::span<const float> a, std::span<const float> b) noexcept;

float cosine_similarity_portable(std::span<const float> a, std::span<const float> b) noexcept;
// Requires AVX2 and FMA.
float cosine_similarity_avx2(std::span<const float> a, std::span<const float> b) noexcept;
// Requires AVX-512F.
float cosine_similarity_avx512(std::span<const float> a, std::span<const float> b) noexcept;

// The binary16 forms: the same bits as the float form over the widened vectors (widening is exact),
// without allocating them. The AVX2 form also requires F16C.
float cosine_similarity_portable(std::span<const f16> a, std::span<const f16> b) noexcept;
float cosine_similarity_avx2(std::span<const f16> a, std::span<const f16> b) noexcept;
float cosine_similarity_avx512(std::span<const f16> a, std::span<const f16> b) noexcept;

// Sum over i < min(len a, len b) of 64 - popcount(a[i] ^ b[i]), kept in an unsigned 32-bit counter and
// returned as the nearest float. All three forms give the same result.
float equal_bits_portable(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept;
// Requires POPCNT.
float equal_bits_popcnt(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept;
// Requires AVX-512F and AVX-512 VPOPCNTDQ.
float equal_bits_avx512(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept;

// Batch forms for a scan: `rows` holds out.size() stored vectors back to back, `dim` elements each, and
// out[r] receives the pair form's result for (query, row r), bit for bit. The AVX forms score several
// rows side by side and prefetch ahead, which is what lets a scan run near memory speed. The caller
// guarantees rows.size() == out.size() * dim; each form requires what its pair form requires.
void cosine_rows_portable(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                          std::span<float> out) noexcept;
void cosine_rows_avx2(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                      std::span<float> out) noexcept;
void cosine_rows_avx512(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                        std::span<float> out) noexcept;
void cosine_rows_portable(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                          std::span<float> out) noexcept;
void cosine_rows_avx2(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                      std::span<float> out) noexcept;
void cosine_rows_avx512(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                        std::span<float> out) noexcept;
void equal_bits_rows_portable(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                              std::size_t dim, std::span<float> out) noexcept;
void equal_bits_rows_popcnt(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                            std::size_t dim, std::span<float> out) noexcept;
void equal_bits_rows_avx512(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                            std::size_t dim, std::span<float> out) noexcept;

// Squared norm of x[0..384): 48 blocks of 8, block k fused into accumulator k mod 4, accumulators
// summed (acc0+acc1)+(acc2+acc3), then reduced like the AVX2 cosine. `x` holds at least 384 floats;
// there is no check. Requires AVX2 and FMA.
float norm_squared_avx2_384(const float* x) noexcept;
// Cosine of query[0..384) and stored[0..384) given the query's squared norm from norm_squared_avx2_384;
// dot and the stored norm are summed like norm_squared_avx2_384. 0 when either squared norm is 0.
// Both hold at least 384 floats; there is no check. Requires AVX2 and FMA.
float cosine_similarity_avx2_384_with_query_norm(const float* query, const float* stored,
                                                 float query_norm_sq) noexcept;

inline constexpr std::size_t kRerankDim = 384;

// Scores 384-element candidates against one 384-element query for the index re-rank: with AVX2 and
// FMA the query's norm is computed once and each candidate uses the fixed-size kernel; otherwise the
// AVX-512 cosine over 384 elements (unless FORCE_NO_AVX512), otherwise the portable one. The caller
// takes this route only when FORCE_NO_384_KERNEL is off, and checks that a candidate has exactly 384
// elements. `query` must outlive the scorer.
class Rerank384 {
 public:
  explicit Rerank384(const float* query) noexcept;
  float score(const float* stored) const noexcept;

 private:
  const float* query_;
  float query_norm_sq_ = 0.0f;
  bool fixed_size_ = false;
  bool avx512_ = false;
};

}  // namespace dazevizer::vector
