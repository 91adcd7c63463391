// The text and property index operations through the engine: property-index lookups agree with a
// scan by the filter's equality and are not kept across a reopen; text additions for missing nodes
// change nothing; keywords are matched only after the rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/engine_test_support.hpp"
#include "database/locks.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

json::Value j(std::string_view text) { return *json::read(text).value(); }

class IndexOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(path(), config_of(2)); }
  std::string path() const { return dir_ / "db.idb"; }

  // The ids the property index lists for field = value, sorted; the index answers nothing for a key
  // it never listed, which for an indexed field means none.
  std::vector<std::uint64_t> lookup(const std::string& field, const json::Value& value) const {
    auto guard = read_or_recover(db_->memtable()->lock);
    auto ids = db_->memtable()->table.find_by_property_index(field, value);
    std::vector<std::uint64_t> sorted;
    if (ids) sorted.assign(ids->begin(), ids->end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // The ids whose payload holds field = value at its top level, by the filter's equality, sorted.
  std::vector<std::uint64_t> scan(const std::string& field, const json::Value& value) const {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id : db_->all_node_ids()) {
      const json::OwnedValue payload = *db_->get_payload(id);
      if (payload->is_object() && payload->contains(field) && json::equal(payload->at(field), value)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool indexed(const std::string& field) const {
    auto guard = read_or_recover(db_->memtable()->lock);
    return db_->memtable()->table.indexed_fields().contains(field);
  }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// Values whose lookups are compared with the scan, among them the kinds JSON keeps apart.
std::vector<json::Value> probe_values() {
  return {json::Value(1),         json::Value(1.0),     json::Value(-1),       json::Value(2),
          json::Value("1"),       json::Value("text"),  json::Value(nullptr),  json::Value(true),
          j("[1,2]"), j("[2,1]"), j("[1.0,2]"),
          j("{\"a\":1}"), json::Value(42)};
}

TEST_F(IndexOpsTest, LookupsAgreeWithAScanBeforeAndAfterWrites) {
  const std::vector<json::Value> payloads = {
      j(R"({"v":1})"),         j(R"({"v":1.0})"),
      j(R"({"v":-1})"),        j(R"({"v":1,"w":2})"),
      j(R"({"v":"1"})"),       j(R"({"v":"text"})"),
      j(R"({"v":null})"),      j(R"({"v":true})"),
      j(R"({"v":[1,2]})"),     j(R"({"v":[2,1]})"),
      j(R"({"v":[1.0,2]})"),   j(R"({"v":{"a":1}})"),
      j(R"({"other":1})"),     j(R"([{"v":1}])"),
      j(R"("v")"),             j(R"({"x":{"v":1}})"),
      j(R"({"v.w":1})"),
  };
  for (const auto& payload : payloads) ASSERT_TRUE(db_->insert(vec({1, 2}), payload));
  ASSERT_TRUE(db_->create_index("v"));
  for (const auto& value : probe_values()) EXPECT_EQ(lookup("v", value), scan("v", value)) << value.dump();
  // Only top-level members count, and the name is not split at dots.
  EXPECT_EQ(lookup("v", json::Value(1)).size(), 2u);

  // The index follows inserts, payload updates, patches and deletes.
  ASSERT_TRUE(db_->update_payload(1, j(R"({"v":2})")));
  ASSERT_TRUE(db_->patch_payload(3, [](const json::Value&) -> Result<json::Value> {
    return j(R"({"v":1})");
  }));
  ASSERT_TRUE(db_->delete_node(4));
  ASSERT_TRUE(db_->insert(vec({1, 2}), j(R"({"v":null})")));
  for (const auto& value : probe_values()) EXPECT_EQ(lookup("v", value), scan("v", value)) << value.dump();
}

// A batch giving the indexed field many new values, several nodes each: the key table grows while the
// batch is prepared, moving the lists found for the inserts before; each node must land on its own.
TEST_F(IndexOpsTest, ABatchAddingManyKeysListsEveryNodeUnderItsOwnValue) {
  ASSERT_TRUE(db_->create_index("v"));
  ASSERT_TRUE(db_->insert(vec({1, 2}), j(R"({"v":0})")));
  constexpr std::uint64_t kKeys = 40;
  constexpr std::uint64_t kNodesPerKey = 5;
  std::vector<std::vector<float>> vectors;
  std::vector<json::Value> payloads;
  for (std::uint64_t i = 0; i < kKeys * kNodesPerKey; ++i) {
    vectors.push_back(vec({1, 2}));
    payloads.push_back(json::Value::object({{"v", i % kKeys}}));
  }
  const auto ids = db_->batch_insert(std::move(vectors), std::move(payloads));
  ASSERT_TRUE(ids);
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    std::vector<std::uint64_t> expected = key == 0 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{};
    for (std::uint64_t i = key; i < ids->size(); i += kKeys) expected.push_back((*ids)[i]);
    EXPECT_EQ(lookup("v", json::Value(key)), expected) << key;
  }
}

TEST_F(IndexOpsTest, CreateIsANoOpOnAnIndexedFieldAndDropThenCreateRebuilds) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), j(R"({"v":1})")));
  ASSERT_TRUE(db_->create_index("v"));
  // Writes keep the index current; a second create neither rebuilds nor checks it.
  ASSERT_TRUE(db_->create_index("v"));
  EXPECT_EQ(lookup("v", json::Value(1)), (std::vector<std::uint64_t>{1}));
  ASSERT_TRUE(db_->drop_index("v"));
  ASSERT_TRUE(db_->drop_index("never-indexed"));
  EXPECT_FALSE(indexed("v"));
  ASSERT_TRUE(db_->update_payload(1, j(R"({"v":5})")));
  ASSERT_TRUE(db_->create_index("v"));
  EXPECT_EQ(lookup("v", json::Value(5)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(lookup("v", json::Value(1)), (std::vector<std::uint64_t>{}));
}

TEST_F(IndexOpsTest, PropertyIndexesAreNotKeptAcrossAReopen) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), j(R"({"v":1})")));
  ASSERT_TRUE(db_->create_index("v"));
  ASSERT_TRUE(db_->flush());
  ASSERT_TRUE(db_->insert(vec({3, 4}), j(R"({"v":1})")));  // replayed from the log
  ASSERT_TRUE(db_->close());
  db_.reset();
  db_ = open_ok(path(), config_of(2));
  ASSERT_TRUE(db_);
  EXPECT_EQ(db_->node_count(), 2u);
  EXPECT_FALSE(indexed("v"));
  {
    auto guard = read_or_recover(db_->memtable()->lock);
    EXPECT_FALSE(db_->memtable()->table.find_by_property_index("v", json::Value(1)).has_value());
  }
  ASSERT_TRUE(db_->create_index("v"));
  EXPECT_EQ(lookup("v", json::Value(1)), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(IndexOpsTest, TextAdditionsSkipMissingNodesAndKeywordsMatchAfterTheRebuild) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value::object()));
  const auto text_index = [&]() -> const index::TextIndex& { return db_->memtable()->table.text_index(); };

  ASSERT_TRUE(db_->index_text(99, "ghost words"));
  ASSERT_TRUE(db_->index_keyword(99, "Ghost"));
  EXPECT_TRUE(text_index().holds_nothing());

  ASSERT_TRUE(db_->index_keyword(1, "Matcha"));
  ASSERT_TRUE(db_->index_text(1, "whisk matcha powder into hot milk"));
  EXPECT_TRUE(text_index().search_ac("a cup of matcha please").empty());  // not before the rebuild
  ASSERT_TRUE(db_->build_text_index());
  const auto matched = text_index().search_ac("a cup of matcha please");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched.begin()->first, 1u);
  EXPECT_EQ(text_index().doc_count(), 1u);
  EXPECT_FALSE(text_index().search_bm25("milk", 1.2f, 0.75f).empty());
}

}  // namespace
}  // namespace dazevizer::database
