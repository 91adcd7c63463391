/*
 * Builds, copies, assigns and destroys Predicate trees, and renders every syntax-tree type as one
 * debug line. Copying and rendering share detail::left_spine, which gathers the And/Or nodes down
 * the left spine into a vector along with the first other node. The caller handles that leaf, then
 * replays the chain innermost first, recursing only into right children and Not inners.
 * Destruction takes another route: drop_tree rotates the tree in place through slots, needing no
 * stack or vector. The render overloads all append to one caller-owned string, and the
 * debug_string functions wrap them through rendered.
 */
#include "query/ast.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "query/token.hpp"

namespace dazevizer::query {

namespace detail {

// For a AND b AND c, stored as And(And(a, b), c), the chain is [outer And, inner And] and the leaf
// is a. A Compare, DocFilter or Not at the top gives an empty chain and itself as the leaf.
LeftSpine left_spine(const Predicate& top) {
  LeftSpine spine{{}, &top};
  for (;;) {
    const auto& node = spine.leaf->node();
    if (const auto* a = std::get_if<Predicate::And>(&node)) {
      spine.chain.push_back(spine.leaf);
      spine.leaf = a->left.get();
    } else if (const auto* o = std::get_if<Predicate::Or>(&node)) {
      spine.chain.push_back(spine.leaf);
      spine.leaf = o->left.get();
    } else {
      return spine;
    }
  }
}

}  // namespace detail

namespace {

std::unique_ptr<Predicate> boxed(Predicate p) { return std::make_unique<Predicate>(std::move(p)); }

}  // namespace

// Each factory moves both operands onto the heap, so the resulting node has its children present,
// as the constructors require.
Predicate Predicate::make_and(Predicate left, Predicate right) {
  return And{boxed(std::move(left)), boxed(std::move(right))};
}

Predicate Predicate::make_or(Predicate left, Predicate right) {
  return Or{boxed(std::move(left)), boxed(std::move(right))};
}

Predicate Predicate::make_not(Predicate inner) { return Not{boxed(std::move(inner))}; }

// node_ starts as an empty Compare only to be overwritten. The copy is built bottom up: first the
// leaf, then for each chain node, innermost first, the copy so far moves into a new left child and
// the right child is copied. For And(And(a, b), c) this goes a, then And(a, b'), then And(And(a,
// b'), c').
Predicate::Predicate(const Predicate& other) : node_(Compare{}) {
  auto spine = detail::left_spine(other);
  const auto& leaf = spine.leaf->node();
  if (const auto* n = std::get_if<Not>(&leaf)) {
    // Not's inner is copied recursively; only this and the right-child copies add stack depth.
    node_ = Not{std::make_unique<Predicate>(*n->inner)};
  } else if (const auto* c = std::get_if<Compare>(&leaf)) {
    node_ = *c;
  } else {
    // left_spine stops only on a node that is not And or Or, so anything that is neither Not nor
    // Compare is a DocFilter.
    node_ = std::get<DocFilter>(leaf);
  }
  for (auto it = spine.chain.rbegin(); it != spine.chain.rend(); ++it) {
    // Moving *this leaves node_ holding empty pointers, which the assignment below replaces
    // without freeing any subtree.
    auto left = std::make_unique<Predicate>(std::move(*this));
    if (const auto* a = std::get_if<And>(&(*it)->node())) {
      node_ = And{std::move(left), std::make_unique<Predicate>(*a->right)};
    } else {
      node_ = Or{std::move(left), std::make_unique<Predicate>(*std::get<Or>((*it)->node()).right)};
    }
  }
}

Predicate& Predicate::operator=(const Predicate& other) {
  // The copy is finished before *this changes, so a throwing copy leaves *this as it was. The move
  // assignment then frees the old tree.
  if (this != &other) *this = Predicate(other);
  return *this;
}

Predicate& Predicate::operator=(Predicate&& other) noexcept {
  // Without this check, a self-move would hand the tree to `old` and then take back only emptied
  // pointers, losing the tree.
  if (this != &other) {
    // The old tree dies in `old`, whose destructor takes it apart without recursion.
    Predicate old(std::move(*this));
    // After the move, node_'s alternative holds only empty pointers, so replacing it frees nothing
    // recursively.
    node_ = std::move(other.node_);
  }
  return *this;
}

// A null right is how drop_tree tells a Not from an And or Or.
Predicate::Slots Predicate::slots() noexcept {
  if (auto* a = std::get_if<And>(&node_)) return {&a->left, &a->right};
  if (auto* o = std::get_if<Or>(&node_)) return {&o->left, &o->right};
  if (auto* n = std::get_if<Not>(&node_)) return {&n->inner, nullptr};
  return {};
}

// Rotates each left child up until the root has none, then drops the root and goes right: every node
// is destroyed once it holds no children, and no work list is needed, so a tree dropped while memory
// runs out goes without allocating.
void Predicate::drop_tree(std::unique_ptr<Predicate> root) noexcept {
  // Each pass does one of four things: returns at a leaf, steps down one level, removes one left
  // child, or rotates one node off root's left spine.
  while (root) {
    const auto [left, right] = root->slots();
    if (left == nullptr) return;                // a leaf: root's destructor has nothing below it
    if (right == nullptr || !*left) {           // a Not, or nothing left of the root: step down
      // unique_ptr move assignment releases the child from its slot before deleting the old root.
      // The deleted node therefore owns nothing below it, and its destructor has no Predicate
      // children to free.
      root = std::move(right == nullptr ? *left : *right);
      continue;
    }
    const auto [pivot_left, pivot_right] = (*left)->slots();
    // A left child with no slots is a leaf. Resetting it destroys it with nothing under it and
    // leaves the root with an empty left for the next pass.
    if (pivot_left == nullptr) {
      left->reset();
    } else if (pivot_right == nullptr) {
      *left = std::move(*pivot_left);           // the Not on the left goes, its inner takes its place
    } else {
      // This is a right rotation: the left child becomes the root, its right subtree becomes the
      // old root's left, and the old root hangs on its right. And(And(a, b), c) becomes And(a,
      // And(b, c)), with the same node count.
      std::unique_ptr<Predicate> pivot = std::move(*left);
      *left = std::move(*pivot_right);
      *pivot_right = std::move(root);
      root = std::move(pivot);
    }
  }
}

// Hands each child subtree to drop_tree. A leaf has no slots and a Not has only its inner, so
// nothing under a Predicate is freed by recursion.
Predicate::~Predicate() {
  const auto [left, right] = slots();
  if (left != nullptr) drop_tree(std::move(*left));
  if (right != nullptr) drop_tree(std::move(*right));
}

// ---- Renderings ----

namespace {

// These tables are indexed by the enumerator's integer value, so each must list names in its
// enum's declaration order. kCompOpNames and kAggFuncNames match the orders in the header.
constexpr std::array<std::string_view, 6> kCompOpNames = {"Eq", "Ne", "Gt", "Gte", "Lt", "Lte"};
constexpr std::array<std::string_view, 6> kAggFuncNames = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
constexpr std::array<std::string_view, 3> kDirectionNames = {"Outgoing", "Incoming", "Both"};

void quoted(std::string_view s, std::string& out) { append_debug_quoted(s, out); }

// Gives, for example, Int(5), Str("x"), Bool(true) or Null.
void render(const IqlLiteral& literal, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(std::int64_t v) { out += fmt::format("Int({})", v); }
    void operator()(double v) {
      out += "Float(";
      append_debug_float(v, out);
      out += ")";
    }
    void operator()(const std::string& v) {
      out += "Str(";
      quoted(v, out);
      out += ")";
    }
    void operator()(bool v) { out += v ? "Bool(true)" : "Bool(false)"; }
    void operator()(NullLiteral) { out += "Null"; }
  };
  std::visit(Visitor{out}, literal);
}

void render(const Property& p, std::string& out) {
  out += "Property { var: ";
  quoted(p.var, out);
  out += ", field: ";
  quoted(p.field, out);
  out += " }";
}

void render(const IqlExpr& expr, std::string& out) {
  if (const auto* p = std::get_if<Property>(&expr)) {
    render(*p, out);
    return;
  }
  out += "Literal(";
  render(std::get<IqlLiteral>(expr), out);
  out += ")";
}

void render_optional_text(const std::optional<std::string>& text, std::string& out) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(*text, out);
  out += ")";
}

