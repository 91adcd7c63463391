// What equal, greater and sorted mean for the executor's runtime values (IqlLiteral): one WHERE
// comparison, the ORDER BY order of two keys, and the row sort built on it. Also the conversion of
// a node's property to a runtime value, which WHERE and ORDER BY share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "query/ast.hpp"
#include "query/stable_sort.hpp"

namespace dazevizer::query {

// Two floats are equal when they differ by less than this (2^-52, an absolute difference).
inline constexpr double kFloatEqualityTolerance = 2.220446049250313e-16;

enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// One WHERE comparison. Int with Int exactly; Int or Float with Float as 64-bit floats (Eq within
// the tolerance); Str with Str bytewise; Bool with Bool for Eq and Ne only; anything with Null, or
// values of different kinds, false for every operator (Ne included). Never fails, allocates nothing.
bool compare_runtime(const IqlLiteral& left, IqlCompOp op, const IqlLiteral& right) noexcept;

// The ORDER BY order of two keys: numbers by value (Int with Float as floats, NaN equal to all),
// Str bytewise, Null after everything else, and every other pair (booleans among themselves
// included) equal. Not a strict weak order across kinds: sort with stable_merge_sort.
Ordering compare_for_sort(const IqlLiteral& a, const IqlLiteral& b) noexcept;

// Compares two rows' keys item by item (keys[i] belongs to order_by[i]); DESC reverses an item's
// answer; the first item that is not Equal decides.
Ordering compare_order_keys(std::span<const OrderExpr> order_by, std::span<const IqlLiteral> a,
                            std::span<const IqlLiteral> b) noexcept;

// A payload member as a runtime value: boolean to Bool, integers within the signed range to Int,
// larger unsigned integers and floats to Float, strings to Str, null, arrays and objects to Null.
IqlLiteral runtime_value_from_json(const json::Value& member);

// var.field of a bound node: "id" gives the node id's bits as Int; any other field the payload's
// top-level member (Null when `payload` is null, not an object, or lacks it).
IqlLiteral property_runtime_value(std::string_view field, std::uint64_t id, const json::Value* payload);

// Sorts `rows` stably by the ORDER BY list. `key_of(const IqlExpr&, const Row&)` gives one key; it is
// called once per row and item, before the sort. Every row comes back exactly once, whatever mix of
// kinds the keys hold; ascending nulls come last and descending nulls first.
template <class Row, class KeyOf>
void sort_rows(std::vector<Row>& rows, std::span<const OrderExpr> order_by, KeyOf&& key_of) {
  if (order_by.empty() || rows.size() < 2) return;
  const std::size_t width = order_by.size();
  std::vector<IqlLiteral> keys;
  keys.reserve(rows.size() * width);
  for (const auto& row : rows) {
    for (const auto& item : order_by) keys.push_back(key_of(item.expr, row));
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::span<const IqlLiteral> all_keys(keys);
  stable_merge_sort(order, [&](std::size_t a, std::size_t b) {
    return compare_order_keys(order_by, all_keys.subspan(a * width, width), all_keys.subspan(b * width, width)) ==
           Ordering::Less;
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace dazevizer::query
