// Reachability: the order of the checks, the budget, depth windows, directions, label filters, the
// step order and de-duplication, which path a node is reported with, and a long chain.
#include "graph/reachability.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph_test_support.hpp"

namespace dazevizer::graph {
namespace {

using namespace graph_test;
using Ids = std::vector<std::uint64_t>;

ReachabilityConfig config(std::uint64_t min_depth, std::uint64_t max_depth,
                          TraversalDirection direction = TraversalDirection::Outgoing,
                          std::uint64_t budget = 10000) {
  return ReachabilityConfig{std::nullopt, min_depth, max_depth, budget, direction};
}

Ids targets(const std::vector<ReachabilityResult>& results) {
  Ids ids;
  for (const ReachabilityResult& r : results) ids.push_back(r.target_id);
  return ids;
}

// Every result's path, steps, source and depth agree with each other.
void expect_consistent(const std::vector<ReachabilityResult>& results, std::uint64_t start) {
  for (const ReachabilityResult& r : results) {
    ASSERT_EQ(r.path.size(), r.depth + 1);
    ASSERT_EQ(r.steps.size(), r.depth);
    EXPECT_EQ(r.source_id, start);
    EXPECT_EQ(r.path.front(), start);
    EXPECT_EQ(r.path.back(), r.target_id);
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      EXPECT_EQ(r.steps[i].from_id, r.path[i]);
      EXPECT_EQ(r.steps[i].to_id, r.path[i + 1]);
    }
  }
}

// The walk's results with their paths built.
Result<std::vector<ReachabilityResult>> walk(const storage::MemTableBase& table, std::uint64_t start,
                                             const ReachabilityConfig& c) {
  const auto set = traverse(table, start, c);
  if (!set) return std::unexpected(set.error());
  std::vector<ReachabilityResult> results = set->results();
  expect_consistent(results, start);
  return results;
}

TEST(ReachabilityTest, ChecksComeInOrder) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1});
  struct Case {
    std::uint64_t start, min_depth, max_depth, budget;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {2, 3, 1, 0, ErrorKind::NodeNotFound, IlvarenError::node_not_found(2).display()},
      {1, 3, 1, 0, ErrorKind::InvalidInput, IlvarenError::invalid_input("Reachability min_depth 不能大于 max_depth").display()},
      {1, 1, 1, 0, ErrorKind::InvalidInput, IlvarenError::invalid_input("Reachability max_visited_nodes 必须大于 0").display()},
  };
  for (const Case& c : cases) {
    const auto result = walk(table, c.start, config(c.min_depth, c.max_depth, TraversalDirection::Outgoing, c.budget));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.display);
  }
}

// A start with three out-neighbours that have no edges of their own: four nodes are discovered.
TEST(ReachabilityTest, BudgetCountsEveryDiscoveredNode) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3, 4});
  for (const std::uint64_t leaf : {2, 3, 4}) link(table, 1, leaf);
  const IlvarenError over = IlvarenError::query_execution("Reachability 超过最大访问节点预算 3");
  for (const std::uint64_t window : {1, 2}) {
    SCOPED_TRACE(window);
    ReachabilityConfig c = config(window, window, TraversalDirection::Outgoing, 4);
    const auto fits = walk(table, 1, c);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(targets(*fits), window == 1 ? (Ids{2, 3, 4}) : Ids{});
    c.max_visited_nodes = 3;
    const auto over_budget = walk(table, 1, c);
    ASSERT_FALSE(over_budget.has_value());
    EXPECT_EQ(over_budget.error(), over);
    EXPECT_EQ(over_budget.error().display(), over.display());
  }
  // Nodes at max_depth cost the budget; their own neighbours are never discovered.
  link(table, 2, 1);
  add_nodes(table, {5});
  link(table, 2, 5);
  EXPECT_TRUE(walk(table, 1, config(1, 1, TraversalDirection::Outgoing, 4)).has_value());
}

