// Anchor ranking: the order of the checks, the budget on distinct anchors, which anchors are scored,
// and the order of the hits, for every element type.
#include "graph/ranking.hpp"
#include "graph/score_order.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "graph_test_support.hpp"

namespace dazevizer::graph {
namespace {

using namespace graph_test;
using Ids = std::vector<std::uint64_t>;

// Keeping the hits' ids in result order lets one equality check cover both which anchors were kept
// and how they ranked.
Ids ranked_ids(const std::vector<SearchHit>& hits) {
  Ids ids;
  for (const SearchHit& h : hits) ids.push_back(h.id);
  return ids;
}

// Converts through `element<T>` so the same literal query serves the f16, float and u64 tables
// alike.
template <class T>
std::vector<T> vec(std::initializer_list<double> values) {
  std::vector<T> out;
  for (const double v : values) out.push_back(element<T>(v));
  return out;
}

template <class T>
class RankWithinTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
TYPED_TEST_SUITE(RankWithinTest, ElementTypes);

// Each failing case breaks more than one rule at once, so the error it gets shows which check runs
// first: dimension before the zero checks, and both zero checks before the anchor budget.
TYPED_TEST(RankWithinTest, ChecksComeInOrder) {
  using T = TypeParam;
  storage::MemTable<T> table(2);
  add_nodes(table, {1, 2, 3});
  const std::vector<T> query = vec<T>({1, 2});
  const std::vector<T> short_query = vec<T>({1});
  const IlvarenError zero = IlvarenError::invalid_input("GraphFirst top_k 和 max_anchor_nodes 必须大于 0");
  struct Case {
    const std::vector<T>* query;
    Ids anchors;
    std::uint64_t top_k, budget;
    IlvarenError error;
  };
  // The last case has four anchors but three distinct ids (3, 1, 2), and that distinct count of 3
  // is what exceeds the budget of 2.
  const std::vector<Case> cases = {
      {&short_query, {}, 0, 0, IlvarenError::dimension_mismatch(2, 1)},
      {&query, {}, 0, 5, zero},
      {&query, {1}, 5, 0, zero},
      {&query, {3, 1, 2, 1}, 5, 2, IlvarenError::query_execution("GraphFirst anchor 数量 3 超过预算 2")},
  };
  for (const Case& c : cases) {
    const auto result = rank_within<T>(table, *c.query, c.anchors, c.top_k, c.budget);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // No anchors with valid arguments is an empty success, not an error.
  EXPECT_TRUE(rank_within<T>(table, query, Ids{}, 1, 1)->empty());
  // Three copies of id 2 fit a budget of 1 and yield a single hit.
  EXPECT_EQ(ranked_ids(*rank_within<T>(table, query, Ids{2, 2, 2}, 5, 1)), (Ids{2})) << "repeats count once";
}

TYPED_TEST(RankWithinTest, RanksOnlyKnownAnchorsBestFirst) {
  using T = TypeParam;
  storage::MemTable<T> table(2);
  add_node(table, 1, {1, 0});
  add_node(table, 2, {0, 1});
  add_node(table, 3, {1, 0});  // ties with 1: ascending ids
  add_node(table, 4, {3, 1});
  add_node(table, 5, {1, 0});
  ASSERT_TRUE(table.delete_node(5).has_value());
  const std::vector<T> query = vec<T>({1, 0});
  // Ids 0 and 77 were never inserted and 5 was deleted, so only 1 to 4 can be ranked.
  const auto hits = rank_within<T>(table, query, Ids{4, 2, 3, 0, 77, 5, 1}, 10, 10);
  ASSERT_TRUE(hits.has_value());
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Equal bits: 1 and 3 match both words (128), 4 (3 vs 1: 63 + 63 = 126), 2 (63 + 63 = 126).
    EXPECT_EQ(ranked_ids(*hits), (Ids{1, 3, 2, 4}));
    EXPECT_EQ((*hits)[0].score, 128.0f) << "a vector equal to the query scores 64 × dim";
  } else {
    // By cosine: 1 and 3 score 1, 4 scores 3/√10 ≈ 0.95, and 2 is orthogonal to the query, scoring
    // 0.
    EXPECT_EQ(ranked_ids(*hits), (Ids{1, 3, 4, 2}));
    EXPECT_EQ((*hits)[3].score, 0.0f);
  }
  EXPECT_EQ(*(*hits)[0].payload, (json::Value{{"n", 1}}));
  // A top_k of 2 keeps the tied best pair in ascending id order.
  EXPECT_EQ(ranked_ids(*rank_within<T>(table, query, Ids{4, 2, 3, 1}, 2, 10)), (Ids{1, 3}));
  // Anchors that are all unknown or deleted give an empty success.
  EXPECT_TRUE(rank_within<T>(table, query, Ids{0, 77, 5}, 3, 10)->empty());
}

// On float tables an anchor whose cosine overflows to NaN is left out; a zero vector scores 0 and
// stays.
TEST(RankWithinTest, FloatScoresThatAreNotFiniteAreLeftOut) {
  storage::MemTable<float> table(2);
  // The float maximum goes in as a double so the element conversion keeps it at full size.
  const double huge = std::numeric_limits<float>::max();
  add_node(table, 1, {huge, huge});
  add_node(table, 2, {0, 0});
  add_node(table, 3, {-1, 0});
  add_node(table, 4, {1, 1});
  add_node(table, 6, {1, 0});
  const std::vector<float> query = {1.0f, 1.0f};
  const auto hits = rank_within<float>(table, query, Ids{1, 2, 3, 4, 6}, 10, 10);
  ASSERT_TRUE(hits.has_value());
  // 4 scores 1, 6 scores 1/√2, the zero vector 2 scores 0 and stays, and 3 scores −1/√2.
  EXPECT_EQ(ranked_ids(*hits), (Ids{4, 6, 2, 3}));
}

// The order of every score list: descending, +0 above -0, NaN of either sign after -inf.
TEST(RanksBeforeTest, DescendingTotalOrderWithNaNLast) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // `denorm_min` checks that even the smallest positive value ranks above +0.
  const std::vector<float> ranked = {inf, 2.0f, std::numeric_limits<float>::denorm_min(), 0.0f, -0.0f, -2.0f, -inf};
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    for (std::size_t j = 0; j < ranked.size(); ++j) {
      // The order is strict: a value never ranks before itself, and every earlier entry ranks
      // before every later one.
      EXPECT_EQ(ranks_before(ranked[i], ranked[j]), i < j) << ranked[i] << " vs " << ranked[j];
    }
    EXPECT_TRUE(ranks_before(ranked[i], nan));
    EXPECT_TRUE(ranks_before(ranked[i], -nan));
    EXPECT_FALSE(ranks_before(nan, ranked[i]));
    EXPECT_FALSE(ranks_before(-nan, ranked[i]));
  }
  // Two NaNs of opposite sign rank as equals, neither before the other.
  EXPECT_FALSE(ranks_before(nan, -nan));
  EXPECT_FALSE(ranks_before(-nan, nan));
}

}  // namespace
}  // namespace dazevizer::graph
