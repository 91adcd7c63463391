/*
 * Tests the keyword side and the BM25 side of TextIndex. Keywords are stored by add_keyword, but
 * search_ac only matches the patterns fixed at the latest rebuild_runtime. add_text fills postings
 * and doc_len right away, while the BM25 statistics (doc_count, avg_doc_len) are only refreshed by
 * that same rebuild. The cases pin each of these order rules.
 */
#include "index/text/text_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace dazevizer::index {
namespace {

using Keywords = std::vector<std::pair<std::uint64_t, std::string>>;

// before_rebuild is what the rebuild sees; after_rebuild is added to an index that is already
// built, so it shows which additions reach search_ac without another rebuild.
struct KeywordCase {
  const char* name;
  Keywords before_rebuild;
  Keywords after_rebuild;
  std::string query;
  ScoreMap expected;
};

TEST(TextIndexTest, KeywordSearchCountsOccurrencesPerListing) {
  const KeywordCase cases[] = {
      {"longer match wins at its start", {{1, "machine learning"}, {2, "learning"}}, {}, "I like Machine Learning",
       {{1, 1.0f}}},
      {"repeated occurrences add up", {{1, "machine learning"}, {2, "learning"}}, {}, "learning learning",
       {{2, 2.0f}}},
      {"both sides lower-cased, no word boundary", {{3, "Cat"}}, {}, "concatenate", {{3, 1.0f}}},
      {"an id listed twice counts twice", {{5, "x"}, {5, "x"}}, {}, "x", {{5, 2.0f}}},
      {"a keyword added after the rebuild is not matched", {{1, "old"}}, {{2, "new"}}, "old new", {{1, 1.0f}}},
      {"an id added to a known keyword counts at once", {{1, "old"}}, {{2, "old"}}, "old", {{1, 1.0f}, {2, 1.0f}}},
      {"U+0130 in a keyword matches its lower-case form", {{4, "\xC4\xB0z"}}, {}, "i\xCC\x87Z", {{4, 1.0f}}},
      {"an empty keyword never matches and keeps numbering", {{1, ""}, {2, "ab"}, {3, "b"}}, {}, "xab b",
       {{2, 1.0f}, {3, 1.0f}}},
      {"only empty keywords: nothing to match", {{1, ""}}, {}, "anything", {}},
  };
  // A fresh index per case keeps keywords and patterns from leaking between cases.
  for (const auto& c : cases) {
    TextIndex index;
    for (const auto& [id, kw] : c.before_rebuild) index.add_keyword(id, kw);
    index.rebuild_runtime();
    for (const auto& [id, kw] : c.after_rebuild) index.add_keyword(id, kw);
    EXPECT_EQ(index.search_ac(c.query), c.expected) << c.name;
  }
}

TEST(TextIndexTest, PatternsLeaveOutEmptyKeywordsLongestFirst) {
  TextIndex index;
  EXPECT_TRUE(index.search_ac("x").empty()) << "never rebuilt";
  for (const char* kw : {"b", "", "ccc", "aa"}) index.add_keyword(1, kw);
  index.rebuild_runtime();
  EXPECT_EQ(index.patterns(), (std::vector<std::string>{"ccc", "aa", "b"}));
  EXPECT_EQ(index.keywords().size(), 4u) << "the empty keyword stays stored";
}

// "数据库 数据" yields the terms 数据, 据库 and 数据, so the length is 3 and 数据 is counted twice.
TEST(TextIndexTest, AddTextStoresCountsAndLengths) {
  TextIndex index;
  index.add_text(7, "数据库 数据");
  EXPECT_EQ(index.doc_len().at(7), 3u);
  EXPECT_EQ(index.postings().at("数据").at(7), 2u);
  EXPECT_EQ(index.postings().at("据库").at(7), 1u);

  // Only separators give no terms, so id 8 gets no length entry and the two existing terms stay
  // the only postings.
  index.add_text(8, "!!! ,,, ...");
  EXPECT_FALSE(index.doc_len().contains(8));
  EXPECT_EQ(index.postings().size(), 2u);
}

// The length comes from the latest text (1 term), yet id 1 still scores for "a" from its earlier
// text.
TEST(TextIndexTest, ReindexingReplacesLengthButKeepsOldTerms) {
  TextIndex index;
  index.add_text(1, "a b");
  index.add_text(1, "c");
  index.rebuild_runtime();
  EXPECT_EQ(index.doc_len().at(1), 1u);
  EXPECT_TRUE(index.search_bm25("a", 1.2f, 0.75f).contains(1));
}

// Worked numbers: N=2, avgdl=(2+1)/2=1.5, df("a")=2, idf=ln(0.5/2.5+1)=ln 1.2≈0.1823. Doc 2 (dl
// 1): 2.2/(1+1.2·(0.25+0.75·1/1.5))=2.2/1.9≈1.158, times idf ≈0.2111. Doc 1 (dl 2):
// 2.2/(1+1.2·1.25)=0.88, times idf ≈0.1604.
TEST(TextIndexTest, Bm25MatchesTheWorkedExample) {
  TextIndex index;
  index.add_text(1, "a b");
  index.add_text(2, "a");
  EXPECT_TRUE(index.search_bm25("a", 1.2f, 0.75f).empty()) << "statistics only come with a rebuild";
  index.rebuild_runtime();
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.avg_doc_len(), 1.5f);

  const ScoreMap scores = index.search_bm25("a", 1.2f, 0.75f);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_NEAR(scores.at(2), 0.2111, 5e-5);
  EXPECT_NEAR(scores.at(1), 0.1604, 5e-5);
  // exactly the 32-bit evaluation order
  const float idf = std::log((2.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);
  // Exact float equality only holds if the index evaluates the formula in this same order.
  EXPECT_EQ(scores.at(2), (2.2f * 1.0f) / (((1.0f * 0.75f) / 1.5f + 0.25f) * 1.2f + 1.0f) * idf);
  EXPECT_EQ(index.search_bm25("a a", 1.2f, 0.75f), scores) << "query term frequency plays no part";
  EXPECT_TRUE(index.search_bm25("zzz", 1.2f, 0.75f).empty());
}

// After the rebuild N stays 1 while df grows to 4, so idf=ln((1-4+0.5)/(4+0.5)+1)=ln(0.444)≈-0.81:
// a finite but negative score.
TEST(TextIndexTest, TermsIndexedAfterRebuildScoreWithStaleStatistics) {
  TextIndex index;
  index.add_text(1, "x");
  index.rebuild_runtime();
  for (std::uint64_t id = 2; id <= 4; ++id) index.add_text(id, "x");  // df 4 > N 1
  const ScoreMap scores = index.search_bm25("x", 1.2f, 0.75f);
  ASSERT_EQ(scores.size(), 4u);
  for (const auto& [id, score] : scores) {
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_LT(score, 0.0f) << "idf below ln 1";
  }
}

}  // namespace
}  // namespace dazevizer::index
