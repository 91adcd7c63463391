#include "index/text/matcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dazevizer::index {
namespace {

using Patterns = std::vector<std::string>;
using Matches = std::vector<KeywordMatch>;

// Leftmost-longest by definition: at the first position where any pattern starts, the longest one
// there (the lowest number among equals), then again after its end.
Matches reference_matches(const Patterns& patterns, const std::string& text) {
  Matches out;
  std::size_t at = 0;
  while (at < text.size()) {
    bool found = false;
    for (std::size_t start = at; start < text.size() && !found; ++start) {
      std::size_t best = patterns.size();
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        const auto& pat = patterns[p];
        if (pat.empty() || text.compare(start, pat.size(), pat) != 0) continue;
        if (best == patterns.size() || pat.size() > patterns[best].size()) best = p;
      }
      if (best != patterns.size()) {
        out.push_back({static_cast<std::uint32_t>(best), start, start + patterns[best].size()});
        at = start + patterns[best].size();
        found = true;
      }
    }
    if (!found) break;
  }
  return out;
}

struct MatchCase {
  Patterns patterns;
  std::string text;
  Matches expected;
};

KeywordMatcher build(const Patterns& patterns) {
  auto m = KeywordMatcher::build(patterns);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(KeywordMatcherTest, FindsLeftmostLongestNonOverlappingMatches) {
  const MatchCase cases[] = {
      // the longer match wins at its start; the shorter inside it is not reported
      {{"machine learning", "learning"}, "i like machine learning", {{0, 7, 23}}},
      {{"learning"}, "learning learning", {{0, 0, 8}, {0, 9, 17}}},
      // the earliest start wins over a longer match starting later
      {{"bcd", "abc"}, "abcd", {{1, 0, 3}}},
      {{"b", "abcde"}, "abcdx", {{0, 1, 2}}},
      {{"ab", "xabqw", "bqz"}, "xabqz", {{0, 1, 3}}},
      // longest at the same start, whatever the pattern order
      {{"a", "ab", "abc"}, "abcab", {{2, 0, 3}, {1, 3, 5}}},
      {{"abc", "ab", "a"}, "abcab", {{0, 0, 3}, {1, 3, 5}}},
      // overlapping occurrences are not reported twice
      {{"aa"}, "aaaaa", {{0, 0, 2}, {0, 2, 4}}},
      {{"aba"}, "ababa", {{0, 0, 3}}},
      // no word boundaries; exact bytes (no case folding inside the matcher)
      {{"cat"}, "concatenate CAT", {{0, 3, 6}}},
      // a deep state with more moves than one packed word holds, and failure out of it
      {{"abcd", "abce", "abcf", "abcg", "abch", "abci", "bcx"}, "xabcgabcibcabcx", {{3, 1, 5}, {5, 5, 9}, {6, 12, 15}}},
      // multi-byte keywords
      {{"数据", "数据库"}, "大数据库和数据", {{1, 3, 12}, {0, 15, 21}}},
      // empty patterns never match and keep the numbering of the others
      {{"", "x"}, "axb", {{1, 1, 2}}},
      {{"zz"}, "", {}},
      {{}, "anything", {}},
  };
  for (const auto& c : cases) {
    const KeywordMatcher m = build(c.patterns);
    EXPECT_EQ(m.find_all(c.text), c.expected) << c.text;
    EXPECT_EQ(m.find_all(c.text), reference_matches(c.patterns, c.text)) << c.text;
  }
}

TEST(KeywordMatcherTest, AgreesWithTheDefinitionOnRandomInputs) {
  std::mt19937 rng(42);
  const auto random_text = [&](std::size_t max_len, int alphabet) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), 'a');
    for (auto& ch : s) ch = static_cast<char>('a' + std::uniform_int_distribution<int>(0, alphabet - 1)(rng));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const int alphabet = 2 + round % 5;
    Patterns patterns(1 + round % 30);
    for (auto& p : patterns) p = random_text(7, alphabet);
    const KeywordMatcher m = build(patterns);
    for (int t = 0; t < 10; ++t) {
      const std::string text = random_text(60, alphabet);
      ASSERT_EQ(m.find_all(text), reference_matches(patterns, text)) << "round " << round << " text " << text;
    }
  }
}

TEST(KeywordMatcherTest, MatchesEveryByteValue) {
  Patterns patterns;
  for (int b = 0; b < 256; ++b) patterns.push_back(std::string(1, static_cast<char>(b)) + "\x01");
  const auto m = KeywordMatcher::build(patterns);
  ASSERT_TRUE(m.has_value());
  const std::string text = std::string("\xFF\x01\x00\x01", 4);
  EXPECT_EQ(m->find_all(text), (Matches{{255, 0, 2}, {0, 2, 4}}));
}

}  // namespace
}  // namespace dazevizer::index
