/*
 * Tests the text that EXPLAIN shows for a MATCH pattern and for a RETURN clause. Each case is
 * parsed inside fixed query text, and only the part under test is formatted and compared with the
 * expected string. The pattern cases show that property maps render as "{filter}" and unnamed
 * nodes as "_". They also show that incoming and undirected edges are written as outgoing arrows,
 * with their labels and hop ranges kept.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/explain_text.hpp"
#include "query/parser.hpp"

namespace dazevizer::query {
namespace {

// A query fragment and the exact text that formatting its parsed form must give.
struct Case {
  std::string text;
  std::string expected;
};

TEST(IqlExplainText, PatternDetails) {
  const Case cases[] = {
      {"(a)-[:KNOWS|LIKES*1..3]->(b {x: 1})", "(a)-[:KNOWS|LIKES*1..3]->(b {filter})"},
      {"(a {id: 1})-[:KNOWS]->(b)", "(a {filter})-[:KNOWS]->(b)"},
      {"(a)<-[:L]-(b)", "(a)-[:L]->(b)"},
      {"(a)-[]-(b)", "(a)-[]->(b)"},
      {"(a)-[*0..2]->(b)-[:X]-(c)", "(a)-[*0..2]->(b)-[:X]->(c)"},
      {"({k: 'v'})", "(_ {filter})"},
      {"(n)", "(n)"},
      {"()", "(_)"},
  };
  for (const auto& c : cases) {
    // parse_iql accepts only whole queries, so each fragment is wrapped, and "RETURN *" adds no
    // extra parts to the tree.
    auto q = parse_iql("MATCH " + c.text + " RETURN *");
    ASSERT_TRUE(q) << c.text << ": " << q.error();
    // std::get throws if the entry is not a MatchEntry, which fails the test and names the case.
    EXPECT_EQ(format_pattern_detail(std::get<MatchEntry>(q->entry).pattern), c.expected) << c.text;
  }
}

TEST(IqlExplainText, ReturnTexts) {
  // Aggregate names render in title case, and DISTINCT and AS aliases are kept in place.
  const Case cases[] = {
      {"*", "ALL (*)"},
      {"n", "variables: [n]"},
      {"a, b", "variables: [a, b]"},
      {"n.name", "expressions: [n.name]"},
      {"COUNT(n)", "expressions: [Count(n)]"},
      {"AVG(n.age) AS mean", "expressions: [Avg(n.age) AS mean]"},
      {"DISTINCT n.city", "expressions: [DISTINCT n.city]"},
      {"DISTINCT COLLECT(n.tag) AS tags", "expressions: [DISTINCT Collect(n.tag) AS tags]"},
      {"n.name, COUNT(n) AS c", "expressions: [n.name, Count(n) AS c]"},
      {"n AS m, SUM(n.v), MIN(n), MAX(n.v)", "expressions: [n AS m, Sum(n.v), Min(n), Max(n.v)]"},
  };
  for (const auto& c : cases) {
    // MATCH (n) supplies the variable n that every RETURN fragment refers to.
    auto q = parse_iql("MATCH (n) RETURN " + c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error();
    EXPECT_EQ(format_return_clause(q->return_clause), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace dazevizer::query
