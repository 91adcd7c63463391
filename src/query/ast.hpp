// The syntax tree of IQL: read queries and mutation statements. Built only by the parsers; read by
// the executor, its helpers and the engine's mutation entry. Every type owns its parts and copies
// deeply. Predicate trees can hold chains of 10^5 AND/OR terms: every walk over them (destructor,
// copy, rendering, evaluate_predicate) loops down the left spine and recurses only into right and
// NOT children, whose nesting the parser bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "filter/filter.hpp"
#include "graph/direction.hpp"
#include "json.hpp"

namespace dazevizer::query {

using graph::TraversalDirection;

// TOP, LIMIT, OFFSET, hop ranges and depths: non-negative integer literals, so at most 2^63 - 1.
using Count = std::uint64_t;

// ---- Literals and expressions ----

struct NullLiteral {
  friend bool operator==(NullLiteral, NullLiteral) = default;
};
// Int, Float, Str, Bool, Null, in this order (the index is the kind). Also the executor's runtime
// value and ORDER BY key.
using IqlLiteral = std::variant<std::int64_t, double, std::string, bool, NullLiteral>;

enum class IqlCompOp : std::uint8_t { Eq, Ne, Gt, Gte, Lt, Lte };

// var.field: the top-level payload field `field` of the node bound to `var`.
struct Property {
  std::string var;
  std::string field;
  friend bool operator==(const Property&, const Property&) = default;
};

// A property or a literal; a bare identifier where an expression is expected is a Str literal.
using IqlExpr = std::variant<Property, IqlLiteral>;

// ---- Predicates ----

// A WHERE predicate. And and Or chains nest to the left: a AND b AND c is And(And(a, b), c).
class Predicate {
 public:
  // The parser always puts a Property in `left`.
  struct Compare {
    IqlExpr left;
    IqlCompOp op;
    IqlExpr right;
  };
  // `var` absent: written on its own; the executor tests the row's first bound variable.
  struct DocFilter {
    std::optional<std::string> var;
    Filter filter;
  };
  struct And {
    std::unique_ptr<Predicate> left;
    std::unique_ptr<Predicate> right;
  };
  struct Or {
    std::unique_ptr<Predicate> left;
    std::unique_ptr<Predicate> right;
  };
  struct Not {
    std::unique_ptr<Predicate> inner;
  };
  using Node = std::variant<Compare, DocFilter, And, Or, Not>;

  Predicate(Compare node) : node_(std::move(node)) {}     // NOLINT(google-explicit-constructor)
  Predicate(DocFilter node) : node_(std::move(node)) {}   // NOLINT(google-explicit-constructor)
  // The children must be present.
  Predicate(And node) : node_(std::move(node)) {}         // NOLINT(google-explicit-constructor)
  Predicate(Or node) : node_(std::move(node)) {}          // NOLINT(google-explicit-constructor)
  Predicate(Not node) : node_(std::move(node)) {}         // NOLINT(google-explicit-constructor)
  static Predicate make_and(Predicate left, Predicate right);
  static Predicate make_or(Predicate left, Predicate right);
  static Predicate make_not(Predicate inner);

  Predicate(const Predicate& other);
  Predicate(Predicate&& other) noexcept = default;
  Predicate& operator=(const Predicate& other);
  Predicate& operator=(Predicate&& other) noexcept;
  ~Predicate();

  const Node& node() const noexcept { return node_; }

 private:
  // The child slots: And's and Or's left and right, Not's inner as `left` alone, none for a leaf.
  struct Slots {
    std::unique_ptr<Predicate>* left = nullptr;
    std::unique_ptr<Predicate>* right = nullptr;
  };
  Slots slots() noexcept;
  // Destroys the tree under `root` without recursion and without allocating.
  static void drop_tree(std::unique_ptr<Predicate> root) noexcept;

