// Community detection: known graphs, the size threshold and numbering, a tie that would flip forever
// with freshly ordered tallies, the snapshot of a table, and centroids.
#include "graph/communities.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "graph_test_support.hpp"

namespace dazevizer::graph {
namespace {

using namespace graph_test;
using Ids = std::vector<std::uint64_t>;
using EdgeList = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;

AdjacencySnapshot snapshot_of(const Ids& nodes, const EdgeList& edges) {
  AdjacencySnapshot s;
  s.node_ids = nodes;
  for (const auto& [src, dst, weight] : edges) s.adjacency[src].emplace_back(dst, weight);
  return s;
}

// The communities as sorted member sets, keyed by community id.
std::map<std::uint32_t, std::set<std::uint64_t>> groups(const LeidenResult& r) {
  std::map<std::uint32_t, std::set<std::uint64_t>> out;
  for (const auto& [id, community] : r.node_community) out[community].insert(id);
  return out;
}

void expect_sizes_agree(const LeidenResult& r) {
  const auto g = groups(r);
  EXPECT_EQ(r.num_clusters, r.community_sizes.size());
  EXPECT_EQ(g.size(), r.community_sizes.size());
  for (const auto& [community, members] : g) EXPECT_EQ(r.community_sizes.at(community), members.size());
}

struct KnownGraph {
  const char* name;
  Ids nodes;  // the visiting order
  EdgeList edges;
  std::uint64_t min_size;
  std::uint64_t max_iterations;
  std::map<std::uint32_t, std::set<std::uint64_t>> expected;
};

TEST(CommunitiesTest, KnownGraphs) {
  const std::vector<KnownGraph> cases = {
      {"empty", {}, {}, 1, 15, {}},
      {"no edges, all kept, numbered by position", {30, 10, 20}, {}, 1, 15, {{1, {30}}, {2, {10}}, {3, {20}}}},
      {"no edges, all too small", {30, 10, 20}, {}, 3, 15, {}},
      {"sink star", {1, 2, 3, 4}, {{1, 4, 1}, {2, 4, 1}, {3, 4, 1}}, 3, 15, {{1, {1, 2, 3, 4}}}},
      // The star carries the sink's initial label: its position decides the star's number.
      {"sink star, sink visited last", {5, 1, 2, 3, 4}, {{1, 4, 1}, {2, 4, 1}, {3, 4, 1}}, 1, 15,
       {{1, {5}}, {2, {1, 2, 3, 4}}}},
      {"sink star, sink visited first", {4, 5, 1, 2, 3}, {{1, 4, 1}, {2, 4, 1}, {3, 4, 1}}, 1, 15,
       {{1, {1, 2, 3, 4}}, {2, {5}}}},
      {"mutual pair dropped at 3", {1, 2}, {{1, 2, 1}, {2, 1, 1}}, 3, 15, {}},
      {"mutual pair kept at 2", {1, 2}, {{1, 2, 1}, {2, 1, 1}}, 2, 15, {{1, {1, 2}}}},
      {"negative weight still votes", {1, 2}, {{1, 2, -5}}, 0, 15, {{1, {1, 2}}}},
      {"no pass", {1, 2}, {{1, 2, 1}}, 1, 0, {{1, {1}}, {2, {2}}}},
      {"heavier vote wins", {1, 2, 3}, {{1, 2, 1}, {1, 3, 2}}, 1, 15, {{1, {2}}, {2, {1, 3}}}},
      {"equal votes: the label met last wins", {1, 2, 3}, {{1, 3, 1}, {1, 2, 1}}, 1, 15, {{1, {1, 2}}, {2, {3}}}},
      {"targets outside the snapshot are ignored", {1, 2}, {{1, 99, 7}, {1, 2, 1}}, 1, 15, {{1, {1, 2}}}},
      {"ids too spread for an array of positions", {1, 1ull << 40, 1ull << 41, 1ull << 42},
       {{1, 1ull << 42, 1}, {1ull << 40, 1ull << 42, 1}, {1ull << 41, 1ull << 42, 1}, {1ull << 42, 7, 1}}, 3, 15,
       {{1, {1, 1ull << 40, 1ull << 41, 1ull << 42}}}},
      {"dense ids visited out of order", {3, 1, 2}, {{1, 2, 1}, {3, 1, 1}}, 1, 15, {{1, {1, 2, 3}}}},
      {"larger than the graph drops all", {1, 2, 3}, {{1, 2, 1}, {3, 2, 1}}, 4, 15, {}},
  };
  for (const KnownGraph& c : cases) {
    SCOPED_TRACE(c.name);
    const LeidenResult r = run_leiden(snapshot_of(c.nodes, c.edges), c.min_size, c.max_iterations);
    EXPECT_EQ(groups(r), c.expected);
    expect_sizes_agree(r);
    EXPECT_TRUE(r.centroids.empty());
  }
}

// Node 1 splits its vote equally between two sinks. Tallies seeded afresh in each pass could pick
// either sink each time and so change something in every pass up to max_iterations; tallies in the
// order of the node's edges pick the same one every time, and a pass without change ends the loop.
TEST(CommunitiesTest, ATieDoesNotKeepTheLoopGoing) {
  const Ids nodes = {1, 2, 3};
  const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  const LeidenResult toward_3 = run_leiden(snapshot_of(nodes, {{1, 2, 1}, {1, 3, 1}}), 1, unbounded);
  EXPECT_EQ(groups(toward_3), (std::map<std::uint32_t, std::set<std::uint64_t>>{{1, {2}}, {2, {1, 3}}}));
  const LeidenResult toward_2 = run_leiden(snapshot_of(nodes, {{1, 3, 1}, {1, 2, 1}}), 1, unbounded);
  EXPECT_EQ(groups(toward_2), (std::map<std::uint32_t, std::set<std::uint64_t>>{{1, {1, 2}}, {2, {3}}}));
  // A ring of mutual ties settles as well.
  EdgeList ring;
  for (std::uint64_t i = 1; i <= 6; ++i) {
    ring.emplace_back(i, i % 6 + 1, 1.0f);
    ring.emplace_back(i % 6 + 1, i, 1.0f);
  }
  const LeidenResult settled = run_leiden(snapshot_of({1, 2, 3, 4, 5, 6}, ring), 1, unbounded);
  expect_sizes_agree(settled);
  EXPECT_EQ(run_leiden(snapshot_of({1, 2, 3, 4, 5, 6}, ring), 1, unbounded).node_community, settled.node_community);
}

TEST(CommunitiesTest, SnapshotCopiesLiveNodesAndOutEdgesInOrder) {
  storage::MemTable<float> table(2);
  add_nodes(table, {1, 2, 3, 4});
  link(table, 1, 3, "x", 2.0f);
  link(table, 1, 2, "y", -1.0f);
  link(table, 3, 1, "x", 0.5f);
  ASSERT_TRUE(table.delete_node(4).has_value());
  const AdjacencySnapshot s = snapshot_adjacency(table);
  EXPECT_EQ(std::set<std::uint64_t>(s.node_ids.begin(), s.node_ids.end()), (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.node_ids.size(), 3u);
  using Pairs = std::vector<std::pair<std::uint64_t, float>>;
  EXPECT_EQ(s.adjacency.at(1), (Pairs{{3, 2.0f}, {2, -1.0f}}));
  EXPECT_EQ(s.adjacency.at(3), (Pairs{{1, 0.5f}}));
  EXPECT_FALSE(s.adjacency.contains(2) && !s.adjacency.at(2).empty());
  EXPECT_TRUE(snapshot_adjacency(storage::MemTable<float>(2)).node_ids.empty());
}

template <class T>
class CentroidTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
TYPED_TEST_SUITE(CentroidTest, ElementTypes);

// Means of the members' values (u64: the numbers, not their bits); members without a vector do not
// count, and a community with none gets no centroid.
TYPED_TEST(CentroidTest, MeansOfMemberVectors) {
  storage::MemTable<TypeParam> table(2);
  add_node(table, 1, {1, 8});
  add_node(table, 2, {3, 0});
  add_node(table, 3, {5, 4});
  add_node(table, 4, {2, 2});
  LeidenResult r;
  r.node_community = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 1}, {10, 3}};
  r.community_sizes = {{1, 4}, {2, 1}, {3, 1}};
  r.num_clusters = 3;
  compute_centroids(r, member_vectors(table, r));
  EXPECT_EQ(r.centroids.size(), 2u);
  EXPECT_EQ(r.centroids.at(1), (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(r.centroids.at(2), (std::vector<float>{2.0f, 2.0f}));
  EXPECT_FALSE(r.centroids.contains(3));
}

TEST(CentroidTest, NoVectorsNoCentroidsAndSumsInDoubles) {
  LeidenResult r;
  r.node_community = {{1, 1}, {2, 1}, {3, 1}};
  compute_centroids(r, {.dim = 2});
  EXPECT_TRUE(r.centroids.empty());
  // 2^24 + 1 is lost in a float sum but not in a double one.
  compute_centroids(r, {.dim = 1, .communities = {1, 1, 1}, .values = {16777216.0f, 1.0f, 1.0f}});
  EXPECT_FLOAT_EQ(r.centroids.at(1)[0], 16777218.0f / 3.0f);
}

}  // namespace
}  // namespace dazevizer::graph
