// Reachability with paths: a breadth-first walk from one node over the edges of the memory table, in
// a chosen direction and under an optional label filter, reporting every node first reached within a
// range of hop counts with the path and the labelled steps by which it was first reached. One budget
// bounds the distinct nodes discovered, another the edges examined; passing either fails the whole walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "graph/direction.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// The most edges one walk examines by default, every edge read out of an expanded node counted, in
// either direction and whatever its label: far above the edges of a sensible walk, it ends one that
// would read a dense graph many times over.
inline constexpr std::uint64_t kReachabilityEdgeBudget = std::uint64_t{1} << 28;

struct ReachabilityConfig {
  std::optional<std::vector<std::string>> labels;  // absent: every edge; present: exactly these labels
  std::uint64_t min_depth = 1;                     // the smallest depth reported
  std::uint64_t max_depth = 1;                     // the largest depth walked and reported
  std::uint64_t max_visited_nodes = 10000;         // the most nodes discovered, the start included
  TraversalDirection direction = TraversalDirection::Outgoing;
  std::uint64_t max_examined_edges = kReachabilityEdgeBudget;  // the most edges read out of expanded nodes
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

// The nodes one walk reports, in order of depth, then id, each linked to the node it was first
// reached from. A path and its steps are built anew from the links on every call, so the set stays
// linear in the nodes discovered however deep they lie; it owns its labels and outlives the table.
class ReachableSet {
 public:
  // A discovered node: the record it was reached from (the start's own index for the start), the
  // label of that step as an index into the set's labels, and its depth.
  struct Record {
    std::uint64_t node;
    std::size_t parent;
    std::size_t label;
    std::uint64_t depth;
  };

  // `records` in discovery order, the start first; `reported` holds indices into `records`.
  ReachableSet(std::vector<Record> records, std::vector<std::string> labels, std::vector<std::size_t> reported);

  std::size_t size() const noexcept { return reported_.size(); }
  bool empty() const noexcept { return reported_.empty(); }
  std::uint64_t source_id() const noexcept { return records_.front().node; }
  // Of the i-th reported node; i < size().
  std::uint64_t target_id(std::size_t i) const noexcept { return records_[reported_[i]].node; }
  std::uint64_t depth(std::size_t i) const noexcept { return records_[reported_[i]].depth; }
  std::vector<std::uint64_t> path(std::size_t i) const;
  std::vector<ReachabilityStep> steps(std::size_t i) const;
  ReachabilityResult result(std::size_t i) const;
  // Every result with its own path and steps: memory grows with the nodes times their depth.
  std::vector<ReachabilityResult> results() const;

 private:
  std::vector<Record> records_;
  std::vector<std::string> labels_;
  std::vector<std::size_t> reported_;
};

// The walk. Checks, in order: NodeNotFound (start not live); InvalidInput "Reachability min_depth 不能大于
// max_depth"; InvalidInput "Reachability max_visited_nodes 必须大于 0". Fails with QueryExecution
// "Reachability 超过最大访问节点预算 {max_visited_nodes}" when one more node than the budget is found,
// and with QueryExecution naming max_examined_edges once the edges read out of expanded nodes pass it.
// Each node is reported once, at its shortest admitted depth. Memory is linear in the nodes
// discovered; time in the edges of the nodes expanded, whichever way they point. The caller holds the
// table's read lock; nothing is changed.
Result<ReachableSet> traverse(const storage::MemTableBase& table, std::uint64_t start, const ReachabilityConfig& config);

// The admitted steps out of one node in the configured direction, sorted by to_id, then label bytes,
// then from_id, with repeated (to_id, label) pairs dropped. Neighbours are not checked for liveness.
std::vector<ReachabilityStep> collect_steps(const storage::MemTableBase& table, std::uint64_t node,
                                            const ReachabilityConfig& config);

}  // namespace dazevizer::graph
