// Reachability with paths: a breadth-first walk from one node over the edges of the memory table, in
// a chosen direction and under an optional label filter, reporting every node first reached within a
// range of hop counts with the path and the labelled steps by which it was first reached. A budget
// bounds the distinct nodes discovered; passing it fails the whole walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "graph/direction.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

struct ReachabilityConfig {
  std::optional<std::vector<std::string>> labels;  // absent: every edge; present: exactly these labels
  std::uint64_t min_depth = 1;                     // the smallest depth reported
  std::uint64_t max_depth = 1;                     // the largest depth walked and reported
  std::uint64_t max_visited_nodes = 10000;         // the most nodes discovered, the start included
  TraversalDirection direction = TraversalDirection::Outgoing;
};

// One hop in the direction of the walk: from the node being expanded to the neighbour reached (for
// an edge followed against its direction, from its target to its source).
struct ReachabilityStep {
  std::string label;
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
  bool operator==(const ReachabilityStep&) const = default;
};

// One reported node: `path` runs from the start to it (depth + 1 ids), `steps` are its hops in order.
struct ReachabilityResult {
  std::vector<std::uint64_t> path;
  std::vector<ReachabilityStep> steps;
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  std::uint64_t depth = 0;
  bool operator==(const ReachabilityResult&) const = default;
};

// The walk. Checks, in order: NodeNotFound (start not live); InvalidInput "Reachability min_depth 不能大于
// max_depth"; InvalidInput "Reachability max_visited_nodes 必须大于 0". Fails with QueryExecution
// "Reachability 超过最大访问节点预算 {max_visited_nodes}" when one more node than the budget is found.
// Results are sorted by depth, then target id; each node appears once, at its shortest admitted depth.
// Memory is linear in the nodes discovered plus the size of the returned paths. The caller holds the
// table's read lock; nothing is changed.
Result<std::vector<ReachabilityResult>> traverse(const storage::MemTableBase& table, std::uint64_t start,
                                                 const ReachabilityConfig& config);

// The admitted steps out of one node in the configured direction, sorted by to_id, then label bytes,
// then from_id, with repeated (to_id, label) pairs dropped. Neighbours are not checked for liveness.
std::vector<ReachabilityStep> collect_steps(const storage::MemTableBase& table, std::uint64_t node,
                                            const ReachabilityConfig& config);

}  // namespace dazevizer::graph
