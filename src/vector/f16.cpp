// binary16 conversions: an exact software form and the F16C form, which give the same bits.
#include "vector/f16.hpp"

#include <immintrin.h>

#include <bit>
#include <cstddef>

#include "error.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer {
namespace {

constexpr std::uint32_t kF32SignMask = 0x8000'0000u;
constexpr std::uint32_t kF32Infinity = 0x7F80'0000u;
constexpr std::uint32_t kF32QuietBit = 0x0040'0000u;
constexpr std::uint16_t kF16Infinity = 0x7C00u;
constexpr std::uint16_t kF16QuietBit = 0x0200u;
// binary32 exponent bias minus binary16 exponent bias.
constexpr std::uint32_t kBiasShift = 127 - 15;
// Smallest binary32 magnitude that is a normal binary16 (2^-14).
constexpr std::uint32_t kF32MinNormalF16 = 0x3880'0000u;
// Halfway between the largest binary16 (65504) and 65536: from here on a value rounds to infinity.
constexpr std::uint32_t kF32OverflowF16 = 0x477F'F000u;
// F16C immediate: round to nearest even, whatever MXCSR says.
constexpr int kRoundNearest = _MM_FROUND_TO_NEAREST_INT;

// Rounds m / 2^shift to the nearest integer, ties to even (shift >= 1).
std::uint32_t shift_right_nearest_even(std::uint32_t m, unsigned shift) noexcept {
  const std::uint32_t q = m >> shift;
  const std::uint32_t rem = m & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  return q + ((rem > half || (rem == half && (q & 1))) ? 1 : 0);
}

void check_lengths(std::size_t in, std::size_t out) {
  DAZEVIZER_INVARIANT(in == out, "binary16 conversion: input and output lengths differ");
}

}  // namespace

float f16_to_f32_software(f16 h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
  const std::uint32_t exponent = (h.bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = h.bits & 0x3FFu;
  if (exponent == 0x1F) {
    const std::uint32_t nan_quiet = mantissa != 0 ? kF32QuietBit : 0;
    return std::bit_cast<float>(sign | kF32Infinity | nan_quiet | (mantissa << 13));
  }
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + kBiasShift) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal binary16: normalise it; every one is a normal binary32.
  std::uint32_t e = kBiasShift + 1;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mantissa & 0x3FFu) << 13));
}

f16 f16_from_f32_software(float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint16_t>((bits & kF32SignMask) >> 16);
  const std::uint32_t magnitude = bits & ~kF32SignMask;
  if (magnitude > kF32Infinity) {
    return f16::from_bits(sign | kF16Infinity | kF16QuietBit | static_cast<std::uint16_t>((magnitude >> 13) & 0x3FFu));
  }
  if (magnitude >= kF32OverflowF16) return f16::from_bits(sign | kF16Infinity);
  if (magnitude >= kF32MinNormalF16) {
    // Rebias and round the 13 dropped bits; a carry out of the mantissa correctly bumps the exponent.
    const std::uint32_t rebiased = magnitude - (kBiasShift << 23);
    return f16::from_bits(sign | static_cast<std::uint16_t>(shift_right_nearest_even(rebiased, 13)));
  }
  // Below 2^-14: a binary16 subnormal in units of 2^-24 (or zero, or the smallest normal after rounding).
  const std::uint32_t exponent = magnitude >> 23;
  const unsigned shift = 126 - exponent;  // value / 2^-24 = (mantissa with implicit bit) / 2^shift
  if (exponent == 0 || shift > 24) return f16::from_bits(sign);
  const std::uint32_t mantissa = (magnitude & 0x7F'FFFFu) | 0x80'0000u;
  return f16::from_bits(sign | static_cast<std::uint16_t>(shift_right_nearest_even(mantissa, shift)));
}

__attribute__((target("f16c"))) float f16_to_f32_f16c(f16 h) noexcept { return _cvtsh_ss(h.bits); }

__attribute__((target("f16c"))) f16 f16_from_f32_f16c(float x) noexcept {
  return f16::from_bits(static_cast<std::uint16_t>(_cvtss_sh(x, kRoundNearest)));
}

__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(std::span<const f16> in, std::span<float> out) {
  check_lengths(in.size(), out.size());
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    _mm256_storeu_ps(out.data() + i, _mm256_cvtph_ps(h));
  }
  for (; i < in.size(); ++i) out[i] = _cvtsh_ss(in[i].bits);
}

__attribute__((target("avx,f16c"))) void f16_from_f32_f16c(std::span<const float> in, std::span<f16> out) {
  check_lengths(in.size(), out.size());
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in.data() + i), kRoundNearest);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), h);
  }
  for (; i < in.size(); ++i) out[i] = f16::from_bits(static_cast<std::uint16_t>(_cvtss_sh(in[i], kRoundNearest)));
}

float f16_to_f32(f16 h) noexcept {
  return vector::cpu_features().f16c ? f16_to_f32_f16c(h) : f16_to_f32_software(h);
}

f16 f16_from_f32(float x) noexcept {
  return vector::cpu_features().f16c ? f16_from_f32_f16c(x) : f16_from_f32_software(x);
}

void f16_to_f32(std::span<const f16> in, std::span<float> out) {
  check_lengths(in.size(), out.size());
  if (vector::cpu_features().f16c) return f16_to_f32_f16c(in, out);
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f16_to_f32_software(in[i]);
}

void f16_from_f32(std::span<const float> in, std::span<f16> out) {
  check_lengths(in.size(), out.size());
  if (vector::cpu_features().f16c) return f16_from_f32_f16c(in, out);
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f16_from_f32_software(in[i]);
}

}  // namespace dazevizer
