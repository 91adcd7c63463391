/*
 * Evaluates WHERE predicates and node-pattern filters against the memory table, and narrows
 * filters through the property index. Both WHERE entry points share one evaluator that walks the
 * predicate and resolves each property or document filter through a node lookup callback: over a
 * MATCH binding table by variable name, over one candidate by always answering that candidate.
 * Node-pattern filters split And and Or so that an Eq on "id" compares against the node id while
 * other terms go to the payload. The index helpers return the list of one indexable Eq term,
 * filtered to live nodes and sorted by id.
 */
#include "query/exec/predicates.hpp"

#include <variant>
#include <vector>

#include "query/analysis.hpp"
#include "query/compare.hpp"
#include "sorted_ids.hpp"

namespace dazevizer::query {

std::size_t Bindings::add(const std::string& name) {
  // try_emplace keeps the first index for a repeated name, and the slot vector grows only on
  // insertion, so index i always owns slots[i]: adding "a", "b", "a" returns 0, 1, 0 with two
  // slots.
  const auto [it, inserted] = index_of.try_emplace(name, slots.size());
  if (inserted) slots.emplace_back();
  return it->second;
}

std::optional<std::uint64_t> Bindings::node_of(std::string_view name) const {
  const auto it = index_of.find(storage::map_key(name));
  if (it == index_of.end()) return std::nullopt;
  return slots[it->second];
}

std::optional<std::uint64_t> Bindings::first_bound() const {
  // Index order is the order of first appearance, so a variable-less document filter reads the
  // earliest bound variable.
  for (const auto& slot : slots) {
    if (slot) return slot;
  }
  return std::nullopt;
}

namespace {

// Whether a float 0.0 or -0.0 sits anywhere in `value`. A scalar costs no allocation.
bool holds_float_zero(const json::Value& value) {
  // Only float-typed numbers count; an integer 0 is not flagged.
  const auto is_zero = [](const json::Value& v) { return v.is_number_float() && v.get<double>() == 0.0; };
  if (!value.is_structured()) return is_zero(value);
  // An explicit stack rather than recursion keeps deep nesting off the call stack.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (is_zero(*v)) return true;
    if (v->is_structured()) {
      for (const json::Value& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

const json::Value* payload_value(std::uint64_t id, const storage::MemTableBase& table) {
  const storage::PayloadEntry* entry = table.payload_of(id);
  return entry == nullptr ? nullptr : &entry->get();
}

IqlLiteral expr_value(const IqlExpr& expr, std::optional<std::uint64_t> node, const storage::MemTableBase& table) {
  if (const auto* literal = std::get_if<IqlLiteral>(&expr)) return *literal;
  // A property of an unbound variable evaluates to Null, while a literal is returned whatever the
  // binding.
  if (!node) return NullLiteral{};
  const auto& property = std::get<Property>(expr);
  return property_runtime_value(property.field, *node, payload_value(*node, table));
}

bool payload_passes(const Filter& filter, std::uint64_t id, const storage::MemTableBase& table) {
  const storage::PayloadEntry* entry = table.payload_of(id);
  return entry != nullptr && entry->passes(filter);
}

bool doc_filter_holds(const Filter& filter, std::optional<std::uint64_t> node, const storage::MemTableBase& table) {
  return node && payload_passes(filter, *node, table);
}

// `node_of(optional var name)` gives the node a property or a document filter reads.
template <class NodeOf>
bool evaluate(const Predicate& predicate, const storage::MemTableBase& table, NodeOf&& node_of) {
  return evaluate_predicate(predicate, [&](const auto& leaf) {
    using Leaf = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<Leaf, Predicate::Compare>) {
      const auto side = [&](const IqlExpr& expr) {
        const auto* property = std::get_if<Property>(&expr);
        // A literal side resolves no node.
        return expr_value(expr, property ? node_of(&property->var) : std::nullopt, table);
      };
      const IqlLiteral left = side(leaf.left);
      const IqlLiteral right = side(leaf.right);
      return compare_runtime(left, leaf.op, right);
    } else {
      // A null name means the filter names no variable; each caller's callback decides which node
      // that is.
      return doc_filter_holds(leaf.filter, node_of(leaf.var ? &*leaf.var : nullptr), table);
    }
  });
}

}  // namespace

bool eval_predicate_env(const Predicate& predicate, const Bindings& bindings, const storage::MemTableBase& table) {
  return evaluate(predicate, table, [&](const std::string* var) {
    // A name absent from the bindings, or bound to an unset slot, yields nothing, which makes a
    // property Null and a document filter false.
    return var != nullptr ? bindings.node_of(*var) : bindings.first_bound();
  });
}

bool eval_predicate_single(const Predicate& predicate, std::uint64_t id, const storage::MemTableBase& table) {
  return evaluate(predicate, table, [&](const std::string*) { return std::optional<std::uint64_t>(id); });
}

bool matches_filter_with_id(const Filter& filter, std::uint64_t id, const storage::MemTableBase& table) {
  // And stops at the first failing child and Or at the first passing one; an empty And holds and
  // an empty Or fails. Recursing keeps id terms inside them compared against the node id.
  if (const auto* all = std::get_if<filter::And>(&filter.node())) {
    for (const auto& child : all->children) {
      if (!matches_filter_with_id(child, id, table)) return false;
    }
    return true;
  }
  if (const auto* any = std::get_if<filter::Or>(&filter.node())) {
    for (const auto& child : any->children) {
      if (matches_filter_with_id(child, id, table)) return true;
    }
    return false;
  }
  if (const auto* eq = std::get_if<filter::Eq>(&filter.node()); eq != nullptr && eq->field == "id") {
    // A value extract_id_from_filter cannot turn into an id makes the term false.
    const auto pinned = extract_id_from_filter(filter);
    return pinned && *pinned == id;
  }
  return payload_passes(filter, id, table);
}

namespace {

std::optional<std::span<const std::uint64_t>> indexed_term(const Filter& term, const storage::MemTableBase& table) {
  const auto* eq = std::get_if<filter::Eq>(&term.node());
  // The id is matched against the node id, not a payload field, so the property index cannot
  // answer it.
  if (eq == nullptr || eq->field == "id") return std::nullopt;
  // Equality holds between 0.0 and -0.0, at any depth, which the index lists under two keys: scan instead.
  if (holds_float_zero(*eq->value)) return std::nullopt;
  return table.find_by_property_index(eq->field, *eq->value);
}

}  // namespace

std::optional<std::span<const std::uint64_t>> indexed_list(const Filter& filter, const storage::MemTableBase& table) {
  // Only one list is used: a top-level Eq, else the first And member the index answers; an Or
  // never narrows. The remaining members are left for the caller's full test.
  if (auto ids = indexed_term(filter, table)) return ids;
  if (const auto* all = std::get_if<filter::And>(&filter.node())) {
    for (const auto& child : all->children) {
      if (auto ids = indexed_term(child, table)) return ids;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> indexed_candidates(const Filter& filter, const storage::MemTableBase& table) {
  const auto listed = indexed_list(filter, table);
  if (!listed) return std::nullopt;
  std::vector<std::uint64_t> ids;
  ids.reserve(listed->size());
  for (const std::uint64_t id : *listed) {
    // The list can name nodes no longer live; those are dropped before sorting.
    if (table.contains(id)) ids.push_back(id);
  }
  std::vector<std::uint64_t> scratch;
  // Sorting ascending by id makes indexed candidates come out in the order scan_nodes would visit
  // them.
  sort_ids(ids, scratch);
  return ids;
}

}  // namespace dazevizer::query
