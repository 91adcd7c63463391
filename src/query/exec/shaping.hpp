// The stages that shape a query's rows after the entry and RANK: aggregation, DISTINCT, ORDER BY,
// OFFSET, LIMIT and projection pruning. None of them fails, whatever the rows hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "query/ast.hpp"
#include "query/exec/node_views.hpp"

namespace dazevizer::query {

// One row per group of the non-aggregate items' key (in byte order of the keys): the first row's
// nodes of the grouping variables, and a pseudo-node per aggregate column. No rows give no rows.
template <class T>
QueryRows<T> apply_aggregation(QueryRows<T> rows, std::span<const ReturnExpr> items);

// The first row of each distinct key of the DISTINCT items, in input order. On FIND rows a bare
// variable reads the payload member of its name when there is one, else the node id.
template <class T>
QueryRows<T> apply_distinct(QueryRows<T> rows, std::span<const ReturnExpr> items, bool find_entry);

// The ORDER BY key of one row: a literal as is; var.field of the node bound to var (or to "_"): "id"
// the node id, else the payload member converted, Null when missing.
template <class T>
IqlLiteral extract_order_key(const IqlExpr& expr, const QueryRow<T>& row);

// Stable sort by the ORDER BY list (ascending Null last, descending first).
template <class T>
void sort_results(QueryRows<T>& rows, std::span<const OrderExpr> order_by);

// Drops the first `offset` rows, then keeps at most `limit`.
template <class T>
void apply_paging(QueryRows<T>& rows, std::optional<Count> offset, std::optional<Count> limit);

// Replaces the views of prunable variables with id-and-payload views.
template <class T>
void prune_projection(QueryRows<T>& rows, std::span<const ReturnExpr> items);

}  // namespace dazevizer::query
