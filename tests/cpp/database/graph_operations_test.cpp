// The engine's graph operations: each answers from the table, the registered ones refuse once close
// has begun (before looking at their arguments), the walk keeps answering, and read-only handles
// run them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
using Ids = std::vector<std::uint64_t>;

graph::ReachabilityConfig outgoing(std::uint64_t max_depth, std::uint64_t budget = 10000) {
  return graph::ReachabilityConfig{std::nullopt, 1, max_depth, budget, graph::TraversalDirection::Outgoing};
}

// Keeps the order that the result set reports, so the comparisons below check order as well as
// membership.
Ids targets(const graph::ReachableSet& results) {
  Ids ids;
  for (std::size_t i = 0; i < results.size(); ++i) ids.push_back(results.target_id(i));
  return ids;
}

class GraphOperationsTest : public ::testing::Test {
 protected:
  std::string db_path() const { return dir_ / "db.idb"; }

  // Nodes 1 .. 5; edges 1 → 2, 1 → 3, 2 → 4, 4 → 1 (label "e"), 3 → 5 (label "f").
  std::unique_ptr<Database<float>> open_graph() {
    auto db = open_ok(db_path(), config_of(2));
    const std::vector<std::vector<float>> rows = {{1, 0}, {1, 1}, {0, 1}, {3, 1}, {2, 0}};
    for (std::uint64_t id = 1; id <= rows.size(); ++id) {
      // Each payload carries its own id, so a test can tell which row a result came from.
      EXPECT_TRUE(db->insert_with_id(id, rows[id - 1], json::Value{{"n", id}}));
    }
    // The edge 4 → 1 closes the cycle 1 → 2 → 4 → 1, which the walks have to get through.
    for (const auto& [src, dst] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {1, 3}, {2, 4}, {4, 1}}) {
      EXPECT_TRUE(db->link(src, dst, "e", 1.0f));
    }
    EXPECT_TRUE(db->link(3, 5, "f", 2.0f));
    return db;
  }

  testing::TempDir dir_;
};

TEST_F(GraphOperationsTest, AnswerFromTheTable) {
  auto db = open_graph();
  // Depth 1 from node 1 reaches 2 and 3, and depth 2 adds 4 (through 2) and 5 (through 3). Node 1
  // would come back through 4 only at depth 3.
  const auto reached = db->reachable(1, outgoing(2));
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(targets(*reached), (Ids{2, 3, 4, 5}));
  // Four nodes are reachable but the budget is 3, so the walk fails instead of returning a partial
  // set.
  const auto over = db->reachable(1, outgoing(2, 3));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            IlvarenError::query_execution("Reachability 超过最大访问节点预算 3").display());
  EXPECT_EQ(db->reachable(9, outgoing(1)).error(), IlvarenError::node_not_found(9));

  const std::vector<float> query = {1, 0};
  // The candidates include the absent id 9 and a repeated 1, yet exactly two results come back.
  // Query (1,0) has cosine 1 with node 1 (1,0) and with node 5 (2,0), and cosine 0 with node 3
  // (0,1).
  const auto ranked = db->search_graph_first(query, Ids{3, 1, 5, 9, 1}, 2, 100000);
  ASSERT_TRUE(ranked.has_value());
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].id, 1u);  // cosine 1, ties with 5: the smaller id first
  EXPECT_EQ((*ranked)[1].id, 5u);
  EXPECT_EQ(*(*ranked)[0].payload, (json::Value{{"n", 1}}));
  // The query's length is checked even when the candidate list is empty and the count is zero.
  EXPECT_EQ(db->search_graph_first(std::vector<float>{1}, Ids{}, 0, 0).error(), IlvarenError::dimension_mismatch(2, 1));

  EXPECT_EQ(db->neighbors(1, 2, std::nullopt), (Ids{2, 3, 4, 5}));
  // The label filter drops 5, because the only edge into it, 3 → 5, is labelled "f".
  EXPECT_EQ(db->neighbors(1, 2, std::vector<std::string>{"e"}), (Ids{2, 3, 4}));
}

// With no size threshold every node lands in a community; each centroid is its members' mean.
TEST_F(GraphOperationsTest, CommunitiesWithAndWithoutCentroids) {
  auto db = open_graph();
  const auto all = db->leiden_cluster(1, 15, true);
  ASSERT_TRUE(all.has_value());
  std::map<std::uint32_t, std::set<std::uint64_t>> groups;
  for (const auto& [id, community] : all->node_community) groups[community].insert(id);
  // The cluster count must equal the number of distinct community numbers in the assignment.
  EXPECT_EQ(all->num_clusters, groups.size());
  std::set<std::uint64_t> everyone;
  for (const auto& [community, members] : groups) {
    everyone.insert(members.begin(), members.end());
    ASSERT_TRUE(all->centroids.contains(community));
    std::vector<double> mean(2, 0.0);
    for (const std::uint64_t id : members) {
      const auto node = db->get(id);
      // The mean is summed in double and then narrowed to float, so the comparison allows float
      // rounding.
      for (std::size_t i = 0; i < 2; ++i) mean[i] += node->vector[i] / static_cast<double>(members.size());
    }
    EXPECT_FLOAT_EQ(all->centroids.at(community)[0], static_cast<float>(mean[0]));
    EXPECT_FLOAT_EQ(all->centroids.at(community)[1], static_cast<float>(mean[1]));
  }
  EXPECT_EQ(everyone, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));

  // Without centroids, the assignment is the same and the centroid map stays empty.
  const auto bare = db->leiden_cluster(1, 15, false);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->node_community, all->node_community);
  EXPECT_TRUE(bare->centroids.empty());
  // With a size threshold of 6 and only five nodes in the graph, the result has no communities.
  const auto none = db->leiden_cluster(6, 15, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->num_clusters, 0u);
  EXPECT_TRUE(none->centroids.empty());
}

