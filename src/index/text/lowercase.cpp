/*
 * Lower-cases single code points and whole UTF-8 texts. ASCII is mapped inline. Any other code
 * point first checks a bitmap of 256-code-point blocks and binary-searches the sorted mapping
 * table only when its block has entries. to_lower copies ASCII bytes directly, and decodes other
 * sequences and re-encodes the one or two code points lower_char writes.
 */
#include "index/text/lowercase.hpp"

#include <algorithm>

#include "index/text/lowercase_table.hpp"
#include "utf8.hpp"

namespace dazevizer::index {
namespace {

bool block_has_mappings(char32_t c) noexcept {
  // Block 0x01 for U+0130 (0x0130 >> 8) selects word 0, bit 1; c must be at most 0x10FFFF to stay
  // within kLowerBlockWords.
  const std::size_t block = c >> 8;
  return ((kLowerBlocks[block / 64] >> (block % 64)) & 1) != 0;
}

}  // namespace

int lower_char(char32_t c, char32_t out[2]) noexcept {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return 1;
  }
  // The range check also keeps block_has_mappings inside the bitmap.
  if (c <= 0x10FFFF && block_has_mappings(c)) {
    const LowerMapping* end = kLowerMappings + kLowerMappingCount;
    const LowerMapping* it =
        std::lower_bound(kLowerMappings, end, c, [](const LowerMapping& m, char32_t v) { return m.from < v; });
    if (it != end && it->from == c) {
      out[0] = it->first;
      // A zero second field marks a single-code-point mapping, so out[1] is left untouched.
      if (it->second == 0) return 1;
      out[1] = it->second;
      return 2;
    }
  }
  out[0] = c;
  return 1;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t mapped[2];
  for (std::size_t pos = 0; pos < text.size();) {
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte);
      ++pos;
      continue;
    }
    const char32_t c = utf8::decode(text, pos);
    const int n = lower_char(c, mapped);
    for (int i = 0; i < n; ++i) utf8::append(out, mapped[i]);
  }
  return out;
}

}  // namespace dazevizer::index
