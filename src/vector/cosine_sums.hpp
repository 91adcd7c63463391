// Internal to the kernels: the three cosine sums and the scalar steps every form shares.
#pragma once

#include <cstddef>

#include "vector/f16.hpp"

namespace dazevizer::vector {

struct CosineSums {
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
};

// 0 when a squared norm is 0 (ordered test: NaN is not 0), else dot / (sqrt(na) * sqrt(nb)).
float cosine_from_sums(const CosineSums& s) noexcept;

// Adds the `count` tail elements one at a time to the reduced sums (product rounded, then added) and
// forms the cosine. Binary16 elements are widened exactly first.
float finish_cosine(CosineSums s, const float* a, const float* b, std::size_t count) noexcept;
float finish_cosine(CosineSums s, const f16* a, const f16* b, std::size_t count) noexcept;

}  // namespace dazevizer::vector
