/*
 * Checks the UTF-8 helpers against hand-built byte strings. is_valid must accept exactly the
 * well-formed sequences of Unicode scalar values and reject overlong forms, surrogates, values
 * past U+10FFFF and truncated or broken sequences. decode reads one scalar at a time and advances
 * the position itself, turning a malformed byte into kReplacementChar, and append re-encodes what
 * it gets. escape_invalid rewrites each ill-formed byte as literal \xHH text and must always yield
 * valid UTF-8.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dazevizer::utf8 {
namespace {

TEST(Utf8Test, ValidationAcceptsScalarValuesOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The valid cases sit on the lowest and highest scalar of each encoded length, and the invalid
  // ones sit just outside them. The last case puts a bad byte after eight ASCII bytes.
  const Case cases[] = {
      {"", true},
      {"plain ascii longer than eight bytes", true},
      {"数据库", true},
      {"\xc2\x80", true},                // U+0080
      {"\xe0\xa0\x80", true},            // U+0800
      {"\xef\xbf\xbf", true},            // U+FFFF
      {"\xf0\x90\x80\x80", true},        // U+10000
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\x80", false},                   // lone continuation
      {"\xc0\x80", false},               // overlong NUL
      {"\xc1\xbf", false},               // overlong
      {"\xe0\x9f\xbf", false},           // overlong 3-byte
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf0\x8f\xbf\xbf", false},       // overlong 4-byte
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe4\xb8", false},               // cut short
      {"a\xf0\x9f\xa6", false},          // cut short at the end
      {"\xe4\x28\xad", false},           // bad second byte
      {"\xe4\xb8\x28", false},           // bad third byte
      {"12345678\xff", false},           // after an ASCII word
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8Test, DecodeAndAppendRoundTripAndMalformedBytesReadAsReplacement) {
  const std::string text = "a\xc3\xa9\xe6\x95\xb0\xf0\x9f\x98\x80\xff" "b";
  std::string again;
  std::u32string scalars;
  // The loop has no increment, so decode must move pos past the bytes it consumed; if it did not,
  // the loop would never end.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode(text, pos);
    scalars.push_back(c);
    append(again, c);
  }
  // The stray 0xFF becomes one kReplacementChar, and decoding picks up again at 'b' without
  // swallowing it.
  EXPECT_EQ(scalars, (std::u32string{U'a', 0xE9, 0x6570, 0x1F600, kReplacementChar, U'b'}));
  // append writes the replacement as its own three-byte encoding, so the output differs from the
  // input only where the 0xFF was.
  EXPECT_EQ(again, "a\xc3\xa9\xe6\x95\xb0\xf0\x9f\x98\x80\xef\xbf\xbd" "b");
}

TEST(Utf8Test, EscapeInvalidWritesStrayBytesAsHexAndKeepsWellFormedSequences) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // Each byte of an ill-formed sequence is escaped on its own, and a well-formed sequence that
  // follows, such as the é after the overlong pair, is kept as raw bytes.
  const Case cases[] = {
      {"", ""},
      {"数据库 ok", "数据库 ok"},
      {"last read: '\xff'", "last read: '\\xFF'"},
      {"\xe4\xb8", "\\xE4\\xB8"},                   // cut short
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // surrogate
      {"a\xc0\x80\xc3\xa9", "a\\xC0\\x80\xc3\xa9"},  // overlong, then a valid é
  };
  for (const auto& c : cases) {
    const std::string escaped = escape_invalid(std::string(c.text));
    EXPECT_EQ(escaped, c.escaped);
    // The escapes are plain ASCII, so the output must pass is_valid whatever the input held.
    EXPECT_TRUE(is_valid(escaped));
  }
}

}  // namespace
}  // namespace dazevizer::utf8