TEST_F(GraphOperationsTest, RegisteredOperationsRefuseOnceClosedTheWalkDoesNot) {
  auto db = open_graph();
  ASSERT_TRUE(db->close());
  const IlvarenError closed = IlvarenError::database_closed();
  // Arguments that would fail on their own still report the closed database first.
  EXPECT_EQ(db->reachable(99, graph::ReachabilityConfig{std::nullopt, 3, 1, 0, graph::TraversalDirection::Both}).error(),
            closed);
  EXPECT_EQ(db->search_graph_first(std::vector<float>{1}, Ids{1}, 0, 0).error(), closed);
  EXPECT_EQ(db->leiden_cluster(3, 15, true).error(), closed);
  // The walk still answers after close: depth 1 from node 1 gives 2 and 3.
  EXPECT_EQ(db->neighbors(1, 1, std::nullopt), (Ids{2, 3}));
}

// Every node's incoming edges, worked out from the outgoing lists alone, sorted as get_incoming_edges
// sorts them.
std::map<std::uint64_t, std::vector<IncomingEdge>> incoming_from_out_edges(const Database<float>& db) {
  // Inverts every outgoing list, so each edge src → dst is filed under dst with its source.
  std::map<std::uint64_t, std::vector<IncomingEdge>> into;
  for (const std::uint64_t src : db.all_node_ids()) {
    for (const Edge& e : db.get_edges(src)) into[e.target_id].push_back(IncomingEdge{e.label, src, e.target_id, e.weight});
  }
  for (auto& [node, edges] : into) {
    std::sort(edges.begin(), edges.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
      return a.source_id != b.source_id ? a.source_id < b.source_id : a.label < b.label;
    });
  }
  return into;
}

void expect_incoming_agrees(const Database<float>& db, std::string_view after) {
  const auto expected = incoming_from_out_edges(db);
  for (const std::uint64_t id : db.all_node_ids()) {
    const auto it = expected.find(id);
    // A node that no edge points at must return an empty list, not be missing.
    EXPECT_EQ(db.get_incoming_edges(id), it == expected.end() ? std::vector<IncomingEdge>{} : it->second)
        << "node " << id << " after " << after;
  }
}

// The incoming edges come from an index of their own; it holds exactly the stored edges through
// writes, a transaction, the log's replay, the load of the main file and a compaction.
TEST_F(GraphOperationsTest, IncomingEdgesAgreeWithTheStoredEdgesAcrossReopens) {
  auto db = open_graph();
  // A fixed seed makes the random write sequence repeat on every run.
  std::mt19937_64 rng(11);
  const auto some = [&] { return std::uint64_t{rng() % 5 + 1}; };
  const auto writes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::uint64_t src = some(), dst = some();
      // Labels are "l", "ll" or "lll", so links between the same pair can carry several labels.
      const std::string label(1 + rng() % 3, 'l');
      // About three writes in four add a link; the rest are split between removing every edge of a
      // pair and removing one label.
      if (rng() % 4 != 0) {
        (void)db->link(src, dst, label, static_cast<float>(rng() % 4));
      } else if (rng() % 2 == 0) {
        (void)db->unlink(src, dst);
      } else {
        (void)db->unlink_label(src, dst, label);
      }
    }
  };
  writes(60);
  // The flush puts the first batch in the main file and leaves the second only in the log, so the
  // reopen covers both loads.
  ASSERT_TRUE(db->flush());
  writes(60);
  TxBuilder<float> tx;
  tx.link(2, 2, "self", 2.0f);
  tx.link(3, 2, "l", 5.0f);
  tx.link(4, 2, "l", 1.0f);
  tx.link(2, 4, "ll", 1.0f);
  // Node 4 is deleted after links into it and out of it were added in the same transaction, so the
  // index must drop edges such as 4 → 2 and 2 → 4.
  tx.delete_node(4);
  tx.unlink_label(1, 2, "l");
  ASSERT_TRUE(db->commit_ops(std::move(tx).take()));
  expect_incoming_agrees(*db, "writes and a transaction");
  db.reset();
  db = open_ok(db_path(), config_of(2));  // the main file, then the log
  ASSERT_TRUE(db);
  expect_incoming_agrees(*db, "reopen");
  writes(40);
  // Compaction rewrites the stored edges; the index has to match them both before and after the
  // next reopen.
  ASSERT_TRUE(db->compact());
  expect_incoming_agrees(*db, "compaction");
  db.reset();
  db = open_ok(db_path(), config_of(2));
  ASSERT_TRUE(db);
  expect_incoming_agrees(*db, "reopen after compaction");
}

TEST_F(GraphOperationsTest, ReadOnlyHandlesRunThem) {
  // The writer is closed first, so the read-only handle opens saved files.
  ASSERT_TRUE(open_graph()->close());
  auto db = open_ok(db_path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_TRUE(db);
  EXPECT_EQ(targets(*db->reachable(1, outgoing(1))), (Ids{2, 3}));
  // The only candidate, 3, is returned for query (0,1), the same direction as node 3's vector.
  EXPECT_EQ(db->search_graph_first(std::vector<float>{0, 1}, Ids{3}, 1, 1)->front().id, 3u);
  EXPECT_EQ(db->leiden_cluster(1, 15, false)->node_community.size(), 5u);
  EXPECT_EQ(db->neighbors(3, 1, std::nullopt), (Ids{5}));
}

}  // namespace
}  // namespace dazevizer::database
