// MATCH and OPTIONAL MATCH: binds a linear path pattern to stored nodes, depth first from a list of
// anchors for the first node pattern, keeps the complete bindings that pass WHERE and makes one row
// per binding. The walk keeps its own stack (pattern length and hop ranges are caller input) and
// counts every node-pattern test and every hop walked inside a hop range against one step budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "query/ast.hpp"
#include "query/exec/node_views.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

// Steps one MATCH may take, over all its anchors.
inline constexpr std::uint64_t kMatchStepBudget = 100000;

// The variables whose node views go into each row: the pattern's variables for RETURN *, the listed
// names, or the variables the RETURN items read.
std::vector<std::string> return_variables(const IqlPattern& pattern, const ReturnClause& clause);

// The rows of the pattern, in walk order; at most max(row_cap, 1) of them (the walk stops once the
// cap is reached). With `optional`, an anchor without a match adds a row binding only the first node
// pattern's variable (when it is returned). With `probe_past_cap`, the last of the `row_cap` rows is
// only a look past the caller's cap of row_cap - 1. Errors: QueryExecution "could not confirm within
// 100000 steps that no more than {row_cap - 1} rows match" when the steps run out during that look,
// else "Query exceeded budget of 100000 steps". The caller holds the table's read lock.
template <class T>
Result<QueryRows<T>> execute_match(const IqlPattern& pattern, const IqlQuery& query, const storage::MemTable<T>& table,
                                   RowViews<T>& views, std::uint64_t row_cap, bool optional, bool probe_past_cap);

}  // namespace dazevizer::query