// Every edge read out of an expanded node counts once, whichever way it points and whatever its label:
// against edge direction a node costs its own in-edges, not the out-edges of its sources. One more
// edge than the edge budget fails the walk.
TEST(ReachabilityTest, EdgeBudgetCountsTheEdgesOfExpandedNodes) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3, 4, 5, 6});
  for (std::uint64_t src = 1; src <= 6; ++src) {
    for (std::uint64_t dst = 1; dst <= 6; ++dst) {
      if (src != dst) link(table, src, dst, "a");
    }
  }
  link(table, 1, 2, "b");
  link(table, 3, 3, "b");
  link(table, 4, 1, "b");
  const auto degree = [&](std::uint64_t node, TraversalDirection direction) {
    const std::uint64_t out = direction == TraversalDirection::Incoming ? 0 : table.edges_from(node).size();
    const std::uint64_t in = direction == TraversalDirection::Outgoing ? 0 : table.in_degree_of(node);
    return out + in;
  };
  for (const TraversalDirection direction :
       {TraversalDirection::Outgoing, TraversalDirection::Incoming, TraversalDirection::Both}) {
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "direction " << static_cast<int>(direction) << " filtered " << filtered);
      ReachabilityConfig c = config(1, 2, direction);
      if (filtered) c.labels = std::vector<std::string>{"b"};
      const auto set = traverse(table, 1, c);
      ASSERT_TRUE(set.has_value());
      std::uint64_t expected = degree(1, direction);  // the start, then every node at depth 1
      for (std::size_t i = 0; i < set->size(); ++i) {
        if (set->depth(i) == 1) expected += degree(set->target_id(i), direction);
      }
      c.max_examined_edges = expected;
      EXPECT_TRUE(traverse(table, 1, c).has_value());
      c.max_examined_edges = expected - 1;
      const auto over = traverse(table, 1, c);
      ASSERT_FALSE(over.has_value());
      EXPECT_EQ(over.error(), IlvarenError::query_execution(fmt::format(
                                  "Reachability 检查的边超过预算 {0} (reachability examined more than {0} edges)",
                                  expected - 1)));
    }
  }
}

TEST(ReachabilityTest, DepthZeroGivesTheStartAloneWithoutReadingEdges) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2});
  link(table, 1, 2);
  const auto results = walk(table, 1, config(0, 0, TraversalDirection::Outgoing, 1));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0], (ReachabilityResult{{1}, {}, 1, 1, 0}));
}

TEST(ReachabilityTest, ShortestPathFirstDiscoveredByAscendingIds) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 3, 5, 9});
  link(table, 1, 5);
  link(table, 1, 3);
  link(table, 5, 9);
  link(table, 3, 9);
  const auto results = walk(table, 1, config(1, 2));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(targets(*results), (Ids{3, 5, 9}));
  EXPECT_EQ((*results)[2].path, (Ids{1, 3, 9}));
  EXPECT_EQ((*results)[0].depth, 1u);
  EXPECT_EQ((*results)[2].depth, 2u);
}

TEST(ReachabilityTest, ANodeIsReportedOnlyAtItsShortestDepth) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3});
  link(table, 1, 2);
  link(table, 2, 3);
  link(table, 1, 3);
  const auto results = walk(table, 1, config(2, 2));
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
}

TEST(ReachabilityTest, CyclesNeverReportTheStartAgain) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2});
  link(table, 1, 2);
  link(table, 2, 1);
  link(table, 1, 1);
  EXPECT_EQ(targets(*walk(table, 1, config(1, 5))), (Ids{2}));
  EXPECT_EQ(targets(*walk(table, 1, config(0, 5))), (Ids{1, 2}));
}

TEST(ReachabilityTest, DirectionsAndTheirSteps) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 7});
  link(table, 7, 1, "in");
  link(table, 1, 2, "out");
  const auto incoming = walk(table, 1, config(1, 1, TraversalDirection::Incoming));
  ASSERT_TRUE(incoming.has_value());
  ASSERT_EQ(incoming->size(), 1u);
  EXPECT_EQ((*incoming)[0].steps, (std::vector<ReachabilityStep>{{"in", 1, 7}}));
  const auto both = walk(table, 1, config(1, 1, TraversalDirection::Both));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(targets(*both), (Ids{2, 7}));
  EXPECT_EQ((*both)[0].steps, (std::vector<ReachabilityStep>{{"out", 1, 2}}));
  EXPECT_EQ(targets(*walk(table, 1, config(1, 1))), (Ids{2}));
}

