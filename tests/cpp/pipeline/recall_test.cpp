/*
 * Checks how vector recall picks between the index route and the exact scan. A shared clustered
 * table measures index recall against exact neighbours, and a selective filter is shown to fall
 * back to the exact scan while a broad one keeps the index. Further cases cover an empty index and
 * tables whose rows the index cannot rank.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <type_traits>

#include "database/pipeline/exact_scan.hpp"
#include "database/pipeline/recall.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

// The dimension of every row in the clustered table.
constexpr std::uint64_t kRecallDim = 48;
// Each node belongs to cluster id % 64, so each cluster holds about 312 of the 20,000 nodes.
constexpr std::uint64_t kClusters = 64;

// Returns a copy of centre with independent normal noise of the given spread added to each
// element.
std::vector<float> around(const std::vector<float>& centre, std::mt19937_64& rng, float spread) {
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> v = centre;
  for (auto& x : v) x += noise(rng);
  return v;
}

// 20,000 vectors around 64 centres; payload {"c": cluster, "rare": true for one node in 1,000}.
class ClusteredTable : public ::testing::Test {
 protected:
  // The table is built once for the whole suite and shared by its tests; the fixed seed makes it
  // the same on every run.
  static void SetUpTestSuite() {
    table_ = std::make_unique<MemTable<float>>(kRecallDim);
    std::mt19937_64 rng(42);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    centres_.assign(kClusters, std::vector<float>(kRecallDim));
    for (auto& c : centres_) {
      for (auto& x : c) x = unit(rng);
    }
    for (std::uint64_t id = 1; id <= 20000; ++id) {
      const std::uint64_t cluster = id % kClusters;
      // Ids with id % 1000 == 7 (7, 1007, ..., 19007) are rare, which makes 20 nodes in all.
      const std::string payload = "{\"c\": " + std::to_string(cluster) + (id % 1000 == 7 ? ", \"rare\": true}" : "}");
      insert(*table_, id, around(centres_[cluster], rng, 1.0f), payload);
    }
    // The index is built after the last insert, so it covers all 20,000 nodes.
    table_->rebuild_tarvik();
  }
  static void TearDownTestSuite() { table_.reset(); }

  // This uses its own seed of 1000 + i, so queries are not rows of the table; query i lies near
  // centre i % 64.
  static std::vector<float> query(std::uint64_t i) {
    std::mt19937_64 rng(1000 + i);
    return around(centres_[i % kClusters], rng, 1.0f);
  }

  static std::unique_ptr<MemTable<float>> table_;
  static std::vector<std::vector<float>> centres_;
};

std::unique_ptr<MemTable<float>> ClusteredTable::table_;
std::vector<std::vector<float>> ClusteredTable::centres_;

// Forty queries give 400 exact neighbours, and at least 360 of them must appear in the routed top
// 10.
TEST_F(ClusteredTable, IndexRouteRecallsNineOfTenExactNeighbours) {
  ASSERT_TRUE(table_->tarvik_index().has_value());
  const SearchConfig config = config_with(10);
  SearchConfig exact = config;
  exact.force_brute_force = true;
  std::size_t found = 0, wanted = 0;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const auto q = query(i);
    RankedList routed, truth;
    recall_vector_ranked(*table_, config, std::optional<std::span<const float>>(q), routed);
    recall_vector_ranked(*table_, exact, std::optional<std::span<const float>>(q), truth);
    // Whatever the route, the routed list never exceeds the candidate count derived from the
    // config.
    ASSERT_LE(routed.size(), candidate_count(config));
    const auto ids = ids_of(routed);
    // Only the first 10 routed ids count, or fewer if the route returned fewer.
    const std::set<std::uint64_t> top(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, ids.size())));
    for (std::size_t r = 0; r < 10; ++r) found += top.count(truth[r].first);
    wanted += 10;
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
}

// The rare filter matches only 20 of the 20,000 nodes.
TEST_F(ClusteredTable, SelectiveFilterFallsBackToTheExactScan) {
  SearchConfig config = config_with(10);
  config.payload_filter = parse_filter(R"({"rare": true})");
  const auto q = query(3);
  RankedList routed;
  bool captured = false;
  const std::string out =
      logged([&] { recall_vector_ranked(*table_, config, std::optional<std::span<const float>>(q), routed); }, captured);
  // After the fallback, the result is exactly the exact scan's list.
  EXPECT_EQ(routed, exact_ranked(*table_, config, std::span<const float>(q)));
  // All 20 rare nodes come back, even though only 10 were requested.
  EXPECT_EQ(routed.size(), 20u);
  // The log text is checked only when this process's receiver lets debug events through.
  if (captured) {
    EXPECT_NE(out.find(std::string(kTarvikFallbackMessage)), std::string::npos) << out;
    EXPECT_NE(out.find("requested=10"), std::string::npos) << out;
  }
}

// Cluster 3 has about 312 nodes, which is broad enough for the route to stay on the index.
TEST_F(ClusteredTable, BroadFilterKeepsTheIndexRouteAndItsFilter) {
  SearchConfig config = config_with(5);
  config.payload_filter = parse_filter(R"({"c": 3})");
  config.min_score = 0.5f;
  const auto q = query(3);
  RankedList routed;
  bool captured = false;
  const std::string out =
      logged([&] { recall_vector_ranked(*table_, config, std::optional<std::span<const float>>(q), routed); }, captured);
  EXPECT_EQ(out.find(std::string(kTarvikFallbackMessage)), std::string::npos);
  ASSERT_GE(routed.size(), 5u);
  // With top_k 5, the candidate cut is 64.
  EXPECT_LE(routed.size(), 64u);
  for (std::size_t i = 0; i < routed.size(); ++i) {
    EXPECT_EQ(table_->payload_of(routed[i].first)->get().at("c"), 3);
    EXPECT_GE(routed[i].second, 0.5f);
    if (i > 0) {
      // The routed list is in descending score order.
      EXPECT_GE(routed[i - 1].second, routed[i].second);
    }
  }
}

TEST_F(ClusteredTable, ForcedExactAndNoQuery) {
  SearchConfig config = config_with(7);
  config.force_brute_force = true;
  const auto q = query(5);
  RankedList routed;
  recall_vector_ranked(*table_, config, std::optional<std::span<const float>>(q), routed);
  EXPECT_EQ(routed, exact_ranked(*table_, config, std::span<const float>(q)));
  RankedList none;
  recall_vector_ranked(*table_, config, std::nullopt, none);
  // Without a query vector, vector recall returns nothing.
  EXPECT_TRUE(none.empty());
}

TEST(RecallRouteTest, EmptyIndexReturnsNothingUnlessAFilterFallsBack) {
  // Node 1 is stored, but the index installed after it is empty.
  constexpr std::uint64_t kDim = kShortRowMaxDim + 1;  // rows the index ranks
  std::vector<float> q(kDim, 0.0f);
  q[0] = 1.0f;
  MemTable<float> table(kDim);
  insert(table, 1, q, R"({"k": 1})");
  table.install_tarvik(index::Tarvik(kDim));
  RankedList plain;
  recall_vector_ranked(table, config_with(3), std::optional<std::span<const float>>(q), plain);
  // An empty index with no filter yields nothing, and no exact scan takes its place.
  EXPECT_TRUE(plain.empty());
  SearchConfig filtered = config_with(3);
  filtered.payload_filter = parse_filter(R"({"k": 1})");
  RankedList fallback;
  recall_vector_ranked(table, filtered, std::optional<std::span<const float>>(q), fallback);
  // With a filter, the fallback exact scan finds node 1.
  EXPECT_EQ(ids_of(fallback), (std::vector<std::uint64_t>{1}));
}

// The index's re-rank would read u64 words as numbers, and float rows of a few elements get codes too
// short to order them: an indexed table of such rows is ranked as the exact scan ranks it.
TEST(RecallRouteTest, IndexedTablesOfShortOrUnsignedRowsAreRankedExactly) {
  // Each table is queried with its own stored rows 0, 60, 120, 180 and 240.
  constexpr std::size_t kNodes = 300;
  // Runs the routed recall and the forced exact recall for one query and requires identical lists.
  const auto ranked_both_ways = [](const auto& table, const auto& query) {
    using T = typename std::decay_t<decltype(query)>::value_type;
    RankedList routed, exact;
    recall_vector_ranked(table, config_with(5), std::optional<std::span<const T>>(query), routed);
    SearchConfig forced = config_with(5);
    forced.force_brute_force = true;
    recall_vector_ranked(table, forced, std::optional<std::span<const T>>(query), exact);
    EXPECT_EQ(routed, exact);
  };
  // The unsigned tables cover dimensions 1, 8 and 384, so short rows and long rows are both
  // tested.
  for (const std::uint64_t dim : {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{384}}) {
    SCOPED_TRACE(dim);
    MemTable<std::uint64_t> table(dim);
    std::mt19937_64 rng(dim);
    std::vector<std::vector<std::uint64_t>> rows(kNodes, std::vector<std::uint64_t>(dim));
    for (std::uint64_t id = 1; id <= kNodes; ++id) {
      for (auto& x : rows[id - 1]) x = rng();
      insert(table, id, rows[id - 1], "{}");
    }
    table.rebuild_tarvik();
    ASSERT_TRUE(table.tarvik_index().has_value());
    for (std::size_t q = 0; q < kNodes; q += 60) ranked_both_ways(table, rows[q]);
  }
  // A float table at kShortRowMaxDim still counts as short, unlike the kShortRowMaxDim + 1 table
  // above.
  MemTable<float> table(kShortRowMaxDim);
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows(kNodes, std::vector<float>(kShortRowMaxDim));
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    for (auto& x : rows[id - 1]) x = normal(rng);
    insert(table, id, rows[id - 1], "{}");
  }
  table.rebuild_tarvik();
  ASSERT_TRUE(table.tarvik_index().has_value());
  for (std::size_t q = 0; q < kNodes; q += 60) ranked_both_ways(table, rows[q]);
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
