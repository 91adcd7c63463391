#include "graph/reachability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "graph/edge_prefetch.hpp"
#include "graph/visited_ids.hpp"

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

// The results from min_depth on, ordered by depth, then id. Each node is discovered once and the
// records hold the depths in runs, so sorting each run by id gives that order.
std::vector<ReachabilityResult> report(const std::vector<Discovered>& records, std::uint64_t min_depth) {
  struct Reported {
    std::uint64_t node;
    std::size_t index;
  };
  std::vector<Reported> reported;
  const auto by_node = [](const Reported& a, const Reported& b) { return a.node < b.node; };
  std::size_t run_begin = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].depth < min_depth) continue;
    if (i > 0 && records[i].depth != records[i - 1].depth) {
      std::sort(reported.begin() + static_cast<std::ptrdiff_t>(run_begin), reported.end(), by_node);
      run_begin = reported.size();
    }
    reported.push_back({records[i].node, i});
  }
  std::sort(reported.begin() + static_cast<std::ptrdiff_t>(run_begin), reported.end(), by_node);
  std::vector<ReachabilityResult> results;
  results.reserve(reported.size());
  for (const Reported& r : reported) results.push_back(result_of(records, r.index));
  return results;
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
  VisitedIds visited(table.payloads().size());
  visited.insert(start);
  std::vector<StepView> steps;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t depth = records[i].depth;
    if (depth >= config.max_depth) continue;
    if (i + kPrefetchAhead < records.size()) prefetch_edges(table, records[i + kPrefetchAhead].node);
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

  return report(records, config.min_depth);
}

}  // namespace dazevizer::graph
