// The neighbourhood walk: nearest first, then by id; depth, label filters, cycles, repeats.
#include "graph/neighbours.hpp"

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
using Labels = std::optional<std::vector<std::string>>;

TEST(NeighbourhoodTest, Walks) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3, 4, 5, 7, 8});
  link(table, 1, 7, "a");
  link(table, 7, 3, "a");
  link(table, 1, 7, "b");  // a second edge to the same target
  link(table, 1, 1, "a");  // a self-loop adds nothing
  link(table, 3, 1, "a");  // a cycle back to the start
  link(table, 4, 1, "a");  // incoming: never followed
  link(table, 1, 8, "A");
  link(table, 1, 5, "ab");
  struct Case {
    const char* name;
    std::uint64_t start, depth;
    Labels labels;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"depth 1", 1, 1, std::nullopt, {5, 7, 8}},
      {"distance before id", 1, 2, std::nullopt, {5, 7, 8, 3}},
      {"deep cycle never lists the start", 1, 9, std::nullopt, {5, 7, 8, 3}},
      {"depth 0", 1, 0, std::nullopt, {}},
      {"unknown start", 42, 3, std::nullopt, {}},
      {"exact labels only", 1, 2, Labels(std::vector<std::string>{"a"}), {7, 3}},
      {"empty label list", 1, 2, Labels(std::vector<std::string>{}), {}},
      {"chain", 7, 2, std::nullopt, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_neighbourhood(table, c.start, c.depth, c.labels), c.expected);
  }
}

// A plain breadth-first walk over the same edges, ordered by distance, then id.
Ids reference_walk(const storage::MemTableBase& table, std::uint64_t start, std::uint64_t depth) {
  std::map<std::uint64_t, std::uint64_t> distance{{start, 0}};
  std::vector<std::uint64_t> queue{start};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (distance[queue[i]] == depth) continue;
    for (const Edge& edge : table.edges_from(queue[i])) {
      if (distance.emplace(edge.target_id, distance[queue[i]] + 1).second) queue.push_back(edge.target_id);
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranked;
  for (const auto& [id, d] : distance) {
    if (id != start) ranked.emplace_back(d, id);
  }
  std::sort(ranked.begin(), ranked.end());
  Ids ids;
  for (const auto& entry : ranked) ids.push_back(entry.second);
  return ids;
}

// Large enough walks to leave the hash set for the bitmap and sort long runs, with some ids far
// past any bitmap's range.
TEST(NeighbourhoodTest, LargeWalksMatchAPlainBreadthFirstWalk) {
  storage::MemTable<float> table(1);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 3000; ++id) ids.push_back(id);
  for (std::uint64_t id = 0; id < 40; ++id) ids.push_back((std::uint64_t{1} << 40) + 977 * id);
  for (const std::uint64_t id : ids) add_node(table, id);
  std::mt19937_64 rng(3);
  for (const std::uint64_t src : ids) {
    for (int e = 0; e < 4; ++e) link(table, src, ids[rng() % ids.size()], e % 2 == 0 ? "a" : "b");
  }
  for (const std::uint64_t depth : {1, 2, 3, 6}) {
    for (const std::uint64_t start : {std::uint64_t{1}, std::uint64_t{2999}, ids.back()}) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " depth " << depth);
      EXPECT_EQ(walk_neighbourhood(table, start, depth, std::nullopt), reference_walk(table, start, depth));
    }
  }
}

}  // namespace
}  // namespace dazevizer::graph
