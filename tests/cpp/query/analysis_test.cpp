/*
 * Checks the IQL analysis helpers on parsed text. They turn a mutation's MATCH pattern and
 * optional WHERE into a standalone read query, find the node id that a document filter pins, and
 * collect or prune the variables used by RETURN items. The query and items helpers parse IQL
 * strings, so each case is written as source text. Results are compared through their debug_string
 * renderings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/analysis.hpp"
#include "query/parser.hpp"

namespace dazevizer::query {
namespace {

// A failed parse is recorded as a test failure and yields an empty IqlQuery, so the remaining
// checks still run.
IqlQuery query(std::string_view text) {
  auto q = parse_iql(text);
  EXPECT_TRUE(q) << text << ": " << q.error();
  return q ? std::move(*q) : IqlQuery{};
}

std::vector<ReturnExpr> items(std::string_view return_list) {
  auto q = query("MATCH (n) RETURN " + std::string(return_list));
  auto* exprs = std::get_if<ReturnExprs>(&q.return_clause);
  if (exprs != nullptr) return exprs->items;
  // A list of bare variables parses as Vars; as items they are Variable kinds.
  std::vector<ReturnExpr> out;
  for (auto& name : std::get<ReturnVars>(q.return_clause).names) out.push_back(ReturnExpr{Variable{name}, {}, false});
  return out;
}

TEST(IqlAnalysis, MatchQueryOfAMutationIsTheReadQueryWithReturnAll) {
  auto statement = parse_iql_statement("MATCH (a)-[:L*1..2]->(b {k: 1}) WHERE a.x > 1 AND NOT b.y == 2 SET b.y == 2");
  ASSERT_TRUE(statement) << statement.error();
  auto& mutation = std::get<IqlMutation>(*statement);
  // The WHERE is passed by pointer; nullptr stands for a query without one, as the second half of
  // the test shows.
  IqlQuery built = build_match_query(mutation.source->pattern, &*mutation.source->where_clause);
  const std::string expected =
      debug_string(query("MATCH (a)-[:L*1..2]->(b {k: 1}) WHERE a.x > 1 AND NOT b.y == 2 RETURN *"));
  EXPECT_EQ(debug_string(built), expected);
  // The built query owns copies: changing or dropping the statement does not reach it.
  mutation.source->pattern.nodes[0].var = "changed";
  mutation.source->where_clause.reset();
  statement = parse_iql_statement("CREATE (x)");
  EXPECT_EQ(debug_string(built), expected);

  const IqlQuery plain = query("MATCH (n) RETURN n");
  IqlQuery without_where = build_match_query(std::get<MatchEntry>(plain.entry).pattern, nullptr);
  EXPECT_EQ(debug_string(without_where), debug_string(query("MATCH (n) RETURN *")));
}

// Only an integer equality on the exact key id pins a node. Floats, strings, ranges, $or, other
// spellings and keys with spaces pin nothing. A negative integer wraps, so -1 gives 2^64 − 1. An
// id inside a nested $and is taken over a sibling id at the top level, 4 over 5.
TEST(IqlAnalysis, IdPinnedByAFilter) {
  struct Case {
    std::string filter;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"{id: 7}", 7},
      {"{id: 7.0}", std::nullopt},
      {"{id: '7'}", std::nullopt},
      {"{name: 'x', id: 3}", 3},
      {"{$and: [{name: 'x'}, {$and: [{k: 1}, {id: 4}]}], id: 5}", 4},
      {"{$or: [{id: 1}, {id: 2}]}", std::nullopt},
      {"{id: -1}", 18446744073709551615ull},
      {"{id: 9223372036854775807}", 9223372036854775807ull},
      {"{id: {$eq: 8}}", 8},
      {"{id: {$gte: 8}}", std::nullopt},
      {"{ID: 7}", std::nullopt},
      {"{'id ': 7}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = query("FIND " + c.filter + " RETURN *");
    EXPECT_EQ(extract_id_from_filter(std::get<FindEntry>(q.entry).filter), c.id) << c.filter;
  }
  // A JSON integer above the signed range pins nothing.
  EXPECT_EQ(extract_id_from_filter(Filter(filter::Eq{"id", json::Value(9223372036854775808ull)})), std::nullopt);
}

TEST(IqlAnalysis, VariablesOfReturnItems) {
  // Variables come out in order of first use with duplicates dropped, whether used bare, through a
  // property or inside an aggregate.
  EXPECT_EQ(extract_vars_from_exprs(items("b.name, COUNT(a), b")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(extract_vars_from_exprs(items("SUM(c.x) AS s, DISTINCT a, c")), (std::vector<std::string>{"c", "a"}));

  struct Case {
    std::string list;
    std::vector<std::string> prunable;
  };
  // A variable is prunable when every use is a property access, even inside SUM. Any whole use,
  // bare or in COUNT, keeps it, so COUNT(b) keeps b in the sixth row.
  const Case cases[] = {
      {"a.name, b", {"a"}},
      {"a.name, a", {}},
      {"SUM(a.age)", {"a"}},
      {"COUNT(a)", {}},
      {"a.name, COUNT(b)", {"a"}},
      {"a.name, b.x, COUNT(b)", {"a"}},
      {"a.x, b.y", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto got = get_prunable_vars(items(c.list));
    // Sorted so the check does not depend on the order the helper returns.
    std::ranges::sort(got);
    EXPECT_EQ(got, c.prunable) << c.list;
  }
  EXPECT_TRUE(get_prunable_vars({}).empty());
}

}  // namespace
}  // namespace dazevizer::query
