#include "graph/neighbours.hpp"

#include <algorithm>
#include <span>

#include "graph/edge_prefetch.hpp"
#include "graph/visited_ids.hpp"
#include "sorted_ids.hpp"

namespace dazevizer::graph {

std::vector<std::uint64_t> walk_neighbourhood(const storage::MemTableBase& table, std::uint64_t start,
                                              std::uint64_t depth,
                                              const std::optional<std::vector<std::string>>& labels) {
  // The breadth-first queue in discovery order; the start heads it and is dropped at the end. Each
  // hop distance is one run of the queue, so sorting every run by id gives distance-then-id order.
  std::vector<std::uint64_t> found{start};
  VisitedIds visited(table.payloads().size());
  visited.insert(start);
  std::vector<std::uint64_t> scratch;
  std::size_t level_begin = 0;
  for (std::uint64_t distance = 0; distance < depth && level_begin < found.size(); ++distance) {
    const std::size_t level_end = found.size();
    for (std::size_t i = level_begin; i < level_end; ++i) {
      if (i + kPrefetchAhead < level_end) prefetch_edges(table, found[i + kPrefetchAhead]);
      for (const Edge& edge : table.edges_from(found[i])) {
        if (labels && std::find(labels->begin(), labels->end(), edge.label) == labels->end()) continue;
        if (visited.insert(edge.target_id)) found.push_back(edge.target_id);
      }
    }
    sort_ids(std::span(found).subspan(level_end), scratch);
    level_begin = level_end;
  }
  found.erase(found.begin());
  return found;
}

}  // namespace dazevizer::graph
