// Exact top-k against a plain reference: every live node scored pair by pair, sorted in double
// precision, ties by smaller id.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/exact/exact.hpp"
#include "parallel.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable_test_support.hpp"

namespace dazevizer::index::exact {
namespace {

using storage::MemTable;
using storage::memtable_test::J;

template <class T>
T random_element(std::mt19937_64& rng) {
  // For std::uint64_t the element is a raw 64-bit word from the generator; other types get a
  // uniform float in [-1, 1) converted through from_f32.
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return rng();
  } else {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    return VectorType<T>::from_f32(d(rng));
  }
}

// A table whose scores tie in many ways: duplicated vectors, vectors orthogonal to the query (score
// 0), zero vectors (score 0 by rule), a few opposite ones, and freed slots among them.
template <class T>
MemTable<T> tie_heavy_table(std::uint64_t dim, std::vector<T>& query) {
  // The seed depends on dim and type size, so each pair gets its own reproducible table; for
  // example, dim 37 with float gives 37 * 31 + 4 = 1151.
  std::mt19937_64 rng(dim * 31 + sizeof(T));
  query.assign(dim, T{});
  // Only the first half of the query is filled; the second half stays T{}, where the case-1 rows
  // put all their values.
  for (std::uint64_t j = 0; j < dim / 2; ++j) query[j] = random_element<T>(rng);
  MemTable<T> table(dim);
  std::vector<std::vector<T>> rows;
  for (std::uint64_t id = 1; id <= 700; ++id) {
    std::vector<T> row(dim, T{});
    switch (id % 7) {
      // The first case 0 is id 7, by which time six rows exist, so the modulo never divides by
      // zero.
      case 0: row = rows[rng() % rows.size()]; break;  // a duplicate of an earlier row
      case 1:                                          // nonzero only where the query is zero
        for (std::uint64_t j = dim / 2; j < dim; ++j) row[j] = random_element<T>(rng);
        break;
      case 2: break;  // all zeros
      default:
        for (auto& x : row) x = random_element<T>(rng);
    }
    rows.push_back(row);
    EXPECT_TRUE(table.insert_with_id(id, row, J("{\"id\":" + std::to_string(id) + "}")).has_value());
  }
  // Deletes ids 5, 55, ..., 655, fourteen in all, leaving 686 live ids.
  for (std::uint64_t id = 5; id <= 700; id += 50) EXPECT_TRUE(table.delete_node(id).has_value());
  return table;
}

template <class T>
std::vector<Candidate> reference(const MemTable<T>& table, std::span<const T> query, std::uint64_t k) {
  // The reference scores every occupied slot, keeps finite scores only, sorts by score descending
  // with the smaller id first on ties, and truncates to k.
  std::vector<Candidate> all;
  for (std::uint64_t slot = 0; slot < table.slot_ids().size(); ++slot) {
    const std::uint64_t id = table.slot_ids()[slot];
    // A slot whose id is 0 is free and skipped.
    if (id == 0) continue;
    const float score = VectorType<T>::similarity(query, *table.vec_pool().get(slot));
    if (std::isfinite(score)) all.push_back({id, score});
  }
  std::ranges::sort(all, [](const Candidate& a, const Candidate& b) {
    const double sa = a.score, sb = b.score;
    return sa != sb ? sa > sb : a.id < b.id;
  });
  // The min keeps a k beyond the live count from growing the vector; every scored node is kept.
  all.resize(std::min<std::uint64_t>(k, all.size()));
  return all;
}

template <class T>
void expect_matches_reference(std::uint64_t dim) {
  std::vector<T> query;
  const MemTable<T> table = tie_heavy_table<T>(dim, query);
  // The last k is 2^63, far beyond the 686 live ids, so the whole ranking must come back.
  for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{300},
                                std::numeric_limits<std::uint64_t>::max() / 2 + 1}) {
    const auto expected = reference<T>(table, query, k);
    for (const int threads : {1, 2, 8}) {
      // The cap lasts for this scope, and each thread count must give exactly the reference
      // ranking.
      const parallel::ThreadCap cap(threads);
      const auto hits = search(table, query, k);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), expected.size()) << "k " << k << " threads " << threads;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ((*hits)[i].id, expected[i].id) << "rank " << i << " k " << k << " threads " << threads;
        // Scores are compared bit for bit, so a sign of zero or a one-ulp difference fails.
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*hits)[i].score), std::bit_cast<std::uint32_t>(expected[i].score));
        ASSERT_EQ(*(*hits)[i].payload, J("{\"id\":" + std::to_string(expected[i].id) + "}"));
      }
    }
  }
}

TEST(ExactSearchTest, MatchesReferenceForEveryTypeDimensionAndThreadCount) {
  for (const std::uint64_t dim : {37, 384}) {
    SCOPED_TRACE(dim);
    expect_matches_reference<float>(dim);
    expect_matches_reference<f16>(dim);
    expect_matches_reference<std::uint64_t>(dim);
  }
}

// A short query with top_k 0 reports the dimension mismatch, so the length is checked before k; an
// empty table returns an empty success.
TEST(ExactSearchTest, RefusesWrongLengthBeforeZeroTopK) {
  MemTable<float> table(4);
  const std::vector<float> short_query(3, 1.0f), query(4, 1.0f);
  auto wrong = search(table, short_query, 0);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
  auto zero = search(table, query, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(zero.error().text(), "search_exact 的 top_k 必须大于 0");
  auto empty = search(table, query, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ExactSearchTest, EqualScoresKeepTheSmallerId) {
  MemTable<float> table(2);
  // Equal vectors are inserted as 9, 4, 7, so the answer 4 comes from the id order, not the
  // insertion order.
  for (const std::uint64_t id : {9, 4, 7}) ASSERT_TRUE(table.insert_with_id(id, std::vector<float>{1, 0}, J("{}")));
  const std::vector<float> query{1, 0};
  auto one = search(table, query, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, 4u);
}

TEST(ExactSearchTest, BoundedHeapKeepsTheBestUnderAnyOfferOrder) {
  std::vector<Candidate> offered;
  // Scores are id % 6, so the top nine are the six ids scoring 5 (5, 11, ..., 35) and then 4, 10
  // and 16 of the seven scoring 4.
  for (std::uint64_t id = 1; id <= 40; ++id) offered.push_back({id, static_cast<float>(id % 6)});
  offered.push_back({41, -0.0f});
  offered.push_back({42, 0.0f});
  std::vector<Candidate> expected = offered;
  std::ranges::sort(expected, better);
  expected.resize(9);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::ranges::shuffle(offered, rng);
    std::vector<Candidate> heap;
    for (const auto& c : offered) insert_candidate(heap, c.id, 9, c.score);
    // The heap's storage order is not rank order, so it is sorted before comparing.
    std::ranges::sort(heap, better);
    ASSERT_EQ(heap.size(), expected.size());
    for (std::size_t i = 0; i < heap.size(); ++i) EXPECT_EQ(heap[i].id, expected[i].id);
  }
  std::vector<Candidate> none;
  // Capacity 0 must reject every offer.
  insert_candidate(none, 1, 0, 1.0f);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace dazevizer::index::exact
