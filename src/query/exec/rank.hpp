// RANK v BY VECTOR [...] TOP n: one row per anchor (the node a row binds to v), the anchors ranked
// exactly by similarity to the query vector, the n best kept.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "query/ast.hpp"
#include "query/exec/node_views.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

// Distinct anchors one RANK may rank.
inline constexpr std::uint64_t kRankAnchorBudget = 100000;

// The ranked rows: per anchor the row with the smallest binding key (its bindings' ids in name order),
// best score first (total order of floats), ties by ascending anchor id; non-finite scores dropped.
// Errors, in order: DimensionMismatch (vector length against the table's dimension, checked first),
// QueryExecution "RANK 变量 {v} 未在 MATCH 中绑定", "GraphFirst anchor 数量超过预算 100000",
// "RANK anchor {id} 缺少向量".
template <class T>
Result<QueryRows<T>> apply_graph_first_rank(QueryRows<T> rows, const RankClause& rank,
                                            const storage::MemTable<T>& table);

}  // namespace dazevizer::query
