#include "index/tarvik/tarvik.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "index/tarvik/beam.hpp"

#include "index/tarvik_fixture.hpp"
#include "parallel.hpp"
#include "support/tarvik_access.hpp"

namespace dazevizer::index {
namespace {

using testing::clustered;
using testing::inserted_index;
using testing::serve;

std::vector<std::uint32_t> as_vector(std::span<const std::uint32_t> list) { return {list.begin(), list.end()}; }

TEST(TarvikLevelTest, DrawFollowsTheSeed) {
  const double ml = 1.0 / std::log(16.0);
  std::uint64_t seed = kGoldenRatio64;
  EXPECT_EQ(tarvik_draw_level(seed, ml), 0u);
  EXPECT_EQ(seed, kGoldenRatio64 * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL) << "the seed is advanced";
  // A seed whose next state has no bits above bit 32: u clamps to 1e-15, level floor(34.54 / ln 16) = 12.
  constexpr std::uint64_t kMul = 0x5851f42d4c957f2dULL;
  std::uint64_t inverse = kMul;  // Newton's iteration for the multiplier's inverse mod 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  std::uint64_t low = (0 - 0x14057b7ef767814fULL) * inverse;
  ASSERT_EQ((low * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL) >> 33, 0u);
  EXPECT_EQ(tarvik_draw_level(low, ml), 12u);
}

TEST(TarvikInsertTest, ConstructionLimits) {
  EXPECT_THROW(Tarvik(kTarvikMaxDim + 1, TarvikParams{}), InvariantViolation);
  EXPECT_THROW(Tarvik(8, TarvikParams{1, 128, 1.2f}), InvariantViolation) << "m = 1 makes the level multiplier infinite";
  const Tarvik index(kTarvikMaxDim, TarvikParams{});
  EXPECT_EQ(index.stride(), 65u);
  EXPECT_EQ(index.m0(), 32u);
  EXPECT_DOUBLE_EQ(index.ml(), 1.0 / std::log(16.0));
}

TEST(TarvikInsertTest, FirstAndSecondInsert) {
  Tarvik index(4, TarvikParams{});
  std::uint64_t seed = 1 * kGoldenRatio64;
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3, 4}, 1, 10, seed).has_value());
  EXPECT_EQ(index.entry_point(), 0u);
  EXPECT_EQ(index.node_count(), 1u);
  const auto row = index.l0_row(0);
  EXPECT_EQ(row.size(), 65u);
  EXPECT_EQ(row[0], 0u);
  EXPECT_TRUE(std::all_of(row.begin() + 1, row.end(), [](auto c) { return c == kEmptySlot; }));
  seed = 2 * kGoldenRatio64;
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3, -4}, 2, 11, seed).has_value());
  EXPECT_EQ(index.l0_neighbors(0).size(), 1u);
  EXPECT_EQ(index.l0_neighbors(0)[0], 1u);
  EXPECT_EQ(index.l0_neighbors(1)[0], 0u);
}

TEST(TarvikInsertTest, HigherLevelBecomesEntryPointLinkedToTheOldOne) {
  Tarvik index(8, TarvikParams{});
  std::mt19937 rng(3);
  std::uint64_t top_seen = 0;
  for (std::uint64_t id = 1; id <= 300; ++id) {
    std::vector<float> v(8);
    for (float& x : v) x = float(rng() % 100) - 50.0f;
    const std::uint32_t old_entry = index.entry_point();
    const std::uint64_t old_top = index.max_level();
    std::uint64_t seed = id * kGoldenRatio64;
    ASSERT_TRUE(index.insert(v, id, id, seed).has_value());
    if (index.max_level() > old_top && id > 1) {
      const std::uint32_t i = static_cast<std::uint32_t>(id - 1);
      EXPECT_EQ(index.entry_point(), i);
      for (std::uint64_t l = old_top + 1; l <= index.max_level(); ++l) {
        EXPECT_EQ(as_vector(index.upper_neighbors(l, i)), std::vector<std::uint32_t>{old_entry}) << "layer " << l;
        EXPECT_EQ(as_vector(index.upper_neighbors(l, old_entry)), std::vector<std::uint32_t>{i}) << "layer " << l;
      }
    }
    top_seen = std::max(top_seen, index.max_level());
  }
  EXPECT_GE(top_seen, 1u);
  EXPECT_EQ(index.upper_layer_count(), index.max_level());
}

