// The generated data behind to_lower (lowercase_table.cpp, written by scripts/gen_lowercase_table.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dazevizer::index {

// A code point and its full lower-case mapping: one code point, or two when `second` is not 0.
struct LowerMapping {
  char32_t from;
  char32_t first;
  char32_t second;
};

// One bit per block of 256 code points: set when the block holds at least one mapping.
inline constexpr std::size_t kLowerBlockWords = 0x110000 / 256 / 64;

// Sorted by `from`.
extern const LowerMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;
extern const std::uint64_t kLowerBlocks[kLowerBlockWords];

}  // namespace dazevizer::index
