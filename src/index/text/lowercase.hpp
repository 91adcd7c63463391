// Full Unicode lower-casing, context-free: each code point maps on its own, and may become two
// (U+0130 becomes "i" followed by U+0307). Keywords, indexed texts and queries all go through it.
#pragma once

#include <string>
#include <string_view>

namespace dazevizer::index {

// Writes the lower-case mapping of `c` (one or two code points) into `out`; returns how many.
int lower_char(char32_t c, char32_t out[2]) noexcept;

// The lower-cased UTF-8 text. Malformed input sequences become U+FFFD, so the result is valid UTF-8.
std::string to_lower(std::string_view text);

}  // namespace dazevizer::index
