// MATCH and OPTIONAL MATCH on small graphs, the anchor rules, the step budget and deep walks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "query/exec/match.hpp"
#include "query/exec_test_support.hpp"
#include "query/small_stack.hpp"

namespace dazevizer::query {
namespace {

using exec_test::ExecTable;
using exec_test::ids_of;
using exec_test::sorted_pairs;
using ::dazevizer::testing::J;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::string_view kBudgetText = "查询执行错误 (Query execution error): Query exceeded budget of 100000 steps";

// 1→2 L, 2→3 L, 3→1 M and a self-loop 2→2 L.
class SmallGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t id = 1; id <= 3; ++id) db.add(id, R"({"x": 1})");
    db.link(1, 2, "L");
    db.link(2, 3, "L");
    db.link(3, 1, "M");
    db.link(2, 2, "L");
  }
  ExecTable db;
};

TEST_F(SmallGraph, UndirectedEdgeMatchesBothOrientations) {
  // Outgoing targets, then distinct sources: the self-loop shows up in both parts.
  const Pairs expected{{1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 2}, {2, 3}, {3, 1}, {3, 2}};
  EXPECT_EQ(sorted_pairs(db.rows("MATCH (a)-[]-(b) RETURN a, b"), "a", "b"), expected);
}

// Parallel edges, self-loops and edges both ways, walked against and across edge direction from a
// pinned anchor: each neighbour list (out-edges in the order added, then sources by id), hence each
// row order, is fixed.
TEST(MatchIncoming, RowsInNeighbourOrderOnAMixedGraph) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 5; ++id) db.add(id);
  db.link(5, 2, "L");
  db.link(1, 2, "L");
  db.link(1, 2, "M");
  db.link(2, 2, "L");
  db.link(3, 2, "M");
  db.link(2, 3, "L");
  db.link(4, 1, "L");
  db.link(2, 5, "M");
  db.link(4, 4, "M");
  db.link(3, 2, "L");
  const std::vector<std::pair<std::string_view, std::vector<std::uint64_t>>> cases = {
      {"MATCH (a {id: 2})<-[]-(b) RETURN b", {1, 2, 3, 5}},
      {"MATCH (a {id: 2})<-[:M]-(b) RETURN b", {1, 3}},
      {"MATCH (a {id: 2})<-[:L|M]-(b) RETURN b", {1, 2, 3, 5}},
      {"MATCH (a {id: 2})-[:L]-(b) RETURN b", {2, 3, 1, 2, 3, 5}},
      {"MATCH (a {id: 2})-[]-(b) RETURN b", {2, 3, 5, 1, 2, 3, 5}},
      {"MATCH (a {id: 1})-[*1..3]-(b) RETURN b", {2, 3, 5, 3, 5, 2, 3, 5, 3, 5, 4}},
      {"MATCH (a {id: 2})<-[:L*0..2]-(b) RETURN b", {2, 1, 4, 3, 5}},
      {"MATCH (a {id: 3})-[:M*1..2]-(b)<-[:L]-(c) RETURN c", {1, 2, 3, 5, 4}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(ids_of(db.rows(query), std::string(1, query.back())), expected) << query;
  }
}

