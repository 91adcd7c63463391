/*
 * Pins down IQL value comparison: compare_runtime for WHERE operators, compare_for_sort for ORDER
 * BY keys, sort_rows for ordering whole rows, and property_runtime_value for turning payload
 * fields into literals. Row sorting runs through a Row that holds its keys directly. A key
 * callback reads the key index out of each item's literal expression and counts its calls. A
 * seeded random test mixes kinds and numbers near 2^53 to check that sorting still returns a
 * permutation with the nulls grouped at one end.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/compare.hpp"

namespace dazevizer::query {
namespace {

using L = IqlLiteral;
const L kNull = NullLiteral{};
L i(std::int64_t v) { return v; }
L f(double v) { return v; }
L s(std::string v) { return v; }
L b(bool v) { return v; }

TEST(IqlCompare, RuntimeComparisons) {
  struct Case {
    L left;
    IqlCompOp op;
    L right;
    bool expected;
  };
  // Mixed int and float compare as if converted to double, so 2^53 + 1 equals 2^53.0, while two
  // ints stay exact. Float equality tolerates the error in 0.1 + 0.2 but not one step above 1.0.
  // Strings compare by byte, so Z sorts before a, and a leading 0xC3 byte sorts above z. Booleans
  // answer only Eq and Ne. Any null or mixed kind makes every operator false, Ne included.
  const Case cases[] = {
      {i(3), IqlCompOp::Eq, f(3.0), true},
      {f(0.1 + 0.2), IqlCompOp::Eq, f(0.3), true},
      {f(1.0), IqlCompOp::Eq, f(1.0000000000000002), false},
      {f(1.0), IqlCompOp::Ne, f(1.0000000000000002), true},
      {f(0.1 + 0.2), IqlCompOp::Ne, f(0.3), false},
      {i(9007199254740993), IqlCompOp::Eq, f(9007199254740992.0), true},
      {i(9007199254740993), IqlCompOp::Eq, i(9007199254740992), false},
      {i(9007199254740993), IqlCompOp::Gt, i(9007199254740992), true},
      {i(-5), IqlCompOp::Lt, i(2), true},
      {i(2), IqlCompOp::Gte, i(2), true},
      {i(2), IqlCompOp::Lte, f(1.5), false},
      {f(2.5), IqlCompOp::Gt, i(2), true},
      {s("b"), IqlCompOp::Gt, s("abc"), true},
      {s("ab"), IqlCompOp::Lt, s("abc"), true},
      {s("Z"), IqlCompOp::Lt, s("a"), true},
      {s("abc"), IqlCompOp::Eq, s("abc"), true},
      {s("abc"), IqlCompOp::Ne, s("abd"), true},
      {s("\xC3\xA9"), IqlCompOp::Gt, s("z"), true},
      {b(true), IqlCompOp::Eq, b(true), true},
      {b(true), IqlCompOp::Ne, b(false), true},
      {b(true), IqlCompOp::Gt, b(false), false},
      {b(false), IqlCompOp::Lte, b(false), false},
      {kNull, IqlCompOp::Eq, kNull, false},
      {kNull, IqlCompOp::Ne, kNull, false},
      {i(1), IqlCompOp::Ne, kNull, false},
      {kNull, IqlCompOp::Lt, i(1), false},
      {i(1), IqlCompOp::Ne, s("1"), false},
      {i(1), IqlCompOp::Eq, b(true), false},
      {s("x"), IqlCompOp::Ne, b(true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_runtime(c.left, c.op, c.right), c.expected)
        << debug_string(c.left) << " " << debug_name(c.op) << " " << debug_string(c.right);
  }
}

TEST(IqlCompare, SortOrderOfTwoKeys) {
  struct Case {
    L a;
    L b;
    Ordering expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Null sorts after every value. NaN and mixed kinds count as equal, and so do two booleans,
  // which give no order at all.
  const Case cases[] = {
      {i(1), i(2), Ordering::Less},
      {i(9007199254740993), i(9007199254740992), Ordering::Greater},
      {i(9007199254740993), f(9007199254740992.0), Ordering::Equal},
      {f(1.5), i(2), Ordering::Less},
      {f(nan), f(1.0), Ordering::Equal},
      {s("B"), s("a"), Ordering::Less},
      {s("ab"), s("abc"), Ordering::Less},
      {s("abc"), s("abc"), Ordering::Equal},
      {i(1), kNull, Ordering::Less},
      {kNull, s("x"), Ordering::Greater},
      {kNull, kNull, Ordering::Equal},
      {b(true), kNull, Ordering::Less},
      {b(true), b(false), Ordering::Equal},
      {i(1), s("a"), Ordering::Equal},
      {b(true), i(1), Ordering::Equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_for_sort(c.a, c.b), c.expected) << debug_string(c.a) << " vs " << debug_string(c.b);
  }
}

// A row holding the keys of its ORDER BY items directly, and its place in the input.
struct Row {
  // Key n belongs to the ORDER BY item whose literal is n.
  std::vector<L> keys;
  int input;
};

// Sorts a copy of the rows and returns their input positions in the new order.
std::vector<int> sorted_inputs(std::vector<Row> rows, const std::vector<OrderExpr>& order_by) {
  int key_calls = 0;
  sort_rows(rows, order_by, [&](const IqlExpr& expr, const Row& row) {
    ++key_calls;
    const auto index = std::get<std::int64_t>(std::get<IqlLiteral>(expr));
    return row.keys.at(static_cast<std::size_t>(index));
  });
  // Keys are computed once per row and item, not once per comparison.
  if (rows.size() > 1) {
    EXPECT_EQ(key_calls, static_cast<int>(rows.size() * order_by.size()));
  }
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.input);
  return out;
}

// ORDER BY items whose "expression" is the index of the key in a Row.
std::vector<OrderExpr> by(std::initializer_list<bool> descending) {
  // Item k gets the literal k as its expression and the k-th flag as its direction.
  std::vector<OrderExpr> items;
  std::int64_t k = 0;
  for (bool d : descending) items.push_back(OrderExpr{IqlLiteral(k++), d});
  return items;
}

std::vector<Row> rows_of(std::vector<std::vector<L>> keys) {
  std::vector<Row> rows;
  for (std::size_t n = 0; n < keys.size(); ++n) rows.push_back(Row{keys[n], static_cast<int>(n)});
  return rows;
}

TEST(IqlCompare, RowSortIsStableAndPutsNullsLastAscending) {
  // Ages 30, null, 20, 25.
  auto ages = rows_of({{i(30)}, {kNull}, {i(20)}, {i(25)}});
  EXPECT_EQ(sorted_inputs(ages, by({false})), (std::vector<int>{2, 3, 0, 1}));
  // Descending reverses the numbers and moves the null to the front: 1 (null), then 30, 25, 20.
  EXPECT_EQ(sorted_inputs(ages, by({true})), (std::vector<int>{1, 0, 3, 2}));
  // Booleans, all-null keys and constants keep the input order.
  EXPECT_EQ(sorted_inputs(rows_of({{b(true)}, {b(false)}, {b(true)}}), by({false})), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sorted_inputs(rows_of({{kNull}, {kNull}, {kNull}}), by({true})), (std::vector<int>{0, 1, 2}));
  // Only rows with no key move, to the end.
  EXPECT_EQ(sorted_inputs(rows_of({{b(true)}, {kNull}, {b(false)}}), by({false})), (std::vector<int>{0, 2, 1}));
  // Mixed numbers: 2, 1.5, 1 ascending.
  EXPECT_EQ(sorted_inputs(rows_of({{i(2)}, {f(1.5)}, {i(1)}}), by({false})), (std::vector<int>{2, 1, 0}));
  // The second item orders only among rows equal on the first; ties on both keep their order.
  auto two = rows_of({{i(1), s("b")}, {i(0), s("z")}, {i(1), s("c")}, {i(1), s("c")}, {i(0), s("a")}});
  // First key ascending, second descending. The 0 rows give z then a (1, 4), and the 1 rows give
  // c, c, b (2, 3, 0), with the two c rows keeping their input order.
  EXPECT_EQ(sorted_inputs(two, by({false, true})), (std::vector<int>{1, 4, 2, 3, 0}));
  EXPECT_EQ(sorted_inputs(rows_of({}), by({false})), (std::vector<int>{}));
}

TEST(IqlCompare, MixedKindsStillGiveEveryRowOnceWithNullsAtTheEnd) {
  // Numbers, texts and booleans in one column make the comparison inconsistent (1 < 2, yet both
  // equal "a"); ints and floats near 2^53 make even numbers intransitive. The sort must still
  // return a permutation with the nulls last (first under DESC).
  std::mt19937_64 rng(20261214);
  const L pool[] = {i(1),  i(2),   f(1.5), s("a"), s("b"), b(true), b(false), kNull,
                    i(9007199254740993), f(9007199254740992.0), i(9007199254740992)};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<L>> keys;
    // Up to 63 rows, zero included.
    const std::size_t n = rng() % 64;
    for (std::size_t r = 0; r < n; ++r) keys.push_back({pool[rng() % std::size(pool)]});
    for (bool descending : {false, true}) {
      auto rows = rows_of(keys);
      const auto order = sorted_inputs(rows, by({descending}));
      std::vector<int> seen(order);
      std::ranges::sort(seen);
      for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(seen[r], static_cast<int>(r));
      std::size_t nulls = 0;
      for (const auto& k : keys) nulls += k[0].index() == 4 ? 1 : 0;
      for (std::size_t r = 0; r < n; ++r) {
        const bool is_null = keys[static_cast<std::size_t>(order[r])][0].index() == 4;
        // Nulls must fill the last positions when ascending and the first positions when
        // descending.
        const bool in_null_block = descending ? r < nulls : r >= n - nulls;
        EXPECT_EQ(is_null, in_null_block) << "round " << round << " position " << r;
      }
    }
  }
}

// Booleans, in-range integers, floats and strings convert directly. An integer past the int64
// range becomes a float. Arrays, objects, JSON null and absent fields give null. The id field
// yields the node id 42 rather than the payload's own "p".
TEST(IqlCompare, RuntimeValuesOfProperties) {
  const auto payload = json::Value::parse(
      R"({"b": true, "i": -3, "u": 7, "big": 9223372036854775808, "f": 1.5, "s": "x", "n": null, "a": [1], "o": {}, "id": "p"})");
  struct Case {
    std::string field;
    L expected;
  };
  const Case cases[] = {
      {"b", b(true)},   {"i", i(-3)},   {"u", i(7)},     {"big", f(9223372036854775808.0)},
      {"f", f(1.5)},    {"s", s("x")},  {"n", kNull},    {"a", kNull},
      {"o", kNull},     {"missing", kNull}, {"id", i(42)},
  };
  for (const auto& c : cases) EXPECT_EQ(property_runtime_value(c.field, 42, &payload), c.expected) << c.field;
  // The node id is reinterpreted as signed, so 2^64 − 1 comes back as -1, and no payload is needed
  // for id.
  EXPECT_EQ(property_runtime_value("id", 18446744073709551615ull, nullptr), i(-1));
  const auto array_payload = json::Value::parse("[1, 2]");
  // A payload that is not an object, or no payload at all, gives null for an ordinary field.
  EXPECT_EQ(property_runtime_value("b", 1, &array_payload), kNull);
  EXPECT_EQ(property_runtime_value("b", 1, nullptr), kNull);
}

}  // namespace
}  // namespace dazevizer::query
