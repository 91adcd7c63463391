// The readable texts an EXPLAIN plan shows for a MATCH pattern and for RETURN items. Nothing
// parses them back.
#pragma once

#include <string>

#include "query/ast.hpp"

namespace dazevizer::query {

// Node by node and edge by edge, no separators: "(a {filter})-[:KNOWS|LIKES*1..3]->(b)". A node
// shows its variable ("_" without one) and the fixed mark " {filter}" when it has a filter; an
// edge shows its labels and hop range, always with a right-pointing arrow.
std::string format_pattern_detail(const IqlPattern& pattern);

// "n", "n.name", "Count(n)", "Avg(n.age)" (the function's variant name).
std::string format_return_expr_kind(const ReturnExprKind& kind);
std::string format_return_expr_kind(const AggregateInner& inner);

// "DISTINCT " when marked, the kind's text, " AS alias" when aliased.
std::string format_return_expr(const ReturnExpr& item);

// The plan's "return" value: "ALL (*)", "variables: [a, b]" or "expressions: [n.name, Count(n) AS c]".
std::string format_return_clause(const ReturnClause& clause);

}  // namespace dazevizer::query
