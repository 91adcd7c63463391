// Our IEEE binary16 element type and its conversions to and from binary32.
#pragma once

#include <cstdint>
#include <span>

namespace dazevizer {

struct f16 {
  std::uint16_t bits = 0;

  static constexpr f16 from_bits(std::uint16_t b) noexcept { return f16{b}; }
  constexpr bool operator==(const f16&) const = default;
};

static_assert(sizeof(f16) == 2);

// Exact widening: every binary16 value, infinities included, has a binary32 form. A NaN stays NaN,
// quieted, with its payload moved to the top of the binary32 payload. Uses F16C when the processor has it.
float f16_to_f32(f16 h) noexcept;
// IEEE round to nearest, ties to even; magnitudes beyond the binary16 range become infinities; a NaN
// becomes a quiet NaN keeping the top 9 payload bits. Uses F16C when the processor has it.
f16 f16_from_f32(float x) noexcept;

// Bulk forms of the two above; `in` and `out` must have the same length (InvariantViolation otherwise).
void f16_to_f32(std::span<const f16> in, std::span<float> out);
void f16_from_f32(std::span<const float> in, std::span<f16> out);

// The two implementations behind the functions above, bit-identical; exposed so tests can hold one
// against the other. The `_f16c` forms require a processor with F16C; their span forms check lengths
// like the bulk forms above.
float f16_to_f32_software(f16 h) noexcept;
f16 f16_from_f32_software(float x) noexcept;
float f16_to_f32_f16c(f16 h) noexcept;
f16 f16_from_f32_f16c(float x) noexcept;
void f16_to_f32_f16c(std::span<const f16> in, std::span<float> out);
void f16_from_f32_f16c(std::span<const float> in, std::span<f16> out);

}  // namespace dazevizer
