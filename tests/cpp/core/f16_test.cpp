#include "vector/f16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer {
namespace {

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

// The binary16 value of a pattern computed from its definition, independent of the converters.
double half_value(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const double magnitude = exponent == 0      ? std::ldexp(mantissa, -24)
                           : exponent == 0x1F ? std::numeric_limits<double>::infinity()
                                              : std::ldexp(1024 + mantissa, exponent - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Round to nearest binary16, ties to even, by scaling to the value's spacing in double (exact).
float nearest_half_reference(float x) {
  const double ax = std::fabs(static_cast<double>(x));
  int e = 0;
  std::frexp(ax, &e);  // ax in [2^(e-1), 2^e)
  const int spacing_exponent = ax < 0x1p-14 ? -24 : (e - 1) - 10;
  const double rounded = std::ldexp(std::nearbyint(std::ldexp(ax, -spacing_exponent)), spacing_exponent);
  const double magnitude = rounded >= 65536.0 ? std::numeric_limits<double>::infinity() : rounded;
  return static_cast<float>(std::signbit(x) ? -magnitude : magnitude);
}

// Every exponent and sign with all top-10 mantissa patterns and the dropped 13 bits at and around
// the halfway point, the binary16 subnormal grid's midpoints, specials and random patterns.
std::vector<float> f32_sweep() {
  std::vector<float> xs;
  const std::uint32_t low_bits[] = {0x0, 0x1, 0xFFF, 0x1000, 0x1001, 0x1FFF, 0x0800, 0x17FF};
  for (std::uint32_t sign_exp = 0; sign_exp < 512; ++sign_exp) {
    for (std::uint32_t top = 0; top < 1024; ++top) {
      for (std::uint32_t low : low_bits) xs.push_back(std::bit_cast<float>((sign_exp << 23) | (top << 13) | low));
    }
  }
  for (int k = 0; k <= 1024; ++k) {
    for (float unit : {std::ldexp(1.0f, -24), -std::ldexp(1.0f, -24)}) {
      const float mid = (static_cast<float>(k) + 0.5f) * unit;
      xs.insert(xs.end(), {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 2 * mid), k * unit});
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200'000; ++i) xs.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  return xs;
}

TEST(F16Test, EveryPatternWidensExactlyAndHardwareAgrees) {
  const bool hardware = vector::cpu_features().f16c;
  std::vector<f16> all(65536);
  for (std::uint32_t h = 0; h < 65536; ++h) all[h] = f16::from_bits(static_cast<std::uint16_t>(h));
  std::vector<float> bulk(all.size());
  f16_to_f32(all, bulk);
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float soft = f16_to_f32_software(all[h]);
    if (((h >> 10) & 0x1F) == 0x1F && (h & 0x3FF) != 0) {
      // NaN: quieted, sign and payload kept at the top of the binary32 payload.
      const std::uint32_t expected = ((h & 0x8000u) << 16) | 0x7FC0'0000u | ((h & 0x3FFu) << 13);
      ASSERT_EQ(bits_of(soft), expected) << std::hex << h;
    } else {
      ASSERT_EQ(static_cast<double>(soft), half_value(static_cast<std::uint16_t>(h))) << std::hex << h;
      ASSERT_EQ(std::signbit(soft), (h & 0x8000) != 0) << std::hex << h;
    }
    ASSERT_EQ(bits_of(bulk[h]), bits_of(soft)) << std::hex << h;
    if (hardware) {
      ASSERT_EQ(bits_of(f16_to_f32_f16c(all[h])), bits_of(soft)) << std::hex << h;
    }
  }
  if (!hardware) GTEST_SKIP() << "no F16C: software checked against the definition only";
}

TEST(F16Test, NarrowingRoundsToNearestEvenAndMatchesHardware) {
  const bool hardware = vector::cpu_features().f16c;
  const std::vector<float> xs = f32_sweep();
  std::vector<f16> bulk(xs.size());
  f16_from_f32(xs, bulk);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const float x = xs[i];
    const f16 soft = f16_from_f32_software(x);
    if (std::isnan(x)) {
      const std::uint32_t b = bits_of(x);
      const auto expected = static_cast<std::uint16_t>(((b >> 16) & 0x8000u) | 0x7E00u | ((b >> 13) & 0x3FFu));
      ASSERT_EQ(soft.bits, expected) << std::hex << b;
    } else {
      ASSERT_EQ(bits_of(f16_to_f32_software(soft)), bits_of(nearest_half_reference(x))) << std::hex << bits_of(x);
    }
    ASSERT_EQ(bulk[i].bits, soft.bits) << std::hex << bits_of(x);
    if (hardware) {
      ASSERT_EQ(f16_from_f32_f16c(x).bits, soft.bits) << std::hex << bits_of(x);
    }
  }
  if (!hardware) GTEST_SKIP() << "no F16C: software checked against the reference only";
}

TEST(F16Test, NamedRoundingCases) {
  struct Case {
    float x;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {std::nextafter(65520.0f, 0.0f), 0x7BFF},
      {65520.0f, 0x7C00},  // halfway to 65536: ties to even overflows to infinity
      {-1e9f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},                              // halfway between 0 and the smallest subnormal
      {std::nextafter(0x1p-25f, 1.0f), 0x0001},
      {3 * 0x1p-25f, 0x0002},                          // 1.5 units: ties to even
      {0x1p-14f - 0x1p-26f, 0x0400},                   // rounds up into the smallest normal
      {1.0f + 0x1p-11f, 0x3C00},                       // halfway, even neighbour below
      {1.0f + 3 * 0x1p-11f, 0x3C02},                   // halfway, even neighbour above
      {std::bit_cast<float>(0x7F80'0001u), 0x7E00},    // signalling NaN comes out quiet
      {std::bit_cast<float>(0xFFC0'0000u), 0xFE00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f16_from_f32_software(c.x).bits, c.expected) << c.x;
    EXPECT_EQ(f16_from_f32(c.x).bits, c.expected) << c.x;
  }
}

TEST(F16Test, BulkConversionRefusesMismatchedLengths) {
  std::vector<f16> h(9);
  std::vector<float> f(8);
  EXPECT_THROW(f16_to_f32(h, f), InvariantViolation);
  EXPECT_THROW(f16_from_f32(f, h), InvariantViolation);
}

}  // namespace
}  // namespace dazevizer
