// execute_iql: runs one parsed read query against the memory table and returns its rows. Fixed stage
// order: EXPLAIN (which alone runs when set), the entry under a row cap (MATCH and OPTIONAL MATCH with
// WHERE inside the walk, FIND and SEARCH with WHERE per candidate), RANK, aggregation or DISTINCT,
// ORDER BY, OFFSET, LIMIT, projection pruning.
//
// The row cap: 100001 with RANK; 5000 with ORDER BY, an aggregate or a DISTINCT item; else
// min(LIMIT + OFFSET, 5000) when LIMIT is given, else 5000. A query whose later stages need every
// row (RANK, ORDER BY, aggregation, DISTINCT) fails instead of working on a silently cut set when the
// entry finds more rows than the cap; a plain query returns its first rows up to the cap, and OFFSET
// and LIMIT page through those.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "query/ast.hpp"
#include "query/exec/node_views.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

inline constexpr std::uint64_t kRowCap = 5000;
inline constexpr std::uint64_t kRankRowCap = 100001;

struct ExecOptions {
  // The MATCH of a mutation: finding more rows than the cap is refused (the statement would act on
  // part of its matches).
  bool mutation_match = false;
};

// The row cap of the query's entry.
std::uint64_t row_cap_of(const IqlQuery& query);

// The rows, or the first error of a stage: the MATCH step budget (or, when the steps ran out only in
// the look past a full cap, "could not confirm within 100000 steps that no more than {cap} rows
// match"), the SEARCH expansion budgets, the RANK errors, or QueryExecution naming the row cap. Reads only; the caller holds the
// table's read lock for the whole call.
template <class T>
Result<QueryRows<T>> execute_iql(const IqlQuery& query, const storage::MemTable<T>& table, ExecOptions options = {});

extern template Result<QueryRows<f16>> execute_iql(const IqlQuery&, const storage::MemTable<f16>&, ExecOptions);
extern template Result<QueryRows<float>> execute_iql(const IqlQuery&, const storage::MemTable<float>&, ExecOptions);
extern template Result<QueryRows<std::uint64_t>> execute_iql(const IqlQuery&, const storage::MemTable<std::uint64_t>&,
                                                             ExecOptions);

}  // namespace dazevizer::query