  Node node_;
};

// Evaluates a predicate with short-circuit AND and OR: left first, right only when it decides.
// `leaf` answers one Compare or DocFilter (called as leaf(const Predicate::Compare&) and
// leaf(const Predicate::DocFilter&)). Walks the left spine in a loop.
template <class Leaf>
bool evaluate_predicate(const Predicate& predicate, Leaf&& leaf);

// ---- Patterns ----

struct IqlNodePattern {
  std::optional<std::string> var;
  std::optional<Filter> filter;  // absent also for an empty pair of braces
};

struct HopRange {
  Count min = 0;
  Count max = 0;
  friend bool operator==(const HopRange&, const HopRange&) = default;
};

struct IqlEdgePattern {
  std::optional<HopRange> hop_range;  // absent: exactly one edge; present: a path of min to max edges
  std::vector<std::string> labels;    // empty: any label
  TraversalDirection direction = TraversalDirection::Outgoing;
};

// One path: edge i joins node i and node i + 1. At least one node; with an edge, every node has a var.
struct IqlPattern {
  std::vector<IqlNodePattern> nodes;
  std::vector<IqlEdgePattern> edges;
};

// ---- Queries ----

struct ExpandClause {
  TraversalDirection direction = TraversalDirection::Outgoing;
  std::vector<std::string> labels;  // empty: any label
  Count min_depth = 0;
  Count max_depth = 0;
};

struct RankClause {
  std::string var;
  std::vector<double> vector;
  Count top_k = 0;
};

struct MatchEntry {
  IqlPattern pattern;
};
struct OptionalMatchEntry {
  IqlPattern pattern;
};
struct FindEntry {
  Filter filter;
};
struct SearchEntry {
  std::vector<double> vector;
  Count top_k = 0;
  std::optional<ExpandClause> expand;
};
// MATCH, OPTIONAL MATCH, FIND, SEARCH, in this order.
using QueryEntry = std::variant<MatchEntry, OptionalMatchEntry, FindEntry, SearchEntry>;

enum class AggFunc : std::uint8_t { Count, Sum, Avg, Min, Max, Collect };

struct Variable {
  std::string name;
  friend bool operator==(const Variable&, const Variable&) = default;
};
// What an aggregate reads: never another aggregate.
using AggregateInner = std::variant<Variable, Property>;
struct Aggregate {
  AggFunc func;
  AggregateInner inner;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
// Variable, Property, Aggregate, in this order.
using ReturnExprKind = std::variant<Variable, Property, Aggregate>;

struct ReturnExpr {
  ReturnExprKind kind;
  std::optional<std::string> alias;  // the name after AS
  bool distinct = false;             // DISTINCT written before this item
};

struct ReturnAll {};
struct ReturnVars {
  std::vector<std::string> names;
};
struct ReturnExprs {
  std::vector<ReturnExpr> items;
};
// RETURN *; a list of bare variables (no AS, no DISTINCT); any other list, every item in order.
using ReturnClause = std::variant<ReturnAll, ReturnVars, ReturnExprs>;

struct OrderExpr {
  IqlExpr expr;
  bool descending = false;
};

struct IqlQuery {
  bool explain = false;
  QueryEntry entry;
  std::optional<Predicate> where_clause;
  std::optional<RankClause> rank;
  ReturnClause return_clause;
  std::vector<OrderExpr> order_by;  // empty without ORDER BY
  std::optional<Count> limit;
  std::optional<Count> offset;
};

// ---- Statements ----

struct CreateNode {
  std::string var;      // as written, or "_auto_" and the node's index in `nodes`
  json::OwnedValue payload;  // an object, empty when none was given
};

struct CreateEdge {
  std::string src_var;
  std::string dst_var;
  std::string label;    // empty when none was given
  float weight = 1.0f;
};

struct CreateAction {
  std::vector<CreateNode> nodes;  // each var once, in order of first appearance
  std::vector<CreateEdge> edges;  // in written order
};

struct SetAssignment {
  std::string var;
  std::string field;
  json::OwnedValue value;
};

struct SetAction {
  std::vector<SetAssignment> assignments;  // at least one, in written order
};

struct DeleteAction {
  std::vector<std::string> vars;  // at least one, repeats kept
  bool detach = false;
};

using MutationAction = std::variant<CreateAction, SetAction, DeleteAction>;

struct MutationSource {
  IqlPattern pattern;
  std::optional<Predicate> where_clause;
};

struct IqlMutation {
  std::optional<MutationSource> source;  // absent only for CREATE without MATCH
  MutationAction action;
};

using IqlStatement = std::variant<IqlQuery, IqlMutation>;

// ---- Debug renderings ----
// One line each: structures as "Name { field: value, ... }", tuple variants as "Name(a, b)",
// payload-free variants by name, texts quoted and numbers as in the token rendering, optionals as
// None / Some(...), filters in their own text form, JSON values in compact JSON.

std::string debug_string(const Predicate& predicate);
std::string debug_string(const IqlExpr& expr);
std::string debug_string(const IqlLiteral& literal);
std::string_view debug_name(IqlCompOp op) noexcept;
std::string_view debug_name(AggFunc func) noexcept;
std::string debug_string(const IqlPattern& pattern);
std::string debug_string(const IqlQuery& query);
std::string debug_string(const IqlMutation& mutation);
std::string debug_string(const IqlStatement& statement);

// ---- Template definitions ----

namespace detail {

// The And/Or nodes met going down the left spine from `top` (outermost first), and the first node
// that is neither.
struct LeftSpine {
  std::vector<const Predicate*> chain;
  const Predicate* leaf;
};
LeftSpine left_spine(const Predicate& top);

}  // namespace detail

template <class Leaf>
bool evaluate_predicate(const Predicate& predicate, Leaf&& leaf) {
  auto spine = detail::left_spine(predicate);
  bool value = false;
  const auto& leaf_node = spine.leaf->node();
  if (const auto* n = std::get_if<Predicate::Not>(&leaf_node)) {
    value = !evaluate_predicate(*n->inner, leaf);
  } else if (const auto* c = std::get_if<Predicate::Compare>(&leaf_node)) {
    value = leaf(*c);
  } else {
    value = leaf(std::get<Predicate::DocFilter>(leaf_node));
  }
  for (auto it = spine.chain.rbegin(); it != spine.chain.rend(); ++it) {
    if (const auto* a = std::get_if<Predicate::And>(&(*it)->node())) {
      if (value) value = evaluate_predicate(*a->right, leaf);
    } else if (!value) {
      value = evaluate_predicate(*std::get<Predicate::Or>((*it)->node()).right, leaf);
    }
  }
  return value;
}

}  // namespace dazevizer::query
