/*
 * Carries out the row-shaping stages: grouping with aggregates, DISTINCT filtering, ORDER BY key
 * reading and sorting, OFFSET and LIMIT, and slimming the views of prunable variables. Aggregation
 * and DISTINCT both build string keys from node ids and the compact JSON text of payload members,
 * so equal values compare equal as text. Aggregation groups rows in a std::map and emits one
 * pseudo-node per aggregate column. DISTINCT keeps the first row per key in a hash set. Every
 * template is instantiated at the end for f16, float and uint64_t.
 */
#include "query/exec/shaping.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "grow_safe_hash.hpp"
#include "query/analysis.hpp"
#include "query/collect.hpp"
#include "query/compare.hpp"
#include "query/explain_text.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

namespace {

// When compact serialization gives nothing, the text "null" is used, so such a value keys the same
// as a missing member.
std::string compact_text(const json::Value& value) { return json::to_compact(value).value_or("null"); }

template <class T>
const NodeView<T>* bound_node(const QueryRow<T>& row, std::string_view var) {
  const auto it = row.find(storage::map_key(var));
  return it == row.end() ? nullptr : it->second.get();
}

// The payload's top-level member `field`, or nullptr.
const json::Value* member(const json::Value& payload, const std::string& field) {
  // Arrays and scalars have no members, so every field of such a payload reads as missing.
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const json::Value::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// ---- Aggregation ----

// The key part of one grouping item, nothing when the row does not bind its variable.
template <class T>
std::optional<std::string> key_part(const ReturnExprKind& kind, const QueryRow<T>& row) {
  const NodeView<T>* node = bound_node(row, item_variable(kind));
  if (node == nullptr) return std::nullopt;
  // Examples: a variable part "n:42"; a property part "n.age=30", or "n.age=null" when the member
  // is absent.
  if (const auto* variable = std::get_if<Variable>(&kind)) return fmt::format("{}:{}", variable->name, node->id);
  const auto& property = std::get<Property>(kind);
  const json::Value* value = member(*node->payload, property.field);
  return fmt::format("{}.{}={}", property.var, property.field, value ? compact_text(*value) : "null");
}

// What an aggregate over a bare variable or a numeric member reads in one row.
template <class T>
std::optional<double> resolve_inner_numeric(const AggregateInner& inner, const QueryRow<T>& row) {
  const NodeView<T>* node = bound_node(row, item_variable(inner));
  if (node == nullptr) return std::nullopt;
  // A bare variable counts as 1.0 per bound row, so SUM over a variable equals the number of rows
  // binding it.
  if (std::holds_alternative<Variable>(inner)) return 1.0;
  const json::Value* value = member(*node->payload, std::get<Property>(inner).field);
  // Strings, booleans and other non-numbers are skipped rather than converted, so they add nothing
  // to SUM or AVG.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

json::Value finite_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

template <class T>
json::OwnedValue compute_aggregate(const Aggregate& aggregate, const std::vector<const QueryRow<T>*>& group) {
  const AggregateInner& inner = aggregate.inner;
  switch (aggregate.func) {
    case AggFunc::Count: {
      std::uint64_t count = 0;
      // Counts rows that bind the variable, whatever the member holds: COUNT(n.age) also counts
      // rows where age is absent.
      for (const auto* row : group) count += bound_node(*row, item_variable(inner)) != nullptr ? 1 : 0;
      return json::Value(count);
    }
    case AggFunc::Sum:
    case AggFunc::Avg: {
      // -0.0 is the additive identity, so a sum over no numeric values stays -0.0, and so does a
      // sum of -0.0 values.
      double sum = -0.0;
      std::uint64_t n = 0;
      for (const auto* row : group) {
        if (const auto x = resolve_inner_numeric(inner, *row)) {
          sum += *x;
          ++n;
        }
      }
      // SUM over no numeric values gives -0.0, not null; a sum that overflows to infinity gives
      // null.
      if (aggregate.func == AggFunc::Sum) return finite_or_null(sum);
      // Divides by the count of numeric values only: members 2, 4 and a string give 3.
      return n == 0 ? json::Value(nullptr) : finite_or_null(sum / static_cast<double>(n));
    }
    case AggFunc::Min:
    case AggFunc::Max: {
      const bool is_min = aggregate.func == AggFunc::Min;
      // With no numeric value the best stays infinite, and finite_or_null turns it into null.
      double best = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      for (const auto* row : group) {
        if (const auto x = resolve_inner_numeric(inner, *row)) best = is_min ? std::min(best, *x) : std::max(best, *x);
      }
      return finite_or_null(best);
    }
    case AggFunc::Collect: {
      json::OwnedValue list = json::Value::array();
      for (const auto* row : group) {
        const NodeView<T>* node = bound_node(*row, item_variable(inner));
        auto bound = node ? std::optional<BoundNode>(BoundNode{node->id, &*node->payload}) : std::nullopt;
        // Unbound rows pass nullopt; rows for which collect_element gives nothing add no element.
        if (auto element = collect_element(inner, bound)) list->push_back(std::move(**element));
      }
      return list;
    }
  }
  // Reached only when func holds a value outside the handled enumerators.
  return json::Value(nullptr);
}

std::string column_name(const ReturnExpr& item, const Aggregate& aggregate) {
  if (item.alias) return *item.alias;
  // Indexed by AggFunc's underlying value, so this order must match the enumerator order.
  static constexpr std::string_view kNames[] = {"count", "sum", "avg", "min", "max", "collect"};
  return std::string(kNames[static_cast<std::size_t>(aggregate.func)]);
}

// ---- DISTINCT ----

// The key text of an item's value: the compact text of the member it reads, or of the node's id.
template <class T>
std::string distinct_text(const ReturnExprKind& kind, const QueryRow<T>& row, bool find_entry) {
  const NodeView<T>* node = bound_node(row, item_variable(kind));
  // An unbound variable keys as "null", the same text as a missing or null member.
  if (node == nullptr) return "null";
  if (const auto* property = std::get_if<Property>(&kind)) {
    const json::Value* value = member(*node->payload, property->field);
    return value ? compact_text(*value) : "null";
  }
  if (find_entry) {
    // On FIND rows, a bare variable first reads the payload member with its own name, and the node
    // id is used only when that member is absent.
    if (const json::Value* value = member(*node->payload, std::get<Variable>(kind).name)) return compact_text(*value);
  }
  return std::to_string(node->id);
}

}  // namespace

template <class T>
QueryRows<T> apply_aggregation(QueryRows<T> rows, std::span<const ReturnExpr> items) {
  // Empty input yields no rows, not a single row of aggregates over an empty group.
  if (rows.empty()) return {};
  std::vector<const ReturnExpr*> grouping;
  std::vector<const ReturnExpr*> aggregates;
  // Items are split into grouping and aggregate lists, each keeping its RETURN order.
  for (const auto& item : items) {
    (std::holds_alternative<Aggregate>(item.kind) ? aggregates : grouping).push_back(&item);
  }
  std::map<std::string, std::vector<const QueryRow<T>*>> groups;
  for (const auto& row : rows) {
    std::string key;
    bool first = true;
    for (const auto* item : grouping) {
      auto part = key_part(item->kind, row);
      // An unbound grouping item is left out of the key: a row binding only m with x=1 keys as
      // "m.x=1", and one that also binds node 5 to n keys as "n:5|m.x=1".
      if (!part) continue;
      if (!first) key += '|';
      key += *part;
      first = false;
    }
    // The pointers into `rows` stay valid because `rows` is not changed until the function
    // returns; std::map orders the output by byte order of the keys.
    groups[std::move(key)].push_back(&row);
  }
  QueryRows<T> out;
  out.reserve(groups.size());
  for (const auto& [key, group] : groups) {
    QueryRow<T> row;
    for (const auto* item : grouping) {
      const std::string& var = item_variable(item->kind);
      // Grouping nodes come from the group's first row in input order. For a property item, the
      // whole node of its variable is copied.
      if (const auto it = group.front()->find(var); it != group.front()->end()) row.insert_or_assign(var, it->second);
    }
    for (const auto* item : aggregates) {
      const auto& aggregate = std::get<Aggregate>(item->kind);
      std::string name = column_name(*item, aggregate);
      json::OwnedValue payload = json::Value::object();
      json::OwnedValue value = compute_aggregate<T>(aggregate, group);
      json::Value& slot = (*payload)[name];  // made before the value moves: a failed insert leaves it owned
      slot = std::move(*value);
      // Each aggregate column becomes its own pseudo-node under the column name, and
      // insert_or_assign lets a later column of the same name replace an earlier binding.
      row.insert_or_assign(std::move(name), make_pseudo_node<T>(std::move(payload)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

template <class T>
QueryRows<T> apply_distinct(QueryRows<T> rows, std::span<const ReturnExpr> items, bool find_entry) {
  std::vector<const ReturnExpr*> keyed;
  for (const auto& item : items) {
    if (item.distinct) keyed.push_back(&item);
  }
  GrowSafeHashSet<std::string> seen;
  QueryRows<T> out;
  for (auto& row : rows) {
    std::string key;
    // Each key part carries the item's own text, as in "DISTINCT n.age=30|DISTINCT m=7", so equal
    // values under different items do not collide.
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      if (i > 0) key += '|';
      key += format_return_expr(*keyed[i]);
      key += '=';
      key += distinct_text(keyed[i]->kind, row, find_entry);
    }
    // Only the first row per key is moved into the output; later duplicates are dropped.
    if (seen.insert(std::move(key)).second) out.push_back(std::move(row));
  }
  return out;
}

template <class T>
IqlLiteral extract_order_key(const IqlExpr& expr, const QueryRow<T>& row) {
  if (const auto* literal = std::get_if<IqlLiteral>(&expr)) return *literal;
  const auto& property = std::get<Property>(expr);
  const NodeView<T>* node = bound_node(row, property.var);
  // When `var` is unbound, the row's "_" binding is read instead; when neither is bound, the key
  // is Null.
  if (node == nullptr) node = bound_node(row, "_");
  if (node == nullptr) return NullLiteral{};
  return property_runtime_value(property.field, node->id, &*node->payload);
}

template <class T>
void sort_results(QueryRows<T>& rows, std::span<const OrderExpr> order_by) {
  // sort_rows does the ordering; this lambda only tells it how to read one key.
  sort_rows(rows, order_by, [](const IqlExpr& expr, const QueryRow<T>& row) { return extract_order_key(expr, row); });
}

template <class T>
void apply_paging(QueryRows<T>& rows, std::optional<Count> offset, std::optional<Count> limit) {
  if (offset) {
    // An offset above the row count is clamped, which empties the rows instead of erasing past the
    // end.
    const auto dropped = static_cast<std::size_t>(std::min<Count>(*offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  // The limit counts after the offset: 10 rows with OFFSET 3 LIMIT 5 keep the 4th to 8th.
  if (limit && *limit < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*limit), rows.end());
}

template <class T>
void prune_projection(QueryRows<T>& rows, std::span<const ReturnExpr> items) {
  const auto prunable = get_prunable_vars(items);
  if (prunable.empty()) return;
  for (auto& row : rows) {
    for (const auto& var : prunable) {
      const auto it = row.find(var);
      if (it == row.end()) continue;
      const NodeView<T>& view = *it->second;
      // Views that already lack both a vector and edges are left as they are, which avoids a copy.
      if (!view.vector.empty() || !view.edges.empty()) it->second = slim_copy(view);
    }
  }
}

// Lists each exported template once, so every element type gets the same set.
#define DAZEVIZER_SHAPING_INSTANCES(T)                                                                   \
  template QueryRows<T> apply_aggregation(QueryRows<T>, std::span<const ReturnExpr>);                   \
  template QueryRows<T> apply_distinct(QueryRows<T>, std::span<const ReturnExpr>, bool);               \
  template IqlLiteral extract_order_key(const IqlExpr&, const QueryRow<T>&);                            \
  template void sort_results(QueryRows<T>&, std::span<const OrderExpr>);                                \
  template void apply_paging(QueryRows<T>&, std::optional<Count>, std::optional<Count>);                \
  template void prune_projection(QueryRows<T>&, std::span<const ReturnExpr>);

DAZEVIZER_SHAPING_INSTANCES(f16)
DAZEVIZER_SHAPING_INSTANCES(float)
DAZEVIZER_SHAPING_INSTANCES(std::uint64_t)

#undef DAZEVIZER_SHAPING_INSTANCES

}  // namespace dazevizer::query
