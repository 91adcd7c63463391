#include "graph/reachability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "grow_safe_hash.hpp"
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

// Fills `out` with the admitted steps out of `node`, sorted and without repeated (to_id, label),
// leaving out steps to the nodes `visited` holds when it is given (a walk skips those anyway, and on
// a dense graph they are nearly all). Returns the number of edges examined.
std::uint64_t gather_steps(const storage::MemTableBase& table, std::uint64_t node, const ReachabilityConfig& config,
                           const VisitedIds* visited, std::vector<StepView>& out) {
  out.clear();
  const auto wanted = [&](std::uint64_t to, std::string_view label) {
    return (visited == nullptr || !visited->contains(to)) && label_admitted(config, label);
  };
  std::uint64_t examined = 0;
  if (config.direction != TraversalDirection::Incoming) {
    const storage::EdgeRange edges = table.edges_from(node);
    examined += edges.size();
    for (const Edge& edge : edges) {
      if (wanted(edge.target_id, edge.label)) out.push_back({edge.label, node, edge.target_id});
    }
  }
  if (config.direction != TraversalDirection::Outgoing) {
    const std::span<const storage::InEdge> edges = table.edges_into(node);
    examined += edges.size();
    for (const storage::InEdge& edge : edges) {
      const std::string_view label = table.label_text(edge.label);
      if (wanted(edge.source_id, label)) out.push_back({label, node, edge.source_id});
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
  return examined;
}

// The labels of the steps taken, each stored once: a walk over a few labels keeps a few texts.
class LabelTable {
 public:
  // The index of `label`; the view must stay valid until the table is taken.
  std::size_t index_of(std::string_view label) {
    const auto [it, added] = index_.try_emplace(label, labels_.size());
    if (added) labels_.emplace_back(label);
    return it->second;
  }
  std::vector<std::string> take() && { return std::move(labels_); }

 private:
  GrowSafeHashMap<std::string_view, std::size_t> index_;
  std::vector<std::string> labels_;
};

// The records from min_depth on, ordered by depth, then id. Each node is discovered once and the
// records hold the depths in runs, so sorting each run by id gives that order.
std::vector<std::size_t> report(const std::vector<ReachableSet::Record>& records, std::uint64_t min_depth) {
  std::vector<std::size_t> reported;
  const auto by_node = [&](std::size_t a, std::size_t b) { return records[a].node < records[b].node; };
  std::size_t run_begin = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].depth < min_depth) continue;
    if (i > 0 && records[i].depth != records[i - 1].depth) {
      std::sort(reported.begin() + static_cast<std::ptrdiff_t>(run_begin), reported.end(), by_node);
      run_begin = reported.size();
    }
    reported.push_back(i);
  }
  std::sort(reported.begin() + static_cast<std::ptrdiff_t>(run_begin), reported.end(), by_node);
  return reported;
}

}  // namespace

ReachableSet::ReachableSet(std::vector<Record> records, std::vector<std::string> labels,
                           std::vector<std::size_t> reported)
    : records_(std::move(records)), labels_(std::move(labels)), reported_(std::move(reported)) {
  // Invariant: the start is the first record, so every chain of parent links ends there.
  DAZEVIZER_INVARIANT(!records_.empty(), "a reachable set holds its start");
}

std::vector<std::uint64_t> ReachableSet::path(std::size_t i) const {
  std::size_t at = reported_[i];
  std::vector<std::uint64_t> ids(records_[at].depth + 1);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    *it = records_[at].node;
    at = records_[at].parent;
  }
  return ids;
}

std::vector<ReachabilityStep> ReachableSet::steps(std::size_t i) const {
  std::size_t at = reported_[i];
  std::vector<ReachabilityStep> hops(records_[at].depth);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const Record& hop = records_[at];
    *it = ReachabilityStep{labels_[hop.label], records_[hop.parent].node, hop.node};
    at = hop.parent;
  }
  return hops;
}

ReachabilityResult ReachableSet::result(std::size_t i) const {
  return ReachabilityResult{path(i), steps(i), source_id(), target_id(i), depth(i)};
}

std::vector<ReachabilityResult> ReachableSet::results() const {
  std::vector<ReachabilityResult> all;
  all.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) all.push_back(result(i));
  return all;
}

std::vector<ReachabilityStep> collect_steps(const storage::MemTableBase& table, std::uint64_t node,
                                            const ReachabilityConfig& config) {
  std::vector<StepView> views;
  gather_steps(table, node, config, nullptr, views);
  std::vector<ReachabilityStep> steps;
  steps.reserve(views.size());
  for (const StepView& v : views) steps.push_back(ReachabilityStep{std::string(v.label), v.from_id, v.to_id});
  return steps;
}

Result<ReachableSet> traverse(const storage::MemTableBase& table, std::uint64_t start, const ReachabilityConfig& config) {
  if (!table.contains(start)) return fail(IlvarenError::node_not_found(start));
  if (config.min_depth > config.max_depth) {
    return fail(IlvarenError::invalid_input("Reachability min_depth 不能大于 max_depth"));
  }
  if (config.max_visited_nodes == 0) {
    return fail(IlvarenError::invalid_input("Reachability max_visited_nodes 必须大于 0"));
  }

  std::vector<ReachableSet::Record> records{{start, 0, 0, 0}};
  LabelTable labels;
  VisitedIds visited(table.payloads().size());
  visited.insert(start);
  std::vector<StepView> steps;
  std::uint64_t examined = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t depth = records[i].depth;
    if (depth >= config.max_depth) continue;
    if (i + kPrefetchAhead < records.size()) prefetch_edges(table, records[i + kPrefetchAhead].node);
    examined += gather_steps(table, records[i].node, config, &visited, steps);
    if (examined > config.max_examined_edges) {
      return fail(IlvarenError::query_execution(
          fmt::format("Reachability 检查的边超过预算 {0} (reachability examined more than {0} edges)",
                      config.max_examined_edges)));
    }
    for (const StepView& step : steps) {
      if (visited.contains(step.to_id)) continue;
      if (visited.size() >= config.max_visited_nodes) {
        return fail(IlvarenError::query_execution(
            fmt::format("Reachability 超过最大访问节点预算 {}", config.max_visited_nodes)));
      }
      visited.insert(step.to_id);
      records.push_back({step.to_id, i, labels.index_of(step.label), depth + 1});
    }
  }

  std::vector<std::size_t> reported = report(records, config.min_depth);
  return ReachableSet(std::move(records), std::move(labels).take(), std::move(reported));
}

}  // namespace dazevizer::graph
