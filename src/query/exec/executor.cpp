/*
 * Works out the row cap of a read query, runs its entry under that cap, and applies the later
 * stages to the rows the entry gives. When a later stage needs every row, or the query is the
 * MATCH of a mutation, the entry is asked for one row past the cap. Coming back with more than the
 * cap then shows the set was cut, and the call fails instead of working on part of the matches.
 * The helpers return_items, has_aggregate and has_distinct are shared by the cap choice and by the
 * choice of stages, so the two agree on which queries count as needing every row.
 */
#include "query/exec/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "query/analysis.hpp"
#include "query/exec/entries.hpp"
#include "query/exec/explain.hpp"
#include "query/exec/match.hpp"
#include "query/exec/rank.hpp"
#include "query/exec/shaping.hpp"

namespace dazevizer::query {

namespace {

const std::vector<ReturnExpr>* return_items(const IqlQuery& query) {
  const auto* exprs = std::get_if<ReturnExprs>(&query.return_clause);
  return exprs ? &exprs->items : nullptr;
}

bool has_aggregate(std::span<const ReturnExpr> items) {
  return std::ranges::any_of(items, [](const ReturnExpr& i) { return std::holds_alternative<Aggregate>(i.kind); });
}

bool has_distinct(std::span<const ReturnExpr> items) {
  return std::ranges::any_of(items, [](const ReturnExpr& i) { return i.distinct; });
}

// LIMIT + OFFSET, nothing when the sum overflows.
std::optional<std::uint64_t> paging_end(const IqlQuery& query) {
  const std::uint64_t offset = query.offset.value_or(0);
  // Example: LIMIT UINT64_MAX with OFFSET 1 would wrap around, so nothing is returned and
  // row_cap_of falls back to kRowCap; LIMIT 10 with OFFSET 20 gives 30. Only called when LIMIT is
  // set.
  if (*query.limit > UINT64_MAX - offset) return std::nullopt;
  return *query.limit + offset;
}

// Whether a stage after the entry reads every row the entry could find, so a cut set would be wrong.
// OFFSET and LIMIT page through the rows the entry produced, as a plain query returns them.
bool needs_every_row(const IqlQuery& query) {
  // The same conditions for which row_cap_of gives the full cap instead of LIMIT + OFFSET.
  if (query.rank || !query.order_by.empty()) return true;
  const auto* items = return_items(query);
  return items && (has_aggregate(*items) || has_distinct(*items));
}

IlvarenError row_cap_exceeded(std::uint64_t cap, bool mutation_match) {
  if (mutation_match) {
    return IlvarenError::query_execution(fmt::format(
        "变更语句的 MATCH 超过行上限 {} (the MATCH of a mutation found more than the row cap of {} rows; nothing was "
        "changed)",
        cap, cap));
  }
  return IlvarenError::query_execution(fmt::format(
      "查询结果超过行上限 {} (the query found more than the row cap of {} rows, and its RANK, ORDER BY, aggregation "
      "or DISTINCT needs every row; narrow the query)",
      cap, cap));
}

// The entry's rows: at most `cap`, or with `probe_past_cap` one more to tell a complete set of exactly
// `cap` rows from a cut one.
template <class T>
Result<QueryRows<T>> run_entry(const IqlQuery& query, const storage::MemTable<T>& table, RowViews<T>& views,
                               std::uint64_t cap, bool probe_past_cap) {
  // Example: with a cap of 5000 the entry may return 5001 rows; the 5001st only tells execute_iql
  // the cap was passed. For MATCH the flag also goes to execute_match, which uses it to word a
  // step-budget error.
  if (probe_past_cap) ++cap;
  if (const auto* match = std::get_if<MatchEntry>(&query.entry)) {
    return execute_match(match->pattern, query, table, views, cap, false, probe_past_cap);
  }
  if (const auto* optional = std::get_if<OptionalMatchEntry>(&query.entry)) {
    return execute_match(optional->pattern, query, table, views, cap, true, probe_past_cap);
  }
  if (const auto* find = std::get_if<FindEntry>(&query.entry)) return execute_find(*find, query, table, views, cap);
  // Any entry that is not MATCH, OPTIONAL MATCH or FIND is taken as SEARCH here.
  return execute_search(std::get<SearchEntry>(query.entry), query, table, views, cap);
}

}  // namespace

std::uint64_t row_cap_of(const IqlQuery& query) {
  if (query.rank) return kRankRowCap;
  if (!query.order_by.empty()) return kRowCap;
  if (const auto* items = return_items(query); items && (has_aggregate(*items) || has_distinct(*items))) {
    return kRowCap;
  }
  // Example: LIMIT 10 OFFSET 20 gives 30, and LIMIT 9000 gives 5000.
  if (query.limit) return std::min(paging_end(query).value_or(kRowCap), kRowCap);
  return kRowCap;
}

template <class T>
Result<QueryRows<T>> execute_iql(const IqlQuery& query, const storage::MemTable<T>& table, ExecOptions options) {
  if (query.explain) {
    QueryRows<T> plan(1);
    // No entry runs: the plan is built from the query and the table's payload count, and bound to
    // "plan" in the one row.
    plan.front().emplace("plan", make_pseudo_node<T>(explain_plan(query, table.payloads().size())));
    return plan;
  }
  const std::uint64_t cap = row_cap_of(query);
  // A mutation's MATCH probes past the cap even when the query has a LIMIT, though the cap itself
  // still comes from row_cap_of.
  const bool every_row = options.mutation_match || needs_every_row(query);
  const auto* items = return_items(query);
  RowViews<T> views(table, items ? get_prunable_vars(*items) : std::vector<std::string>());
  DAZEVIZER_TRY(QueryRows<T> rows, run_entry(query, table, views, cap, every_row));
  // A plain query never probes, so it may return exactly `cap` rows with no error.
  if (every_row && rows.size() > cap) return std::unexpected(row_cap_exceeded(cap, options.mutation_match));
  if (query.rank) {
    DAZEVIZER_TRY(rows, apply_graph_first_rank(std::move(rows), *query.rank, table));
  }
  if (items && has_aggregate(*items)) {
    rows = apply_aggregation(std::move(rows), *items);
  } else if (items && has_distinct(*items)) {
    // Aggregation and DISTINCT exclude each other here: when both appear, only aggregation runs.
    rows = apply_distinct(std::move(rows), *items, std::holds_alternative<FindEntry>(query.entry));
  }
  // ORDER BY comes after aggregation or DISTINCT, so it orders the rows those stages produce;
  // OFFSET and LIMIT then page through the sorted rows.
  sort_results(rows, query.order_by);
  apply_paging(rows, query.offset, query.limit);
  if (items) prune_projection(rows, *items);
  return rows;
}

template Result<QueryRows<f16>> execute_iql(const IqlQuery&, const storage::MemTable<f16>&, ExecOptions);
template Result<QueryRows<float>> execute_iql(const IqlQuery&, const storage::MemTable<float>&, ExecOptions);
template Result<QueryRows<std::uint64_t>> execute_iql(const IqlQuery&, const storage::MemTable<std::uint64_t>&,
                                                      ExecOptions);

}  // namespace dazevizer::query
