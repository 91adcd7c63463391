#include "graph/neighbours.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <utility>

namespace dazevizer::graph {

std::vector<std::uint64_t> walk_neighbourhood(const storage::MemTableBase& table, std::uint64_t start,
                                              std::uint64_t depth,
                                              const std::optional<std::vector<std::string>>& labels) {
  // The breadth-first queue in discovery order, (distance, id); index 0 is the start.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found{{0, start}};
  absl::flat_hash_set<std::uint64_t> visited{start};
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [distance, node] = found[i];
    if (distance >= depth) continue;
    for (const Edge& edge : table.edges_from(node)) {
      if (labels && std::find(labels->begin(), labels->end(), edge.label) == labels->end()) continue;
      if (!visited.insert(edge.target_id).second) continue;
      found.emplace_back(distance + 1, edge.target_id);
    }
  }
  std::sort(found.begin() + 1, found.end());
  std::vector<std::uint64_t> ids;
  ids.reserve(found.size() - 1);
  for (std::size_t i = 1; i < found.size(); ++i) ids.push_back(found[i].second);
  return ids;
}

}  // namespace dazevizer::graph
