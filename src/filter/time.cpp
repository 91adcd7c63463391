/*
 * Parses a strict RFC 3339 date-time into nanoseconds since the Unix epoch. parse reads the fields
 * in a fixed order with digits and expect, moving one shared position and checking each field's
 * range, turns the date into a day count with days_from_civil and folds in the written offset.
 * parse_rfc3339_nanos then joins seconds and fraction in 128-bit arithmetic and refuses results
 * outside int64.
 */
#include "filter/time.hpp"

#include <limits>

namespace dazevizer::filter {

namespace {

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // The width check comes first, so a short text gives nothing without reading past its end; pos
  // moves only when every digit was read.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

// Either of two characters is accepted; callers pass the same one twice where only one is allowed.
bool expect(std::string_view text, std::size_t& pos, char a, char b) {
  if (pos >= text.size() || (text[pos] != a && text[pos] != b)) return false;
  ++pos;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse checks the month before the day is compared here.
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counting years from March puts a leap day at a year's end; January and February belong to the
  // year before, so year 0 month 1 makes y = -1.
  y -= m <= 2;
  // Floor division by 400 for negative y as well: y = -1 gives (-400) / 400 = -1, so yoe = 399
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The final subtraction makes the epoch's own day come out as 0, earlier days negative.
  return era * 146097 + doe - 719468;
}

struct Parsed {
  std::int64_t seconds;  // since the epoch, offset already applied
  std::int64_t nanos;    // 0 .. 999999999
};

std::optional<Parsed> parse(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-', '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, pos, '-', '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!expect(text, pos, 'T', 't')) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':', ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':', ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  // Second 60 is accepted and simply counts as one more second, so 23:59:60 gives the same instant
  // as the next day's 00:00:00.
  if (!second || *second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  // Fraction digits past the ninth are read but dropped, not rounded; fewer are padded, so ".5"
  // gives 500000000.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    // A dot followed by no digit is refused.
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }

  // An offset or Z is required; text without one is refused.
  int offset_seconds = 0;
  if (expect(text, pos, 'Z', 'z')) {
    offset_seconds = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(text, pos, 2);
    if (!oh || *oh > 23 || !expect(text, pos, ':', ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    // The sign covers both parts: "-05:30" gives -19800 seconds.
    offset_seconds = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Anything left after the offset is refused.
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, *month, *day);
  // The offset is subtracted to reach UTC: a time written with +02:00 lies 7200 seconds before the
  // same clock reading in UTC.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return Parsed{seconds, nanos};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_nanos(std::string_view text) {
  const auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  // Wide arithmetic: near the lower bound the seconds alone overflow while the sum still fits.
  const __int128 total = static_cast<__int128>(parsed->seconds) * 1'000'000'000 + parsed->nanos;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

}  // namespace dazevizer::filter
