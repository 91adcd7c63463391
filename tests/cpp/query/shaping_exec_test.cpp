// What a query returns after its entry: aggregation, DISTINCT, ORDER BY, paging, pruning, EXPLAIN and
// the row-cap rules.
#include <gtest/gtest.h>

#include <string>

#include "query/exec_test_support.hpp"

namespace dazevizer::query {
namespace {

using exec_test::ExecTable;
using exec_test::ids_of;
using exec_test::J;
using exec_test::payload_of;

// The three nodes give SUM 1+2+3 = 6, emitted as 6.0, and COUNT 3 as an integer. Only node 3 has
// w, and its value is the string "5". So AVG(n.w) comes back null while COLLECT keeps that one
// string. With aggregates and no grouping key the result is a single row.
TEST(Aggregation, SumIsAFloatAndCountAnInteger) {
  ExecTable db;
  db.add(1, R"({"v": 1})");
  db.add(2, R"({"v": 2})");
  db.add(3, R"({"v": 3, "w": "5"})");
  const auto rows = db.rows("MATCH (n) RETURN SUM(n.v), COUNT(n), AVG(n.w) AS a, COLLECT(n.w) AS c");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_compact(payload_of(rows, 0, "sum")).value(), R"({"sum":6.0})");
  EXPECT_EQ(json::to_compact(payload_of(rows, 0, "count")).value(), R"({"count":3})");
  EXPECT_EQ(json::to_compact(payload_of(rows, 0, "a")).value(), R"({"a":null})");
  EXPECT_EQ(json::to_compact(payload_of(rows, 0, "c")).value(), R"({"c":["5"]})");
  // An aggregate cell carries id 0, not the id of any added node.
  EXPECT_EQ(rows[0].at("sum")->id, 0u);
  // When nothing matches, COUNT yields no row at all rather than a row holding 0.
  EXPECT_TRUE(db.rows("MATCH (n {v: 9}) RETURN COUNT(n)").empty());
}

// Grouping by n gives one row per node in the order 10, 11, 9. That is the byte order of the texts
// "10" < "11" < "9", not numeric order.
TEST(Aggregation, GroupsComeInByteOrderOfTheirKeys) {
  ExecTable db;
  db.add(9, R"({"city": "b"})");
  db.add(10, R"({"city": "a"})");
  db.add(11, R"({"city": "a"})");
  EXPECT_EQ(ids_of(db.rows("MATCH (n) RETURN n, COUNT(n)"), "n"), (std::vector<std::uint64_t>{10, 11, 9}));
  // Grouping by n.city merges nodes 10 and 11 under "a" (k 2), ahead of node 9 under "b" (k 1).
  // The property cell is read back under the variable name n.
  const auto by_city = db.rows("MATCH (n) RETURN n.city, COUNT(n) AS k");
  ASSERT_EQ(by_city.size(), 2u);
  EXPECT_EQ(payload_of(by_city, 0, "n")["city"], "a");
  EXPECT_EQ(payload_of(by_city, 0, "k")["k"], 2u);
  EXPECT_EQ(payload_of(by_city, 1, "k")["k"], 1u);
}

// Ascending, age 1.5 (id 3) sorts before 3 (id 1). The nodes whose age is missing, null or an
// array follow, ordered 2, 4, 5 by the n.id tiebreak. Descending puts those three first, still
// ascending by id because only age is DESC, and then 3 before 1.5.
TEST(Ordering, NullsComeLastAscendingAndFirstDescending) {
  ExecTable db;
  db.add(1, R"({"age": 3})");
  db.add(2, R"({})");
  db.add(3, R"({"age": 1.5})");
  db.add(4, R"({"age": null})");
  db.add(5, R"({"age": [1]})");
  const auto ascending = ids_of(db.rows("MATCH (n) RETURN n ORDER BY n.age, n.id"), "n");
  EXPECT_EQ(ascending, (std::vector<std::uint64_t>{3, 1, 2, 4, 5}));
  const auto descending = ids_of(db.rows("MATCH (n) RETURN n ORDER BY n.age DESC, n.id"), "n");
  EXPECT_EQ(descending, (std::vector<std::uint64_t>{2, 4, 5, 1, 3}));
}

TEST(Distinct, KeepsTheFirstRowOfEachCompactText) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    // Node id picks payload id-1: v is 1, 1.0, 1, "1", then absent. DISTINCT compares compact
    // texts, so only node 3 repeats node 1.
    static constexpr std::string_view kPayloads[] = {R"({"v": 1})", R"({"v": 1.0})", R"({"v": 1})", R"({"v": "1"})",
                                                     R"({})"};
    db.add(id, kPayloads[id - 1]);
  }
  const auto rows = db.rows("MATCH (n) RETURN DISTINCT n.v ORDER BY n.id");
  EXPECT_EQ(rows.size(), 4u);  // 1, 1.0, "1" and the missing member
  // With an aggregate, rows group instead.
  EXPECT_EQ(db.rows("MATCH (n) RETURN DISTINCT n.v, COUNT(n)").size(), 4u);
}