// Node index 0xFFFFFFFF would be the empty-slot marker: the insert is refused and changes nothing.
TEST(TarvikInsertTest, RefusesTheEmptySlotIndex) {
  Tarvik index(4, TarvikParams{});
  TarvikTestAccess::set_node_count(index, kEmptySlot);
  std::uint64_t seed = kGoldenRatio64;
  const auto refused = index.insert(std::vector<float>{1, 2, 3, 4}, 1, 1, seed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(index.codes().count(), 0u);
  EXPECT_EQ(index.node_of(1), std::nullopt);
  EXPECT_EQ(seed, kGoldenRatio64);
}

TEST(TarvikSelectTest, AlphaOcclusionAndFill) {
  // Three 1-dimensional codes, all weak (a lone element is never above its own mean): 0 = +1, 1 = +1,
  // 2 = -1; the link distance d(1, 2) = (1 - -1) * 2^22 = 8388608.
  Tarvik index(1);
  for (const float x : {2.0f, 1.0f, -1.0f}) TarvikTestAccess::push_code(index, std::vector<float>{x});
  struct Case {
    std::vector<Candidate> candidates;
    std::uint64_t bound;
    float alpha;
    std::vector<std::uint32_t> selected;
    const char* why;
  };
  const Case cases[] = {
      {{{1, 1}}, 0, 1.2f, {}, "bound 0"},
      {{{2, 1}, {4, 2}}, 4, 1.2f, {1, 2}, "1.2 * d(2, 1) > 4: node 2 is kept in pass 1"},
      {{{0, 0}, {2, 1}, {16777216, 2}}, 4, 0.5f, {1, 2},
       "0.5 * 8388608 <= 16777216 rejects node 2, pass 2 brings it back, q never"},
      {{{2, 1}, {4, 2}}, 1, 0.5f, {1}, "the bound stops pass 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(index.vamana_select(0, c.candidates, c.bound, c.alpha, 1), c.selected) << c.why;
}

// A candidate is rejected when a selected neighbour lies much closer to it than q does
// (alpha * d(c, s) <= d(q, c)), not when q lies closer to it than that neighbour. Here the two forms
// differ: the far node 3 is a long link the rule keeps, and the near node 1 is occluded by node 2.
TEST(TarvikSelectTest, OcclusionComparesTheSelectedNeighbourWithQ) {
  // q = node 0. Codes equal the vectors (every 2 strong, every 1 weak); link distances (1 - cosine) * 2^22:
  // d(0, 2) = 3387101, d(0, 1) = 4194304, d(0, 3) = 5001507, d(1, 2) = 158340, d(3, 2) = 8388608.
  Tarvik index(3);
  for (const std::vector<float>& v : {std::vector<float>{2, -1, -2}, {-2, -2, -1}, {-1, -1, -1}, {1, 1, 1}}) {
    TarvikTestAccess::push_code(index, v);
  }
  const std::vector<Candidate> candidates{{3387101, 2}, {4194304, 1}, {7340032, 3}};
  // Node 1: 1.2 * 158340 <= 4194304, occluded. Node 3 (given as farther, 7340032): 1.2 * 8388608 =
  // 10066330 > 7340032, kept. (Comparing alpha * d(q, c) = 8808038 with d(c, s) instead would reject
  // node 3, 8808038 > 8388608, and refill with node 1: {2, 1} and {2, 1, 3}.)
  EXPECT_EQ(index.vamana_select(0, candidates, 2, 1.2f, 3), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(index.vamana_select(0, candidates, 3, 1.2f, 3), (std::vector<std::uint32_t>{2, 3, 1}));
}

TEST(TarvikStatsTest, DeleteReinsertAndCounts) {
  Tarvik index(4, TarvikParams{});
  const TarvikStats empty = index.stats();
  EXPECT_EQ(empty.node_count, 0u);
  EXPECT_EQ(empty.memory_bytes, 0u);
  EXPECT_EQ(empty.avg_degree_l0, 0.0);
  std::uint64_t seed = 5 * kGoldenRatio64;
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3, 4}, 5, 0, seed).has_value());
  index.soft_delete(5);
  index.soft_delete(5);
  index.soft_delete(99);
  seed = 5 * kGoldenRatio64;
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3, 5}, 5, 1, seed).has_value());
  const TarvikStats s = index.stats();
  EXPECT_EQ(s.node_count, 2u);
  EXPECT_EQ(s.tombstone_count, 1u);
  EXPECT_EQ(s.change_count, 1u);
  EXPECT_EQ(index.node_of(5), 1u);
  EXPECT_EQ(index.node_of(6), std::nullopt);
  EXPECT_EQ(index.id_of(0), 5u);
  EXPECT_EQ(index.id_of(1), 5u);
  EXPECT_TRUE(index.tombstoned(0));
  EXPECT_FALSE(index.tombstoned(1));
  EXPECT_EQ(index.level_of(0), index.level_of(1)) << "a re-inserted id draws the same level";
  EXPECT_EQ(s.avg_degree_l0, 1.0);
  std::uint64_t upper_bytes = 0;
  for (std::uint64_t l = 1; l <= index.upper_layer_count(); ++l) {
    for (std::uint32_t v = 0; v < 2; ++v) upper_bytes += 4 * index.upper_neighbors(l, v).size() + 24;
  }
  // Codes, strong-bit counts, in-degrees, rows.
  EXPECT_EQ(s.memory_bytes, 8u * 2 + 8u * 2 + 2u * 2 + 4u * 2 + 4u * 130 + upper_bytes);
}

