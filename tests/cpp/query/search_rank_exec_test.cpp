// FIND, SEARCH (with EXPAND) and RANK.
#include <gtest/gtest.h>

#include <string>

#include "query/exec_test_support.hpp"
#include "support/rows.hpp"

namespace dazevizer::query {
namespace {

using exec_test::ExecTable;
using exec_test::ids_of;

TEST(Find, BindsTheFirstReturnedVariableAndAppliesWhere) {
  ExecTable db;
  db.add(1, R"({"k": 1, "x": 5})");
  db.add(2, R"({"k": 1, "x": 6})");
  db.add(3, R"({"k": 2})");
  EXPECT_EQ(ids_of(db.rows("FIND {k: 1} RETURN * ORDER BY _.id"), "_"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ids_of(db.rows("FIND {k: 1} WHERE m.x > 5 RETURN b, a"), "b"), (std::vector<std::uint64_t>{2}));
  db.table.create_index("k");
  EXPECT_EQ(ids_of(db.rows("FIND {k: 1} RETURN * ORDER BY _.id"), "_"), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Find, AnIndexedFieldGivesWhatAScanGivesForSignedZeros) {
  ExecTable db;
  db.add(1, R"({"k": 0.0})");
  db.add(2, R"({"k": -0.0})");
  db.add(3, R"({"k": 0})");
  db.add(4, R"({"k": 1})");
  const std::pair<const char*, std::vector<std::uint64_t>> cases[] = {
      {"FIND {k: 0.0} RETURN * ORDER BY _.id", {1, 2}},
      {"FIND {k: -0.0} RETURN * ORDER BY _.id", {1, 2}},
      {"FIND {k: 0} RETURN * ORDER BY _.id", {3}},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ids_of(db.rows(query), "_"), want);
    db.table.create_index("k");
    EXPECT_EQ(ids_of(db.rows(query), "_"), want);
    db.table.drop_index("k");
  }
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    db.add(1, R"({"keep": true})", {1.0f, 0.0f});
    db.add(2, R"({"keep": false})", {0.9f, 0.1f});
    db.add(3, R"({"keep": true})", {0.0f, 1.0f});
    db.add(4, R"({"keep": true})", {-1.0f, 0.0f});
    db.link(3, 4, "L");
    db.link(4, 2, "M");
  }
  ExecTable db;
};

TEST_F(Search, RanksBySimilarityAndFiltersTheHitsOnly) {
  EXPECT_EQ(ids_of(db.rows("SEARCH VECTOR [1, 0] TOP 3 RETURN *"), "_"), (std::vector<std::uint64_t>{1, 2, 3}));
  // WHERE removes hit 2 and does not reach further down the ranking.
  EXPECT_EQ(ids_of(db.rows("SEARCH VECTOR [1, 0] TOP 2 WHERE n.keep == true RETURN *"), "_"),
            (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(db.rows("SEARCH VECTOR [1, 0, 0] TOP 3 RETURN *").empty());
  EXPECT_TRUE(db.rows("SEARCH VECTOR [1, 0] TOP 0 EXPAND [*0..2] RETURN *").empty());
}

TEST_F(Search, ExpandAddsReachedNodesInAscendingIdOrder) {
  EXPECT_EQ(ids_of(db.rows("SEARCH VECTOR [0, 1] TOP 1 EXPAND [*1..2] RETURN *"), "_"),
            (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(ids_of(db.rows("SEARCH VECTOR [0, 1] TOP 1 EXPAND [:L*1..2] RETURN *"), "_"),
            (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(ids_of(db.rows("SEARCH VECTOR [-1, 0] TOP 1 EXPAND INCOMING [*1..1] RETURN *"), "_"),
            (std::vector<std::uint64_t>{3, 4}));
}

// The similarity of each element type, seen through the order SEARCH returns its hits in.
TEST(SearchScoring, CosineForFloatsAndEqualBitsForIntegers) {
  ExecTable floats;
  floats.add(1, "{}", {1.0f, 0.0f});
  floats.add(2, "{}", {0.0f, 1.0f});
  floats.add(3, "{}", {0.6f, 0.8f});
  EXPECT_EQ(ids_of(floats.rows("SEARCH VECTOR [1, 0] TOP 2 RETURN *"), "_"), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(floats.rows("SEARCH VECTOR [1] TOP 2 RETURN *").empty());

  // 192 equal bits, 191, and 186 for the vector that points the same way (cosine would put it first).
  storage::MemTable<std::uint64_t> integers(3);
  for (const auto& [id, vector] : {std::pair<std::uint64_t, std::vector<std::uint64_t>>{1, {2, 4, 6}},
                                   {2, {0, 2, 3}},
                                   {3, {1, 2, 3}}}) {
    ASSERT_TRUE(integers.insert_with_id(id, vector, json::Value::object()).has_value());
  }
  const auto query = parse_iql("SEARCH VECTOR [1, 2, 3] TOP 3 RETURN *");
  ASSERT_TRUE(query.has_value());
  const auto rows = execute_iql(*query, integers);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& row : *rows) ids.push_back(row.at("_")->id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 2, 1}));
}

// Nodes first..last linked in a ring; `first` alone has the vector {0, 1}, the others {1, 0}.
void ring(ExecTable& db, std::uint64_t first, std::uint64_t last) {
  db.add(first, "{}", {0.0f, 1.0f});
  for (std::uint64_t id = first + 1; id <= last; ++id) db.add(id);
  for (std::uint64_t id = first; id < last; ++id) db.link(id, id + 1);
  db.link(last, first);
}

constexpr std::string_view kCandidateBudgetText = "查询执行错误 (Query execution error): SEARCH EXPAND 超过候选预算 100000";

TEST(SearchBudget, EachWalkHasTheBudgetAndSoDoesTheExpandedSet) {
  ExecTable db;
  for (std::uint64_t r = 0; r < 5; ++r) ring(db, 25000 * r + 1, 25000 * (r + 1));
  // Five hits on one ring (equal scores, so the first nodes): each walk visits the whole ring.
  const auto rows = db.rows("SEARCH VECTOR [1, 1] TOP 5 EXPAND [*0..30000] RETURN n");
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(ids_of(rows, "_").back(), 5000u);
  // One hit per ring: four rings make exactly the budget of ids, five pass it.
  EXPECT_EQ(db.rows("SEARCH VECTOR [0, 1] TOP 4 EXPAND [*1..30000] RETURN * LIMIT 1").size(), 1u);
  EXPECT_EQ(db.failure("SEARCH VECTOR [0, 1] TOP 5 EXPAND [*1..30000] RETURN *"), kCandidateBudgetText);
}

TEST(SearchBudget, AWalkOverItsBudgetFailsBeforeItsNodesAreMerged) {
  ExecTable db;
  ring(db, 1, 25000);
  // A chain of 100,001 nodes whose head is the second hit of [0, 1], after the ring's first node.
  db.chain(25001, 125001);
  ASSERT_TRUE(db.table.update_vector(25001, std::vector<float>{1.0f, 1.0f}).has_value());
  // Its walk within budget: the ids of the ring and the chain are too many.
  EXPECT_EQ(db.failure("SEARCH VECTOR [0, 1] TOP 2 EXPAND [*0..99999] RETURN * LIMIT 1"), kCandidateBudgetText);
  // One node deeper, the walk itself passes its budget, and that is the error.
  EXPECT_EQ(db.failure("SEARCH VECTOR [0, 1] TOP 2 EXPAND [*0..100000] RETURN * LIMIT 1"),
            "查询执行错误 (Query execution error): Reachability 超过最大访问节点预算 100000");
}

// Each walk reads its own edges against its own budget, however many hits there are: 374 walks over
// two hops both ways on a complete graph of 600 read 600 * 1198 edges each, more than 2^28 in all.
TEST(SearchBudget, EachWalkHasItsOwnEdgeBudget) {
  constexpr std::uint64_t kNodes = 600;
  ExecTable db;
  for (std::uint64_t id = 1; id <= kNodes; ++id) db.add(id);
  for (std::uint64_t src = 1; src <= kNodes; ++src) {
    for (std::uint64_t dst = 1; dst <= kNodes; ++dst) {
      if (src != dst) db.link(src, dst);
    }
  }
  EXPECT_EQ(db.rows("SEARCH VECTOR [1, 0] TOP 374 EXPAND BOTH [*1..2] RETURN *").size(), kNodes);
}

TEST(Rank, KeepsTheSmallestBindingKeyPerAnchor) {
  ExecTable db;
  db.add(5, "{}", {1.0f, 0.0f});
  db.add(9, "{}", {0.0f, 1.0f});
  db.add(7, "{}", {0.0f, 1.0f});
  db.link(5, 9);
  db.link(5, 7);
  const auto rows = db.rows("MATCH (a)-[]->(b) RANK a BY VECTOR [1, 0] TOP 5 RETURN a, b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("b")->id, 7u);
  // Ranked by similarity, ties by anchor id.
  EXPECT_EQ(ids_of(db.rows("MATCH (b) RANK b BY VECTOR [0, 1] TOP 3 RETURN b"), "b"),
            (std::vector<std::uint64_t>{7, 9, 5}));
}

TEST(Rank, Errors) {
  ExecTable db;
  db.add(1);
  db.add(2);
  db.link(1, 2);
  EXPECT_EQ(db.failure("MATCH (a) WHERE a.x == 1 RANK a BY VECTOR [1] TOP 1 RETURN a"),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");
  EXPECT_EQ(db.failure("OPTIONAL MATCH (a)-[]->(b) RANK b BY VECTOR [1, 0] TOP 1 RETURN a, b"),
            "查询执行错误 (Query execution error): RANK 变量 b 未在 MATCH 中绑定");
  EXPECT_EQ(db.rows("SEARCH VECTOR [1, 0] TOP 2 RANK _ BY VECTOR [1, 0] TOP 0 RETURN *").size(), 0u);
}

}  // namespace
}  // namespace dazevizer::query

namespace dazevizer::query {
namespace {

// Views copy stored elements unchanged, and SEARCH and RANK score with the element type's similarity.
template <class T>
class ElementTypes : public ::testing::Test {};
using Elements = ::testing::Types<f16, std::uint64_t>;
TYPED_TEST_SUITE(ElementTypes, Elements);

TYPED_TEST(ElementTypes, ViewsKeepStoredElementsAndSearchRanksByTheTypesSimilarity) {
  using T = TypeParam;
  storage::MemTable<T> table(2);
  const std::vector<T> near{dazevizer::testing::element<T>(3), dazevizer::testing::element<T>(5)};
  const std::vector<T> far{dazevizer::testing::element<T>(0), dazevizer::testing::element<T>(1000)};
  ASSERT_TRUE(table.insert_with_id(1, far, exec_test::J("{}")).has_value());
  ASSERT_TRUE(table.insert_with_id(2, near, exec_test::J("{}")).has_value());
  const auto run = [&](std::string_view text) {
    auto result = execute_iql(*parse_iql(text), table);
    EXPECT_TRUE(result.has_value()) << text;
    return result ? std::move(*result) : QueryRows<T>();
  };
  const auto rows = run("SEARCH VECTOR [3, 5] TOP 2 RETURN *");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("_")->id, 2u);
  EXPECT_EQ(rows[0].at("_")->vector, near);
  const auto ranked = run("MATCH (n) RANK n BY VECTOR [3, 5] TOP 1 RETURN n");
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].at("n")->id, 2u);
}

}  // namespace
}  // namespace dazevizer::query