// OFFSET is applied before LIMIT over sorted ids 1..5: skip 1, take 2, giving 2 and 3. An offset
// equal to the row count, and LIMIT 0, each return no rows rather than an error.
TEST(Paging, OffsetThenLimitOverSortedRows) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 5; ++id) db.add(id);
  EXPECT_EQ(ids_of(db.rows("MATCH (n) RETURN n ORDER BY n.id LIMIT 2 OFFSET 1"), "n"),
            (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(db.rows("MATCH (n) RETURN n ORDER BY n.id OFFSET 5").empty());
  EXPECT_TRUE(db.rows("MATCH (n) RETURN n LIMIT 0").empty());
}

TEST(Pruning, PropertyOnlyVariablesLoseVectorAndEdges) {
  ExecTable db;
  db.add(1, R"({"name": "a"})", {0.5f, 0.25f});
  db.add(2, R"({"name": "b"})");
  db.link(1, 2, "L", 0.1f);
  // When n is named only through a property, its payload is returned but its vector and edges are
  // dropped from the node view.
  const auto slim = db.rows("MATCH (n {id: 1}) RETURN n.name");
  ASSERT_EQ(slim.size(), 1u);
  EXPECT_EQ(*slim[0].at("n")->payload, J(R"({"name": "a"})"));
  EXPECT_TRUE(slim[0].at("n")->vector.empty());
  EXPECT_TRUE(slim[0].at("n")->edges.empty());
  // Naming n bare beside n.name keeps the whole node, including its vector and its weighted edge.
  const auto whole = db.rows("MATCH (n {id: 1}) RETURN n, n.name");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].at("n")->vector, (std::vector<float>{0.5f, 0.25f}));
  ASSERT_EQ(whole[0].at("n")->edges.size(), 1u);
  EXPECT_EQ(whole[0].at("n")->edges[0].weight, 0.1f);
  // After aggregation a node named bare stays whole.
  EXPECT_EQ(db.rows("MATCH (n {id: 1}) RETURN n.name, COUNT(n)")[0].at("n")->edges.size(), 1u);
  // COUNT(n.x) again names n only through a property, so the node stays pruned.
  EXPECT_TRUE(db.rows("MATCH (n {id: 1}) RETURN n.name, COUNT(n.x)")[0].at("n")->edges.empty());
}

// Node 1 links to nodes 2, 3 and 4, giving three rows with the same a. Comparing get() of rows 0
// and 2 checks that they share one view object, and that view keeps all three edges.
TEST(Pruning, OneViewPerNodeIsSharedAcrossRows) {
  ExecTable db;
  db.add(1);
  for (std::uint64_t id = 2; id <= 4; ++id) {
    db.add(id);
    db.link(1, id);
  }
  const auto rows = db.rows("MATCH (a {id: 1})-[]->(b) RETURN a, b");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("a").get(), rows[2].at("a").get());
  EXPECT_EQ(rows[0].at("a")->edges.size(), 3u);
}

// 120 nodes give total_nodes 120. The plan is a single row whose plan cell has id 0, and its
// expected text lists the keys in alphabetical order.
TEST(Explain, TheDocumentedPlanByteForByte) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 120; ++id) db.add(id);
  const auto rows = db.rows("EXPLAIN MATCH (a)-[:KNOWS]->(b) RETURN a.name, b LIMIT 5");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("plan")->id, 0u);
  EXPECT_EQ(json::to_compact(payload_of(rows, 0, "plan")).value(),
            R"x({"candidate_strategy":"label_index pushdown (labels: [KNOWS])","detail":"(a)-[:KNOWS]->(b)",)x"
            R"x("entry":"MATCH","limit":5,"optimizations":["label index pushdown","projection pruning",)x"
            R"x("LIMIT early termination"],"predicate":"none","return":"expressions: [a.name, b]","total_nodes":120})x");
}

