/*
 * Exercises the IQL predicate tree: the debug_string renderings of comparisons, literals and
 * nested And, Or and Not nodes; deep, independent copies and assignment; and evaluate_predicate.
 * That function walks the tree left to right with short-circuiting and hands each leaf to a
 * callback the caller supplies. The last test builds, copies, renders, evaluates and destroys a
 * 100,000-term chain inside run_on_small_stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/ast.hpp"
#include "small_stack.hpp"

namespace dazevizer::query {
namespace {

Predicate compare(std::string var, std::string field, IqlCompOp op, IqlLiteral value) {
  return Predicate::Compare{Property{std::move(var), std::move(field)}, op, std::move(value)};
}

// Builds n.x == v; in the evaluation test, v doubles as the index into the truth table.
Predicate eq_int(std::int64_t v) { return compare("n", "x", IqlCompOp::Eq, std::int64_t{v}); }

TEST(IqlSyntaxTree, PredicateRenderings) {
  EXPECT_EQ(debug_string(compare("n", "age", IqlCompOp::Gt, std::int64_t{30})),
            R"(Compare { left: Property { var: "n", field: "age" }, op: Gt, right: Literal(Int(30)) })");
  auto filter = Filter::from_json(json::Value::parse(R"({"a": 1})"));
  ASSERT_TRUE(filter);
  auto p = Predicate::make_not(Predicate::make_or(compare("n", "x", IqlCompOp::Eq, std::string("a")),
                                                  Predicate::DocFilter{std::nullopt, *filter}));
  EXPECT_EQ(debug_string(p), R"(Not(Or(Compare { left: Property { var: "n", field: "x" }, op: Eq, right: )"
                             R"(Literal(Str("a")) }, DocFilter { var: None, filter: )" +
                                 filter->to_string() + " }))");
  EXPECT_EQ(debug_string(IqlExpr(IqlLiteral(2.0))), "Literal(Float(2.0))");
  EXPECT_EQ(debug_string(IqlExpr(IqlLiteral(true))), "Literal(Bool(true))");
  EXPECT_EQ(debug_string(IqlExpr(IqlLiteral(NullLiteral{}))), "Literal(Null)");
  // The quote and backslash inside the string are escaped in the rendering.
  EXPECT_EQ(debug_string(IqlLiteral(std::string("q\"\\"))), R"(Str("q\"\\"))");
  // Nested And nodes render nested, not flattened into one list.
  auto chain = Predicate::make_and(Predicate::make_and(eq_int(1), eq_int(2)), Predicate::make_or(eq_int(3), eq_int(4)));
  const std::string c = R"(Compare { left: Property { var: "n", field: "x" }, op: Eq, right: Literal(Int()";
  EXPECT_EQ(debug_string(chain), "And(And(" + c + "1)) }, " + c + "2)) }), Or(" + c + "3)) }, " + c + "4)) }))");
}

// Dropping the original or overwriting the assigned tree must leave the other copies' renderings
// unchanged.
TEST(IqlSyntaxTree, CopiesAreDeepAndIndependent) {
  std::optional<Predicate> original = Predicate::make_and(eq_int(1), Predicate::make_not(eq_int(2)));
  const std::string text = debug_string(*original);
  Predicate copy = *original;
  original.reset();
  EXPECT_EQ(debug_string(copy), text);
  Predicate assigned = eq_int(9);
  assigned = copy;
  EXPECT_EQ(debug_string(assigned), text);
  assigned = eq_int(5);
  EXPECT_EQ(debug_string(copy), text);
}

TEST(IqlSyntaxTree, EvaluationShortCircuitsLeftToRight) {
  // (1 AND 2) OR (3 AND NOT 4): leaves answer from a table and record the order they were asked.
  auto p = Predicate::make_or(Predicate::make_and(eq_int(1), eq_int(2)),
                              Predicate::make_and(eq_int(3), Predicate::make_not(eq_int(4))));
  struct Case {
    bool truth[5];
    bool expected;
    std::string asked;
  };
  // Index 0 of truth is unused. In the first row, leaves 1 and 2 are true, so the left AND holds
  // and OR never asks 3 or 4. In the last row, leaf 2 and leaf 3 are false, so the right AND skips
  // 4.
  const Case cases[] = {
      {{false, true, true, false, false}, true, "12"},
      {{false, false, true, true, false}, true, "134"},
      {{false, false, true, true, true}, false, "134"},
      {{false, true, false, false, false}, false, "123"},
  };
  for (const auto& c : cases) {
    std::string asked;
    // Generic because the evaluator calls it with each leaf kind; any leaf other than Compare
    // answers false.
    auto leaf = [&](const auto& node) {
      if constexpr (std::is_same_v<std::decay_t<decltype(node)>, Predicate::Compare>) {
        const auto v = std::get<std::int64_t>(std::get<IqlLiteral>(node.right));
        asked += std::to_string(v);
        return c.truth[v];
      } else {
        return false;
      }
    };
    EXPECT_EQ(evaluate_predicate(p, leaf), c.expected) << c.asked;
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(IqlSyntaxTree, LongChainsAreBuiltCopiedRenderedEvaluatedAndDestroyedOnASmallStack) {
  testing::run_on_small_stack([] {
    constexpr int kTerms = 100'000;
    Predicate chain = eq_int(0);
    for (int i = 1; i < kTerms; ++i) {
      chain = (i % 2 == 0) ? Predicate::make_and(std::move(chain), eq_int(i)) : Predicate::make_or(std::move(chain), eq_int(i));
    }
    Predicate copy = chain;
    // Each term renders to more than 80 characters (its Compare plus the And or Or around it), so
    // this bound means every term survived the copy.
    EXPECT_GT(debug_string(copy).size(), 80u * kTerms);
    int leaves = 0;
    evaluate_predicate(copy, [&](const auto&) {
      ++leaves;
      return false;
    });
    // All leaves answer false, so each AND skips its right leaf while each OR asks its own. Leaf 0
    // plus the 50,000 odd leaves gives 50,001 calls.
    EXPECT_GT(leaves, kTerms / 2 - 1);
    // A NOT chain built by hand (the parser refuses one this deep) still dies without recursion.
    Predicate nots = eq_int(0);
    for (int i = 0; i < kTerms; ++i) nots = Predicate::make_not(std::move(nots));
  });
}

}  // namespace
}  // namespace dazevizer::query
