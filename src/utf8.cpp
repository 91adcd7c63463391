/*
 * Validates, decodes and encodes UTF-8, with sequence_length as the one check of well-formedness.
 * decode, is_valid and escape_invalid all walk text through it, so they agree on what counts as
 * malformed. encode writes into caller-supplied room, and append copies that view into a string.
 */
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace dazevizer::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The lead byte alone cannot reject overlong forms, surrogates or values past U+10FFFF, so the
  // second byte's range is narrowed instead. For example, E0 9F BF is refused because 0x9F is
  // below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Written as a subtraction so the bound cannot overflow; it relies on i < s.size().
  if (n > s.size() - i) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

char32_t decode(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t n = sequence_length(text, pos);
  if (n == 0) {
    ++pos;
    return kReplacementChar;
  }
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k])); };
  // Indexed by sequence length, it keeps the payload bits of the lead byte. For C3 A9: 0xC3 & 0x1F
  // = 3, and (3 << 6) | 0x29 = 0xE9.
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (byte(k) & 0x3F);
  pos += n;
  return value;
}

// Picks the length from the value's range. For example, 0xE9 is below 0x800, so it takes two
// bytes, C3 A9.
std::string_view encode(char32_t c, Encoded& room) noexcept {
  std::size_t n = 0;
  if (c < 0x80) {
    room[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    room[n++] = static_cast<char>(0xC0 | (c >> 6));
    room[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    room[n++] = static_cast<char>(0xE0 | (c >> 12));
    room[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    room[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    room[n++] = static_cast<char>(0xF0 | (c >> 18));
    room[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    room[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    room[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return {room.data(), n};
}

void append(std::string& out, char32_t c) {
  Encoded room;
  out += encode(c, room);
}

bool is_valid(std::string_view text) noexcept {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Payloads and labels are mostly ASCII.
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      // A zero high bit in all eight bytes means every one is ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escape_invalid(std::string text) {
  if (is_valid(text)) return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_length(text, i);
    if (n != 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    // Each byte that starts no valid sequence becomes four characters, so one stray 0xFF reads as
    // \xFF.
    const auto byte = static_cast<unsigned char>(text[i++]);
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace dazevizer::utf8