TEST_F(SmallGraph, LabelledOutgoingEdgeAnchorsAtSourcesInIdOrder) {
  const auto rows = db.rows("MATCH (a)-[:L]->(b) RETURN a, b");
  EXPECT_EQ(ids_of(rows, "a"), (std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_EQ(ids_of(rows, "b"), (std::vector<std::uint64_t>{2, 3, 2}));
  EXPECT_EQ(sorted_pairs(db.rows("MATCH (a)<-[:M]-(b) RETURN a, b"), "a", "b"), (Pairs{{1, 3}}));
}

// Edges taken out between others leave the labelled match as a table holding only the rest would
// give it, row for row.
TEST(MatchLabelIndex, RowsAfterInterleavedUnlinksAsIfNeverLinked) {
  ExecTable churned;
  ExecTable fresh;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    churned.add(id);
    fresh.add(id);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (std::uint64_t i = 0; i < 120; ++i) {
    const std::uint64_t src = (i * 17) % 40 + 1, dst = (i * 29 + 3) % 40 + 1;
    churned.link(src, dst, "L");
    churned.link(src, dst, "M");
    const std::pair<std::uint64_t, std::uint64_t> edge{src, dst};
    if (i % 3 == 1 || i % 5 == 2) {
      ASSERT_TRUE((i % 3 == 1 ? churned.table.unlink_label(src, dst, "L") : churned.table.unlink(src, dst)).has_value());
      std::erase(kept, edge);
    } else if (std::ranges::find(kept, edge) == kept.end()) {
      kept.push_back(edge);
    }
  }
  for (const auto& [src, dst] : kept) fresh.link(src, dst, "L");
  for (const std::string_view query : {"MATCH (a)-[:L]->(b) RETURN a, b", "MATCH (a)-[:L*1..2]->(b) RETURN a, b"}) {
    const auto want = fresh.rows(query);
    const auto got = churned.rows(query);
    EXPECT_EQ(ids_of(got, "a"), ids_of(want, "a")) << query;
    EXPECT_EQ(ids_of(got, "b"), ids_of(want, "b")) << query;
  }
}

TEST_F(SmallGraph, HopRangeNeverRevisitsANodeOnItsPath) {
  // From 1: 2 after one hop (its self-loop leads back onto the path), 3 after two, and 1 is the start.
  EXPECT_EQ(ids_of(db.rows("MATCH (a {id: 1})-[*1..3]->(b) RETURN b"), "b"), (std::vector<std::uint64_t>{2, 3}));
  // A zero minimum hands the start itself on first.
  EXPECT_EQ(ids_of(db.rows("MATCH (a {id: 3})-[:M*0..1]->(b) RETURN b"), "b"), (std::vector<std::uint64_t>{3, 1}));
}

TEST_F(SmallGraph, OptionalMatchFallsBackToTheAnchorAlone) {
  EXPECT_EQ(sorted_pairs(db.rows("OPTIONAL MATCH (a)-[:M]->(b) RETURN a, b"), "a", "b"),
            (Pairs{{1, 0}, {2, 0}, {3, 1}}));
  // An anchor whose matches all fail WHERE still gets its row.
  EXPECT_EQ(db.rows("OPTIONAL MATCH (a) WHERE a.x == 2 RETURN a").size(), 3u);
}

TEST_F(SmallGraph, IdFilterMatchesOnlyAnIntegerId) {
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases{
      {"MATCH (n {id: 2}) RETURN n", {2}},
      {"MATCH (n {id: 7}) RETURN n", {}},
      {"MATCH (n {id: 7.0}) RETURN n", {}},
      {"MATCH (n {id: 2.0}) RETURN n", {}},
      {"MATCH (n {id: '2'}) RETURN n", {}},
      {"MATCH (n {$or: [{id: 1}, {id: 3}]}) RETURN n ORDER BY n.id", {1, 3}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ids_of(db.rows(text), "n"), expected) << text;
}

TEST_F(SmallGraph, WhereIsTestedOnCompleteBindings) {
  db.add(4, R"({"x": 2})");
  db.link(1, 4, "L");
  EXPECT_EQ(sorted_pairs(db.rows("MATCH (a)-[:L]->(b) WHERE b.x == 2 RETURN a, b"), "a", "b"), (Pairs{{1, 4}}));
  EXPECT_EQ(db.rows("MATCH (a)-[:L]->(b) WHERE z MATCHES {x: 1} RETURN a").size(), 0u);
}

TEST_F(SmallGraph, RowCapStopsTheWalk) {
  EXPECT_EQ(db.rows("MATCH (a)-[]-(b) RETURN a, b LIMIT 1").size(), 1u);
  EXPECT_EQ(db.rows("MATCH (a)-[]-(b) RETURN a, b LIMIT 3 OFFSET 6").size(), 2u);
}

TEST(MatchIndexes, PropertyIndexAnchorsGiveTheSameRowsAsAScan) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 20; ++id) db.add(id, id % 3 == 0 ? R"({"k": "a", "y": 1})" : R"({"k": "b"})");
  const std::string query = "MATCH (n {k: 'a', y: 1}) RETURN n ORDER BY n.id";
  const auto scanned = ids_of(db.rows(query), "n");
  db.table.create_index("k");
  EXPECT_EQ(ids_of(db.rows(query), "n"), scanned);
  EXPECT_EQ(scanned, (std::vector<std::uint64_t>{3, 6, 9, 12, 15, 18}));
}

// The index lists a node again at the end when its value is written anew; a scan keeps slot order.
// Which rows LIMIT keeps, and which node an aggregate row shows, must not depend on the index.
TEST(MatchIndexes, PropertyIndexCandidatesKeepTheScanOrder) {
  ExecTable db;
  for (std::uint64_t id = 1; id <= 4; ++id) db.add(id, R"({"k": "a"})");
  const std::vector<std::string> queries{
      "MATCH (n {k: 'a'}) RETURN n LIMIT 2",
      "FIND {k: 'a'} RETURN n LIMIT 2",
      "MATCH (n {k: 'a'}) RETURN n, COUNT(n) AS c",
  };
  std::vector<std::vector<std::uint64_t>> scanned;
  for (const auto& query : queries) scanned.push_back(ids_of(db.rows(query), "n"));
  db.table.create_index("k");
  ASSERT_TRUE(db.table.update_payload(1, J(R"({"k": "b"})")).has_value());
  ASSERT_TRUE(db.table.update_payload(1, J(R"({"k": "a"})")).has_value());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(ids_of(db.rows(queries[i]), "n"), scanned[i]) << queries[i];
  }
  EXPECT_EQ(scanned[0], (std::vector<std::uint64_t>{1, 2}));
}

