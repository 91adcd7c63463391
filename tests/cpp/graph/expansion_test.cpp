// Graph expansion: the worked examples, each damping factor, the frontier rules, the result order,
// seeds whose score is not a finite number, and refractory fatigue across searches.
#include "graph/expansion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph_test_support.hpp"

namespace dazevizer::graph {
namespace {

using namespace graph_test;
using Labels = std::optional<std::vector<std::string>>;
using Bias = std::optional<std::vector<float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct EdgeSpec {
  std::uint64_t src;
  std::uint64_t dst;
  std::string label;
  float weight;
};

struct Settings {
  std::uint64_t depth = 1;
  float alpha = 0.0f;
  bool hub = false;
  std::uint64_t cap = 0;
  bool fatigue = false;
  Labels labels = std::nullopt;
  Bias bias = std::nullopt;
};

std::vector<SearchHit> seeds_of(std::initializer_list<std::pair<std::uint64_t, float>> list) {
  std::vector<SearchHit> seeds;
  for (const auto& [id, score] : list) seeds.push_back(SearchHit{id, score, nullptr});
  return seeds;
}

std::vector<SearchHit> expand(const storage::MemTable<float>& table, std::vector<SearchHit> seeds, const Settings& s) {
  return expand_graph_with_labels(table, std::move(seeds), s.depth, s.hub, s.cap, s.alpha, s.fatigue, s.bias, s.labels)
      .value();
}

std::vector<std::uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const SearchHit& h : hits) ids.push_back(h.id);
  return ids;
}

std::map<std::uint64_t, float> scores_of(const std::vector<SearchHit>& hits) {
  std::map<std::uint64_t, float> scores;
  for (const SearchHit& h : hits) scores[h.id] = h.score;
  return scores;
}

// Every hit carries its node's payload, and no score ranks above the one before it.
void expect_well_formed(const std::vector<SearchHit>& hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(*hits[i].payload, (json::Value{{"n", hits[i].id}})) << "payload of " << hits[i].id;
    if (i > 0 && !std::isnan(hits[i].score)) {
      EXPECT_GE(hits[i - 1].score, hits[i].score) << "at " << i;
    }
  }
}

struct ExampleCase {
  const char* name;
  std::vector<EdgeSpec> edges;
  std::vector<SearchHit> seeds;
  Settings settings;
  std::vector<std::pair<std::uint64_t, float>> expected;  // every hit; in this order when `ordered`
  bool ordered;
};

