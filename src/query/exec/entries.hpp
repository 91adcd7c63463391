// The FIND and SEARCH entries. FIND scans the payloads with a document filter; SEARCH scores every
// stored vector exactly (never the approximate index), keeps the TOP best and may widen them by
// reachability walks. Both bind one variable per row and apply WHERE to each candidate alone.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "query/ast.hpp"
#include "query/exec/node_views.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

// The visit budget of each of a SEARCH's EXPAND walks, and the most ids the expansion may collect.
inline constexpr std::uint64_t kExpandBudget = 100000;

// The name FIND rows bind: "_" for RETURN *, else the first listed or first read variable.
std::string find_binding_name(const ReturnClause& clause);

// FIND: nodes whose payload passes the filter and WHERE, in scan order, until `row_cap` rows.
template <class T>
QueryRows<T> execute_find(const FindEntry& find, const IqlQuery& query, const storage::MemTable<T>& table,
                          RowViews<T>& views, std::uint64_t row_cap);

// SEARCH: the TOP hits by similarity, best first; with EXPAND the hits and every node their walks
// reach, by ascending id. WHERE then filters; rows bind "_", at most `row_cap` of them. A query of
// another length than the stored vectors finds nothing. Each EXPAND walk is a reachability walk from
// one hit with a budget of 100000 nodes and the walk's own edge budget. Errors: a walk's own
// (QueryExecution "Reachability 超过最大访问节点预算 100000" when it finds more nodes), and
// "SEARCH EXPAND 超过候选预算 100000" when the hits and the nodes the walks report come to more ids.
template <class T>
Result<QueryRows<T>> execute_search(const SearchEntry& search, const IqlQuery& query,
                                    const storage::MemTable<T>& table, RowViews<T>& views, std::uint64_t row_cap);

}  // namespace dazevizer::query
