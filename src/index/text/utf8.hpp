// UTF-8 decoding and encoding for the text index. Decoding never fails: a byte that does not start a
// well-formed sequence reads as U+FFFD, so every text can be tokenized and lower-cased.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dazevizer::index {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value at `pos` and advances `pos` past it (by one byte for a malformed
// sequence, which yields kReplacementChar). Requires pos < text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of a scalar value (1 to 4 bytes).
void append_utf8(std::string& out, char32_t c);

// True when every byte belongs to a well-formed sequence (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace dazevizer::index
