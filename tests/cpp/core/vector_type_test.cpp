/*
 * Tests VectorType<T>, which converts between float and the element types f16, float and uint64_t,
 * one value at a time or a whole vector at once. For uint64_t, from_f32 truncates toward zero,
 * sends negatives and NaN to 0 and clamps too-large values to the maximum. to_f32 must agree with
 * the integer rounding model below on fixed and random inputs. Every f16 bit pattern must survive
 * a round trip through float. The bulk overloads must match the element conversions bit for bit
 * and throw InvariantViolation when the two lengths differ.
 */
#include "vector/vector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"

namespace dazevizer {
namespace {

using U64 = VectorType<std::uint64_t>;
constexpr std::uint64_t kLargestElement = std::numeric_limits<std::uint64_t>::max();

// Integer model of u64 -> f32: keep the top 24 significant bits, round the rest to nearest even.
float u64_to_f32_model(std::uint64_t x) {
  const int width = std::bit_width(x);
  // A float significand holds 24 bits, so any value up to 24 bits wide converts exactly.
  if (width <= 24) return static_cast<float>(static_cast<std::uint32_t>(x));
  // Example: x = 2^24+3 has width 25, so shift is 1, q is 2^23+1, rem 1 equals half and q is odd,
  // so q rounds up to 2^23+2 and the result is 2^24+4. For x = 2^24+1, q is even and stays, giving
  // 2^24.
  const int shift = width - 24;
  std::uint64_t q = x >> shift;
  const std::uint64_t rem = x & ((std::uint64_t{1} << shift) - 1);
  // Here width is above 24, so shift is at least 1 and shift-1 is a valid shift count.
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (q & 1))) ++q;
  return std::ldexp(static_cast<float>(static_cast<std::uint32_t>(q)), shift);
}

TEST(VectorTypeTest, U64FromF32TruncatesThenSaturates) {
  struct Case {
    float x;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {-3.7f, 0},
      {3.7f, 3},
      {0.999f, 0},
      {-0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
      {std::numeric_limits<float>::infinity(), kLargestElement},
      {1e30f, kLargestElement},
      {0x1p64f, kLargestElement},
      {std::nextafter(0x1p64f, 0.0f), 0xFFFF'FF00'0000'0000u},
      {0x1p63f, std::uint64_t{1} << 63},
      {16777216.0f, 16777216u},
  };
  for (const Case& c : cases) EXPECT_EQ(U64::from_f32(c.x), c.expected) << c.x;
}

TEST(VectorTypeTest, U64ToF32RoundsOnceToNearestEven) {
  std::vector<std::uint64_t> xs = {
      0, 1, (1u << 24) + 1, (1u << 24) + 3, kLargestElement, std::uint64_t{1} << 63,
      // Just above a float halfway point by a bit that a detour through double would drop.
      (std::uint64_t{1} << 60) + (std::uint64_t{1} << 36) + 1,
      (std::uint64_t{1} << 60) + (std::uint64_t{1} << 36),
  };
  std::mt19937_64 rng(11);
  // Shifting by a random amount spreads the samples over every bit width, not only values near
  // 2^64.
  for (int i = 0; i < 100'000; ++i) xs.push_back(rng() >> (rng() % 64));
  for (std::uint64_t x : xs) EXPECT_EQ(U64::to_f32(x), u64_to_f32_model(x)) << x;
  // The direct check of the case above: one rounding gives 2^60+2^37, not 2^60.
  EXPECT_EQ(U64::to_f32((std::uint64_t{1} << 60) + (std::uint64_t{1} << 36) + 1), 0x1p60f + 0x1p37f);
}

TEST(VectorTypeTest, FloatIsIdentityAndF16RoundTripsEveryValue) {
  // A NaN with a nonzero payload shows that the float conversions pass the bits through rather
  // than producing a fresh NaN.
  const float nan = std::bit_cast<float>(0x7FC0'1234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(VectorType<float>::from_f32(nan)), 0x7FC0'1234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(VectorType<float>::to_f32(nan)), 0x7FC0'1234u);
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const f16 x = f16::from_bits(static_cast<std::uint16_t>(h));
    const f16 back = VectorType<f16>::from_f32(VectorType<f16>::to_f32(x));
    // An all-ones exponent with a nonzero mantissa is an f16 NaN; 0x200 is the quiet bit that the
    // expected value sets.
    const bool nan_pattern = ((h >> 10) & 0x1F) == 0x1F && (h & 0x3FF) != 0;
    // A NaN comes back quiet; everything else comes back unchanged.
    ASSERT_EQ(back.bits, nan_pattern ? (h | 0x200) : h) << std::hex << h;
  }
}

// Elements are compared as raw bits, so NaNs and signed zeros must match exactly, which comparing
// values with == would not show.
std::uint64_t element_bits(f16 x) { return x.bits; }
std::uint64_t element_bits(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t element_bits(std::uint64_t x) { return x; }

template <class T>
void expect_bulk_matches_scalar(const std::vector<float>& values) {
  std::vector<T> elements(values.size());
  VectorType<T>::from_f32(values, elements);
  std::vector<float> widened(values.size());
  VectorType<T>::to_f32(elements, widened);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T expected = VectorType<T>::from_f32(values[i]);
    EXPECT_EQ(element_bits(elements[i]), element_bits(expected)) << VectorType<T>::name << " " << i;
    EXPECT_EQ(element_bits(widened[i]), element_bits(VectorType<T>::to_f32(expected)))
        << VectorType<T>::name << " " << i;
  }
  // One element short. values must not be empty here, because size()-1 would wrap around on zero.
  std::vector<float> short_out(values.size() - 1);
  EXPECT_THROW(VectorType<T>::to_f32(elements, short_out), InvariantViolation);
  EXPECT_THROW(VectorType<T>::from_f32(short_out, elements), InvariantViolation);
}

TEST(VectorTypeTest, WholeVectorConversionsMatchElementConversions) {
  std::vector<float> values;
  std::mt19937 rng(3);
  // The range goes past 65504, the largest finite f16, so the f16 run also converts out-of-range
  // values.
  std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
  for (int i = 0; i < 37; ++i) values.push_back(dist(rng));
  values.insert(values.end(), {0.0f, -0.0f, 3.7f, -3.7f, 1e30f, std::numeric_limits<float>::quiet_NaN()});
  expect_bulk_matches_scalar<f16>(values);
  expect_bulk_matches_scalar<float>(values);
  expect_bulk_matches_scalar<std::uint64_t>(values);
}

}  // namespace
}  // namespace dazevizer
