/*
 * Tests the sparse-residual stage and the diversification stage. fista_solve codes a query over a
 * dictionary of atoms, and recall_residual runs a shadow query only when the candidates' vectors
 * leave a residual above the threshold; the shadow hits enter the fused map with a term of 30 /
 * (rank + 61). dpp_greedy and apply_dpp trade quality against similarity, and stored codes near
 * 2^64 must give the same choices as their small multiples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/pipeline/diversify.hpp"
#include "database/pipeline/residual.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

TEST(FistaTest, QueryInTheDictionaryLeavesASmallResidual) {
  // The query equals the third atom, so one atom explains it.
  const std::vector<std::vector<float>> atoms{{1, 0, 0, 0}, {0, 1, 0, 0}, {0.6f, 0.8f, 0, 0}};
  const std::vector<float> query{0.6f, 0.8f, 0, 0};
  const SparseCode code = fista_solve(query, atoms, 0.001f);
  EXPECT_EQ(code.coefficients.size(), 3u);
  // The small lambda barely shrinks the fit, so the residual stays below 0.05.
  EXPECT_LT(code.residual_norm, 0.05f);
}

TEST(FistaTest, ZeroAtomsOrLargeLambdaLeaveTheQuery) {
  const std::vector<float> query{3, 4};
  const SparseCode zero = fista_solve(query, std::vector<std::vector<float>>{{0, 0}, {0, 0}}, 0.1f);
  EXPECT_EQ(zero.residual, query);
  // Zero atoms explain nothing, so the residual norm is the norm of (3, 4), which is 5.
  EXPECT_EQ(zero.residual_norm, 5.0f);
  const SparseCode shrunk = fista_solve(query, std::vector<std::vector<float>>{{1, 0}, {0, 1}}, 100.0f);
  // A lambda of 100 shrinks every coefficient to zero, which leaves the query as the residual.
  EXPECT_EQ(shrunk.coefficients, (std::vector<float>{0, 0}));
  EXPECT_EQ(shrunk.residual, query);
}

std::vector<float> times_power_of_two(std::vector<float> v, int exponent) {
  // ldexp multiplies by 2^exponent, which is exact for floats that stay in range, so the bitwise
  // comparisons below hold.
  for (float& x : v) x = std::ldexp(x, exponent);
  return v;
}

// Values near 2^64 (unsigned 64-bit codes converted by value) square past the float range: solved in
// range, they give the coefficients of their small multiples, and a residual and norm as many times
// larger, bit for bit.
TEST(FistaTest, LargeValuesInRangeSolveAsTheirSmallMultiples) {
  const std::vector<std::vector<float>> atoms{{3, 1, 0, 2}, {0, 2, 1, 1}, {1, 1, 1, 1}};
  const std::vector<float> query{2, 3, 1, 1};
  const SparseCode small = fista_solve(query, atoms, 0.01f);
  std::vector<std::vector<float>> large_atoms;
  for (const auto& atom : atoms) large_atoms.push_back(times_power_of_two(atom, 62));
  const SparseCode large =
      fista_solve_in_range(times_power_of_two(query, 62), large_atoms, std::ldexp(0.01f, 124));
  EXPECT_EQ(large.coefficients, small.coefficients);
  EXPECT_EQ(large.residual, times_power_of_two(small.residual, 62));
  EXPECT_EQ(large.residual_norm, std::ldexp(small.residual_norm, 62));
  // The small residual is clearly nonzero, so matching it after the lift is a real check.
  EXPECT_GT(small.residual_norm, 0.1f);
  // Values whose sums stay finite are solved as they are.
  const SparseCode same = fista_solve_in_range(query, atoms, 0.01f);
  EXPECT_EQ(same.coefficients, small.coefficients);
  EXPECT_EQ(same.residual, small.residual);
}

// Nodes 1 and 2 lie on the first two axes with payload "a"; node 3 lies on the third axis, and
// node 4 lies near it, both with payload "b".
MemTable<float> residual_table() {
  MemTable<float> table(4);
  insert(table, 1, {1, 0, 0, 0}, R"({"k": "a"})");
  insert(table, 2, {0, 1, 0, 0}, R"({"k": "a"})");
  insert(table, 3, {0, 0, 1, 0}, R"({"k": "b"})");
  insert(table, 4, {0, 0, 0.9f, 0.1f}, R"({"k": "b"})");
  return table;
}

// Advanced pipeline and sparse residual both on, rerank_k 2, and the threshold is the residual
// norm above which the shadow query runs.
SearchConfig residual_config(float threshold) {
  SearchConfig config = config_with(2);
  config.enable_advanced_pipeline = true;
  config.enable_sparse_residual = true;
  config.fista_lambda = 0.001f;
  config.fista_threshold = threshold;
  config.rerank_k = 2;
  return config;
}

TEST(ResidualTest, QueryExplainedByTheCandidatesRunsNoShadowQuery) {
  const MemTable<float> table = residual_table();
  // The query is node 1's row, so the candidates' atoms explain it.
  const std::vector<float> query{1, 0, 0, 0};
  FusedScores fused{{1, 0.9f}, {2, 0.1f}};
  const FusedScores before = fused;
  bool captured = false;
  const std::string out = logged([&] { recall_residual(table, residual_config(0.1f), std::span<const float>(query), fused); },
                                 captured);
  EXPECT_EQ(fused, before);
  // Without a shadow query, no FISTA message is printed; this also holds when logging is not
  // captured.
  EXPECT_EQ(out.find("FISTA"), std::string::npos);
}

TEST(ResidualTest, UnexplainedQueryRaisesTheShadowHits) {
  const MemTable<float> table = residual_table();
  const std::vector<float> query{0, 0, 1, 0};
  FusedScores fused{{1, 0.5f}, {2, 0.25f}};
  SearchConfig off = residual_config(0.1f);
  off.enable_advanced_pipeline = false;
  recall_residual(table, off, std::span<const float>(query), fused);
  // With the advanced pipeline off, the map is left unchanged.
  EXPECT_EQ(fused, (FusedScores{{1, 0.5f}, {2, 0.25f}}));
  bool captured = false;
  const std::string out =
      logged([&] { recall_residual(table, residual_config(0.1f), std::span<const float>(query), fused); }, captured);
  // The residual is the query itself: the shadow query finds 3 then 4, which enter the map.
  EXPECT_EQ(fused, (FusedScores{{1, 0.5f}, {2, 0.25f}, {3, 30.0f / 61.0f}, {4, 30.0f / 62.0f}}));
  if (captured) {
    EXPECT_NE(out.find("FISTA 残差较高 (FISTA residual high) (1 > 0.1)，触发影子查询 (shadow query triggered)"),
              std::string::npos)
        << out;
  }
}

TEST(ResidualTest, AStoredCodeNear2To64ExplainsItself) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  MemTable<std::uint64_t> table(4);
  insert<std::uint64_t>(table, 1, {kTop, kTop, 0, 0}, "{}");
  insert<std::uint64_t>(table, 2, {0, 0, 1, 0}, "{}");
  // The query equals node 1's row, whose squared sums would overflow float.
  const std::vector<std::uint64_t> query{kTop, kTop, 0, 0};
  FusedScores fused{{1, 0.9f}, {2, 0.1f}};
  const FusedScores before = fused;
  recall_residual(table, residual_config(0.1f), std::span<const std::uint64_t>(query), fused);
  // That row still explains the query, so no shadow hit is added.
  EXPECT_EQ(fused, before);
}

TEST(ResidualTest, NoAtomsWhenTheFilterRejectsEveryCandidate) {
  const MemTable<float> table = residual_table();
  const std::vector<float> query{0, 0, 1, 0};
  // A threshold of 0 would trigger on any residual, yet the map must not change, including id 77,
  // which has no node.
  SearchConfig config = residual_config(0.0f);
  config.payload_filter = parse_filter(R"({"k": "zzz"})");
  FusedScores fused{{1, 0.5f}, {77, 0.3f}};
  recall_residual(table, config, std::span<const float>(query), fused);
  EXPECT_EQ(fused, (FusedScores{{1, 0.5f}, {77, 0.3f}}));
}

TEST(ResidualTest, DictionaryHoldsOnlyTheStrongestCandidates) {
  // 1,024 strong candidates on their own axes and a weaker one on the query's axis: the capped
  // dictionary leaves the weaker one out, so the query stays unexplained and the shadow query runs.
  constexpr std::uint64_t kDim = 1100, kQueryAxis = 1050, kWeak = 5000;
  // With 1,100 dimensions, axes 0 through 1023 and the query's axis 1050 are all distinct.
  MemTable<float> table(kDim);
  FusedScores fused;
  auto axis = [](std::uint64_t j) {
    std::vector<float> row(kDim, 0.0f);
    row[j] = 1.0f;
    return row;
  };
  // Each strong candidate gets a fused score of 0.9, above the weak one's 0.1.
  for (std::uint64_t id = 1; id <= kMaxResidualAtoms; ++id) {
    insert(table, id, axis(id - 1), "{}");
    fused[id] = 0.9f;
  }
  insert(table, kWeak, axis(kQueryAxis), "{}");
  fused[kWeak] = 0.1f;
  const std::vector<float> query = axis(kQueryAxis);
  recall_residual(table, residual_config(0.5f), std::span<const float>(query), fused);
  // The weak node tops the shadow query at rank 0, so 30/61 is added to its 0.1.
  EXPECT_EQ(fused.at(kWeak), 0.1f + 30.0f / 61.0f);
}

TEST(DppTest, IdenticalCandidatesEndTheSelectionEarly) {
  const std::vector<std::vector<float>> vectors(4, std::vector<float>{1, 0, 0, 0});
  const std::vector<float> scores(4, 0.5f);
  // Asking for 3 of four identical vectors stops after two, while asking for all 4 returns every
  // index in order.
  EXPECT_EQ(dpp_greedy(vectors, scores, 3, 1.0f), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(dpp_greedy(vectors, scores, 4, 1.0f), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(DppTest, PrefersQualityThenDiversity) {
  const std::vector<std::vector<float>> vectors{{1, 0}, {1, 0.01f}, {0, 1}, {0, 0}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Highest quality first; then the orthogonal one beats the near-duplicate of the first.
  EXPECT_EQ(dpp_greedy(vectors, std::vector<float>{0.9f, 0.85f, 0.5f, nan}, 2, 1.0f),
            (std::vector<std::size_t>{0, 2}));
  // Weight 0: every quality is 1, candidate 0 first; the zero vector's gain never falls.
  EXPECT_EQ(dpp_greedy(vectors, std::vector<float>{0.1f, 0.9f, 0.9f, 0.9f}, 3, 0.0f),
            (std::vector<std::size_t>{0, 2, 3}));
  // NaN gains cannot be compared: the selection stops instead of choosing one.
  EXPECT_TRUE(dpp_greedy(vectors, std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}, 2,
                         std::numeric_limits<float>::quiet_NaN())
                  .empty());
}

// Five nodes share one vector, and four of them are passed in as hits.
TEST(DppTest, ApplyDppGivesTwoHitsForFourIdenticalCandidates) {
  MemTable<float> table(4);
  for (std::uint64_t id = 1; id <= 5; ++id) insert(table, id, {1, 0, 0, 0}, "{\"n\": " + std::to_string(id) + "}");
  std::vector<SearchHit> hits;
  for (std::uint64_t id = 1; id <= 4; ++id) hits.push_back({id, 0.5f, J("{\"n\": " + std::to_string(id) + "}")});
  const auto chosen = apply_dpp(table, 3, hits, 1.0f);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(ids_of(*chosen), (std::vector<std::uint64_t>{1, 2}));
  // Chosen hits keep the payload they carried in.
  EXPECT_EQ(*(*chosen)[1].payload, J(R"({"n": 2})"));
  // Hits without stored vectors leave too few candidates: no list.
  const std::vector<SearchHit> ghosts{{1, 0.5f, nullptr}, {70, 0.5f, nullptr}, {71, 0.5f, nullptr}};
  EXPECT_FALSE(apply_dpp(table, 1, ghosts, 1.0f).has_value());
  // A k of 0 gives no list.
  EXPECT_FALSE(apply_dpp(table, 0, hits, 1.0f).has_value());
  // A k of 2^63 also gives no list.
  EXPECT_TRUE(apply_dpp(table, std::uint64_t{1} << 63, hits, 1.0f) == std::nullopt);
}

// Codes near 2^64 square past the float range; they are diversified as their small multiples are:
// after the best hit, its duplicate gives way to the hit least like it.
TEST(DppTest, CodesNear2To64DiversifyAsTheirSmallMultiples) {
  const std::vector<std::vector<std::uint64_t>> directions{{3, 3, 3, 1}, {3, 3, 3, 1}, {0, 0, 1, 3}, {1, 1, 1, 1}};
  const std::vector<SearchHit> hits{{1, 0.9f, nullptr}, {2, 0.85f, nullptr}, {3, 0.5f, nullptr}, {4, 0.4f, nullptr}};
  for (const int lift : {0, 62}) {
    MemTable<std::uint64_t> table(4);
    for (std::uint64_t id = 1; id <= directions.size(); ++id) {
      std::vector<std::uint64_t> row = directions[id - 1];
      // 3·2^62 is still below 2^64, so every lifted element fits, and the lift of 62 scales each
      // direction by 2^62.
      for (auto& x : row) x <<= lift;
      insert(table, id, row, "{}");
    }
    // Ids 1 and 2 share a direction, so after id 1 is taken the choice falls on id 3.
    const auto chosen = apply_dpp(table, 2, hits, 1.0f);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(ids_of(*chosen), (std::vector<std::uint64_t>{1, 3})) << "lift " << lift;
  }
}

TEST(DppTest, ResultIsInScoreOrderNotSelectionOrder) {
  MemTable<float> table(2);
  insert(table, 1, {1, 0}, "{}");
  // Node 2 is nearly a duplicate of node 1, while node 3 is orthogonal to both.
  insert(table, 2, {1, 0.001f}, "{}");
  insert(table, 3, {0, 1}, "{}");
  const std::vector<SearchHit> hits{{1, 0.9f, nullptr}, {2, 0.8f, nullptr}, {3, 0.95f, nullptr}};
  const auto chosen = apply_dpp(table, 2, hits, 1.0f);
  ASSERT_TRUE(chosen.has_value());
  // Node 2 is dropped, and the two chosen hits come out in descending score order: 0.95, then 0.9.
  EXPECT_EQ(ids_of(*chosen), (std::vector<std::uint64_t>{3, 1}));
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
