// Reads: absent ids are no error, incoming edges come sorted, weights read back as written, and a
// 16-bit database hands out its vectors widened exactly.
#include <gtest/gtest.h>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// Each test starts from a fresh two-dimensional float database holding nodes 1, 3, 7 and 9, each
// with vector {id, 1} and payload {"id": id}, so ids 0, 2 and 4 to 6 name no node.
class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_ok(dir_ / "db.idb", config_of(2));
    for (std::uint64_t id : {1, 3, 7, 9}) ASSERT_TRUE(db_->insert_with_id(id, vec({float(id), 1}), json::Value{{"id", id}}));
  }
  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// Three kinds of absence are checked together: 0 and 2 were never inserted, and 9 is deleted after
// linking to 1.
TEST_F(ReadsTest, IdsThatNameNoLiveNodeReadAsAbsent) {
  ASSERT_TRUE(db_->link(9, 1, "x", 1.0f));
  ASSERT_TRUE(db_->delete_node(9));
  for (std::uint64_t id : {0ull, 2ull, 9ull}) {
    EXPECT_FALSE(db_->get(id).has_value()) << id;
    EXPECT_FALSE(db_->get_payload(id).has_value()) << id;
    EXPECT_TRUE(db_->get_edges(id).empty()) << id;
    EXPECT_TRUE(db_->get_incoming_edges(id).empty()) << id;
    EXPECT_FALSE(db_->contains(id)) << id;
  }
  // Deleting 9 also removed its edge 9→1, so node 1 has no incoming edge left.
  EXPECT_TRUE(db_->get_incoming_edges(1).empty());  // the deleted node's edge went with it
  // Four inserted nodes minus the deleted 9 leaves 3.
  EXPECT_EQ(db_->node_count(), 3u);
  EXPECT_EQ(db_->all_node_ids().size(), db_->node_count());
}

// Links are made in an order unlike the expected one, so the result shows the sort and not the
// insertion order; "ab" falls between "a" and "b" because labels compare byte by byte and a prefix
// sorts first.
TEST_F(ReadsTest, IncomingEdgesAreSortedBySourceThenLabelBytesAndFilteredByLabel) {
  ASSERT_TRUE(db_->link(7, 1, "b", 1.0f));
  ASSERT_TRUE(db_->link(3, 1, "b", 1.0f));
  ASSERT_TRUE(db_->link(3, 1, "ab", 1.0f));
  ASSERT_TRUE(db_->link(3, 1, "a", 1.0f));
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& e : db_->get_incoming_edges(1)) order.emplace_back(e.source_id, e.label);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "a"}, {3, "ab"}, {3, "b"}, {7, "b"}}));
  // Filtering by label keeps the source order, 3 before 7.
  const auto only_b = db_->get_incoming_edges(1, "b");
  ASSERT_EQ(only_b.size(), 2u);
  EXPECT_EQ(only_b[0].source_id, 3u);
  EXPECT_EQ(only_b[1].source_id, 7u);
}

// The expected edges "z" then "a" follow insertion order, so outgoing edges are not sorted by
// label the way incoming ones are.
TEST_F(ReadsTest, GetCopiesTheWholeNodeWithEdgesInStoredOrder) {
  ASSERT_TRUE(db_->link(1, 7, "z", 0.5f));
  ASSERT_TRUE(db_->link(1, 3, "a", 0.25f));
  auto node = db_->get(1);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vector, vec({1, 1}));
  EXPECT_EQ(*node->payload, (json::Value{{"id", 1}}));
  EXPECT_EQ(node->edges, (std::vector<Edge>{{"z", 7, 0.5f}, {"a", 3, 0.25f}}));
  EXPECT_EQ(db_->get_edges(1), node->edges);
}

// For example, 0.123456789f shows as 0.123457, and 2.5e-7f shows as 0.0 because it falls below the
// sixth decimal.
TEST(DisplayWeight, StoredWeightsReadBackRoundedToSixDecimals) {
  struct Row {
    float stored;
    double shown;
  };
  const Row rows[] = {{0.1f, 0.1}, {0.123456789f, 0.123457}, {-0.1f, -0.1}, {2.5e-7f, 0.0}, {1.0f, 1.0}};
  for (const Row& row : rows) EXPECT_EQ(display_weight(row.stored), row.shown) << row.stored;
}

// 0.1 has no exact half-float form and 65504 is the largest finite half-float, so each value is
// compared with the widened stored value, not the original float.
TEST(ReadsHalfFloat, VectorsWidenExactly) {
  testing::TempDir dir;
  auto db = open_ok<f16>(dir / "h.idb", config_of(3));
  const std::vector<f16> stored{f16_from_f32(0.1f), f16_from_f32(-2.0f), f16_from_f32(65504.0f)};
  auto id = db->insert(stored, nullptr);
  ASSERT_TRUE(id);
  auto node = db->get(*id);
  ASSERT_TRUE(node);
  ASSERT_EQ(node->vector.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f16_to_f32(node->vector[i]), f16_to_f32(stored[i]));
}

}  // namespace
}  // namespace dazevizer::database
