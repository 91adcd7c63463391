// UTF-8 validation, decoding and encoding shared by every reader and writer of text.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dazevizer::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the well-formed sequence starting at s[i] (1 to 4), or 0 when none starts there
// (overlong forms, surrogates, values past U+10FFFF and truncated sequences are malformed).
// Requires i < s.size().
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept;

// Decodes the scalar value at `pos` and advances `pos` past it; a malformed sequence reads as
// kReplacementChar and advances by one byte, so decoding never fails. Requires pos < text.size().
char32_t decode(std::string_view text, std::size_t& pos) noexcept;

// The encoding of a scalar value (1 to 4 bytes), laid out in `room`: the view lives as long as it.
using Encoded = std::array<char, 4>;
std::string_view encode(char32_t c, Encoded& room) noexcept;
// Appends the encoding of a scalar value (1 to 4 bytes).
void append(std::string& out, char32_t c);

// True when every byte belongs to a well-formed sequence. Skips ASCII eight bytes at a time.
bool is_valid(std::string_view text) noexcept;
inline bool is_valid(std::span<const std::byte> text) noexcept {
  return is_valid(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// `text` with every byte outside a well-formed sequence written as "\xNN" (two upper-case hex
// digits), so the result is valid UTF-8; a valid text comes back unchanged.
std::string escape_invalid(std::string text);

}  // namespace dazevizer::utf8
