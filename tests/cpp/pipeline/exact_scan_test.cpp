#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "database/pipeline/exact_scan.hpp"
#include "parallel.hpp"
#include "pipeline/pipeline_test_support.hpp"
#include "storage/file_format_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

TEST(CandidateCountTest, DerivesAndSaturates) {
  struct Case {
    std::size_t top_k, recall_k;
    std::uint64_t expected;
  };
  const Case cases[] = {{5, 0, 64}, {10, 0, 80}, {5, 3, 5}, {5, 100, 100}, {0, 0, 64},
                        {std::size_t{1} << 63, 0, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(candidate_count(config_with(c.top_k, c.recall_k)), c.expected) << c.top_k;
}

// The signature pre-check must never reject a node that the filter itself accepts.
TEST(EligibilityTest, PreCheckNeverRejectsWhatTheFilterAccepts) {
  const char* payloads[] = {
      R"({"a": null})", R"({"a": [1, 2]})", R"({"a": {"b": 1}})", R"({"a": 1})", R"({"a": 1.0})",
      R"({"a": "x", "b": true})", R"({"a": {"b": {"c": "deep"}}})", R"({"a": [{"b": 1}]})", R"({})",
      R"({"a": 2, "n": 1.5})",
  };
  const char* filters[] = {
      R"({"a": null})", R"({"a": [1, 2]})", R"({"a": {"$eq": {"b": 1}}})", R"({"a": {"$eq": [{"b": 1}]}})",
      R"({"a": 1})", R"({"a": 1.0})", R"({"a": "x", "b": true})", R"({"a.b.c": "deep"})", R"({"a.b": 1})", R"({"$and": [{"a": 2}, {"n": 1.5}]})",
      R"({"$or": [{"a": 1}, {"a": "x"}]})", R"({"a": {"$in": [1, 2]}})",
  };
  MemTable<float> table(2);
  std::uint64_t id = 1;
  for (const char* payload : payloads) insert(table, id++, {1, 0}, payload);
  for (const char* text : filters) {
    const std::optional<Filter> filter = parse_filter(text);
    const std::uint64_t mask = filter->extract_must_have_mask();
    for (std::uint64_t slot = 0; slot < table.slot_ids().size(); ++slot) {
      const std::uint64_t node = table.slot_ids()[slot];
      const bool accepted = filter->matches(table.payload_of(node)->get());
      EXPECT_EQ(eligible_node_id(table, filter, mask, slot).has_value(), accepted)
          << text << " on " << payloads[node - 1];
      EXPECT_EQ(matches_payload_filter(table, filter, node), accepted) << text << " on " << payloads[node - 1];
    }
  }
}

TEST(EligibilityTest, FreeSlotsMissingNodesAndSlotsBeyondNeverQualify) {
  MemTable<float> table(2);
  insert(table, 1, {1, 0}, "{}");
  insert(table, 2, {1, 0}, "{}");
  ASSERT_TRUE(table.delete_node(1).has_value());
  const std::optional<Filter> none;
  EXPECT_FALSE(eligible_node_id(table, none, 0, 0).has_value());  // freed
  EXPECT_EQ(eligible_node_id(table, none, 0, 1), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(eligible_node_id(table, none, 0, 2).has_value());  // beyond slot_ids
  EXPECT_FALSE(matches_payload_filter(table, none, 0));
  EXPECT_FALSE(matches_payload_filter(table, none, 1));
}

TEST(ExactScanTest, KeepsMinScoreTiesInSlotOrderAndCutsToTheCandidateCount) {
  MemTable<float> table(2);
  for (std::uint64_t id : {30, 10, 20}) insert(table, id, {1, 0}, "{}");  // equal scores 1
  insert(table, 40, {1, 1}, "{}");                                         // score 0.7071
  insert(table, 50, {0, 1}, "{}");                                         // score 0
  const std::vector<float> query{1, 0};
  const auto all = brute_force_pipeline(table, config_with(1, 0, 0.0f), std::span<const float>(query));
  EXPECT_EQ(ids_of(all), (std::vector<std::uint64_t>{30, 10, 20, 40, 50}));  // a score equal to min_score stays
  const auto above = brute_force_pipeline(table, config_with(1, 0, 0.5f), std::span<const float>(query));
  EXPECT_EQ(ids_of(above), (std::vector<std::uint64_t>{30, 10, 20, 40}));
  const auto cut = brute_force_pipeline(table, config_with(2, 2), std::span<const float>(query));
  EXPECT_EQ(ids_of(cut), (std::vector<std::uint64_t>{30, 10}));
  const auto huge = brute_force_pipeline(table, config_with(std::size_t{1} << 63), std::span<const float>(query));
  EXPECT_EQ(huge.size(), 5u);
}

TEST(ExactScanTest, SameListForEveryThreadCount) {
  MemTable<float> table(8);
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    std::vector<float> row(8);
    for (std::size_t j = 0; j < 8; ++j) row[j] = static_cast<float>((id * (j + 3)) % 5);  // many ties
    insert(table, id, row, "{\"even\": " + std::string(id % 2 == 0 ? "true" : "false") + "}");
  }
  const std::vector<float> query{1, 2, 0, 1, 3, 0, 1, 1};
  SearchConfig config = config_with(50, 400);
  config.payload_filter = parse_filter(R"({"even": true})");
  std::vector<std::uint64_t> first;
  for (const int threads : {1, 2, 8}) {
    const parallel::ThreadCap cap(threads);
    const auto hits = brute_force_pipeline(table, config, std::span<const float>(query));
    ASSERT_EQ(hits.size(), 400u);
    for (const auto& hit : hits) ASSERT_EQ(hit.id % 2, 0u);
    if (first.empty()) first = ids_of(hits);
    EXPECT_EQ(ids_of(hits), first) << threads << " threads";
  }
}

// One xorshift step: a seeded stream the same on every machine.
std::uint64_t next_random(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The same ids in the same order with the same score bits.
void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& expected,
                      const std::string& context) {
  ASSERT_EQ(ids_of(got), ids_of(expected)) << context;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].score), std::bit_cast<std::uint32_t>(expected[i].score))
        << context << ", node " << got[i].id;
  }
}

