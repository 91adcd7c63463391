// Cosine kernels of the index's exact re-rank. These follow the system's similarity kernels
// bit for bit (same lanes, same summation order) and are kept here until the index calls the
// shared kernels directly.
#pragma once

#include <span>

namespace dazevizer::index {

// Cosine over the first min(len a, len b) elements; 0 when either squared norm is 0. The AVX-512
// form when allowed, else AVX2+FMA, else portable.
float rerank_cosine_f32(std::span<const float> a, std::span<const float> b) noexcept;

// The 384-dimension re-rank: scores `stored` (384 floats) against `query` (384 floats) whose
// squared norm `query_norm_sq` was computed once by rerank_query_norm_384.
class Rerank384 {
 public:
  explicit Rerank384(const float* query) noexcept;
  float score(const float* stored) const noexcept;

 private:
  const float* query_;
  float query_norm_sq_ = 0.0f;
  bool avx2_fma_;
};

}  // namespace dazevizer::index
