// Which characters the debug rendering of a text shows as \u{hex} rather than as themselves.
#pragma once

namespace dazevizer::query {

// Control, format, private-use, surrogate and unassigned characters, separators and spaces other
// than the blank, and combining marks.
bool rendered_as_code_point(char32_t c) noexcept;

}  // namespace dazevizer::query
