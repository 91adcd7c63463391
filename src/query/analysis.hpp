// Questions the executor and the engine's mutation entry ask of a syntax tree. All pure: they read
// their arguments and allocate their results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filter/filter.hpp"
#include "query/ast.hpp"

namespace dazevizer::query {

// The read query MATCH pattern [WHERE where] RETURN * over deep copies: no ORDER BY, LIMIT, OFFSET
// or RANK, EXPLAIN off. Later changes to the arguments do not reach it.
IqlQuery build_match_query(const IqlPattern& pattern, const Predicate* where);

// The node id a node pattern's filter pins: an Eq on the field "id" whose value is a JSON integer
// that fits a signed 64-bit integer, taken as the unsigned id with the same bits (-1 names 2^64-1);
// inside an And, the first such member depth first. Nothing for any other filter (Or included).
std::optional<std::uint64_t> extract_id_from_filter(const Filter& filter);

// The variable a RETURN item reads (an aggregate's inner variable).
const std::string& item_variable(const ReturnExprKind& kind) noexcept;
const std::string& item_variable(const AggregateInner& inner) noexcept;

// Each variable the items read, once, in order of first appearance.
std::vector<std::string> extract_vars_from_exprs(std::span<const ReturnExpr> items);

// The variables the items read only as var.field (also inside aggregates) and never bare: their
// node views can drop vectors and edges. Each once, in no defined order.
std::vector<std::string> get_prunable_vars(std::span<const ReturnExpr> items);

}  // namespace dazevizer::query