TEST(ReachabilityTest, CollectedStepsAreSortedAndDeduplicated) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3});
  link(table, 1, 3, "b");
  link(table, 1, 2, "same");
  link(table, 2, 1, "same");  // with Both: one step 1 → 2
  link(table, 3, 1, "a");     // with Both: a second step 1 → 3, its label first
  link(table, 1, 3, "ab");
  const ReachabilityConfig both = config(1, 1, TraversalDirection::Both);
  EXPECT_EQ(collect_steps(table, 1, both),
            (std::vector<ReachabilityStep>{{"same", 1, 2}, {"a", 1, 3}, {"ab", 1, 3}, {"b", 1, 3}}));
  // Node 3 is reached by the step whose label sorts first.
  const auto results = walk(table, 1, both);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ((*results)[1].steps, (std::vector<ReachabilityStep>{{"a", 1, 3}}));
}

TEST(ReachabilityTest, LabelFilters) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3, 4});
  link(table, 1, 2, "knows");
  link(table, 1, 3, "Knows", 0.0f);
  link(table, 3, 4, "Knows", -2.0f);  // weights play no part
  ReachabilityConfig c = config(1, 3);
  c.labels = std::vector<std::string>{"Knows"};
  EXPECT_EQ(targets(*walk(table, 1, c)), (Ids{3, 4}));
  c.labels = std::vector<std::string>{};
  EXPECT_TRUE(walk(table, 1, c)->empty());
  c.min_depth = 0;
  EXPECT_EQ(targets(*walk(table, 1, c)), (Ids{1}));
}

// The queue keeps links to parents, not copies of paths: a walk to the end of a long chain stays
// linear in the nodes (copied paths would need about n² / 2 ids and steps).
TEST(ReachabilityTest, LongChainAtFullDepth) {
  constexpr std::uint64_t kNodes = 10001;
  storage::MemTable<float> table(1);
  for (std::uint64_t id = 1; id <= kNodes; ++id) add_node(table, id);
  for (std::uint64_t id = 1; id < kNodes; ++id) link(table, id, id + 1, "next");
  const auto results = traverse(table, 1, config(kNodes - 1, kNodes - 1, TraversalDirection::Outgoing, kNodes));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  const ReachabilityResult end = results->result(0);
  EXPECT_EQ(end.depth, kNodes - 1);
  ASSERT_EQ(end.path.size(), kNodes);
  for (std::uint64_t i = 0; i < kNodes; ++i) ASSERT_EQ(end.path[i], i + 1);
  EXPECT_EQ(end.steps.back(), (ReachabilityStep{"next", kNodes - 1, kNodes}));
  // Walking it backwards reaches the first node at the same depth.
  const auto back = traverse(table, kNodes, config(kNodes - 1, kNodes, TraversalDirection::Incoming, kNodes));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->target_id(0), 1u);
  EXPECT_EQ(back->steps(0).front(), (ReachabilityStep{"next", kNodes, kNodes - 1}));
}

// The admitted steps out of `node` as (to, label), read the slow way: out-edges from its own list,
// in-edges by a scan of every list.
std::vector<std::pair<std::uint64_t, std::string>> plain_steps(const storage::MemTableBase& table, std::uint64_t node,
                                                               const ReachabilityConfig& c) {
  const auto admitted = [&](const std::string& label) {
    return !c.labels || std::find(c.labels->begin(), c.labels->end(), label) != c.labels->end();
  };
  std::vector<std::pair<std::uint64_t, std::string>> steps;
  if (c.direction != TraversalDirection::Incoming) {
    for (const Edge& edge : table.edges_from(node)) {
      if (admitted(edge.label)) steps.emplace_back(edge.target_id, edge.label);
    }
  }
  if (c.direction != TraversalDirection::Outgoing) {
    for (const auto& [source, edges] : table.out_edges()) {
      for (const Edge& edge : edges.edges()) {
        if (edge.target_id == node && admitted(edge.label)) steps.emplace_back(source, edge.label);
      }
    }
  }
  std::sort(steps.begin(), steps.end());
  return steps;
}

