// Nesting limits of the parsers, and long flat chains on a small stack.
#include <gtest/gtest.h>

#include <string>

#include "json.hpp"
#include "query/parser.hpp"
#include "small_stack.hpp"

namespace dazevizer::query {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string error_of(std::string_view text) {
  auto s = parse_iql_statement(text);
  return s ? std::string("accepted") : s.error();
}

constexpr std::string_view kTooDeep = "Parser recursion depth exceeded";
constexpr std::string_view kFilterTooDeep = "Parser recursion depth exceeded (doc filter nesting too deep)";

std::string where_parens(int n) {
  return "MATCH (n) WHERE " + repeat("(", n) + "n.x == 1" + repeat(")", n) + " RETURN n";
}
std::string where_nots(int n) { return "MATCH (n) WHERE " + repeat("NOT ", n) + "n.x == 1 RETURN n"; }
std::string nested_and_filters(int n) { return repeat("{$and: [", n - 1) + "{a: 1}" + repeat("]}", n - 1); }
std::string nested_arrays(int n) { return repeat("[", n) + "1" + repeat("]", n); }

TEST(IqlParserDepth, LimitsAtTheEdge) {
  struct Case {
    std::string text;
    std::string_view expected;  // "accepted" or the error text
  };
  const Case cases[] = {
      // WHERE counts one level, each parenthesis one more.
      {where_parens(127), "accepted"},
      {where_parens(128), kTooDeep},
      // Each NOT counts like a parenthesis.
      {where_nots(127), "accepted"},
      {where_nots(128), kTooDeep},
      {"MATCH (n) WHERE " + repeat("NOT (", 63) + "n.x == 1" + repeat(")", 63) + " RETURN n", "accepted"},
      {"MATCH (n) WHERE " + repeat("NOT (", 64) + "n.x == 1" + repeat(")", 64) + " RETURN n", kTooDeep},
      // Document filters: FIND starts at depth 0, WHERE at 1.
      {"FIND " + nested_and_filters(128) + " RETURN *", "accepted"},
      {"FIND " + nested_and_filters(129) + " RETURN *", kFilterTooDeep},
      {"MATCH (n) WHERE " + nested_and_filters(127) + " RETURN n", "accepted"},
      {"MATCH (n) WHERE " + nested_and_filters(128) + " RETURN n", kFilterTooDeep},
      {"MATCH (n {a: " + nested_arrays(127) + "}) RETURN n", "accepted"},
      {"MATCH (n {a: " + nested_arrays(128) + "}) RETURN n", kTooDeep},
      // Arrays count too, so a filter value nests only as deep as the levels left.
      {"FIND {a: " + nested_arrays(127) + "} RETURN *", "accepted"},
      {"FIND {a: " + nested_arrays(128) + "} RETURN *", kTooDeep},
      {"FIND {a: {$in: " + nested_arrays(127) + "}} RETURN *", "accepted"},
      {"FIND {a: {$in: " + nested_arrays(128) + "}} RETURN *", kTooDeep},
      // Values stored in a payload nest only as deep as a payload can be read back.
      {"CREATE (a {v: " + nested_arrays(static_cast<int>(json::kMaxNestingDepth) - 1) + "})", "accepted"},
      {"CREATE (a {v: " + nested_arrays(static_cast<int>(json::kMaxNestingDepth)) + "})", kTooDeep},
      {"MATCH (n) SET n.v == " + nested_arrays(static_cast<int>(json::kMaxNestingDepth) - 1), "accepted"},
      {"MATCH (n) SET n.v == " + nested_arrays(static_cast<int>(json::kMaxNestingDepth)), kTooDeep},
      // Far past the limit: refused at the limit, not by running out of stack.
      {where_parens(10'000), kTooDeep},
      {"FIND {a: " + nested_arrays(10'000) + "} RETURN *", kTooDeep},
      {"FIND " + nested_and_filters(10'000) + " RETURN *", kFilterTooDeep},
      // The WHERE of a mutation is back at depth 0 when the value is read.
      {"MATCH (n) WHERE " + repeat("(", 100) + "n.x == 1" + repeat(")", 100) + " SET n.v == " +
           nested_arrays(static_cast<int>(json::kMaxNestingDepth) - 1),
       "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(IqlParserDepth, DeepestCreatePayloadReadsBack) {
  auto s = parse_iql_statement("CREATE (a {v: " + nested_arrays(static_cast<int>(json::kMaxNestingDepth) - 1) + "})");
  ASSERT_TRUE(s) << s.error();
  const json::Value& payload = *std::get<CreateAction>(std::get<IqlMutation>(*s).action).nodes.at(0).payload;
  EXPECT_EQ(json::nesting_depth(payload), json::kMaxNestingDepth);
  auto text = json::to_compact(payload);
  ASSERT_TRUE(text) << text.error();
  auto back = json::read(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(json::equal(**back, payload));
}

TEST(IqlParserDepth, LongChainsOnASmallStack) {
  testing::run_on_small_stack([] {
    constexpr int kTerms = 100'000;
    // A chain of ANDs only, and one where every third link is an OR.
    for (const int or_every : {0, 3}) {
      std::string text = "MATCH (n) WHERE n.x == 0";
      for (int i = 1; i < kTerms; ++i) {
        text += (or_every != 0 && i % or_every == 0 ? " OR n.x == " : " AND n.x == ") + std::to_string(i);
      }
      text += " RETURN n";
      auto q = parse_iql(text);
      ASSERT_TRUE(q) << q.error();
      IqlQuery copy = *q;
      const std::string rendering = debug_string(*copy.where_clause);
      EXPECT_EQ(rendering, debug_string(*q->where_clause));
      EXPECT_NE(rendering.find("Literal(Int(99999))"), std::string::npos);
      *q = IqlQuery{};  // the original chain dies here, the copy at the end of the scope
    }

    // Ten thousand NOTs are refused with the depth text, not by exhausting the stack.
    auto nots = parse_iql(where_nots(10'000));
    ASSERT_FALSE(nots);
    EXPECT_EQ(nots.error(), kTooDeep);
  });
}

}  // namespace
}  // namespace dazevizer::query