// std::exchange yields the old separator: empty on the first item and ", " after. So [a, b] has no
// trailing comma, and an empty list renders as [].
template <class T, class F>
void render_list(const std::vector<T>& items, std::string& out, F&& render_item) {
  out += "[";
  const char* sep = "";
  for (const auto& item : items) {
    out += std::exchange(sep, ", ");
    render_item(item);
  }
  out += "]";
}

void render_texts(const std::vector<std::string>& texts, std::string& out) {
  render_list(texts, out, [&](const std::string& t) { quoted(t, out); });
}

void render_numbers(const std::vector<double>& numbers, std::string& out) {
  render_list(numbers, out, [&](double x) { append_debug_float(x, out); });
}

// Declared ahead because render_leaf and render call each other.
void render(const Predicate& predicate, std::string& out);

void render_leaf(const Predicate& leaf, std::string& out) {
  const auto& node = leaf.node();
  // A Not renders its inner through the full render, so Not nesting adds stack depth while And/Or
  // chains below it do not.
  if (const auto* n = std::get_if<Predicate::Not>(&node)) {
    out += "Not(";
    render(*n->inner, out);
    out += ")";
  } else if (const auto* c = std::get_if<Predicate::Compare>(&node)) {
    out += "Compare { left: ";
    render(c->left, out);
    out += ", op: ";
    out += debug_name(c->op);
    out += ", right: ";
    render(c->right, out);
    out += " }";
  } else {
    const auto& d = std::get<Predicate::DocFilter>(node);
    out += "DocFilter { var: ";
    render_optional_text(d.var, out);
    out += ", filter: ";
    out += d.filter.to_string();
    out += " }";
  }
}