// The walk's rules spelt out plainly: expand in discovery order, a node's steps by target, then
// label; the first step to reach a node gives its path; report by depth, then id.
std::vector<ReachabilityResult> reference_reach(const storage::MemTableBase& table, std::uint64_t start,
                                                const ReachabilityConfig& c) {
  const std::uint64_t min_depth = c.min_depth;
  const std::uint64_t max_depth = c.max_depth;
  std::map<std::uint64_t, ReachabilityResult> found;
  found[start] = ReachabilityResult{{start}, {}, start, start, 0};
  std::vector<std::uint64_t> queue{start};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const ReachabilityResult from = found[queue[i]];
    if (from.depth == max_depth) continue;
    for (const auto& [to, label] : plain_steps(table, queue[i], c)) {
      if (found.contains(to)) continue;
      ReachabilityResult next = from;
      next.path.push_back(to);
      next.steps.push_back(ReachabilityStep{label, queue[i], to});
      next.target_id = to;
      ++next.depth;
      found[to] = next;
      queue.push_back(to);
    }
  }
  std::vector<ReachabilityResult> results;
  for (const auto& [id, result] : found) {
    if (result.depth >= min_depth) results.push_back(result);
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const ReachabilityResult& a, const ReachabilityResult& b) { return a.depth < b.depth; });
  return results;
}

// Walks that find thousands of nodes, some with ids far past the others, report what the plain
// rules give, paths and labels included.
TEST(ReachabilityTest, LargeWalksFollowThePlainRules) {
  storage::MemTable<float> table(1);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 3000; ++id) ids.push_back(id);
  for (std::uint64_t id = 0; id < 40; ++id) ids.push_back((std::uint64_t{1} << 40) + 977 * id);
  for (const std::uint64_t id : ids) add_node(table, id);
  std::mt19937_64 rng(4);
  const std::vector<std::string> labels = {"a", "b", "ab"};
  for (const std::uint64_t src : ids) {
    for (int e = 0; e < 4; ++e) {
      const std::uint64_t dst = ids[rng() % ids.size()];
      link(table, src, dst, labels[rng() % labels.size()]);
      if (e == 0) link(table, src, dst, labels[rng() % labels.size()]);  // parallel edges: the least label wins
    }
  }
  struct Case {
    std::uint64_t start, min_depth, max_depth;
  };
  for (const Case& c : {Case{1, 1, 3}, Case{2999, 2, 4}, Case{ids.back(), 0, 8}}) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " depths " << c.min_depth << ".." << c.max_depth);
    const ReachabilityConfig outgoing = config(c.min_depth, c.max_depth, TraversalDirection::Outgoing, 100000);
    const auto results = walk(table, c.start, outgoing);
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, reference_reach(table, c.start, outgoing));
  }
}

// Small dense graphs with self-loops, parallel edges under several labels and edges both ways, walked
// in every direction with and without label filters: the walk reports what the plain rules give.
TEST(ReachabilityTest, EveryDirectionFollowsThePlainRulesOnSmallDenseGraphs) {
  const std::vector<std::string> labels = {"a", "b", "ab", "inhibition"};
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    storage::MemTable<float> table(1);
    std::mt19937_64 rng(seed);
    for (std::uint64_t id = 1; id <= 14; ++id) add_node(table, id);
    for (int e = 0; e < 70; ++e) {
      const std::uint64_t src = rng() % 14 + 1;
      const std::uint64_t dst = e % 9 == 0 ? src : rng() % 14 + 1;
      link(table, src, dst, labels[rng() % labels.size()]);
      if (e % 3 == 0) link(table, dst, src, labels[rng() % labels.size()]);
    }
    for (const TraversalDirection direction :
         {TraversalDirection::Outgoing, TraversalDirection::Incoming, TraversalDirection::Both}) {
      for (const std::optional<std::vector<std::string>>& filter :
           {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{{"ab", "b"}}}) {
        for (const std::uint64_t start : {1u, 7u, 14u}) {
          ReachabilityConfig c = config(start % 2, 1 + start % 4, direction, 100);
          c.labels = filter;
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " direction " << static_cast<int>(direction)
                                            << " filtered " << filter.has_value() << " start " << start);
          const auto results = walk(table, start, c);
          ASSERT_TRUE(results.has_value());
          EXPECT_EQ(*results, reference_reach(table, start, c));
          std::vector<ReachabilityStep> expected_steps;
          for (const auto& [to, label] : plain_steps(table, start, c)) {
            if (expected_steps.empty() || expected_steps.back().to_id != to || expected_steps.back().label != label) {
              expected_steps.push_back(ReachabilityStep{label, start, to});
            }
          }
          EXPECT_EQ(collect_steps(table, start, c), expected_steps);
        }
      }
    }
  }
}

}  // namespace
}  // namespace dazevizer::graph
