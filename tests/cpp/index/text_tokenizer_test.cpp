#include "index/text/lowercase.hpp"
#include "index/text/tokenizer.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dazevizer::index {
namespace {

using Terms = std::vector<std::string>;

struct TokenizeCase {
  const char* text;
  Terms terms;
};

TEST(TextTokenizerTest, CutsWordsAndRunsOfEveryScript) {
  const TokenizeCase cases[] = {
      {"Hello, World! 123abc", {"hello", "world", "123abc"}},
      {"foo_bar foo-bar abc123", {"foo", "bar", "foo", "bar", "abc123"}},
      {"数据库", {"数据", "据库"}},
      {"数", {"数"}},
      {"ab数据cd", {"ab", "数据", "cd"}},
      {"東京タワー", {"東京", "京タ", "タワ", "ワー"}},
      {"한국어", {"한국", "국어"}},
      {"ひらがなカタカナー", {"ひら", "らが", "がな", "なカ", "カタ", "タカ", "カナ", "ナー"}},
      {"café naïve Москва", {"caf", "na", "ve"}},  // diacritics and other alphabets separate
      {"ＡＢＣ１２３", {}},                     // full-width Latin lower-cases to full-width: still separators
      {"数据。库", {"数据", "库"}},               // CJK punctuation ends a run
      {"数据\xEF\xA4\x80库", {"数据", "库"}},     // U+F900, a compatibility ideograph, separates
      {"ｱｲｳ ᄀᄁ 𠀀𠀁", {}},                    // half-width kana, jamo, ideographs outside the BMP
      {"\xC4\xB0stanbul", {"i", "stanbul"}},     // U+0130 becomes i + U+0307, and U+0307 separates
      {"\xE2\x84\xAA" "elvin", {"kelvin"}},      // U+212A lower-cases to ASCII k
      {"a a a", {"a", "a", "a"}},
      {"", {}},
      {" ,.!? \t\n", {}},
      {"ok\xFF\xC0" "fine\xE6\x95", {"ok", "fine"}},  // malformed bytes separate
      {"mix数x据", {"mix", "数", "x", "据"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
}

struct LowerCase {
  const char* text;
  const char* lower;
};

TEST(TextTokenizerTest, LowerCasesWithTheFullUnicodeMapping) {
  const LowerCase cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC4\xB0", "i\xCC\x87"},                       // U+0130 → i U+0307
      {"\xE2\x84\xAA", "k"},                           // KELVIN SIGN → k
      {"ΟΔΟΣ", "οδοσ"},                                // each code point on its own
      {"ÀÉÎ Ǆ", "àéî ǆ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},        // U+10400 → U+10428 (outside the BMP)
      {"数据", "数据"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},               // a malformed byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace dazevizer::index
