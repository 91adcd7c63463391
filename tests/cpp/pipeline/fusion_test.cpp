/*
 * Checks reciprocal-rank fusion of a dense and a sparse ranked list into a score map, and the text
 * recall that feeds the sparse side. Each fused term is a numerator over (0-based rank + 61),
 * worked here by hand, and text recall is checked for its on/off switches, its keyword bonus, its
 * tie order and its candidate cut.
 */
#include <gtest/gtest.h>

#include "database/pipeline/fusion.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4;

// One fused term for a 0-based rank, for example weight 60 at rank 0 gives 60 / 61.
float term(float weight, float rank) { return weight / ((rank + 60.0f) + 1.0f); }

TEST(FusionTest, ReciprocalRanksByHand) {
  // The 99 entry must be gone afterwards, since only the four listed ids remain.
  FusedScores fused{{99, 5.0f}};  // emptied first
  const RankedList dense{{A, 0.9f}, {B, 0.8f}, {C, 0.7f}};
  const RankedList sparse{{C, 3.0f}, {D, 1.0f}};
  fuse_rankings_rrf(fused, dense, sparse, 1.0f);
  ASSERT_EQ(fused.size(), 4u);
  // C is rank 2 in the dense list (60/63) and rank 0 in the sparse list (60/61), so its two terms
  // add up.
  EXPECT_EQ(fused.at(C), 60.0f / 63.0f + 60.0f / 61.0f);
  EXPECT_EQ(fused.at(A), 60.0f / 61.0f);
  EXPECT_EQ(fused.at(B), 60.0f / 62.0f);
  EXPECT_EQ(fused.at(D), 60.0f / 62.0f);
}

TEST(FusionTest, EdgeCasesOfTheTwoLists) {
  FusedScores fused;
  const RankedList dense{{A, 0.25f}, {B, -0.5f}};
  fuse_rankings_rrf(fused, dense, {}, 3.0f);  // no sparse list: raw dense scores
  EXPECT_EQ(fused, (FusedScores{{A, 0.25f}, {B, -0.5f}}));
  fuse_rankings_rrf(fused, {}, RankedList{{C, 1.0f}, {D, 0.5f}}, 2.0f);
  // With only a sparse list the numerator is 60 times its weight, so 120 here.
  EXPECT_EQ(fused, (FusedScores{{C, term(120.0f, 0)}, {D, term(120.0f, 1)}}));
  fuse_rankings_rrf(fused, dense, RankedList{{C, 1.0f}}, -1.0f);  // a negative weight counts as 0
  // The dense side keeps its numerator of 60, while C still enters the map with a zero score.
  EXPECT_EQ(fused, (FusedScores{{A, term(60.0f, 0)}, {B, term(60.0f, 1)}, {C, 0.0f}}));
  fuse_rankings_rrf(fused, {}, {}, 1.0f);
  // Two empty lists leave an empty map, with the earlier entries cleared.
  EXPECT_TRUE(fused.empty());
}

// Odd ids hold "red apple", so 50 nodes match, and node 7 also carries the keyword "apple".
TEST(TextRecallTest, SumsKeywordCountsAndBm25AndCutsToTheCandidateCount) {
  MemTable<float> table(2);
  for (std::uint64_t id = 1; id <= 100; ++id) insert(table, id, {1, 0}, "{}");
  auto& text = table.mutable_text_index();
  for (std::uint64_t id = 1; id <= 100; ++id) text.add_text(id, id % 2 ? "red apple" : "green pear");
  text.add_keyword(7, "apple");
  text.rebuild_runtime();
  SearchConfig config = config_with(5);
  config.bm25_k1 = 1.2f;
  config.bm25_b = 0.75f;
  EXPECT_TRUE(recall_text_ranked(table, config, "apple").empty());  // hybrid search off
  config.enable_text_hybrid_search = true;
  EXPECT_TRUE(recall_text_ranked(table, config, std::nullopt).empty());
  EXPECT_TRUE(recall_text_ranked(table, config, "banana").empty());
  const RankedList ranked = recall_text_ranked(table, config, "apple");
  ASSERT_EQ(ranked.size(), 50u);  // 50 odd nodes, under the cut of 64
  EXPECT_EQ(ranked[0].first, 7u);
  const auto bm25 = table.text_index().search_bm25("apple", 1.2f, 0.75f);
  // Node 7 leads because its keyword count of 1 is added to its BM25 score.
  EXPECT_EQ(ranked[0].second, 1.0f + bm25.at(7));
  // This starts at 2 because rank 0 is node 7; the other 49 nodes tie on score and are ordered by
  // id.
  for (std::size_t i = 2; i < ranked.size(); ++i) EXPECT_LT(ranked[i - 1].first, ranked[i].first);  // ties by id
  config.top_k = 1;
  config.recall_k = 3;
  // A nonzero recall_k sets the cut, so 3 come back even though top_k is 1.
  EXPECT_EQ(recall_text_ranked(table, config, "apple").size(), 3u);
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
