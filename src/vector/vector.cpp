/*
 * Implements the trait members of the three element types: element and span conversions, pair
 * similarities and batch row scans. Each similarity call goes through a function pointer picked
 * for this process from active_path and kept in a function-local static, with one static per
 * element type and kind of kernel. The batch scans check the shape of `rows` once and then hand
 * the whole scan to the batch kernel, which does no length check of its own. The float pair
 * similarity is reached through vector::cosine_similarity_f32, so both entry points share one
 * cached kernel.
 */
#include "vector/vector.hpp"

#include <algorithm>
#include <limits>

#include "error.hpp"
#include "first_use.hpp"
#include "vector/kernels.hpp"

namespace dazevizer {
namespace {

// The kernel chosen for this process, looked up on first use.
template <VectorElement T>
SimilarityKernel<T> active_kernel() noexcept {
  static constinit FirstUse<SimilarityKernel<T>> kernel;
  // The lambda picks the pair kernel of the active path; the value it returns is what every later
  // call through this static uses.
  return kernel.get([] { return similarity_kernel<T>(active_path<T>()); });
}

template <VectorElement T>
RowsKernel<T> active_rows_kernel() noexcept {
  static constinit FirstUse<RowsKernel<T>> kernel;
  return kernel.get([] { return rows_kernel<T>(active_path<T>()); });
}

// A mismatch fails the invariant before any element is written, so no conversion writes past the
// shorter span.
void check_conversion_lengths(std::size_t in, std::size_t out) {
  DAZEVIZER_INVARIANT(in == out, "vector conversion: input and output lengths differ");
}

// Example: dim 4 with 12 rows elements and out.size() 3 passes; 13 elements fail the modulo test;
// dim 0 passes only with empty rows.
template <VectorElement T>
void scan_rows(std::span<const T> query, std::span<const T> rows, std::size_t dim, std::span<float> out) {
  // Divides rather than multiplies, so no product can wrap.
  DAZEVIZER_INVARIANT(dim == 0 ? rows.empty() : rows.size() % dim == 0 && rows.size() / dim == out.size(),
                      "similarity_rows: rows do not hold out.size() vectors of dim elements");
  // The batch kernel reads out.size() * dim elements of rows unchecked, so the invariant above is
  // what keeps it inside the span.
  active_rows_kernel<T>()(query, rows, dim, out);
}

}  // namespace

void VectorType<f16>::similarity_rows(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                                     std::span<float> out) {
  scan_rows(query, rows, dim, out);
}

float VectorType<f16>::similarity(std::span<const f16> a, std::span<const f16> b) noexcept {
  return active_kernel<f16>()(a, b);
}

void VectorType<f16>::to_f32(std::span<const f16> in, std::span<float> out) { f16_to_f32(in, out); }

void VectorType<f16>::from_f32(std::span<const float> in, std::span<f16> out) { f16_from_f32(in, out); }

void VectorType<float>::similarity_rows(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                                     std::span<float> out) {
  scan_rows(query, rows, dim, out);
}

float VectorType<float>::similarity(std::span<const float> a, std::span<const float> b) noexcept {
  return vector::cosine_similarity_f32(a, b);
}

void VectorType<float>::to_f32(std::span<const float> in, std::span<float> out) {
  check_conversion_lengths(in.size(), out.size());
  std::ranges::copy(in, out.begin());
}

// Float to float is the identity, so this reuses to_f32 together with its length check.
void VectorType<float>::from_f32(std::span<const float> in, std::span<float> out) { to_f32(in, out); }

// A uint64 can exceed the 24-bit float significand. Example: 2^24 + 1 rounds to 2^24 under
// ties-to-even.
float VectorType<std::uint64_t>::to_f32(std::uint64_t x) noexcept {
  // One conversion straight from the integer: going through double would round twice.
  return static_cast<float>(x);
}

std::uint64_t VectorType<std::uint64_t>::from_f32(float x) noexcept {
  // Every comparison with NaN is false, so the negated test sends NaN here together with zeros and
  // negatives.
  if (!(x > 0.0f)) return 0;  // NaN, zeros and negatives
  // 0x1p64f is 2^64, which is out of uint64 range. The largest float below it, 2^64 - 2^40, still
  // converts exactly on the next line.
  if (x >= 0x1p64f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);  // in range: truncates toward zero
}

void VectorType<std::uint64_t>::similarity_rows(std::span<const std::uint64_t> query,
                                                std::span<const std::uint64_t> rows, std::size_t dim,
                                                std::span<float> out) {
  scan_rows(query, rows, dim, out);
}

float VectorType<std::uint64_t>::similarity(std::span<const std::uint64_t> a,
                                            std::span<const std::uint64_t> b) noexcept {
  return active_kernel<std::uint64_t>()(a, b);
}

void VectorType<std::uint64_t>::to_f32(std::span<const std::uint64_t> in, std::span<float> out) {
  check_conversion_lengths(in.size(), out.size());
  // Inside the class, to_f32(x) on a uint64 resolves to the scalar member above, so each element
  // is rounded once.
  std::ranges::transform(in, out.begin(), [](std::uint64_t x) { return to_f32(x); });
}

void VectorType<std::uint64_t>::from_f32(std::span<const float> in, std::span<std::uint64_t> out) {
  check_conversion_lengths(in.size(), out.size());
  std::ranges::transform(in, out.begin(), [](float x) { return from_f32(x); });
}

namespace vector {

// VectorType<float>::similarity forwards here, so both use the one float kernel cached by
// active_kernel.
float cosine_similarity_f32(std::span<const float> a, std::span<const float> b) noexcept {
  return active_kernel<float>()(a, b);
}

}  // namespace vector
}  // namespace dazevizer