// Opens one And( or Or( per chain node, outermost first, writes the leaf, then closes innermost
// first with each right child. For And(And(a, b), c) it writes And(And(, then a, then , b), then ,
// c).
void render(const Predicate& predicate, std::string& out) {
  auto spine = detail::left_spine(predicate);
  for (const Predicate* p : spine.chain) {
    out += std::holds_alternative<Predicate::And>(p->node()) ? "And(" : "Or(";
  }
  render_leaf(*spine.leaf, out);
  for (auto it = spine.chain.rbegin(); it != spine.chain.rend(); ++it) {
    out += ", ";
    if (const auto* a = std::get_if<Predicate::And>(&(*it)->node())) {
      render(*a->right, out);
    } else {
      render(*std::get<Predicate::Or>((*it)->node()).right, out);
    }
    out += ")";
  }
}

void render_optional_count(const std::optional<Count>& count, std::string& out) {
  out += count ? fmt::format("Some({})", *count) : std::string("None");
}

void render(const IqlPattern& pattern, std::string& out) {
  out += "IqlPattern { nodes: ";
  render_list(pattern.nodes, out, [&](const IqlNodePattern& n) {
    out += "IqlNodePattern { var: ";
    render_optional_text(n.var, out);
    out += ", filter: ";
    // A filter prints in its own to_string form inside Some(...).
    out += n.filter ? fmt::format("Some({})", n.filter->to_string()) : std::string("None");
    out += " }";
  });
  out += ", edges: ";
  render_list(pattern.edges, out, [&](const IqlEdgePattern& e) {
    out += "IqlEdgePattern { hop_range: ";
    out += e.hop_range ? fmt::format("Some(({}, {}))", e.hop_range->min, e.hop_range->max) : std::string("None");
    out += ", labels: ";
    render_texts(e.labels, out);
    out += ", direction: ";
    out += kDirectionNames[static_cast<std::size_t>(e.direction)];
    out += " }";
  });
  out += " }";
}