// Replacing the farthest result keeps the heap a max-heap holding the same keys as pushing the new key
// and popping the top, for heaps of every shape from one key up and keys landing anywhere in them.
TEST(TarvikBeamTest, ReplaceFarthestKeepsTheSetOfPushThenPop) {
  std::mt19937_64 rng(3);
  for (const std::size_t size : {1, 2, 3, 4, 7, 8, 64, 257}) {
    std::vector<std::uint64_t> heap, reference;
    for (std::size_t i = 0; i < size; ++i) heap.push_back(rng() % 1000);
    std::make_heap(heap.begin(), heap.end());
    reference = heap;
    for (int step = 0; step < 200; ++step) {
      const std::uint64_t key = rng() % 1000;
      if (key >= heap.front()) continue;  // the beam never offers a key at or past the farthest
      replace_farthest(heap, key);
      reference.push_back(key);
      std::push_heap(reference.begin(), reference.end());
      std::pop_heap(reference.begin(), reference.end());
      reference.pop_back();
      ASSERT_TRUE(std::is_heap(heap.begin(), heap.end())) << "size " << size << " step " << step;
      ASSERT_EQ(heap.front(), reference.front()) << "size " << size << " step " << step;
    }
    std::sort(heap.begin(), heap.end());
    std::sort(reference.begin(), reference.end());
    EXPECT_EQ(heap, reference) << "size " << size;
  }
}

