// The vector element types and their traits: `VectorType<T>` for T in {f16, float, std::uint64_t}.
//
//   VectorType<T>::to_f32(x)         element to 32-bit float
//   VectorType<T>::from_f32(x)       32-bit float to element
//   VectorType<T>::similarity(a, b)  the similarity of the exact paths
//   VectorType<T>::similarity_rows(query, rows, dim, out)
//                                    out[r] = similarity(query, row r) for a scan over `rows`, which holds
//                                    out.size() vectors of `dim` elements back to back (rows.size() must
//                                    be out.size() * dim, InvariantViolation otherwise); same bits, faster
//
// f16:  exact widening; round to nearest even with overflow to infinity; cosine of the widened vectors.
// f32:  identity both ways; cosine (see kernels.hpp for the exact summation order of each form).
// u64:  value rounded once to the nearest float (ties to even); truncation toward zero with saturation
//       (NaN and negatives give 0, values of 2^64 and above give 2^64 - 1); the number of equal bits,
//       sum of 64 - popcount(a[i] ^ b[i]), which is not normalised.
// The span forms of to_f32 / from_f32 convert whole vectors; `in` and `out` must have the same length
// (InvariantViolation otherwise). Similarities use the first min(len a, len b) elements. Everything
// here is pure and thread-safe; the templates are instantiated for the three element types.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vector/f16.hpp"

namespace dazevizer {

template <class T>
concept VectorElement = std::same_as<T, f16> || std::same_as<T, float> || std::same_as<T, std::uint64_t>;

template <class T>
struct VectorType;

template <>
struct VectorType<f16> {
  static constexpr std::string_view name = "f16";
  static float to_f32(f16 x) noexcept { return f16_to_f32(x); }
  static f16 from_f32(float x) noexcept { return f16_from_f32(x); }
  static float similarity(std::span<const f16> a, std::span<const f16> b) noexcept;
  static void similarity_rows(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                              std::span<float> out);
  static void to_f32(std::span<const f16> in, std::span<float> out);
  static void from_f32(std::span<const float> in, std::span<f16> out);
};

template <>
struct VectorType<float> {
  static constexpr std::string_view name = "f32";
  static float to_f32(float x) noexcept { return x; }
  static float from_f32(float x) noexcept { return x; }
  static float similarity(std::span<const float> a, std::span<const float> b) noexcept;
  static void similarity_rows(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                              std::span<float> out);
  static void to_f32(std::span<const float> in, std::span<float> out);
  static void from_f32(std::span<const float> in, std::span<float> out);
};

template <>
struct VectorType<std::uint64_t> {
  static constexpr std::string_view name = "u64";
  static float to_f32(std::uint64_t x) noexcept;
  static std::uint64_t from_f32(float x) noexcept;
  static float similarity(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept;
  static void similarity_rows(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                              std::size_t dim, std::span<float> out);
  static void to_f32(std::span<const std::uint64_t> in, std::span<float> out);
  static void from_f32(std::span<const float> in, std::span<std::uint64_t> out);
};

// The processor tiers a similarity can run on. For u64 the AVX2 tier is the scalar POPCNT
// instruction and the AVX-512 tier needs AVX-512 VPOPCNTDQ as well.
enum class KernelPath : std::uint8_t { Portable, Avx2, Avx512 };
inline constexpr KernelPath kAllKernelPaths[] = {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512};

template <class T>
using SimilarityKernel = float (*)(std::span<const T>, std::span<const T>) noexcept;

template <class T>
using RowsKernel = void (*)(std::span<const T> query, std::span<const T> rows, std::size_t dim,
                            std::span<float> out) noexcept;

// The path `VectorType<T>::similarity` takes in this process: AVX-512 unless FORCE_NO_AVX512 or the
// processor lacks it, else AVX2 where the processor has it, else portable.
template <VectorElement T>
KernelPath active_path() noexcept;
// The kernel of one path, for tests and benchmarks; nullptr when this processor cannot run it.
template <VectorElement T>
SimilarityKernel<T> similarity_kernel(KernelPath path) noexcept;
// The batch kernel of one path (no length check), nullptr when this processor cannot run it.
template <VectorElement T>
RowsKernel<T> rows_kernel(KernelPath path) noexcept;
// A short name of the path's instructions for T, e.g. "avx2+fma+f16c" or "avx512-vpopcntdq".
template <VectorElement T>
std::string_view kernel_name(KernelPath path) noexcept;

}  // namespace dazevizer
