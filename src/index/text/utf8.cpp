/*
 * Decodes and encodes UTF-8. decode_sequence reads and checks one sequence. decode_utf8 turns each
 * rejected byte into U+FFFD and steps one byte past it, and is_valid_utf8 rejects the whole text
 * at the first such byte. Because both use the same check, a text passes validation exactly when
 * decoding it yields no replacement from a malformed byte.
 */
#include "index/text/utf8.hpp"

#include <cstdint>

namespace dazevizer::index {
namespace {

// Reads the sequence at pos; returns its length and value, or 0 when it is malformed.
std::size_t decode_sequence(std::string_view text, std::size_t pos, char32_t& out) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  // byte() reads without a bounds check, so continuation tests the bound before reading; byte(0)
  // relies on the caller's pos < text.size().
  const auto continuation = [&](std::size_t i) { return pos + i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min_value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, min_value = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, min_value = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, min_value = 0x10000;
  } else {
    // A stray continuation byte (0x80–0xBF) or 0xF8–0xFF lands here.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // min_value rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Leads F5–F7 pass
  // the mask check but exceed 0x10FFFF.
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  char32_t c = 0;
  const std::size_t length = decode_sequence(text, pos, c);
  if (length == 0) {
    // A truncated sequence such as E3 81 yields two replacements, because the orphaned 81 fails as
    // a lead on its own.
    ++pos;
    return kReplacementChar;
  }
  pos += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode_sequence(text, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace dazevizer::index
