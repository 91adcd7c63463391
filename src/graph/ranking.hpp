// Anchor ranking: the graph-first search ranks exactly the nodes the caller names, by the exact
// similarity of their vectors to a query, and returns the best top_k of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "node.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// Scores every distinct anchor that is a live node with a vector, with VectorType<T>::similarity
// (float types: anchors whose score is NaN or infinite are left out), and returns at most top_k
// hits by score descending (+0 above -0), equal scores by ascending id, each with its payload.
// Unknown ids and id 0 are ignored; repeated ids count once. Checks, in order: DimensionMismatch
// {dim, query length}; InvalidInput "GraphFirst top_k 和 max_anchor_nodes 必须大于 0"; an empty anchor
// list gives no hits; QueryExecution "GraphFirst anchor 数量 {distinct} 超过预算 {max_anchor_nodes}".
// The caller holds the table's read lock.
template <class T>
Result<std::vector<SearchHit>> rank_within(const storage::MemTable<T>& table, std::span<const T> query,
                                           std::span<const std::uint64_t> anchor_ids, std::uint64_t top_k,
                                           std::uint64_t max_anchor_nodes);

extern template Result<std::vector<SearchHit>> rank_within<f16>(const storage::MemTable<f16>&, std::span<const f16>,
                                                                std::span<const std::uint64_t>, std::uint64_t,
                                                                std::uint64_t);
extern template Result<std::vector<SearchHit>> rank_within<float>(const storage::MemTable<float>&,
                                                                  std::span<const float>,
                                                                  std::span<const std::uint64_t>, std::uint64_t,
                                                                  std::uint64_t);
extern template Result<std::vector<SearchHit>> rank_within<std::uint64_t>(
    const storage::MemTable<std::uint64_t>&, std::span<const std::uint64_t>, std::span<const std::uint64_t>,
    std::uint64_t, std::uint64_t);

}  // namespace dazevizer::graph