// Nodes 1 .. 9 exist; 99 never does.
TEST(ExpansionTest, WorkedExamples) {
  const std::vector<ExampleCase> cases = {
      {"lone seed takes its own mass back at every step", {}, seeds_of({{1, 0.5f}}), {.depth = 3}, {{1, 2.0f}}, true},
      {"edge a -> c and a seed b without edges",
       {{1, 3, "e", 2.0f}},
       seeds_of({{1, 0.6f}, {2, 0.2f}}),
       {},
       {{1, 0.75f}, {3, 0.6f}, {2, 0.25f}},
       true},
      {"inhibition carries negative mass",
       {{1, 3, "other", 0.5f}, {1, 4, "inhibition", 0.5f}},
       seeds_of({{1, 1.0f}}),
       {.depth = 2},
       {{1, 1.5f}, {3, 0.5f}, {4, -0.5f}},
       true},
      {"a negative weight carries negative mass",
       {{1, 3, "x", -1.0f}},
       seeds_of({{1, 1.0f}}),
       {},
       {{1, 1.0f}, {3, -1.0f}},
       true},
      {"a weight of 0 is not admissible and adds nothing to N",
       {{1, 3, "x", 0.0f}, {1, 4, "x", 1.0f}},
       seeds_of({{1, 1.0f}}),
       {},
       {{1, 1.0f}, {4, 1.0f}},
       false},
      {"alpha 1 keeps all mass on the seeds",
       {{1, 3, "e", 2.0f}},
       seeds_of({{1, 0.6f}, {2, 0.2f}}),
       {.alpha = 1.0f},
       {{1, 1.2f}, {2, 0.4f}},
       true},
      {"alpha above 1 is clamped", {{1, 3, "e", 2.0f}}, seeds_of({{1, 0.6f}, {2, 0.2f}}), {.alpha = 7.0f},
       {{1, 1.2f}, {2, 0.4f}}, true},
      {"an empty label list follows nothing",
       {{1, 3, "e", 1.0f}},
       seeds_of({{1, 1.0f}}),
       {.labels = std::vector<std::string>{}},
       {{1, 2.0f}},
       true},
      {"a label list admits exactly its labels",
       {{1, 3, "keep", 1.0f}, {1, 4, "Keep", 1.0f}, {1, 5, "keeps", 1.0f}},
       seeds_of({{1, 1.0f}}),
       {.labels = std::vector<std::string>{"keep"}},
       {{1, 1.0f}, {3, 1.0f}},
       false},
      {"seeds of score 0 or below share equally and nothing spreads",
       {{1, 3, "e", 1.0f}},
       seeds_of({{2, 0.0f}, {1, -1.0f}}),
       {.depth = 2},
       {{2, 0.0f}, {1, -1.0f}},
       true},
      {"a seed that is not live takes part but is left out",
       {},
       seeds_of({{1, 0.5f}, {99, 0.5f}}),
       {},
       {{1, 1.0f}},
       true},
      {"a repeated seed adds its masses and keeps its last share",
       {},
       seeds_of({{1, 0.5f}, {2, 0.5f}, {1, 0.0f}}),
       {},
       // shares: 1 → 0 (its last occurrence), 2 → 0.5; both seeds return their mass to 2 only.
       {{2, 1.0f}, {1, 0.5f}},
       true},
      {"frontier cap 1 lets only the heaviest node spread",
       {{1, 2, "e", 3.0f}, {1, 3, "e", 1.0f}, {2, 4, "e", 1.0f}, {3, 5, "e", 1.0f}},
       seeds_of({{1, 1.0f}}),
       {.depth = 2, .cap = 1},
       {{1, 1.0f}, {2, 0.75f}, {4, 0.75f}, {3, 0.25f}},
       false},
      {"without a cap both spread",
       {{1, 2, "e", 3.0f}, {1, 3, "e", 1.0f}, {2, 4, "e", 1.0f}, {3, 5, "e", 1.0f}},
       seeds_of({{1, 1.0f}}),
       {.depth = 2},
       {{1, 1.0f}, {2, 0.75f}, {4, 0.75f}, {3, 0.25f}, {5, 0.25f}},
       false},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    storage::MemTable<float> table(2);
    add_nodes(table, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (const EdgeSpec& e : c.edges) link(table, e.src, e.dst, e.label, e.weight);
    const std::vector<SearchHit> hits = expand(table, c.seeds, c.settings);
    expect_well_formed(hits);
    std::map<std::uint64_t, float> expected;
    for (const auto& [id, score] : c.expected) expected[id] = score;
    const std::map<std::uint64_t, float> got = scores_of(hits);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [id, score] : expected) {
      ASSERT_TRUE(got.contains(id)) << "missing " << id;
      EXPECT_FLOAT_EQ(got.at(id), score) << "node " << id;
    }
    if (c.ordered) {
      std::vector<std::uint64_t> order;
      for (const auto& [id, score] : c.expected) order.push_back(id);
      EXPECT_EQ(ids_of(hits), order);
    }
  }
}

TEST(ExpansionTest, DepthZeroOrNoSeedsGiveTheSeedsBackUntouched) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2, 3});
  link(table, 1, 2);
  table.fatigue().update([](storage::FatigueMap::Levels& levels) { levels[1] = 1; });
  std::vector<SearchHit> seeds = seeds_of({{3, 0.1f}, {99, 0.9f}, {1, 0.5f}});
  seeds[0].payload = json::Value("kept as given");
  const std::vector<SearchHit> back = expand(table, seeds, {.depth = 0, .fatigue = true});
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(ids_of(back), (std::vector<std::uint64_t>{3, 99, 1}));
  EXPECT_EQ(*back[0].payload, "kept as given");
  EXPECT_TRUE(expand(table, {}, {.depth = 3, .fatigue = true}).empty());
  EXPECT_EQ(table.get_fatigue(1), 1u);
  EXPECT_EQ(table.get_fatigue(3), 0u);
}

