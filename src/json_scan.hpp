// A fast first pass of the JSON syntax check: most stored payloads are small, plain documents, and
// telling those apart needs neither a token buffer nor per-event callbacks.
#pragma once

#include <string_view>

namespace dazevizer::json {

// True only when `text` is certainly one JSON value followed by nothing but space, tab, LF or CR,
// exactly as check_syntax would accept it. False when it is not, or when the answer needs the full
// reader (an exponent, a \u escape of a surrogate, very long numbers, deep nesting, a byte-order
// mark): callers then ask check_syntax, which also describes the fault. Thread-safe.
bool quick_accepts(std::string_view text) noexcept;

struct QuickScan {
  bool accepted = false;  // as quick_accepts
  // Accepted, an object, and its top-level member names written without escapes in strictly
  // ascending byte order: a search for a member can stop where its name would stand.
  bool keys_ascending = false;
};
QuickScan quick_scan(std::string_view text) noexcept;

}  // namespace dazevizer::json