void render(const QueryEntry& entry, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(const MatchEntry& e) {
      out += "Match(";
      render(e.pattern, out);
      out += ")";
    }
    void operator()(const OptionalMatchEntry& e) {
      out += "OptionalMatch(";
      render(e.pattern, out);
      out += ")";
    }
    void operator()(const FindEntry& e) { out += fmt::format("Find({})", e.filter.to_string()); }
    void operator()(const SearchEntry& e) {
      out += "Search { vector: ";
      render_numbers(e.vector, out);
      out += fmt::format(", top_k: {}, expand: ", e.top_k);
      if (!e.expand) {
        out += "None }";
        return;
      }
      out += "Some(ExpandClause { direction: ";
      out += kDirectionNames[static_cast<std::size_t>(e.expand->direction)];
      out += ", labels: ";
      render_texts(e.expand->labels, out);
      // The doubled braces are fmt escapes for literal braces; they close the ExpandClause, then
      // the Some, then the Search.
      out += fmt::format(", min_depth: {}, max_depth: {} }}) }}", e.expand->min_depth, e.expand->max_depth);
    }
  };
  std::visit(Visitor{out}, entry);
}

void render(const AggregateInner& inner, std::string& out) {
  if (const auto* v = std::get_if<Variable>(&inner)) {
    out += "Variable(";
    quoted(v->name, out);
    out += ")";
  } else {
    render(std::get<Property>(inner), out);
  }
}

void render(const ReturnExprKind& kind, std::string& out) {
  if (const auto* a = std::get_if<Aggregate>(&kind)) {
    out += "Aggregate(";
    out += debug_name(a->func);
    out += ", ";
    render(a->inner, out);
    out += ")";
  } else if (const auto* v = std::get_if<Variable>(&kind)) {
    // A bare Variable is wrapped in AggregateInner to reuse its Variable("n") form.
    render(AggregateInner(*v), out);
  } else {
    render(std::get<Property>(kind), out);
  }
}

void render(const ReturnClause& clause, std::string& out) {
  if (std::holds_alternative<ReturnAll>(clause)) {
    out += "All";
  } else if (const auto* v = std::get_if<ReturnVars>(&clause)) {
    out += "Vars(";
    render_texts(v->names, out);
    out += ")";
  } else {
    out += "Exprs(";
    render_list(std::get<ReturnExprs>(clause).items, out, [&](const ReturnExpr& item) {
      out += "ReturnExpr { kind: ";
      render(item.kind, out);
      out += ", alias: ";
      render_optional_text(item.alias, out);
      out += item.distinct ? ", distinct: true }" : ", distinct: false }";
    });
    out += ")";
  }
}

void render(const IqlQuery& q, std::string& out) {
  out += q.explain ? "IqlQuery { explain: true, entry: " : "IqlQuery { explain: false, entry: ";
  render(q.entry, out);
  out += ", where_clause: ";
  if (q.where_clause) {
    out += "Some(";
    render(*q.where_clause, out);
    out += ")";
  } else {
    out += "None";
  }
  out += ", rank: ";
  if (q.rank) {
    out += "Some(RankClause { var: ";
    quoted(q.rank->var, out);
    out += ", vector: ";
    render_numbers(q.rank->vector, out);
    out += fmt::format(", top_k: {} }})", q.rank->top_k);
  } else {
    out += "None";
  }
  out += ", return_clause: ";
  render(q.return_clause, out);
  out += ", order_by: ";
  render_list(q.order_by, out, [&](const OrderExpr& o) {
    out += "OrderExpr { expr: ";
    render(o.expr, out);
    out += o.descending ? ", descending: true }" : ", descending: false }";
  });
  out += ", limit: ";
  render_optional_count(q.limit, out);
  out += ", offset: ";
  render_optional_count(q.offset, out);
  out += " }";
}