// Mass that can only turn negative leaves the frontier after one step, so the walk ends there however
// deep it was allowed to go: no depth is refused that the walk can answer.
TEST(ExpansionTest, AWalkThatEndsEarlyAnswersAnyDepth) {
  struct Case {
    const char* name;
    std::string label;
    float weight;
  };
  for (const Case& c : {Case{"inhibition", "inhibition", 0.5f}, Case{"negative weight", "x", -2.0f}}) {
    storage::MemTable<float> table(2);
    add_nodes(table, {1, 2});
    link(table, 1, 2, c.label, c.weight);
    for (const std::uint64_t depth :
         {std::uint64_t{2}, kExpansionWorkBudget, kExpansionWorkBudget + 1, std::numeric_limits<std::uint64_t>::max()}) {
      SCOPED_TRACE(::testing::Message() << c.name << " at depth " << depth);
      const auto hits = expand_graph_with_labels(table, seeds_of({{1, 1.0f}}), depth, false, 0, 0.0f, false,
                                                 std::nullopt, std::nullopt);
      ASSERT_TRUE(hits.has_value()) << hits.error().display();
      EXPECT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(scores_of(*hits), (std::map<std::uint64_t, float>{{1, 1.0f}, {2, -1.0f}}));
    }
  }
}

TEST(ExpansionTest, HubDampeningDividesByInDegreeToThePower) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2, 3, 4, 5, 6});
  for (const std::uint64_t src : {1, 3, 4, 5}) link(table, src, 2);  // in-degree 4
  link(table, 1, 6);                                                // in-degree 1
  const std::map<std::uint64_t, float> scores = scores_of(expand(table, seeds_of({{1, 1.0f}}), {.hub = true}));
  // N counts raw weights (2), so each target gets its effective weight over 2 of the mass.
  EXPECT_NEAR(scores.at(2), 0.4665165f / 2.0f, 1e-6);
  EXPECT_FLOAT_EQ(scores.at(6), 0.5f);
  EXPECT_FLOAT_EQ(scores.at(1), 1.0f);
}

template <class T>
class ExpansionBiasTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
TYPED_TEST_SUITE(ExpansionBiasTest, ElementTypes);

// The gate reads the target's vector by value (u64 elements are numbers, not bits).
TYPED_TEST(ExpansionBiasTest, GateIsTheLogisticOfTheScaledDotProduct) {
  storage::MemTable<TypeParam> table(2);
  add_node(table, 1, {1, 1});
  add_node(table, 2, {2, 0});  // b · v = 1, c = 1 / sqrt(2)
  add_node(table, 3, {0, 2});  // orthogonal to the bias: gate 0.5
  link(table, 1, 2);
  link(table, 1, 3);
  const Bias bias = std::vector<float>{0.5f, 0.0f};
  const auto hits =
      expand_graph_with_labels(table, seeds_of({{1, 1.0f}}), 1, false, 0, 0.0f, false, bias, std::nullopt).value();
  const std::map<std::uint64_t, float> scores = scores_of(hits);
  const float gate = 1.0f / (std::exp(-(1.0f / std::sqrt(2.0f))) + 1.0f);
  EXPECT_FLOAT_EQ(scores.at(2), gate / 2.0f);
  EXPECT_FLOAT_EQ(scores.at(3), 0.25f);
  // An empty bias is no bias.
  const auto plain = expand_graph_with_labels(table, seeds_of({{1, 1.0f}}), 1, false, 0, 0.0f, false,
                                              Bias(std::vector<float>{}), std::nullopt)
                         .value();
  EXPECT_FLOAT_EQ(scores_of(plain).at(2), 0.5f);
}

// A seed whose score is not a finite number (an overflowed similarity) keeps that score in the
// result but neither spreads nor takes a share: the other seeds and their targets stay finite.
TEST(ExpansionTest, NonFiniteSeedScoreDoesNotPoisonTheOthers) {
  for (const float bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    storage::MemTable<float> table(2);
    add_nodes(table, {1, 2, 3});
    link(table, 1, 3);
    link(table, 2, 3);
    const std::vector<SearchHit> hits =
        expand(table, seeds_of({{1, bad}, {2, 0.5f}}), {.depth = 3, .alpha = 0.5f});
    const std::map<std::uint64_t, float> scores = scores_of(hits);
    // Seed 2 alone spreads and takes every restart; 3 has no edges and returns what it spreads.
    EXPECT_FLOAT_EQ(scores.at(2), 0.5f + 0.25f + 0.375f + 0.3125f);
    EXPECT_FLOAT_EQ(scores.at(3), 0.25f + 0.125f + 0.1875f);
    if (std::isnan(bad)) {
      EXPECT_TRUE(std::isnan(scores.at(1)));
      EXPECT_EQ(hits.back().id, 1u) << "NaN sorts last";
    } else {
      EXPECT_EQ(scores.at(1), bad);
    }
  }
}