// Each chunk keeps only its best hits; what comes out must be what a cut of the whole list keeps,
// equal scores in slot order, with the cut falling inside runs of ties and across chunks, for every
// element type, filter, floor and thread count. The rows repeat a few patterns (ties everywhere) and
// are long and many enough that even an unfiltered scan is shared in several chunks.
template <class T>
void expect_cut_of_the_whole_list() {
  constexpr std::uint64_t kDim = 64;
  constexpr std::uint64_t kRows = 10'000;
  std::uint64_t x = 2463534242ull;
  std::vector<std::vector<T>> patterns(12, std::vector<T>(kDim));
  for (auto& pattern : patterns) {
    for (auto& element : pattern) {
      next_random(x);
      if constexpr (std::is_same_v<T, std::uint64_t>) {
        element = (x % 3 == 0) ? 0 : (x % 3 == 1 ? ~std::uint64_t{0} : 0xFFFFFFFFull);
      } else {
        element = VectorType<T>::from_f32(static_cast<float>(x % 4) - 1.0f);
      }
    }
  }
  MemTable<T> table(kDim);
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    const auto& row = patterns[next_random(x) % patterns.size()];
    insert(table, kRows + 1 - id, row, id % 3 == 0 ? R"({"k": 1})" : R"({"k": 2})");  // ids fall as slots rise
  }
  for (std::uint64_t id = kRows - 5; id > 1000; id -= 37) ASSERT_TRUE(table.delete_node(id).has_value());
  const auto stored = *table.vector_of(kRows);
  const std::vector<T> query(stored.begin(), stored.end());
  const float floors[] = {-2.0f, 0.0f, std::is_same_v<T, std::uint64_t> ? 2200.0f : 0.4f};
  const char* filters[] = {nullptr, R"({"k": 1})", R"({"k": {"$in": [1, 2]}})"};
  const std::size_t counts[] = {1, 5, 63, 64, 65, 200, 999, 5'000, 20'000};
  for (const float floor : floors) {
    for (const char* filter : filters) {
      SearchConfig whole = config_with(1, std::size_t{1} << 62, floor);
      if (filter != nullptr) whole.payload_filter = parse_filter(filter);
      const auto all = brute_force_pipeline(table, whole, std::span<const T>(query));
      for (const int threads : {1, 2, 8}) {
        const parallel::ThreadCap cap(threads);
        for (const std::size_t count : counts) {
          SearchConfig config = whole;
          config.recall_k = count;
          const auto got = brute_force_pipeline(table, config, std::span<const T>(query));
          const std::vector<SearchHit> cut(all.begin(), all.begin() + std::min(count, all.size()));
          expect_same_hits(got, cut, std::string(filter == nullptr ? "no filter" : filter) + ", floor " +
                                         std::to_string(floor) + ", count " + std::to_string(count) + ", " +
                                         std::to_string(threads) + " threads");
        }
      }
    }
  }
}