TEST(MatchBudget, DeepHopRangeFailsOnTheBudgetOnASmallStack) {
  ExecTable db(1);
  db.chain(1, 100000);
  std::string error;
  testing::run_on_small_stack([&] {
    error = db.failure("MATCH (a {id: 1})-[*1..100000]->(b) WHERE b.x == 1 RETURN b");
  });
  EXPECT_EQ(error, kBudgetText);
}

TEST(MatchBudget, LongPatternFailsOnTheBudgetOnASmallStack) {
  ExecTable db(1);
  db.chain(1, 100000);
  db.link(100000, 1);
  std::string text = "MATCH (n0 {id: 1})";
  for (int i = 1; i < 100001; ++i) text += "-[]->(n" + std::to_string(i) + ")";
  text += " RETURN n0";
  auto parsed = parse_iql(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  std::string error;
  testing::run_on_small_stack([&] {
    auto result = execute_iql(*parsed, db.table);
    error = result ? std::string("no error") : result.error().display();
  });
  EXPECT_EQ(error, kBudgetText);
}

TEST(MatchBudget, StepsCountOverAllAnchorsUnlessTheCapComesFirst) {
  ExecTable db(1);
  for (std::uint64_t id = 1; id <= 100001; ++id) db.add(id);
  // Every node is one anchor test: 100001 tests with no row found.
  EXPECT_EQ(db.failure("MATCH (n) WHERE n.x == 1 RETURN n"), kBudgetText);
  EXPECT_EQ(db.rows("MATCH (n) RETURN n LIMIT 10").size(), 10u);
}

// Nodes 1..count inserted in a scattered order, so that neither their slots nor their cells follow
// their ids: payload {"i": id, "r": id % 1000}.
void add_scattered(ExecTable& db, std::uint64_t count) {
  constexpr std::uint64_t kStride = 7919;  // prime, sharing no factor with the counts used here
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t id = k * kStride % count + 1;
    db.add(id, fmt::format(R"({{"i": {}, "r": {}}})", id, id % 1000));
  }
}

std::vector<std::uint64_t> id_range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// A WHERE on a pattern of one node walked from every node, whose rows come too rarely to walk on in
// id order, is judged ahead in the table's own order: the rows, the variables it sees, the row cap and
// the step budget stay those of a walk in id order.
TEST(MatchEveryNode, WhereJudgedAheadGivesTheRowsOfTheWalkInIdOrder) {
  ExecTable db(1);
  add_scattered(db, 3000);
  const std::vector<std::pair<std::string_view, std::vector<std::uint64_t>>> cases = {
      {"MATCH (a) WHERE a.r == 7 RETURN a", {7, 1007, 2007}},
      {"MATCH (a) WHERE a.r == 7 OR a.i == 2999 RETURN a", {7, 1007, 2007, 2999}},
      {"MATCH (a) WHERE {r: 7} RETURN a", {7, 1007, 2007}},
      {"MATCH (a) WHERE a.r == 7 RETURN a LIMIT 2", {7, 1007}},
      {"MATCH (a) WHERE a.r == 7 RETURN a OFFSET 1", {1007, 2007}},
      {"MATCH (a) WHERE b.r == 7 RETURN a", {}},
      {"MATCH (a) WHERE a.i > 1500 RETURN a LIMIT 3", {1501, 1502, 1503}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids_of(db.rows(query), "a"), expected) << query;
}

TEST(MatchEveryNode, WhereJudgedAheadKeepsTheCapAndTheBudget) {
  ExecTable db(1);
  add_scattered(db, kMatchStepBudget + 10);
  // The cap is full at node 99000, within the budget.
  EXPECT_EQ(ids_of(db.rows("MATCH (a) WHERE a.i > 94000 RETURN a"), "a"), id_range(94001, 99000));
  // 4000 rows by node 100000, and node 100001 is one step too many.
  EXPECT_EQ(db.failure("MATCH (a) WHERE a.i > 96000 RETURN a"), kBudgetText);
  // All 5000 rows the caller may keep are found; the look past them runs out of steps.
  EXPECT_EQ(db.failure("MATCH (a) WHERE a.i > 95000 RETURN a ORDER BY a.i"),
            "查询执行错误 (Query execution error): could not confirm within 100000 steps that no more than 5000 "
            "rows match");
}

}  // namespace
}  // namespace dazevizer::query
