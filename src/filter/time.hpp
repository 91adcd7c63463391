// RFC 3339 date-times as signed 64-bit nanoseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dazevizer::filter {

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" accepted too) and converts
// with the written offset, so one instant written with different offsets gives one number. Nothing
// when the text does not parse or the instant lies outside the signed 64-bit nanosecond range
// (about 1677 to 2262). Fraction digits beyond nanoseconds are ignored; second 60 is accepted.
std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view text);

}  // namespace dazevizer::filter
