#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <set>

#include "database/pipeline/exact_scan.hpp"
#include "database/pipeline/recall.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

constexpr std::uint64_t kRecallDim = 48;
constexpr std::uint64_t kClusters = 64;

std::vector<float> around(const std::vector<float>& centre, std::mt19937_64& rng, float spread) {
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> v = centre;
  for (auto& x : v) x += noise(rng);
  return v;
}

// 20,000 vectors around 64 centres; payload {"c": cluster, "rare": true for one node in 1,000}.
class ClusteredTable : public ::testing::Test {
 protected:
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
      const std::string payload = "{\"c\": " + std::to_string(cluster) + (id % 1000 == 7 ? ", \"rare\": true}" : "}");
      insert(*table_, id, around(centres_[cluster], rng, 1.0f), payload);
    }
    table_->rebuild_tarvik();
  }
  static void TearDownTestSuite() { table_.reset(); }

  static std::vector<float> query(std::uint64_t i) {
    std::mt19937_64 rng(1000 + i);
    return around(centres_[i % kClusters], rng, 1.0f);
  }

  static std::unique_ptr<MemTable<float>> table_;
  static std::vector<std::vector<float>> centres_;
};

std::unique_ptr<MemTable<float>> ClusteredTable::table_;
std::vector<std::vector<float>> ClusteredTable::centres_;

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
    ASSERT_LE(routed.size(), candidate_count(config));
    const auto ids = ids_of(routed);
    const std::set<std::uint64_t> top(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, ids.size())));
    for (std::size_t r = 0; r < 10; ++r) found += top.count(truth[r].first);
    wanted += 10;
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
}

TEST_F(ClusteredTable, SelectiveFilterFallsBackToTheExactScan) {
  SearchConfig config = config_with(10);
  config.payload_filter = parse_filter(R"({"rare": true})");
  const auto q = query(3);
  RankedList routed;
  bool captured = false;
  const std::string out =
      logged([&] { recall_vector_ranked(*table_, config, std::optional<std::span<const float>>(q), routed); }, captured);
  EXPECT_EQ(routed, exact_ranked(*table_, config, std::span<const float>(q)));
  EXPECT_EQ(routed.size(), 20u);
  if (captured) {
    EXPECT_NE(out.find(std::string(kTarvikFallbackMessage)), std::string::npos) << out;
    EXPECT_NE(out.find("requested=10"), std::string::npos) << out;
  }
}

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
  EXPECT_LE(routed.size(), 64u);
  for (std::size_t i = 0; i < routed.size(); ++i) {
    EXPECT_EQ(table_->payload_of(routed[i].first)->get().at("c"), 3);
    EXPECT_GE(routed[i].second, 0.5f);
    if (i > 0) {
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
  EXPECT_TRUE(none.empty());
}

TEST(RecallRouteTest, EmptyIndexReturnsNothingUnlessAFilterFallsBack) {
  MemTable<float> table(4);
  insert(table, 1, {1, 0, 0, 0}, R"({"k": 1})");
  table.install_tarvik(index::Tarvik(4));
  const std::vector<float> q{1, 0, 0, 0};
  RankedList plain;
  recall_vector_ranked(table, config_with(3), std::optional<std::span<const float>>(q), plain);
  EXPECT_TRUE(plain.empty());
  SearchConfig filtered = config_with(3);
  filtered.payload_filter = parse_filter(R"({"k": 1})");
  RankedList fallback;
  recall_vector_ranked(table, filtered, std::optional<std::span<const float>>(q), fallback);
  EXPECT_EQ(ids_of(fallback), (std::vector<std::uint64_t>{1}));
}

// Codes near 2^64 square past the float range; the index route still scores every hit with the cosine
// of the integers' values, on the general route and on the 384 one.
TEST(RecallRouteTest, IndexRouteScoresUnsignedCodesByTheCosineOfTheirValues) {
  constexpr std::size_t kNodes = 300;
  for (const std::uint64_t dim : {std::uint64_t{8}, std::uint64_t{384}}) {
    SCOPED_TRACE(dim);
    MemTable<std::uint64_t> table(dim);
    std::mt19937_64 rng(dim);
    std::vector<std::vector<std::uint64_t>> rows(kNodes, std::vector<std::uint64_t>(dim));
    for (std::uint64_t id = 1; id <= kNodes; ++id) {
      for (auto& x : rows[id - 1]) x = rng();
      insert(table, id, rows[id - 1], "{}");
    }
    table.rebuild_tarvik();
    const auto cosine = [](const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
      double dot = 0, na = 0, nb = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = static_cast<double>(a[i]), y = static_cast<double>(b[i]);
        dot += x * y;
        na += x * x;
        nb += y * y;
      }
      return dot / (std::sqrt(na) * std::sqrt(nb));
    };
    const double tolerance = (2.0 * static_cast<double>(dim) + 8.0) * FLT_EPSILON;
    for (std::size_t q = 0; q < kNodes; q += 60) {
      RankedList ranked;
      recall_vector_ranked(table, config_with(5), std::optional<std::span<const std::uint64_t>>(rows[q]), ranked);
      ASSERT_EQ(ranked.size(), 64u);  // the candidate count for top_k 5
      for (const auto& [id, score] : ranked) EXPECT_NEAR(score, cosine(rows[q], rows[id - 1]), tolerance) << id;
    }
  }
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
