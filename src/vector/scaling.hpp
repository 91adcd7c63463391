// Power-of-two scaling that keeps the sums of a cosine, a norm or a Gram matrix finite in 32-bit floats.
// Unsigned 64-bit elements converted by value reach 2^64, whose square passes the float range.
//
// Multiplying by 2^-k changes a float's exponent only, so each product, sum, square root and quotient
// of scaled values is the unscaled one times a power of two, bit for bit, while no value leaves the
// normal range: a cosine, a unit vector, a ratio of such sums come out exactly as from unscaled values
// whose sums stay finite. The fewest halvings that reach the range are taken, so elements of 1 and more
// (every nonzero converted integer) stay far from the subnormals.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/vector.hpp"

namespace dazevizer::vector {

// The largest |x| of `v`, 0 for an empty one; NaN elements are passed over.
float largest_magnitude(std::span<const float> v) noexcept;

// The fewest halvings k after which `terms` products of two elements of magnitude up to `largest`
// (each scaled by 2^-k) sum to at most 2^127, half the float range, which leaves room for rounding;
// 0 when they already do, and when `largest` is 0, NaN or infinite.
int overflow_shift(float largest, std::size_t terms) noexcept;

// v[i] * 2^exponent, exact while the results stay normal.
void scale_by_power_of_two(std::span<float> v, int exponent) noexcept;

// Scales `v` by 2^-overflow_shift(largest_magnitude(v), v.size()), so that its cosine with any vector
// so fitted, and its norm, are finite; most vectors are left as they are. Returns the shift.
int fit_for_cosine(std::span<float> v) noexcept;

// `in` converted by value to 32-bit floats for a cosine or a unit vector: VectorType<T>::to_f32, and
// for unsigned 64-bit elements fitted as above. `in` and `out` have the same length.
template <VectorElement T>
void to_f32_for_cosine(std::span<const T> in, std::span<float> out) {
  VectorType<T>::to_f32(in, out);
  if constexpr (std::same_as<T, std::uint64_t>) fit_for_cosine(out);
}

}  // namespace dazevizer::vector