// Rows of zeros and ones (a quarter of them ones) and fresh queries of the same kind, some scaled: a
// set's indicator is compared by how many ones two rows share, which the walk must follow to find the ten
// nearest rows among its candidates. (A walk by the cheap distance, which counts shared zeros as much as
// shared ones, found 0.64 of them here.)
TEST(TarvikSearchTest, SetIndicatorQueriesFindTheirNearestRows) {
  constexpr std::size_t kDim = 128, kRows = 6000, kQueries = 200;
  std::mt19937_64 rng(21);
  const auto indicator = [&rng](std::size_t n, float one) {
    std::vector<float> out(n * kDim);
    for (float& x : out) x = rng() % 4 == 0 ? one : 0.0f;
    return out;
  };
  const std::vector<float> data = indicator(kRows, 1.0f);
  std::vector<float> queries = indicator(kQueries / 2, 1.0f);
  const std::vector<float> scaled = indicator(kQueries / 2, 3.0f);
  queries.insert(queries.end(), scaled.begin(), scaled.end());
  const Tarvik index = testing::bulk_built(data, kDim);
  EXPECT_GE(testing::recall_at(index, data, queries, kDim, 10, 10), 0.75);
}

constexpr std::size_t kTieAwareTop = 10;

// Each query's tenth best exact cosine over `data`.
std::vector<float> tenth_best(const std::vector<float>& data, const std::vector<float>& queries, std::size_t dim) {
  const std::size_t rows = data.size() / dim;
  std::vector<float> out, scores(rows);
  for (std::size_t q = 0; q < queries.size() / dim; ++q) {
    for (std::size_t i = 0; i < rows; ++i) scores[i] = testing::cosine(&data[i * dim], &queries[q * dim], dim);
    std::nth_element(scores.begin(), scores.begin() + (kTieAwareTop - 1), scores.end(), std::greater<>());
    out.push_back(scores[kTieAwareTop - 1]);
  }
  return out;
}

