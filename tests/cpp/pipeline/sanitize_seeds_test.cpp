// Configuration sanitising, the hook-query check and seed aggregation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/pipeline/sanitize.hpp"
#include "database/pipeline/seeds.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

// The ceiling that derived sizes saturate at instead of wrapping around, as the 1 << 62 row shows.
constexpr std::uint64_t kLargestId = std::numeric_limits<std::uint64_t>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();

// The rows fit this rule: recall_k defaults to the larger of 64 and 8 × top_k, and rerank_k
// defaults to the larger of 32 and 4 × top_k, each saturating at kLargestId. Then recall_k is
// raised to at least top_k and rerank_k is capped at recall_k. For example, top_k 10 with recall_k
// 5 gives recall 10 and rerank min(40, 10) = 10, and top_k 0 is raised to 1.
TEST(SanitizeConfig, DerivesAndBoundsTheCandidateSizes) {
  struct Case {
    std::uint64_t top_k, recall_k, rerank_k;
    std::uint64_t want_top, want_recall, want_rerank;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 64, 32},
      {10, 0, 0, 10, 80, 40},
      {10, 5, 0, 10, 10, 10},
      {100, 200, 500, 100, 200, 200},
      {std::uint64_t{1} << 62, 0, 0, std::uint64_t{1} << 62, kLargestId, kLargestId},
      {kLargestId, kLargestId, kLargestId, kLargestId, kLargestId, kLargestId},
  };
  for (const Case& c : cases) {
    SearchConfig config = config_with(c.top_k, c.recall_k);
    config.rerank_k = c.rerank_k;
    // The second argument is the length diffusion_bias must match, as the dimension_mismatch(2, 1)
    // case further down shows.
    ASSERT_TRUE(sanitize_config(config, 4)) << c.top_k;
    EXPECT_EQ(config.top_k, c.want_top);
    EXPECT_EQ(config.recall_k, c.want_recall) << c.top_k << " " << c.recall_k;
    EXPECT_EQ(config.rerank_k, c.want_rerank) << c.top_k << " " << c.rerank_k;
    EXPECT_EQ(seed_count(config), config.rerank_k);
    // Sanitising a second time must change nothing, so a saturated or capped value stays fixed
    // rather than being derived again.
    SearchConfig again = config;
    ASSERT_TRUE(sanitize_config(again, 4));
    EXPECT_EQ(again.recall_k, config.recall_k);
    EXPECT_EQ(again.rerank_k, config.rerank_k);
  }
}

// Out-of-range tuning values are clamped, not refused, and the call still succeeds: teleport_alpha
// goes into [0, 1], fista_lambda into [1e-5, 100], fista_threshold up to 0 and dpp_quality_weight
// down to 10.
TEST(SanitizeConfig, ClampsTheTuningValues) {
  SearchConfig config = config_with(1);
  config.teleport_alpha = -0.5f;
  config.fista_lambda = 0.0f;
  config.fista_threshold = -1.0f;
  config.dpp_quality_weight = 11.0f;
  ASSERT_TRUE(sanitize_config(config, 4));
  EXPECT_EQ(config.teleport_alpha, 0.0f);
  EXPECT_EQ(config.fista_lambda, 1e-5f);
  EXPECT_EQ(config.fista_threshold, 0.0f);
  EXPECT_EQ(config.dpp_quality_weight, 10.0f);
  config.teleport_alpha = 2.0f;
  config.fista_lambda = 1000.0f;
  ASSERT_TRUE(sanitize_config(config, 4));
  EXPECT_EQ(config.teleport_alpha, 1.0f);
  EXPECT_EQ(config.fista_lambda, 100.0f);
}

// The fields are checked in a fixed order and the first failure is returned. The config must be
// left as it was, so config_with(0) keeps top_k 0 instead of the 1 that success would give.
TEST(SanitizeConfig, ReportsTheFirstBadFieldAndChangesNothing) {
  auto message = [](SearchConfig config) {
    const SearchConfig before = config;
    auto result = sanitize_config(config, 2);
    EXPECT_EQ(config.top_k, before.top_k);
    EXPECT_EQ(config.recall_k, before.recall_k);
    return result ? std::string("ok") : result.error().display();
  };
  SearchConfig nan_min = config_with(0);
  nan_min.min_score = kQuietNaN;
  nan_min.bm25_b = kQuietNaN;
  nan_min.diffusion_bias = std::vector<float>{1.0f};  // wrong length, reported after the NaN
  EXPECT_EQ(message(nan_min), "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config min_score must be finite)");
  // teleport_alpha is infinite too, yet the expected message names fista_lambda.
  SearchConfig infinite = config_with(0);
  infinite.teleport_alpha = kInfinity;
  infinite.fista_lambda = -kInfinity;
  EXPECT_EQ(message(infinite), "无效输入 (Invalid input): 检索配置 fista_lambda 必须是有限数值 (Search config fista_lambda must be finite)");
  SearchConfig short_bias = config_with(0);
  short_bias.diffusion_bias = std::vector<float>{1.0f};
  // A bias of the wrong length is reported as expected length 2, actual length 1.
  EXPECT_EQ(message(short_bias), IlvarenError::dimension_mismatch(2, 1).display());
  SearchConfig bad_bias = config_with(0);
  bad_bias.diffusion_bias = std::vector<float>{1.0f, kQuietNaN};
  EXPECT_EQ(message(bad_bias), "非法向量 (Invalid vector): 扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)");
}

