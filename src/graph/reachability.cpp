#include "graph/reachability.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

namespace dazevizer::graph {

namespace {

// A step whose label points into the table's edge lists, valid under the caller's read lock.
struct StepView {
  std::string_view label;
  std::uint64_t from_id;
  std::uint64_t to_id;
};

bool label_admitted(const ReachabilityConfig& config, std::string_view label) {
  return !config.labels || std::find(config.labels->begin(), config.labels->end(), label) != config.labels->end();
}

// Fills `out` with the admitted steps out of `node`, sorted and without repeated (to_id, label).
void gather_steps(const storage::MemTableBase& table, std::uint64_t node, const ReachabilityConfig& config,
                  std::vector<StepView>& out) {
  out.clear();
  const bool outgoing = config.direction != TraversalDirection::Incoming;
  const bool incoming = config.direction != TraversalDirection::Outgoing;
  if (outgoing) {
    for (const Edge& edge : table.edges_from(node)) {
      if (label_admitted(config, edge.label)) out.push_back({edge.label, node, edge.target_id});
    }
  }
  if (incoming) {
    for (const std::uint64_t source : table.sources_into(node)) {
      for (const Edge& edge : table.edges_from(source)) {
        if (edge.target_id == node && label_admitted(config, edge.label)) out.push_back({edge.label, node, source});
      }
    }
  }
  // string_view compares bytes as unsigned values, a proper prefix first.
  std::sort(out.begin(), out.end(), [](const StepView& a, const StepView& b) {
    if (a.to_id != b.to_id) return a.to_id < b.to_id;
    if (const int c = a.label.compare(b.label); c != 0) return c < 0;
    return a.from_id < b.from_id;
  });
  const auto same_hop = [](const StepView& a, const StepView& b) { return a.to_id == b.to_id && a.label == b.label; };
  out.erase(std::unique(out.begin(), out.end(), same_hop), out.end());
}

// Starts loading a node's edge list that the walk will reach a few records later: the lists lie
// scattered over the heap, and waiting for each one in turn dominates a large walk.
void prefetch_edges(const storage::MemTableBase& table, std::uint64_t node) {
  constexpr std::size_t kMaxLines = 16;
  const std::span<const Edge> edges = table.edges_from(node);
  const char* line = reinterpret_cast<const char*>(edges.data());
  const std::size_t lines = std::min(kMaxLines, (edges.size_bytes() + 63) / 64);
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(line + 64 * i);
}

// A discovered node with a link to the record it was reached from; the records in discovery order
// are the breadth-first queue, and following the links rebuilds a path only for what is returned.
struct Discovered {
  std::uint64_t node;
  std::size_t parent;       // index of the record this one was reached from; unused for the start
  std::string_view label;   // the label of the step from the parent
  std::uint64_t depth;
};

ReachabilityResult result_of(const std::vector<Discovered>& records, std::size_t index) {
  const Discovered& target = records[index];
  ReachabilityResult result;
  result.depth = target.depth;
  result.target_id = target.node;
  result.path.resize(target.depth + 1);
  result.steps.resize(target.depth);
  std::size_t at = index;
  for (std::uint64_t d = target.depth; d > 0; --d) {
    const Discovered& hop = records[at];
    const Discovered& parent = records[hop.parent];
    result.path[d] = hop.node;
    result.steps[d - 1] = ReachabilityStep{std::string(hop.label), parent.node, hop.node};
    at = hop.parent;
  }
  result.path[0] = records[at].node;
  result.source_id = records[at].node;
  return result;
}

}  // namespace

std::vector<ReachabilityStep> collect_steps(const storage::MemTableBase& table, std::uint64_t node,
                                            const ReachabilityConfig& config) {
  std::vector<StepView> views;
  gather_steps(table, node, config, views);
  std::vector<ReachabilityStep> steps;
  steps.reserve(views.size());
  for (const StepView& v : views) steps.push_back(ReachabilityStep{std::string(v.label), v.from_id, v.to_id});
  return steps;
}

Result<std::vector<ReachabilityResult>> traverse(const storage::MemTableBase& table, std::uint64_t start,
                                                 const ReachabilityConfig& config) {
  if (!table.contains(start)) return fail(IlvarenError::node_not_found(start));
  if (config.min_depth > config.max_depth) {
    return fail(IlvarenError::invalid_input("Reachability min_depth 不能大于 max_depth"));
  }
  if (config.max_visited_nodes == 0) {
    return fail(IlvarenError::invalid_input("Reachability max_visited_nodes 必须大于 0"));
  }

  std::vector<Discovered> records{{start, 0, {}, 0}};
  absl::flat_hash_set<std::uint64_t> visited{start};
  std::vector<StepView> steps;
  constexpr std::size_t kLookahead = 8;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t depth = records[i].depth;
    if (depth >= config.max_depth) continue;
    if (i + kLookahead < records.size()) prefetch_edges(table, records[i + kLookahead].node);
    gather_steps(table, records[i].node, config, steps);
    for (const StepView& step : steps) {
      if (visited.contains(step.to_id)) continue;
      if (visited.size() >= config.max_visited_nodes) {
        return fail(IlvarenError::query_execution(
            fmt::format("Reachability 超过最大访问节点预算 {}", config.max_visited_nodes)));
      }
      visited.insert(step.to_id);
      records.push_back({step.to_id, i, step.label, depth + 1});
    }
  }

  // Each node is discovered once, so depth and id decide the order.
  struct Reported {
    std::uint64_t depth;
    std::uint64_t node;
    std::size_t index;
  };
  std::vector<Reported> reported;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].depth >= config.min_depth) reported.push_back({records[i].depth, records[i].node, i});
  }
  std::sort(reported.begin(), reported.end(), [](const Reported& a, const Reported& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
  });
  std::vector<ReachabilityResult> results;
  results.reserve(reported.size());
  for (const Reported& r : reported) results.push_back(result_of(records, r.index));
  return results;
}

}  // namespace dazevizer::graph