TEST(ExactScanTest, KeepsWhatACutOfTheWholeListKeeps) {
  expect_cut_of_the_whole_list<float>();
  expect_cut_of_the_whole_list<f16>();
  expect_cut_of_the_whole_list<std::uint64_t>();
}

TEST(ExactScanTest, SortAndTruncateIsStableAndPutsNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits{{1, 0.5f, nullptr}, {2, nan, nullptr}, {3, 0.9f, nullptr}, {4, 0.5f, nullptr},
                              {5, -0.0f, nullptr}, {6, 0.0f, nullptr}};
  auto sorted = hits;
  sort_and_truncate(sorted, 10);
  EXPECT_EQ(ids_of(sorted), (std::vector<std::uint64_t>{3, 1, 4, 5, 6, 2}));
  sort_and_truncate(hits, 2);
  EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{3, 1}));
}

// A write that lands after the merged copy of a mapped pool was made must still be seen: the scan
// reads the rows where they live, never a stale merged copy.
TEST(ExactScanTest, SeesWritesMadeAfterTheMergedCopy) {
  using namespace storage::file_format_test;
  storage::fs::FaultFs fs;
  make_data_dir(fs);
  MemTable<float> original(2);
  for (std::uint64_t id = 1; id <= 4; ++id) insert(original, id, {0, 1}, "{}");
  save_ok(fs, original);
  MemTable<float> table = load_ok<float>(fs);
  ASSERT_GT(table.vec_pool().base_count(), 0u);
  (void)table.contiguous_rows();                                  // the merged copy, current now
  ASSERT_TRUE(table.update_vector(2, std::vector<float>{1, 0}));   // a mapped row changes
  insert(table, 9, {1, 0.5f}, "{}");                               // a new row past the mapping
  const std::vector<float> query{1, 0};
  const auto hits = brute_force_pipeline(table, config_with(2, 2), std::span<const float>(query));
  ASSERT_EQ(ids_of(hits), (std::vector<std::uint64_t>{2, 9}));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
}

// With a filter, eligibility is tested before a row is read and the eligible rows are scored gathered
// together; the hits must be those of the unfiltered scan restricted to the accepted nodes, with the
// same scores bit for bit and in the same order, for every element type, across blocks and free slots.
template <class T>
void expect_filtered_scan_is_the_restricted_full_scan() {
  constexpr std::uint64_t kDim = 12;
  MemTable<T> table(kDim);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t id = 1; id <= 700; ++id) {
    std::vector<T> row(kDim);
    for (auto& element : row) {
      next_random(x);
      if constexpr (std::is_same_v<T, std::uint64_t>) {
        element = x;
      } else {
        element = VectorType<T>::from_f32(static_cast<float>(static_cast<std::int64_t>(x % 2001) - 1000) / 250.0f);
      }
    }
    const bool kept = x % 7 == 0 || id % 64 == 5;
    ASSERT_TRUE(table.insert_with_id(id, row, J(kept ? R"({"k": 1})" : R"({"k": 2})")).has_value());
  }
  for (std::uint64_t id = 3; id <= 700; id += 11) ASSERT_TRUE(table.delete_node(id).has_value());
  const auto stored = *table.vector_of(1);
  const std::vector<T> query(stored.begin(), stored.end());
  // A filter that keeps some rows of each block (scored gathered), one that keeps every row (in place).
  struct Case {
    const char* filter;
    float min_score;
  };
  const Case cases[] = {{R"({"k": 1})", -2.0f}, {R"({"k": 1})", 0.0f}, {R"({"k": {"$in": [1, 2]}})", 0.0f}};
  for (const Case& c : cases) {
    SearchConfig all = config_with(1000, 1000, c.min_score);
    SearchConfig filtered = all;
    filtered.payload_filter = parse_filter(c.filter);
    const auto full = brute_force_pipeline(table, all, std::span<const T>(query));
    std::vector<SearchHit> expected;
    for (const auto& hit : full) {
      if (filtered.payload_filter->matches(table.payload_of(hit.id)->get())) expected.push_back(hit);
    }
    const auto got = brute_force_pipeline(table, filtered, std::span<const T>(query));
    ASSERT_FALSE(expected.empty());
    expect_same_hits(got, expected, std::string(c.filter) + ", min_score " + std::to_string(c.min_score));
  }
}

TEST(ExactScanTest, FilteredScanIsTheFullScanRestrictedToAcceptedNodes) {
  expect_filtered_scan_is_the_restricted_full_scan<float>();
  expect_filtered_scan_is_the_restricted_full_scan<f16>();
  expect_filtered_scan_is_the_restricted_full_scan<std::uint64_t>();
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