// Descending total order with every NaN last, whatever its sign. (A seeded -0 lands on an entry
// that starts at +0, so it reads +0.)
TEST(ExpansionTest, ResultsFollowTheTotalOrderWithNaNLast) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2, 3, 4, 5});
  const std::vector<SearchHit> hits =
      expand(table, seeds_of({{1, -kNaN}, {2, -2.0f}, {3, -kInf}, {4, 0.0f}, {5, kNaN}}), {});
  ASSERT_EQ(hits.size(), 5u);
  const std::vector<std::uint64_t> ids = ids_of(hits);
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.begin() + 3), (std::vector<std::uint64_t>{4, 2, 3}));
  EXPECT_TRUE(std::isnan(hits[3].score) && std::isnan(hits[4].score));
}

std::uint8_t level(const storage::MemTable<float>& table, std::uint64_t id) { return table.get_fatigue(id); }

TEST(ExpansionFatigueTest, FatiguedSeedTakesThePenaltyAndRests) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1});
  table.fatigue().update([](storage::FatigueMap::Levels& levels) { levels[1] = 1; });
  const std::vector<SearchHit> hits = expand(table, seeds_of({{1, 0.5f}}), {.fatigue = true});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].score, 0.15f);
  EXPECT_EQ(level(table, 1), 0u) << "met while fatigued: rested, and not fatigued again though first";
}

TEST(ExpansionFatigueTest, RepeatedSearchesAlternate) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2});
  link(table, 1, 2);
  const Settings s{.depth = 1, .alpha = 0.0f, .fatigue = true};
  const std::vector<float> expected_top = {1.0f, 0.15f, 1.0f, 0.15f};
  const std::vector<float> expected_next = {1.0f, 0.15f * 0.15f, 1.0f, 0.15f * 0.15f};
  for (std::size_t round = 0; round < expected_top.size(); ++round) {
    SCOPED_TRACE(round);
    const std::map<std::uint64_t, float> scores = scores_of(expand(table, seeds_of({{1, 1.0f}}), s));
    EXPECT_FLOAT_EQ(scores.at(1), expected_top[round]);
    // Node 2 is met in every search: fatigued in odd rounds, so it takes 0.15 of a transfer that
    // is already 0.15 of the seed's mass.
    EXPECT_FLOAT_EQ(scores.at(2), expected_next[round]);
    const std::uint8_t want = round % 2 == 0 ? 1 : 0;
    EXPECT_EQ(level(table, 1), want);
    EXPECT_EQ(level(table, 2), want);
  }
  // A search without fatigue neither reads nor writes the levels.
  const std::map<std::uint64_t, float> plain = scores_of(expand(table, seeds_of({{1, 1.0f}}), {.depth = 1}));
  EXPECT_FLOAT_EQ(plain.at(2), 1.0f);
  EXPECT_EQ(level(table, 1), 0u);
}

TEST(ExpansionFatigueTest, OnlyTheFirstFifteenHitsBecomeFatigued) {
  storage::MemTable<float> table(2);
  std::vector<SearchHit> seeds;
  for (std::uint64_t id = 1; id <= 20; ++id) {
    add_node(table, id);
    seeds.push_back(SearchHit{id, static_cast<float>(id), nullptr});
  }
  table.fatigue().update([](storage::FatigueMap::Levels& levels) { levels[20] = 1; });
  const std::vector<SearchHit> hits = expand(table, seeds, {.alpha = 1.0f, .fatigue = true});
  // Seed 20 is met while fatigued: it takes 0.15 of its mass and ranks ninth (19 .. 12 stay above
  // it), so the first fifteen hits fatigue only fourteen nodes, 6 .. 19, and rest 20.
  ASSERT_EQ(hits[8].id, 20u);
  for (std::uint64_t id = 1; id <= 20; ++id) {
    const bool in_top = id >= 6 && id <= 19;
    EXPECT_EQ(level(table, id), in_top ? 1u : 0u) << "node " << id;
  }
  EXPECT_EQ(hits.size(), 20u);
}

TEST(ExpansionFatigueTest, PoisonedLevelsReadAsRestedAndAreNotWritten) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2});
  link(table, 1, 2);
  EXPECT_THROW(table.fatigue().update([](storage::FatigueMap::Levels&) { throw InvariantViolation("poison"); }),
               InvariantViolation);
  const std::map<std::uint64_t, float> scores =
      scores_of(expand(table, seeds_of({{1, 1.0f}}), {.depth = 1, .fatigue = true}));
  EXPECT_FLOAT_EQ(scores.at(2), 1.0f);
  EXPECT_FALSE(table.fatigue().update([](storage::FatigueMap::Levels&) {})) << "a poisoned map takes no write";
}

}  // namespace
}  // namespace dazevizer::graph