// Each case joins the compact strategy and the compact optimisation list with one space. The table
// is empty, so total_nodes is always 0. No case uses OFFSET, so no plan has an offset key. LIMIT 0
// still lists early termination.
TEST(Explain, StrategiesAndOptimisations) {
  ExecTable db;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"EXPLAIN MATCH (a {id: 3}) RETURN a", R"x("id_shortcut O(1)" ["ID O(1) shortcut"])x"},
      {"EXPLAIN MATCH (a {k: 3})-[:L]->(b) RETURN a", R"x("filter_scan (with inline filter)" [])x"},
      {"EXPLAIN MATCH (a)-[]->(b)-[:L]->(c) RETURN a LIMIT 0", R"x("full_scan O(N)" ["LIMIT early termination"])x"},
      {"EXPLAIN FIND {k: 1} RETURN DISTINCT n.k, COUNT(n)", R"x("full_scan" ["DISTINCT dedup","aggregation"])x"},
      {"EXPLAIN SEARCH VECTOR [1, 0] TOP 3 RANK n BY VECTOR [1] TOP 1 RETURN *",
       R"x("vector_index" ["GraphFirst exact anchor ranking"])x"},
  };
  for (const auto& [text, expected] : cases) {
    const auto rows = db.rows(text);
    ASSERT_EQ(rows.size(), 1u) << text;
    const auto& plan = payload_of(rows, 0, "plan");
    EXPECT_EQ(json::to_compact(plan["candidate_strategy"]).value() + " " + json::to_compact(plan["optimizations"]).value(),
              expected)
        << text;
    EXPECT_FALSE(plan.contains("offset"));
    EXPECT_EQ(plan["total_nodes"], 0u);
  }
}

// fill gives every node v 1, so FIND {v: 1} and DISTINCT n.v both see all n nodes.
class RowCap : public ::testing::Test {
 protected:
  void fill(std::uint64_t n) {
    for (std::uint64_t id = 1; id <= n; ++id) db.add(id, R"({"v": 1})");
  }
  ExecTable db;
};

// 5001 nodes is one over the cap of 5000. A stage that needs every row before it can emit fails
// with a message naming the cap. That covers sorting, aggregating, DISTINCT and ordering a
// 6000-wide vector search.
TEST_F(RowCap, StagesThatNeedEveryRowFailPastTheCap) {
  fill(5001);
  for (const std::string text : {"MATCH (n) RETURN n ORDER BY n.id LIMIT 10", "MATCH (n) RETURN COUNT(n)",
                                 "MATCH (n) RETURN DISTINCT n.v", "FIND {v: 1} RETURN SUM(n.v)",
                                 "SEARCH VECTOR [1, 0] TOP 6000 RETURN * ORDER BY _.id"}) {
    const auto error = db.failure(text);
    EXPECT_NE(error.find("row cap of 5000 rows"), std::string::npos) << text << ": " << error;
  }
  // Plain queries keep their first 5000 rows; LIMIT and OFFSET within the cap stop early.
  EXPECT_EQ(db.rows("MATCH (n) RETURN n").size(), 5000u);
  // LIMIT 6000 above the cap still returns only 5000 rows. LIMIT 10 OFFSET 100 falls inside the
  // cap and returns 10.
  EXPECT_EQ(db.rows("FIND {v: 1} RETURN n LIMIT 6000").size(), 5000u);
  EXPECT_EQ(db.rows("MATCH (n) RETURN n LIMIT 10 OFFSET 100").size(), 10u);
}

// OFFSET counts into the same first 5000 rows a plain query returns. OFFSET 4990 gives the last
// ten, LIMIT 3 OFFSET 4995 gives tail positions 5..7, and LIMIT 10 OFFSET 4995 is cut to the five
// rows left. Offsets at or past 5000 return nothing.
TEST_F(RowCap, OffsetPagesThroughTheFirstRowsProduced) {
  fill(5001);
  const auto first = ids_of(db.rows("MATCH (n) RETURN n"), "n");
  ASSERT_EQ(first.size(), 5000u);
  // The last ten ids of the capped list, that is positions 4990..4999.
  const std::vector<std::uint64_t> tail(first.end() - 10, first.end());
  EXPECT_EQ(ids_of(db.rows("MATCH (n) RETURN n OFFSET 4990"), "n"), tail);
  EXPECT_EQ(ids_of(db.rows("MATCH (n) RETURN n LIMIT 3 OFFSET 4995"), "n"),
            std::vector<std::uint64_t>(tail.begin() + 5, tail.begin() + 8));
  EXPECT_EQ(ids_of(db.rows("MATCH (n) RETURN n LIMIT 10 OFFSET 4995"), "n"),
            std::vector<std::uint64_t>(tail.begin() + 5, tail.end()));
  for (const std::string text : {"MATCH (n) RETURN n OFFSET 5000", "FIND {v: 1} RETURN n OFFSET 6000",
                                 "MATCH (n) RETURN n LIMIT 1 OFFSET 5000"}) {
    EXPECT_TRUE(db.rows(text).empty()) << text;
  }
}

