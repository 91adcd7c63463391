// The graph operations of the engine: reachability, anchor ranking, community detection and the
// neighbourhood walk, each over the memory table under its read lock.
#include "database/database.hpp"
#include "database/locks.hpp"
#include "graph/neighbours.hpp"
#include "graph/ranking.hpp"

namespace dazevizer::database {

template <class T>
Result<graph::ReachableSet> Database<T>::reachable(std::uint64_t start, const graph::ReachabilityConfig& config) {
  DAZEVIZER_TRY(const OperationGuard operation, enter_operation());
  auto guard = read_or_recover(memtable_->lock);
  return graph::traverse(memtable_->table, start, config);
}

template <class T>
Result<std::vector<SearchHit>> Database<T>::search_graph_first(std::span<const T> query,
                                                               std::span<const std::uint64_t> anchor_ids,
                                                               std::uint64_t top_k, std::uint64_t max_anchor_nodes) {
  DAZEVIZER_TRY(const OperationGuard operation, enter_operation());
  auto guard = read_or_recover(memtable_->lock);
  return graph::rank_within(memtable_->table, query, anchor_ids, top_k, max_anchor_nodes);
}

template <class T>
Result<graph::LeidenResult> Database<T>::leiden_cluster(std::uint64_t min_community_size,
                                                        std::uint64_t max_iterations, bool compute_centroids) {
  DAZEVIZER_TRY(const OperationGuard operation, enter_operation());
  graph::AdjacencySnapshot snapshot;
  {
    auto guard = read_or_recover(memtable_->lock);
    snapshot = graph::snapshot_adjacency(memtable_->table);
  }
  // The propagation runs on the copy without a lock, so writers are not held up by it.
  graph::LeidenResult result = graph::run_leiden(snapshot, min_community_size, max_iterations);
  if (compute_centroids && !result.node_community.empty()) {
    graph::MemberVectors vectors;
    {
      auto guard = read_or_recover(memtable_->lock);
      vectors = graph::member_vectors(memtable_->table, result);
    }
    graph::compute_centroids(result, vectors);
  }
  return result;
}

template <class T>
std::vector<std::uint64_t> Database<T>::neighbors(std::uint64_t start, std::uint64_t depth,
                                                  const std::optional<std::vector<std::string>>& labels) const {
  auto guard = read_or_recover(memtable_->lock);
  return graph::walk_neighbourhood(memtable_->table, start, depth, labels);
}

}  // namespace dazevizer::database
