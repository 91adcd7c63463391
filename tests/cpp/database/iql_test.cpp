// The engine's query entry: parse errors, closed databases, read-only handles and rows that outlive
// the lock.
#include <gtest/gtest.h>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

class IqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_ok(dir_ / "db.idb", config_of(2));
    // Ids 1 to 3 are given explicitly, with vector {id, 1} and payload {k: id}. The single L edge
    // from 1 to 2, weight 0.5, makes MATCH (a)-[:L]->(b) yield exactly one row.
    for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(db_->insert_with_id(id, vec({float(id), 1}), json::Value{{"k", id}}));
    ASSERT_TRUE(db_->link(1, 2, "L", 0.5f));
  }
  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(IqlTest, RowsAreSelfContainedCopies) {
  auto rows = db_->iql("MATCH (a)-[:L]->(b) RETURN a, b");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  // The update and the delete happen after the query returned. The row must still show the values
  // captured then: payload k 1, vector {1, 1}, the edge weight 0.5, and node 2 as b even though it
  // is now deleted.
  ASSERT_TRUE(db_->update_payload(1, json::Value{{"k", 9}}));
  ASSERT_TRUE(db_->delete_node(2));
  const auto& a = *rows->front().at("a");
  EXPECT_EQ(*a.payload, (json::Value{{"k", 1}}));
  EXPECT_EQ(a.vector, (std::vector<float>{1, 1}));
  ASSERT_EQ(a.edges.size(), 1u);
  EXPECT_EQ(a.edges[0].weight, 0.5f);
  EXPECT_EQ(rows->front().at("b")->id, 2u);
}

TEST_F(IqlTest, ParseErrorsAndClosedDatabasesAreRefused) {
  const auto bad = db_->iql("MATCH (a RETURN a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::QueryParse);
  // A query with ORDER BY and LIMIT succeeds while the handle is open, so the refusal below comes
  // from the close alone.
  const auto budget = db_->iql("MATCH (a) RETURN a ORDER BY a.k LIMIT 1");
  ASSERT_TRUE(budget.has_value());
  ASSERT_TRUE(db_->close());
  const auto closed = db_->iql("MATCH (a) RETURN a");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(IqlTest, ReadOnlyHandlesAnswerQueries) {
  ASSERT_TRUE(db_->close());
  db_.reset();
  // The writer is closed and released first, so a read-only handle can open the same file. FIND
  // with a payload filter still reaches node 3 through it.
  auto reader = open_ok(dir_ / "db.idb", config_of(2, AccessMode::ReadOnly));
  ASSERT_NE(reader, nullptr);
  const auto rows = reader->iql("FIND {k: 3} RETURN n");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("n")->id, 3u);
}

}  // namespace
}  // namespace dazevizer::database