// Sources 1..5000 each have one L edge to a node with k 1, and sources 5001..50001 one to a node
// with k 0: every source costs two steps, so the 5000 matches take 10,000 steps and the walk on to
// a 5001st runs out of steps.
class CapProbe : public ::testing::Test {
 protected:
  // Node 100000 (k 0) is the one shared target for sources above 5000. Each source up to 5000 gets
  // its own k-1 target at 100000+id and a payload carrying first true and n = id.
  void SetUp() override {
    db.add(100000, R"({"k": 0})");
    for (std::uint64_t id = 1; id <= 50001; ++id) {
      db.add(id, id <= 5000 ? R"({"first": true, "n": )" + std::to_string(id) + "}" : "{}");
      if (id <= 5000) {
        db.add(100000 + id, R"({"k": 1})");
        db.link(id, 100000 + id);
      } else {
        db.link(id, 100000);
      }
    }
  }
  ExecTable db;
};

// Sorting, counting and DISTINCT must confirm that at most 5000 rows match, so the walk continues
// looking for a 5001st. By the class comment's count the 5000 matches cost 10,000 steps. The
// 45,001 other sources at two steps each would need 90,002 more, past the budget of 100,000.
TEST_F(CapProbe, TheLookPastTheCapRunningOutOfStepsSaysSo) {
  const std::string unconfirmed =
      "查询执行错误 (Query execution error): could not confirm within 100000 steps that no more than 5000 rows match";
  for (const std::string text : {"MATCH (a)-[:L]->(b {k: 1}) RETURN a ORDER BY a.id LIMIT 3",
                                 "MATCH (a)-[:L]->(b {k: 1}) RETURN COUNT(a)",
                                 "MATCH (a)-[:L]->(b {k: 1}) RETURN DISTINCT a.first"}) {
    EXPECT_EQ(db.failure(text), unconfirmed) << text;
  }
  // A mutation match also looks past the cap and fails with the same text, returned through run's
  // error.
  const auto mutation = db.run("MATCH (a)-[:L]->(b {k: 1}) RETURN *", ExecOptions{.mutation_match = true});
  ASSERT_FALSE(mutation.has_value());
  EXPECT_EQ(mutation.error().display(), unconfirmed);
  // Without the look past the cap the same walk ends at its 5000th row.
  EXPECT_EQ(db.rows("MATCH (a)-[:L]->(b {k: 1}) RETURN a").size(), 5000u);
  // Skipping 4999 leaves only the 5000th row, node 5000, because the walk stops at the cap.
  EXPECT_EQ(ids_of(db.rows("MATCH (a)-[:L]->(b {k: 1}) RETURN a LIMIT 2 OFFSET 4999"), "a"),
            (std::vector<std::uint64_t>{5000}));
  // Steps that run out before the cap is full are the step budget's own failure.
  EXPECT_EQ(db.failure("MATCH (a)-[:L]->(b {k: 1}) WHERE a.n > 1 RETURN a ORDER BY a.id"),
            "查询执行错误 (Query execution error): Query exceeded budget of 100000 steps");
}

// Exactly 5000 rows does not exceed the cap, so sorting and counting see the whole set. DESC LIMIT
// 1 gives node 5000 and COUNT gives 5000.
TEST_F(RowCap, ExactlyTheCapIsAWholeSet) {
  fill(5000);
  const auto rows = db.rows("MATCH (n) RETURN n ORDER BY n.id DESC LIMIT 1");
  EXPECT_EQ(ids_of(rows, "n"), (std::vector<std::uint64_t>{5000}));
  EXPECT_EQ(payload_of(db.rows("MATCH (n) RETURN COUNT(n)"), 0, "count")["count"], 5000u);
}

}  // namespace
}  // namespace dazevizer::query
