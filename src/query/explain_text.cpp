/*
 * Renders pieces of the query AST as plain strings for EXPLAIN output, built by concatenation and
 * fmt. A plain property item is routed through the AggregateInner overload, so a property prints
 * as var.field both on its own and inside an aggregate.
 */
#include "query/explain_text.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dazevizer::query {

std::string format_pattern_detail(const IqlPattern& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.nodes.size(); ++i) {
    const auto& node = pattern.nodes[i];
    out += "(";
    out += node.var ? *node.var : std::string("_");
    if (node.filter) out += " {filter}";
    out += ")";
    // A node without a following edge gets no arrow; when edges run out early, the remaining nodes
    // follow each other directly.
    if (i >= pattern.edges.size()) continue;
    const auto& edge = pattern.edges[i];
    out += "-[";
    if (!edge.labels.empty()) out += fmt::format(":{}", fmt::join(edge.labels, "|"));
    // The hop range prints as "*min..max", for example "*1..3"; an edge with no labels and no
    // range gives "-[]->".
    if (edge.hop_range) out += fmt::format("*{}..{}", edge.hop_range->min, edge.hop_range->max);
    out += "]->";
  }
  return out;
}

std::string format_return_expr_kind(const AggregateInner& inner) {
  if (const auto* v = std::get_if<Variable>(&inner)) return v->name;
  const auto& p = std::get<Property>(inner);
  return p.var + "." + p.field;
}

std::string format_return_expr_kind(const ReturnExprKind& kind) {
  if (const auto* a = std::get_if<Aggregate>(&kind)) {
    // The inner item goes inside the parentheses, after debug_name's function name, as in
    // "Avg(n.age)".
    return fmt::format("{}({})", debug_name(a->func), format_return_expr_kind(a->inner));
  }
  if (const auto* v = std::get_if<Variable>(&kind)) return v->name;
  return format_return_expr_kind(AggregateInner(std::get<Property>(kind)));
}

std::string format_return_expr(const ReturnExpr& item) {
  std::string out = item.distinct ? "DISTINCT " : "";
  out += format_return_expr_kind(item.kind);
  if (item.alias) out += " AS " + *item.alias;
  return out;
}

std::string format_return_clause(const ReturnClause& clause) {
  // Checked first; the final std::get assumes that only ReturnExprs remains.
  if (std::holds_alternative<ReturnAll>(clause)) return "ALL (*)";
  if (const auto* vars = std::get_if<ReturnVars>(&clause)) {
    return fmt::format("variables: [{}]", fmt::join(vars->names, ", "));
  }
  std::vector<std::string> texts;
  for (const auto& item : std::get<ReturnExprs>(clause).items) texts.push_back(format_return_expr(item));
  return fmt::format("expressions: [{}]", fmt::join(texts, ", "));
}

}  // namespace dazevizer::query
