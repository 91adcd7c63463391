/*
 * Tests the steps SEARCH uses to score and pick hits, plus the helper that turns one bound node
 * into a single COLLECT element. Query numbers arrive as doubles, and convert_query_vector turns
 * them into the table's element type. score_search_candidate then scores one stored id against
 * that query, order_search_candidates sorts the scores, and top_search_ids keeps the first k ids.
 * The local scored helper chains the scoring step over a list of ids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "query/collect.hpp"
#include "query/search_scoring.hpp"

namespace dazevizer::query {
namespace {

// Ids that produce no candidate, such as an id with no slot or a stored vector of another length,
// are skipped without error. The result can therefore be shorter than ids, and it keeps their
// order.
template <class T>
std::vector<SearchCandidate> scored(const storage::MemTable<T>& table, const std::vector<std::uint64_t>& ids,
                                    std::span<const T> query) {
  std::vector<SearchCandidate> out;
  for (auto id : ids) {
    if (auto c = score_search_candidate(table, id, query)) out.push_back(*c);
  }
  return out;
}

// Float vectors are scored by cosine. Against {1, 0}, id 1 scores 1, id 3 scores 0.6 and id 2
// scores 0, so the top two are 1 then 3. A k of zero gives nothing, and a k far beyond the count
// gives all three.
TEST(IqlSearchScoring, CosineOrderAndTopCut) {
  storage::MemTable<float> table(2);
  ASSERT_TRUE(table.insert_with_id(1, std::vector<float>{1, 0}, json::Value::object()));
  ASSERT_TRUE(table.insert_with_id(2, std::vector<float>{0, 1}, json::Value::object()));
  ASSERT_TRUE(table.insert_with_id(3, std::vector<float>{0.6f, 0.8f}, json::Value::object()));
  const auto query = convert_query_vector<float>(std::vector<double>{1, 0});
  auto candidates = scored<float>(table, {1, 2, 3, 99}, query);
  ASSERT_EQ(candidates.size(), 3u);  // id 99 has no slot
  order_search_candidates(candidates);
  EXPECT_EQ(top_search_ids(candidates, 2), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_NEAR(candidates[1].score, 0.6f, 1e-6f);
  EXPECT_TRUE(top_search_ids(candidates, 0).empty());
  EXPECT_EQ(top_search_ids(candidates, 9'000'000'000'000'000'000ull).size(), 3u);

  // A query of another length matches nothing, without an error.
  const auto short_query = convert_query_vector<float>(std::vector<double>{1});
  EXPECT_TRUE(scored<float>(table, {1, 2, 3}, short_query).empty());
}

// Integer vectors are scored by the number of equal bits over all elements. Identical
// three-element vectors give 3 × 64 = 192. {0, 2, 3} differs from {1, 2, 3} in one bit and scores
// 191, so id 1 comes first even though it was scored second.
TEST(IqlSearchScoring, EqualBitsOnIntegerVectors) {
  storage::MemTable<std::uint64_t> table(3);
  ASSERT_TRUE(table.insert_with_id(1, std::vector<std::uint64_t>{1, 2, 3}, json::Value::object()));
  ASSERT_TRUE(table.insert_with_id(2, std::vector<std::uint64_t>{0, 2, 3}, json::Value::object()));
  const auto query = convert_query_vector<std::uint64_t>(std::vector<double>{1, 2, 3});
  auto candidates = scored<std::uint64_t>(table, {2, 1}, query);
  order_search_candidates(candidates);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].id, 1u);
  EXPECT_EQ(candidates[0].score, 192.0f);
  EXPECT_EQ(candidates[1].score, 191.0f);
}

// Conversion passes through float first. 16777217 has no float form and rounds to 16777216 (2^24)
// for both targets. For uint64, -1 and NaN become 0, values past the range saturate to the
// maximum, and 2.9 truncates to 2. For float, out-of-range values become ±infinity, unless they
// round down to the largest finite float. For f16, 1e6 becomes infinity.
TEST(IqlSearchScoring, QueryNumbersConvertThroughFloatWithSaturation) {
  const std::vector<double> numbers{16777217, -1, 1e30, 1e300, std::numeric_limits<double>::quiet_NaN(), 2.9};
  EXPECT_EQ(convert_query_vector<std::uint64_t>(numbers),
            (std::vector<std::uint64_t>{16777216, 0, 18446744073709551615ull, 18446744073709551615ull, 0, 2}));
  const auto floats = convert_query_vector<float>(numbers);
  EXPECT_EQ(floats[0], 16777216.0f);
  EXPECT_EQ(floats[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(convert_query_vector<float>(std::vector<double>{-1e300})[0], -std::numeric_limits<float>::infinity());
  // Just past the largest float but nearer to it than to the next power of two: the largest float.
  EXPECT_EQ(convert_query_vector<float>(std::vector<double>{0x1.fffffe8p127})[0], std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(f16_to_f32(convert_query_vector<f16>(std::vector<double>{1e6})[0])));
}

// Scores sort in descending order, and equal scores sort by ascending id. NaN sorts after every
// number, even -infinity. Traced: 6 (2.0), then 2 and 5 (0.5), then 3 (-1), then 7 (-inf), then
// the NaNs 1 and 4.
TEST(IqlSearchScoring, NanScoresComeAfterEveryNumberAndTiesInIdOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchCandidate> candidates{{4, nan}, {5, 0.5f}, {3, -1.0f}, {1, nan}, {2, 0.5f}, {6, 2.0f},
                                          {7, -std::numeric_limits<float>::infinity()}};
  order_search_candidates(candidates);
  std::vector<std::uint64_t> ids;
  for (const auto& c : candidates) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 2, 5, 3, 7, 1, 4}));
}

// A Variable yields the node id as a JSON number. A Property reads that field from an object
// payload, so "id" gives the payload's 5, not the node id 4. A field that is present but null
// gives JSON null. A missing field, an array payload, a null payload pointer or an unbound node
// all give no element.
TEST(IqlCollect, ElementsOfOneRow) {
  const auto payload = json::Value::parse(R"({"tag": "a", "n": null, "list": [1, {"x": 2}], "id": 5})");
  const auto array_payload = json::Value::parse("[1]");
  const BoundNode node{4, &payload};
  struct Case {
    AggregateInner inner;
    std::optional<BoundNode> bound;
    std::optional<json::Value> expected;
  };
  const Case cases[] = {
      {Variable{"n"}, node, json::Value(4u)},
      {Variable{"n"}, std::nullopt, std::nullopt},
      {Property{"n", "tag"}, node, json::Value("a")},
      {Property{"n", "n"}, node, json::Value(nullptr)},
      {Property{"n", "list"}, node, json::Value::parse(R"([1, {"x": 2}])")},
      {Property{"n", "missing"}, node, std::nullopt},
      {Property{"n", "id"}, node, json::Value(5u)},
      {Property{"n", "id"}, BoundNode{4, &array_payload}, std::nullopt},
      {Property{"n", "tag"}, BoundNode{4, nullptr}, std::nullopt},
      {Property{"n", "tag"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = collect_element(c.inner, c.bound);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // The value is compared with json::equal, and its JSON type is also checked separately.
      EXPECT_TRUE(json::equal(**got, *c.expected)) << (*got)->dump();
      EXPECT_EQ((*got)->type(), c.expected->type());
    }
  }
}

}  // namespace
}  // namespace dazevizer::query
