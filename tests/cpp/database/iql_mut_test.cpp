// Query-language mutations: CREATE, SET, DELETE and DETACH DELETE as one transaction, the refused
// mutation whose MATCH passes the row cap, and all-or-nothing under a power cut at every I/O call.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class IqlMutTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(path(), config_of(2)); }
  std::string path() const { return dir_ / "db.idb"; }
  MutationResult mutate(std::string_view text) {
    auto result = db_->iql_mut(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().display());
    return result ? std::move(*result) : MutationResult{};
  }
  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(IqlMutTest, CreateReturnsItsNewIdsAndLinksThem) {
  const auto one = mutate("CREATE (a {name: 'Alice', age: 30})");
  EXPECT_EQ(one.affected, 1u);
  EXPECT_EQ(one.created_ids, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(db_->get(1)->vector, (std::vector<float>{0, 0}));
  EXPECT_EQ(db_->get_payload(1), (json::Value{{"age", 30}, {"name", "Alice"}}));
  const auto two = mutate("CREATE (x {k: 1})-[:knows {weight: 0.5}]->(y {k: 2})");
  EXPECT_EQ(two.affected, 3u);
  EXPECT_EQ(two.created_ids, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_EQ(db_->get_edges(2).size(), 1u);
  EXPECT_EQ(db_->get_edges(2)[0], (Edge{"knows", 3, 0.5f}));
  // A bound CREATE node is not created again; only the first row's bindings are used.
  const auto bound = mutate("MATCH (a {name: 'Alice'}) CREATE (a)-[:likes]->(b {k: 3})");
  EXPECT_EQ(bound.created_ids, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(db_->get_edges(1)[0], (Edge{"likes", 4, 1.0f}));
  // A query statement changes nothing.
  const auto query = mutate("MATCH (a) RETURN a");
  EXPECT_EQ(query.affected, 0u);
  EXPECT_TRUE(query.created_ids.empty());
}

TEST_F(IqlMutTest, SetAndDeleteApplyToEveryMatchedRow) {
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(db_->insert_with_id(id, vec({1, 0}), json::Value{{"g", 1}}));
  ASSERT_TRUE(db_->insert_with_id(4, vec({1, 0}), json::Value("not an object")));
  ASSERT_TRUE(db_->link(1, 2, "L", 1.0f));
  ASSERT_TRUE(db_->link(1, 3, "L", 1.0f));
  ASSERT_TRUE(db_->link(1, 4, "L", 1.0f));
  // Node 1 is bound in three rows: each assignment counts per row, the payload ends the same.
  const auto set = mutate("MATCH (a {id: 1})-[:L]->(b) SET a.x == 1, a.y == 2");
  EXPECT_EQ(set.affected, 6u);
  EXPECT_EQ(db_->get_payload(1), (json::Value{{"g", 1}, {"x", 1}, {"y", 2}}));
  EXPECT_EQ(mutate("MATCH (n {id: 4}) SET n.x == 1").affected, 1u);
  EXPECT_EQ(db_->get_payload(4), json::Value("not an object"));
  EXPECT_EQ(mutate("MATCH (n {g: 9}) DELETE n").affected, 0u);
  const auto deleted = mutate("MATCH (a)-[:L]->(b) DETACH DELETE a, b");
  EXPECT_EQ(deleted.affected, 4u);
  EXPECT_EQ(db_->node_count(), 0u);
}

TEST_F(IqlMutTest, ParseErrorsAndIdExhaustionAreRefused) {
  const auto parse = db_->iql_mut("SET a.x == 1");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().kind(), ErrorKind::QueryParse);
  // The largest usable id is taken, so the next CREATE has no id left: nothing is logged.
  ASSERT_TRUE(db_->insert_with_id(UINT64_MAX - 1, vec({1, 0}), json::Value::object()));
  const std::string log_before = file_bytes(path() + ".wal");
  const auto exhausted = db_->iql_mut("CREATE (a), (b)");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(file_bytes(path() + ".wal"), log_before);
}

TEST_F(IqlMutTest, AMatchPastTheRowCapIsRefusedBeforeAnythingIsLogged) {
  std::vector<std::vector<float>> vectors(5001, vec({1, 0}));
  std::vector<json::Value> payloads(5001, json::Value{{"g", 1}});
  ASSERT_TRUE(db_->batch_insert(std::move(vectors), std::move(payloads)));
  const std::string log_before = file_bytes(path() + ".wal");
  for (const char* text : {"MATCH (n {g: 1}) SET n.g == 2", "MATCH (n) DELETE n"}) {
    const auto refused = db_->iql_mut(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().kind(), ErrorKind::QueryExecution);
    EXPECT_NE(refused.error().display().find("row cap of 5000 rows"), std::string::npos);
  }
  EXPECT_EQ(file_bytes(path() + ".wal"), log_before);
  EXPECT_EQ(db_->node_count(), 5001u);
  // A CREATE uses only the first row of its MATCH, so it still runs.
  EXPECT_EQ(mutate("MATCH (n {g: 1}) CREATE (n)-[:to]->(m)").created_ids.size(), 1u);
}

TEST(IqlMutCrash, APowerCutAtEveryCallLeavesAllOrNoneOfACreate) {
  std::string create = "CREATE ";
  for (int i = 0; i < 100; ++i) create += (i ? ", " : "") + std::string("(n") + std::to_string(i) + " {i: " + std::to_string(i) + "})";
  std::uint64_t cuts = 0;
  for (std::uint64_t k = 1;; ++k) {
    storage::fs::FaultFs fs;
    auto db = open_ok("data/db.idb", config_of(2, AccessMode::ReadWrite, SyncMode::Full), fs);
    ASSERT_NE(db, nullptr);
    fs.power_cut_at_call(k);
    const auto result = db->iql_mut(create);
    const bool struck = fs.is_powered_off();
    db.reset();
    fs.reboot();
    auto reopened = open_ok("data/db.idb", config_of(2, AccessMode::ReadWrite, SyncMode::Full), fs);
    ASSERT_NE(reopened, nullptr) << "cut at call " << k;
    const auto count = reopened->node_count();
    EXPECT_TRUE(count == 0 || count == 100) << "cut at call " << k << ": " << count << " nodes";
    if (result) {
      EXPECT_EQ(count, 100u) << "acknowledged, cut at call " << k;
    }
    if (!struck) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 0u);  // the statement does I/O, and every call of it was cut once
}

}  // namespace
}  // namespace dazevizer::database