// Tie-aware recall@10 of `search(query)`: a returned row counts when its exact cosine reaches the
// query's tenth best (`tenth`), since 0/1 rows tie often and each of the tied rows is as near as another.
template <class Search>
double tie_aware_recall(Search&& search, const std::vector<float>& data, const std::vector<float>& queries,
                        const std::vector<float>& tenth, std::size_t dim) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < tenth.size(); ++q) {
    const float* query = &queries[q * dim];
    const std::vector<TarvikHit> found = search(std::span(query, dim));
    for (std::size_t i = 0; i < std::min(kTieAwareTop, found.size()); ++i) {
      hits += testing::cosine(&data[(found[i].id - 1) * dim], query, dim) >= tenth[q] - 1e-6f;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(tenth.size() * kTieAwareTop);
}

double tie_aware_recall(const Tarvik& index, const std::vector<float>& data, const std::vector<float>& queries,
                        const std::vector<float>& tenth, std::size_t dim, std::uint64_t candidates) {
  const auto search = [&](std::span<const float> query) { return index.search(query, candidates, serve(data, dim)); };
  return tie_aware_recall(search, data, queries, tenth, dim);
}

// `count` indicator queries of `ones` ones each in random columns, and the same queries walked by the
// cheap distance alone: one zero made a tiny negative number, which leaves a query's code and its
// cosines as they are but makes it no set's indicator.
struct IndicatorQueries {
  std::vector<float> queries;
  std::vector<float> cheap_walked;
};

IndicatorQueries indicator_queries(std::mt19937_64& rng, std::size_t count, std::size_t ones, std::size_t dim) {
  IndicatorQueries out{std::vector<float>(count * dim, 0.0f), {}};
  out.cheap_walked = out.queries;
  std::vector<std::size_t> columns(dim);
  for (std::size_t q = 0; q < count; ++q) {
    std::iota(columns.begin(), columns.end(), 0);
    std::shuffle(columns.begin(), columns.end(), rng);
    for (std::size_t i = 0; i < ones; ++i) out.queries[q * dim + columns[i]] = out.cheap_walked[q * dim + columns[i]] = 1.0f;
    out.cheap_walked[q * dim + columns[dim - 1]] = -1e-30f;
  }
  return out;
}

// Recall@10 (tie-aware) of indicator queries as the index searches them and walked by the cheap distance
// alone, and the queries' tenth best scores.
struct IndicatorRecalls {
  std::vector<float> tenth;
  double searched;
  double cheap;
};

IndicatorRecalls indicator_recalls(const Tarvik& index, const std::vector<float>& data, const IndicatorQueries& asked,
                                   std::size_t dim) {
  IndicatorRecalls out{tenth_best(data, asked.queries, dim), 0.0, 0.0};
  out.searched = tie_aware_recall(index, data, asked.queries, out.tenth, dim, 10);
  out.cheap = tie_aware_recall(index, data, asked.cheap_walked, out.tenth, dim, 10);
  return out;
}

// `count` values drawn from N(mean, 1).
std::vector<float> gaussian_rows(std::mt19937_64& rng, std::size_t count, float mean) {
  std::normal_distribution<float> normal(mean, 1.0f);
  std::vector<float> out(count);
  for (float& x : out) x = normal(rng);
  return out;
}

// One thread builds the same graph on every run.
Tarvik one_thread_built(const std::vector<float>& data, std::size_t dim) {
  const parallel::ThreadCap one_thread(1);
  return testing::bulk_built(data, dim);
}

// Indicator queries (zeros and some ones) on rows of several kinds, walked as the index chooses against a
// walk by the cheap distance alone: the same query with one zero made a tiny negative number, which
// leaves its code and its cosines as they are but makes it no set's indicator. A query much denser than
// 0/1 rows, or more ones than zeros on rows of one sign, must not lose recall by its walk (by the raw
// distance, 64 ones on rows of 2% ones found 0.12 fewer of their nearest rows here, and 100 ones on rows
// of 10% ones, four times their mean, 0.03 fewer); rows denser than the query, and mixed-sign rows at any
// count of ones, keep the raw walk's gain.
TEST(TarvikSearchTest, IndicatorQueriesWalkNoWorseThanTheCheapDistance) {
  constexpr std::size_t kDim = 256, kRows = 2000, kQueries = 100;
  enum class Rows { kZeroOne, kUniform, kGaussian };
  struct Cell {
    Rows rows;
    double row_ones;  // 0/1 rows: the share of ones
    std::size_t query_ones;
    double least_gain;  // over the cheap walk's recall
  };
  const Cell cells[] = {{Rows::kZeroOne, 0.02, 128, -0.01}, {Rows::kZeroOne, 0.02, 64, -0.01},
                        {Rows::kZeroOne, 0.05, 128, -0.01}, {Rows::kUniform, 0.0, 192, -0.01},
                        {Rows::kZeroOne, 0.20, 8, 0.10},    {Rows::kGaussian, 0.0, 192, 0.10},
                        {Rows::kZeroOne, 0.10, 100, -0.01}};
  for (const Cell& cell : cells) {
    std::mt19937_64 rng(29);
    std::bernoulli_distribution one(cell.row_ones);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> data(kRows * kDim);
    for (float& x : data) {
      x = cell.rows == Rows::kZeroOne ? (one(rng) ? 1.0f : 0.0f) : cell.rows == Rows::kUniform ? uniform(rng) : normal(rng);
    }
    const Tarvik index = one_thread_built(data, kDim);
    const IndicatorRecalls r = indicator_recalls(index, data, indicator_queries(rng, kQueries, cell.query_ones, kDim), kDim);
    EXPECT_GE(r.searched, r.cheap + cell.least_gain)
        << "rows " << static_cast<int>(cell.rows) << " of " << cell.row_ones << " ones, " << cell.query_ones
        << " ones in queries";
  }
}

// Indicator queries on mildly mixed rows (Gaussian around 0.42: under a quarter of the strong bits
// negative), where which walk finds a query's nearest rows turns with how many ones it holds: by the
// cheap distance 160 and 192 ones found about a quarter fewer than by the raw distance, and 8 ones a
// few more. The search must do at least as well as the better walk alone.
TEST(TarvikSearchTest, IndicatorQueriesOnMildlyMixedRowsFindWhatEitherWalkFinds) {
  constexpr std::size_t kDim = 256, kRows = 4000, kQueries = 100;
  std::mt19937_64 rng(31);
  const std::vector<float> data = gaussian_rows(rng, kRows * kDim, 0.42f);
  const Tarvik index = one_thread_built(data, kDim);
  const auto raw_walk = [&](std::span<const float> query) {
    return TarvikTestAccess::search_by_raw_walk(index, query, 10, serve(data, kDim));
  };
  for (const std::size_t ones : {8, 160, 192}) {
    const IndicatorQueries asked = indicator_queries(rng, kQueries, ones, kDim);
    const IndicatorRecalls r = indicator_recalls(index, data, asked, kDim);
    const double raw = tie_aware_recall(raw_walk, data, asked.queries, r.tenth, kDim);
    EXPECT_GE(r.searched, std::max(r.cheap, raw) - 0.01) << ones << " ones: cheap walk " << r.cheap << ", raw walk " << raw;
  }
}

// Queries of two ones and zeros on mixed-sign rows: their zeros say nothing a cosine counts, so a walk
// that scores them against how the rows lean there loses the rows nearest the two ones (walked by the
// raw distance these queries found 0.16 of their ten nearest, by the cheap one 0.22).
TEST(TarvikSearchTest, QueriesOfAFewOnesOnMixedSignRowsKeepTheirRecall) {
  constexpr std::size_t kDim = 64, kRows = 5000, kQueries = 300;
  std::mt19937_64 rng(23);
  const std::vector<float> data = gaussian_rows(rng, kRows * kDim, 0.0f);
  std::vector<float> queries(kQueries * kDim, 0.0f);
  for (std::size_t q = 0; q < kQueries; ++q) {
    queries[q * kDim + rng() % kDim] = 1.0f;
    queries[q * kDim + rng() % kDim] = 1.0f;
  }
  const Tarvik index = testing::bulk_built(data, kDim);
  EXPECT_GE(testing::recall_at(index, data, queries, kDim, 10, 40), 0.19);
}

TEST(TarvikSearchTest, FindsNeighboursAndSkipsTombstonesAndRefusals) {
  constexpr std::size_t kDim = 32;
  auto data = clustered(620, kDim, 1);
  const std::vector<float> queries(data.end() - 20 * kDim, data.end());
  data.resize(600 * kDim);
  const Tarvik index = inserted_index(data, kDim);
  EXPECT_GE(testing::recall_at(index, data, queries, kDim, 10, 10), 0.8);

  // Vectors converted into the search's buffers score exactly as vectors read in place, with or without
  // refusals between them: every candidate in flight keeps its own buffer until it is scored. The
  // candidate counts run from fewer results than candidates in flight to many times more.
  for (const bool refusing : {false, true}) {
    const auto refused = [refusing](std::uint64_t slot) { return refusing && slot % 3 == 1; };
    const auto in_place = [&](std::uint64_t slot, std::vector<float>&) {
      return refused(slot) ? std::span<const float>() : std::span(data).subspan(slot * kDim, kDim);
    };
    const auto copied = [&](std::uint64_t slot, std::vector<float>& buffer) {
      if (refused(slot)) return std::span<const float>();
      buffer.assign(data.begin() + slot * kDim, data.begin() + (slot + 1) * kDim);
      return std::span<const float>(buffer);
    };
    for (const std::uint64_t k : {1, 2, 10, 40}) {
      for (std::size_t i = 0; i < 20; ++i) {
        const std::span<const float> query(&queries[i * kDim], kDim);
        const auto want = index.search(query, k, in_place);
        const auto got = index.search(query, k, copied);
        ASSERT_EQ(want.size(), got.size()) << "k " << k << " refusing " << refusing;
        for (std::size_t h = 0; h < want.size(); ++h) {
          EXPECT_EQ(want[h].id, got[h].id) << "k " << k << " refusing " << refusing;
          EXPECT_EQ(want[h].score, got[h].score) << "k " << k << " refusing " << refusing;
          if (refusing) {
            EXPECT_FALSE(refused(want[h].id - 1));
          }
        }
      }
    }
  }

  const std::span<const float> q(&data[0], kDim);
  const auto found = index.search(q, 1, serve(data, kDim));
  ASSERT_LE(found.size(), 2u) << "at most 2 * k";
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, 1u);
  EXPECT_NEAR(found[0].score, 1.0f, 1e-5);

  const auto none = index.search(q, 10, [](std::uint64_t, std::vector<float>&) { return std::span<const float>(); });
  EXPECT_TRUE(none.empty());
  const auto wrong_length = index.search(q, 10, [](std::uint64_t, std::vector<float>& b) {
    b.assign(kDim + 1, 1.0f);
    return std::span<const float>(b);
  });
  EXPECT_TRUE(wrong_length.empty());
}