// Length is checked first, so a one-element vector holding infinity reports a dimension mismatch
// rather than the non-finite message.
TEST(ValidateHookedQuery, LengthThenFiniteness) {
  EXPECT_TRUE(validate_hooked_query(std::vector<float>{1, 2}, 2));
  auto wrong_length = validate_hooked_query(std::vector<float>{kInfinity}, 2);
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().display(), IlvarenError::dimension_mismatch(2, 1).display());
  auto infinite = validate_hooked_query(std::vector<float>{1, kInfinity}, 2);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().display(),
            "非法向量 (Invalid vector): Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)");
}

// min_score is inclusive: id 1 at exactly 0.5 stays, while id 3, one float below it, goes. Ids 0
// and 42 score 5 but are dropped because the table holds no such node. The survivors come out best
// score first, each with a copy of its stored payload.
TEST(AggregateSeeds, KeepsExistingNodesAtOrAboveMinScoreThatPassTheFilter) {
  MemTable<float> table(2);
  insert(table, 1, {1, 0}, R"({"k":"a"})");
  insert(table, 2, {0, 1}, R"({"k":"b"})");
  insert(table, 3, {1, 1}, R"({"k":"a"})");
  SearchConfig config = config_with(5, 0, 0.5f);
  ASSERT_TRUE(sanitize_config(config, 2));
  FusedScores fused{{1, 0.5f}, {2, 0.9f}, {3, std::nextafter(0.5f, 0.0f)}, {0, 5.0f}, {42, 5.0f}};
  std::vector<SearchHit> seeds;
  aggregate_seeds(table, config, fused, seeds);
  EXPECT_EQ(ids_of(seeds), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(*seeds[1].payload, J(R"({"k":"a"})"));

  // With the filter k == a, id 2 fails and only id 1 is left.
  config.payload_filter = parse_filter(R"({"k":"a"})");
  seeds.clear();
  aggregate_seeds(table, config, fused, seeds);
  EXPECT_EQ(ids_of(seeds), (std::vector<std::uint64_t>{1}));

  seeds.clear();
  aggregate_seeds(table, config, FusedScores{}, seeds);
  EXPECT_TRUE(seeds.empty());
}

// Deferred mode still applies min_score, the filter and the size cut, so it picks the same ids and
// scores as copied mode. Only the payload differs: a JSON null instead of the stored document.
TEST(AggregateSeeds, DeferredPayloadsLeaveTheSameSeedsWithNullPayloads) {
  MemTable<float> table(2);
  FusedScores fused;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    insert(table, id, {1, float(id)}, id % 2 == 0 ? R"({"k":"a"})" : R"({"k":"b"})");
    // Since 7 and 41 are coprime, ids 1 to 40 map to distinct values in 1..40; for example, id 6
    // gives 42 % 41 = 1.
    fused[id] = float((id * 7) % 41);  // distinct scores: the order of ties follows the map's hashing
  }
  for (const bool filtered : {false, true}) {
    SearchConfig config = config_with(5);
    if (filtered) config.payload_filter = parse_filter(R"({"k":"a"})");
    ASSERT_TRUE(sanitize_config(config, 2));
    std::vector<SearchHit> copied, deferred;
    aggregate_seeds(table, config, fused, copied, SeedPayloads::kCopied);
    aggregate_seeds(table, config, fused, deferred, SeedPayloads::kDeferred);
    ASSERT_EQ(ids_of(deferred), ids_of(copied)) << filtered;
    for (std::size_t i = 0; i < copied.size(); ++i) {
      EXPECT_EQ(deferred[i].score, copied[i].score);
      EXPECT_TRUE(deferred[i].payload->is_null());
      EXPECT_EQ(*copied[i].payload, table.payload_of(copied[i].id)->get());
    }
  }
}

// With top_k 5 the sanitised rerank_k is 32, so of 100 candidates scored by their id, only ids 100
// down to 100 − 32 + 1 = 69 survive.
TEST(AggregateSeeds, CutsToTheRerankSizeKeepingTheBestScores) {
  MemTable<float> table(2);
  FusedScores fused;
  for (std::uint64_t id = 1; id <= 100; ++id) {
    insert(table, id, {1, float(id)}, "{}");
    fused[id] = float(id);
  }
  SearchConfig config = config_with(5);
  ASSERT_TRUE(sanitize_config(config, 2));
  std::vector<SearchHit> seeds;
  aggregate_seeds(table, config, fused, seeds);
  ASSERT_EQ(seeds.size(), 32u);
  EXPECT_EQ(seeds.front().id, 100u);
  EXPECT_EQ(seeds.back().id, 69u);
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
