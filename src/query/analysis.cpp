/*
 * Answers questions about a parsed query: it builds a plain MATCH ... RETURN * query, finds the
 * node id an equality filter pins, and works out which variables RETURN items read. item_variable
 * is the shared step. extract_vars_from_exprs and get_prunable_vars both map each item to its
 * variable through it, then either deduplicate the names or split them into bare and field-only
 * reads.
 */
#include "query/analysis.hpp"
#include "grow_safe_hash.hpp"

#include <limits>
#include <utility>


namespace dazevizer::query {

namespace {

// The id of one Eq member, when it pins one.
std::optional<std::uint64_t> pinned_id(const filter::Eq& eq) {
  if (eq.field != "id") return std::nullopt;
  if (eq.value->is_number_unsigned()) {
    const auto v = eq.value->get<std::uint64_t>();
    // Values above 2^63 - 1, such as 2^63, pin nothing. A negative integer instead keeps its bits
    // when cast, so -1 gives 2^64 - 1.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return v;
  }
  if (eq.value->is_number_integer()) return static_cast<std::uint64_t>(eq.value->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

IqlQuery build_match_query(const IqlPattern& pattern, const Predicate* where) {
  IqlQuery query;
  query.entry = MatchEntry{pattern};
  if (where != nullptr) query.where_clause = *where;
  query.return_clause = ReturnAll{};
  return query;
}

std::optional<std::uint64_t> extract_id_from_filter(const Filter& filter) {
  // Depth first in member order, with an explicit stack (members pushed in reverse).
  std::vector<const Filter*> pending{&filter};
  while (!pending.empty()) {
    const Filter* f = pending.back();
    pending.pop_back();
    if (const auto* eq = std::get_if<filter::Eq>(&f->node())) {
      if (auto id = pinned_id(*eq)) return id;
    } else if (const auto* all = std::get_if<filter::And>(&f->node())) {
      // Pushing in reverse puts the first child on top, so And(a, And(b, c)) is tried as a, b, c.
      // An Or, or any other node, is dropped without being expanded.
      for (auto it = all->children.rbegin(); it != all->children.rend(); ++it) pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

const std::string& item_variable(const AggregateInner& inner) noexcept {
  if (const auto* v = std::get_if<Variable>(&inner)) return v->name;
  return std::get<Property>(inner).var;
}

const std::string& item_variable(const ReturnExprKind& kind) noexcept {
  if (const auto* v = std::get_if<Variable>(&kind)) return v->name;
  if (const auto* p = std::get_if<Property>(&kind)) return p->var;
  return item_variable(std::get<Aggregate>(kind).inner);
}

std::vector<std::string> extract_vars_from_exprs(std::span<const ReturnExpr> items) {
  std::vector<std::string> vars;
  GrowSafeHashSet<std::string> seen;
  for (const auto& item : items) {
    const std::string& name = item_variable(item.kind);
    if (seen.insert(name).second) vars.push_back(name);
  }
  return vars;
}

std::vector<std::string> get_prunable_vars(std::span<const ReturnExpr> items) {
  GrowSafeHashSet<std::string> bare;
  GrowSafeHashSet<std::string> through_fields;
  for (const auto& item : items) {
    const ReturnExprKind& kind = item.kind;
    // COUNT(m) counts as bare, like m. For RETURN n.name, COUNT(m) this gives through_fields {n}
    // and bare {m}, so n is prunable.
    const bool is_bare = std::holds_alternative<Variable>(kind) ||
                         (std::holds_alternative<Aggregate>(kind) &&
                          std::holds_alternative<Variable>(std::get<Aggregate>(kind).inner));
    (is_bare ? bare : through_fields).insert(item_variable(kind));
  }
  std::vector<std::string> prunable;
  // The output follows the hash set's iteration order.
  for (const auto& name : through_fields) {
    if (!bare.contains(name)) prunable.push_back(name);
  }
  return prunable;
}

}  // namespace dazevizer::query