TEST(TarvikSearchTest, EdgeCasesOfKAndSize) {
  Tarvik empty(4, TarvikParams{});
  EXPECT_TRUE(empty.search(std::vector<float>{1, 2, 3, 4}, 10, [](auto, auto& b) { return std::span<const float>(b); }).empty());

  constexpr std::size_t kDim = 16;
  const auto data = clustered(50, kDim, 4);
  Tarvik index = inserted_index(data, kDim);
  const std::span<const float> q(&data[3 * kDim], kDim);
  // A huge k saturates and is capped by the node count instead of sizing anything.
  const auto all = index.search(q, std::numeric_limits<std::uint64_t>::max(), serve(data, kDim));
  EXPECT_EQ(all.size(), 50u);
  EXPECT_EQ(index.search(q, 0, serve(data, kDim)).size(), 0u);

  index.soft_delete(4);
  const auto without = index.search(q, 50, serve(data, kDim));
  EXPECT_EQ(without.size(), 49u);
  for (const auto& hit : without) EXPECT_NE(hit.id, 4u);
  EXPECT_THROW(index.search(std::vector<float>(kDim + 1), 1, serve(data, kDim)), InvariantViolation);
}

TEST(TarvikSearchTest, NanScoresSortLast) {
  constexpr std::size_t kDim = 8;
  const auto data = clustered(40, kDim, 5);
  const Tarvik index = inserted_index(data, kDim);
  const auto found = index.search(std::span(&data[0], kDim), 40, [&](std::uint64_t slot, std::vector<float>& b) {
    b.assign(data.begin() + slot * kDim, data.begin() + (slot + 1) * kDim);
    if (slot % 3 == 0) b[0] = std::numeric_limits<float>::quiet_NaN();
    return std::span<const float>(b);
  });
  ASSERT_EQ(found.size(), 40u);
  const auto first_nan = std::find_if(found.begin(), found.end(), [](const auto& h) { return std::isnan(h.score); });
  EXPECT_TRUE(std::all_of(first_nan, found.end(), [](const auto& h) { return std::isnan(h.score); }));
  EXPECT_TRUE(std::is_sorted(found.begin(), first_nan, [](const auto& a, const auto& b) { return a.score > b.score; }));
}

// The 384 path and the general path search the same graph; both keep working across indexes of
// different sizes on one thread (the sparse visited reset).
TEST(TarvikSearchTest, Dimension384AcrossIndexSizes) {
  constexpr std::size_t kDim = 384;
  const auto big = clustered(300, kDim, 6);
  const auto small = clustered(70, kDim, 7);
  const Tarvik big_index = inserted_index(big, kDim);
  const Tarvik small_index = inserted_index(small, kDim);
  for (int round = 0; round < 2; ++round) {
    const auto a = big_index.search(std::span(&big[299 * kDim], kDim), 5, serve(big, kDim));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].id, 300u);
    const auto b = small_index.search(std::span(&small[0], kDim), 5, serve(small, kDim));
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].id, 1u);
  }
}

}  // namespace
}  // namespace dazevizer::index
