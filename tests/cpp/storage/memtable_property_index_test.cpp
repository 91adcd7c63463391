// The property index: lookups that cannot answer (absent) against answers with no ids (empty), and
// the upkeep through inserts, payload updates, deletes, create and drop.
#include <gtest/gtest.h>

#include <optional>

#include "memtable_test_support.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;

// The ids listed, or nothing for an absent result.
std::optional<std::vector<std::uint64_t>> lookup(const MemTable<float>& table, std::string_view field,
                                                 const json::Value& value) {
  // A null result means the index cannot answer; it is kept apart from an empty list of ids.
  const auto ids = table.find_by_property_index(field, value);
  if (!ids) return std::nullopt;
  // Copied into a vector so results compare with their order.
  return std::vector<std::uint64_t>(ids->begin(), ids->end());
}

using Ids = std::vector<std::uint64_t>;

MemTable<float> colored() {
  MemTable<float> table(1);
  // The integer 1 and the float 1.0 are stored as distinct values.
  EXPECT_TRUE(table.insert_with_id(1, std::vector<float>{1}, J(R"({"color":"red","size":1})")).has_value());
  EXPECT_TRUE(table.insert_with_id(2, std::vector<float>{1}, J(R"({"color":"blue","size":1.0})")).has_value());
  return table;
}

TEST(MemTablePropertyIndexTest, AbsentUnlessIndexedAndListed) {
  MemTable<float> table = colored();
  EXPECT_EQ(lookup(table, "color", J(R"("red")")), std::nullopt);  // not indexed yet
  table.create_index("color");
  EXPECT_EQ(lookup(table, "color", J(R"("red")")), Ids{1});
  // An indexed field with a value no node has is absent, not empty.
  EXPECT_EQ(lookup(table, "color", J(R"("green")")), std::nullopt);
  EXPECT_EQ(lookup(table, "size", J("1")), std::nullopt);
  // Keys keep integers and floats apart.
  table.create_index("size");
  EXPECT_EQ(lookup(table, "size", J("1")), Ids{1});
  EXPECT_EQ(lookup(table, "size", J("1.0")), Ids{2});
}

TEST(MemTablePropertyIndexTest, EmptiedKeysAnswerWithNoIds) {
  MemTable<float> table = colored();
  table.create_index("color");
  ASSERT_TRUE(table.insert_with_id(3, std::vector<float>{1}, J(R"({"color":"red"})")).has_value());
  // Ids are listed in the order they were added.
  EXPECT_EQ(lookup(table, "color", J(R"("red")")), (Ids{1, 3}));
  ASSERT_TRUE(table.update_payload(1, J(R"({"color":"blue"})")).has_value());
  ASSERT_TRUE(table.delete_node(3).has_value());
  // Red keeps its key after its last ids left, so it answers empty rather than absent.
  EXPECT_EQ(lookup(table, "color", J(R"("red")")), Ids{});
  // Node 1 was appended to blue by the update, so it follows node 2.
  EXPECT_EQ(lookup(table, "color", J(R"("blue")")), (Ids{2, 1}));
}

TEST(MemTablePropertyIndexTest, OnlyTopLevelFieldsOfObjects) {
  MemTable<float> table(1);
  table.create_index("a.b");
  table.create_index("a");
  const std::vector<std::pair<std::uint64_t, const char*>> payloads = {
      {1, R"([{"a":1}])"}, {2, "5"}, {3, R"({"a":{"b":1}})"}, {4, R"({"a.b":1})"}, {5, R"({"a":[1,2]})"}, {6, "null"}};
  for (const auto& [id, text] : payloads) {
    ASSERT_TRUE(table.insert_with_id(id, std::vector<float>{1}, J(text)).has_value());
  }
  // "a.b" matches only a literal top-level key, never the nested path in node 3.
  EXPECT_EQ(lookup(table, "a.b", J("1")), Ids{4});
  EXPECT_EQ(lookup(table, "a", J(R"({"b":1})")), Ids{3});
  EXPECT_EQ(lookup(table, "a", J("[1,2]")), Ids{5});
  // A value inside an array is not a key of its own; only the whole array is.
  EXPECT_EQ(lookup(table, "a", J("1")), std::nullopt);
  // Only two payloads give a a value: node 3's object and node 5's array.
  EXPECT_EQ(table.property_index().at("a").size(), 2u);
}

TEST(MemTablePropertyIndexTest, CreateTwiceKeepsTheMapDropAndCreateRebuildsIt) {
  MemTable<float> table(1);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(table.insert_with_id(id, std::vector<float>{1}, J(R"({"k":"v"})")).has_value());
  }
  table.create_index("k");
  const Ids first = *lookup(table, "k", J(R"("v")"));
  ASSERT_TRUE(table.insert_with_id(7, std::vector<float>{1}, J(R"({"k":"v"})")).has_value());
  table.create_index("k");
  Ids expected = first;
  expected.push_back(7);
  // Node 7 was added by insert upkeep, and the second create kept the existing map.
  EXPECT_EQ(lookup(table, "k", J(R"("v")")), expected);

  table.drop_index("k");
  EXPECT_EQ(lookup(table, "k", J(R"("v")")), std::nullopt);
  EXPECT_FALSE(table.property_index().contains("k"));
  // Dropping an index that was never made does nothing.
  table.drop_index("never");
  ASSERT_TRUE(table.update_payload(7, J(R"({"k":"w"})")).has_value());
  table.create_index("k");
  // The rebuild reads the current payloads: nodes 1 to 6 still hold v, and node 7 now holds w.
  EXPECT_EQ(lookup(table, "k", J(R"("v")"))->size(), 6u);
  EXPECT_EQ(lookup(table, "k", J(R"("w")")), Ids{7});
}

// Building an index parses stored payloads and keeps their values; the memory estimate counts them.
TEST(MemTablePropertyIndexTest, CreateParsesStoredPayloads) {
  MemTable<float> table(1);
  // from_raw keeps the text as given, including the trailing spaces, under tag 0.
  table.adopt_slot(1, 0, *PayloadEntry::from_raw(R"({"k": "v"}  )"));
  table.adopt_slot(2, 0, *PayloadEntry::from_raw(R"([1,2])"));
  const std::uint64_t unparsed = table.estimated_memory_bytes();
  // The texts are 12 and 5 bytes, plus 8 bytes per slot id and 16 per id-map entry, for two nodes.
  EXPECT_EQ(unparsed, 12u + 5u + 2 * 8 + 2 * 16);  // texts, slot ids, id map
  table.create_index("k");
  EXPECT_EQ(lookup(table, "k", J(R"("v")")), Ids{1});
  // Node 2 has no field k, yet building the index parsed its payload and cached it.
  ASSERT_NE(table.payloads().at(2).cached_value(), nullptr);
  EXPECT_EQ(table.estimated_memory_bytes(),
            unparsed + estimate_json_memory(table.payloads().at(1).get()) + estimate_json_memory(table.payloads().at(2).get()));
}

}  // namespace
}  // namespace dazevizer::storage