// A JSON value that to_compact cannot give text for renders as ?.
void render_json(const json::Value& value, std::string& out) {
  auto text = json::to_compact(value);
  out += text ? *text : std::string("?");
}

void render(const MutationAction& action, std::string& out) {
  if (const auto* c = std::get_if<CreateAction>(&action)) {
    out += "Create { nodes: ";
    render_list(c->nodes, out, [&](const CreateNode& n) {
      out += "CreateNode { var: ";
      quoted(n.var, out);
      out += ", payload: ";
      render_json(*n.payload, out);
      out += " }";
    });
    out += ", edges: ";
    render_list(c->edges, out, [&](const CreateEdge& e) {
      out += "CreateEdge { src_var: ";
      quoted(e.src_var, out);
      out += ", dst_var: ";
      quoted(e.dst_var, out);
      out += ", label: ";
      quoted(e.label, out);
      out += ", weight: ";
      append_debug_float(e.weight, out);
      out += " }";
    });
    out += " }";
  } else if (const auto* s = std::get_if<SetAction>(&action)) {
    out += "Set(";
    render_list(s->assignments, out, [&](const SetAssignment& a) {
      out += "SetAssignment { var: ";
      quoted(a.var, out);
      out += ", field: ";
      quoted(a.field, out);
      out += ", value: ";
      render_json(*a.value, out);
      out += " }";
    });
    out += ")";
  } else {
    const auto& d = std::get<DeleteAction>(action);
    out += "Delete { vars: ";
    render_texts(d.vars, out);
    out += d.detach ? ", detach: true }" : ", detach: false }";
  }
}

void render(const IqlMutation& m, std::string& out) {
  out += "IqlMutation { source: ";
  if (m.source) {
    out += "Some(MutationSource { pattern: ";
    render(m.source->pattern, out);
    out += ", where_clause: ";
    if (m.source->where_clause) {
      out += "Some(";
      render(*m.source->where_clause, out);
      out += ")";
    } else {
      out += "None";
    }
    out += " })";
  } else {
    out += "None";
  }
  out += ", action: ";
  render(m.action, out);
  out += " }";
}

// Each debug_string overload uses this to render its value into a fresh output string.
template <class T>
std::string rendered(const T& value) {
  std::string out;
  render(value, out);
  return out;
}

}  // namespace

// Both names are looked up in the tables above by the enumerator's integer value.
std::string_view debug_name(IqlCompOp op) noexcept { return kCompOpNames[static_cast<std::size_t>(op)]; }
std::string_view debug_name(AggFunc func) noexcept { return kAggFuncNames[static_cast<std::size_t>(func)]; }

std::string debug_string(const Predicate& predicate) { return rendered(predicate); }
std::string debug_string(const IqlExpr& expr) { return rendered(expr); }
std::string debug_string(const IqlLiteral& literal) { return rendered(literal); }
std::string debug_string(const IqlPattern& pattern) { return rendered(pattern); }
std::string debug_string(const IqlQuery& query) { return rendered(query); }
std::string debug_string(const IqlMutation& mutation) { return rendered(mutation); }

// A statement renders as Query(...) or Mutation(...) around the inner rendering.
std::string debug_string(const IqlStatement& statement) {
  if (const auto* q = std::get_if<IqlQuery>(&statement)) return "Query(" + debug_string(*q) + ")";
  return "Mutation(" + debug_string(std::get<IqlMutation>(statement)) + ")";
}

}  // namespace dazevizer::query
