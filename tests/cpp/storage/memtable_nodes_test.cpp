// Node writes of the memory table: validation orders and texts, slot reuse, payload updates, deletes
// and the dirty-index rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "memtable_test_support.hpp"
#include "support/tarvik_access.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;

// The finiteness refusal text is compared whole, so both the float and f16 cases break if the
// table's message changes by a single character.
constexpr char kNonFinite[] =
    "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert rejected)";
// insert_with_id refuses this id with the id-space text, while apply_logged_insert accepts it.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// One row of a table-driven refusal check. The insert and update tests share it and compare kind
// and text separately.
struct Refusal {
  const char* name;
  std::uint64_t id;
  std::vector<float> vector;
  ErrorKind kind;
  std::string text;  // the error's text field (empty for kinds that carry numbers)
};

// A table with node 1 of dimension 3.
MemTable<float> table_with_one() {
  MemTable<float> table(3);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_TRUE(table.insert_with_id(1, std::vector<float>{1, 2, 3}, J("{}")).has_value());
  return table;
}

// Checks run in order: id 0, duplicate, dimension, finiteness, id space; the first one decides.
TEST(MemTableInsertTest, RefusalsInCheckOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case fails more than one check on purpose, so only the order decides the error. Id 0 with
  // {nan} has a wrong length and a NaN, and kMaxId with {inf,2,3} fails both finiteness and the id
  // space.
  const std::vector<Refusal> cases = {
      {"id 0 before the duplicate and dimension checks", 0, {nan}, ErrorKind::InvalidInput, "节点 ID 0 为内部保留值"},
      {"existing id before the dimension check", 1, {1, 2}, ErrorKind::NodeAlreadyExists, ""},
      {"dimension before finiteness", 2, {nan, 1}, ErrorKind::DimensionMismatch, ""},
      {"NaN", 2, {1, nan, 3}, ErrorKind::InvalidVector, kNonFinite},
      {"infinity", 2, {1, 2, -inf}, ErrorKind::InvalidVector, kNonFinite},
      {"finiteness before the id space", kMaxId, {inf, 2, 3}, ErrorKind::InvalidVector, kNonFinite},
      {"the last id", kMaxId, {1, 2, 3}, ErrorKind::InvalidInput, "节点 ID 空间已耗尽"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case keeps a case that wrongly inserts from changing the state the next
    // case starts from.
    MemTable<float> table = table_with_one();
    const auto validated = table.validate_insert_with_id(c.id, c.vector);
    const auto inserted = table.insert_with_id(c.id, c.vector, J("{\"a\":1}"));
    ASSERT_FALSE(validated.has_value());
    ASSERT_FALSE(inserted.has_value());
    // The dry-run validation and the real insert must report the same error, so callers can
    // validate first and rely on the result.
    EXPECT_EQ(validated.error(), inserted.error());
    EXPECT_EQ(inserted.error().kind(), c.kind);
    EXPECT_EQ(inserted.error().text(), c.text);
    // Nothing of a refused insert may remain: one payload, one slot and one pool row from node 1,
    // next_id 2 (1 + 1), and the single mutation of that first insert.
    EXPECT_EQ(table.payloads().size(), 1u);
    EXPECT_EQ(table.slot_ids().size(), 1u);
    EXPECT_EQ(table.vec_pool().slot_count(), 1u);
    EXPECT_EQ(table.next_id(), 2u);
    EXPECT_EQ(table.vector_mutation_count(), 1u);
  }
}

TEST(MemTableInsertTest, ErrorsCarryIdsAndDimensions) {
  MemTable<float> table = table_with_one();
  // Id 1 exists and the length is also wrong; the duplicate check runs first, so the error names
  // node 1 and no dimensions.
  const auto duplicate = table.insert_with_id(1, std::vector<float>{1}, J("null"));
  EXPECT_EQ(duplicate.error(), IlvarenError::node_already_exists(1));
  const auto short_vector = table.insert_with_id(2, std::vector<float>{1}, J("null"));
  // The dimension error carries the table's dimension first and the given length second.
  EXPECT_EQ(short_vector.error(), IlvarenError::dimension_mismatch(3, 1));
}

TEST(MemTableInsertTest, F16InfinityAndNanAreRefusedU64IsNotChecked) {
  MemTable<f16> halves(2);
  // In IEEE half precision, 0x7C00 and 0xFC00 are plus and minus infinity, and 0x7E00 and 0x7C01
  // are NaNs.
  for (const std::uint16_t bits : {0x7C00, 0xFC00, 0x7E00, 0x7C01}) {
    // Node 1 does not exist, yet the update reports InvalidVector, because finiteness is checked
    // before the node lookup.
    const auto r = halves.update_vector(1, std::vector<f16>{f16::from_bits(0x3C00), f16::from_bits(bits)});
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidVector) << bits;
    EXPECT_EQ(halves.insert_with_id(1, std::vector<f16>{f16::from_bits(bits), {}}, J("1")).error().text(), kNonFinite);
  }
  // 0x7BFF is the largest finite half, so the check rejects only non-finite values, not large
  // ones.
  EXPECT_TRUE(halves.insert_with_id(1, std::vector<f16>{f16::from_bits(0x7BFF), {}}, J("1")).has_value());

  MemTable<std::uint64_t> words(2);
  // Integer rows are stored as given, even a word with the bit pattern of a double infinity.
  EXPECT_TRUE(words.insert_with_id(1, std::vector<std::uint64_t>{kMaxId, 0x7FF0000000000000}, J("1")).has_value());
}

TEST(MemTableInsertTest, NextIdRisesAboveGivenIdsOnly) {
  MemTable<float> table(1);
  EXPECT_EQ(table.next_id(), 1u);
  ASSERT_TRUE(table.insert_with_id(10, std::vector<float>{1}, J("null")).has_value());
  // next_id becomes the given id plus one: 10 gives 11.
  EXPECT_EQ(table.next_id(), 11u);
  ASSERT_TRUE(table.insert_with_id(5, std::vector<float>{1}, J("null")).has_value());
  // A lower id never pulls next_id down.
  EXPECT_EQ(table.next_id(), 11u);
  // The last id is refused only while it is at or above next_id, which it always is.
  ASSERT_TRUE(table.insert_with_id(kMaxId - 1, std::vector<float>{1}, J("null")).has_value());
  // next_id now equals kMaxId, so kMaxId itself is still refused.
  EXPECT_EQ(table.next_id(), kMaxId);
}

// A logged insert is applied as it was logged; whether it is applied or refused, next_id passes its id.
TEST(MemTableInsertTest, LoggedInsertsSkipFinitenessAndIdSpaceChecks) {
  MemTable<float> table(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN is accepted here, where insert_with_id would refuse it.
  ASSERT_TRUE(table.apply_logged_insert(3, std::vector<float>{nan, 1}, J(R"({"a":1})")).has_value());
  EXPECT_TRUE(table.contains(3));
  EXPECT_EQ(table.next_id(), 4u);
  struct Case {
    std::uint64_t id;
    std::size_t length;
    IlvarenError error;
    std::uint64_t next_id;
  };
  const Case refusals[] = {
      {3, 2, IlvarenError::node_already_exists(3), 4},
      {0, 2, IlvarenError::invalid_input("节点 ID 0 为内部保留值"), 4},
      {10, 3, IlvarenError::dimension_mismatch(2, 3), 11},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.id);
    const auto applied = table.apply_logged_insert(c.id, std::vector<float>(c.length, 1.0f), J("null"));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(table.next_id(), c.next_id);
    // No refused logged insert adds a payload.
    EXPECT_EQ(table.payloads().size(), 1u);
  }
  // The refused duplicate of id 3 leaves the stored text of node 3 untouched.
  EXPECT_EQ(table.payloads().at(3).raw(), R"({"a":1})");
  // The last id is applied; id + 1 wraps to 0 and leaves next_id where it was.
  ASSERT_TRUE(table.apply_logged_insert(kMaxId, std::vector<float>{1, 2}, J("null")).has_value());
  EXPECT_TRUE(table.contains(kMaxId));
  EXPECT_EQ(table.next_id(), 11u);
  // Only the two applied inserts took slots, in the order they were applied.
  EXPECT_EQ(table.slot_ids(), (std::vector<std::uint64_t>{3, kMaxId}));
  // Refusals do not count as mutations: two applied inserts give 2.
  EXPECT_EQ(table.vector_mutation_count(), 2u);
}

TEST(MemTableInsertTest, FillsEveryPerSlotStructure) {
  MemTable<float> table(2);
  ASSERT_TRUE(table.insert_with_id(7, std::vector<float>{1, -2}, J(R"({"b":1,"a":[true,null]})")).has_value());
  EXPECT_TRUE(table.contains(7));
  EXPECT_EQ(table.id_to_slot().at(7), 0u);
  EXPECT_EQ(table.slot_ids(), std::vector<std::uint64_t>{7});
  std::uint64_t signature = 0;
  // The expected signature is hashed over the same payload with an empty prefix, accumulating into
  // a variable that starts at 0.
  flatten_and_hash_json("", J(R"({"b":1,"a":[true,null]})"), signature);
  EXPECT_EQ(table.slot_tags(), std::vector<std::uint64_t>{signature});
  // The stored text has its keys sorted, a before b, whatever order they were given in.
  EXPECT_EQ(table.payloads().at(7).raw(), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(row_at(table, 0), (std::vector<float>{1, -2}));
  EXPECT_EQ(table.vector_mutation_count(), 1u);
  // A plain insert does not mark the binary-quantization signatures dirty.
  EXPECT_FALSE(table.bq_dirty());
}

// Freed slots are reused last freed first; once none is left, inserts append.
TEST(MemTableSlotTest, ReuseOrder) {
  MemTable<float> table(2);
  insert_nodes(table, 1, 10);  // node i in slot i - 1
  ASSERT_TRUE(table.delete_node(4).has_value());  // slot 3
  ASSERT_TRUE(table.delete_node(8).has_value());  // slot 7
  // Freed slots are listed in the order they were freed.
  EXPECT_EQ(table.free_slots(), (std::vector<std::uint64_t>{3, 7}));
  insert_nodes(table, 20, 3);
  // Slot 7, freed last, is reused first.
  EXPECT_EQ(table.id_to_slot().at(20), 7u);
  EXPECT_EQ(table.id_to_slot().at(21), 3u);
  // With no freed slot left, the third insert appends after slots 0 to 9.
  EXPECT_EQ(table.id_to_slot().at(22), 10u);
  // All per-slot arrays grow together to 11 entries.
  EXPECT_EQ(table.vec_pool().slot_count(), 11u);
  EXPECT_EQ(table.slot_ids().size(), 11u);
  EXPECT_EQ(table.slot_tags().size(), 11u);
  EXPECT_TRUE(table.free_slots().empty());
  EXPECT_EQ(row_at(table, 7), row<float>(20, 2));
}

template <class T>
class MemTableTypedTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
TYPED_TEST_SUITE(MemTableTypedTest, ElementTypes);

// Every element type keeps rows, zeroes freed slots, reuses them and signs what it stores.
TYPED_TEST(MemTableTypedTest, WriteCycle) {
  using T = TypeParam;
  MemTable<T> table(5);
  insert_nodes(table, 1, 3);
  ASSERT_TRUE(table.update_vector(2, row<T>(40, 5)).has_value());
  ASSERT_TRUE(table.delete_node(1).has_value());
  // A deleted node's row is zeroed, whatever the element type.
  EXPECT_EQ(row_at(table, 0), std::vector<T>(5, element<T>(0)));
  insert_nodes(table, 9, 1);
  // Node 9 takes the slot freed by node 1.
  EXPECT_EQ(table.id_to_slot().at(9), 0u);
  EXPECT_EQ(row_at(table, 0), row<T>(9, 5));
  EXPECT_EQ(row_at(table, 1), row<T>(40, 5));
  ASSERT_TRUE(table.bq_signatures_stale());
  // The rebuild covers every row in the pool, freed ones included.
  table.rebuild_bq_signatures(table.vec_pool().slot_count());
  EXPECT_EQ(table.bq_signatures()[0][0], 0b11111u);  // every element of row() is positive
  // Three inserts, one update, one delete and one more insert give 6 mutations.
  EXPECT_EQ(table.vector_mutation_count(), 6u);
}

TEST(MemTableDeleteTest, FreesAndZeroesTheSlot) {
  MemTable<float> table(3);
  insert_nodes(table, 1, 2);
  table.create_index("n");
  const std::uint64_t tag = table.slot_tags()[0];
  // The signatures are refreshed first, so the dirty flag checked below can only come from the
  // delete.
  table.refresh_bq_signatures();
  ASSERT_TRUE(table.delete_node(1).has_value());
  EXPECT_FALSE(table.contains(1));
  EXPECT_FALSE(table.id_to_slot().contains(1));
  EXPECT_EQ(table.slot_ids()[0], 0u);
  EXPECT_EQ(table.slot_tags()[0], tag);  // a freed slot keeps its last payload signature
  EXPECT_EQ(table.free_slots(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(row_at(table, 0), std::vector<float>(3, 0.0f));
  EXPECT_TRUE(table.bq_dirty());
  // Two inserts and the delete give 3 mutations.
  EXPECT_EQ(table.vector_mutation_count(), 3u);
  // The lookup still answers, but no ids are listed after the delete.
  EXPECT_EQ(table.find_by_property_index("n", J("1"))->size(), 0u);

  EXPECT_EQ(table.delete_node(1).error(), IlvarenError::node_not_found(1));
  // A failed delete does not count as a mutation.
  EXPECT_EQ(table.vector_mutation_count(), 3u);
}

// An update checks the dimension and finiteness before it looks for the node.
TEST(MemTableUpdateVectorTest, RefusalsInCheckOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Refusal> cases = {
      {"dimension before the node", 9, {1}, ErrorKind::DimensionMismatch, ""},
      {"finiteness before the node", 9, {1, nan, 3}, ErrorKind::InvalidVector, kNonFinite},
      {"missing node", 9, {1, 2, 3}, ErrorKind::NodeNotFound, ""},
      {"finiteness of a live node", 1, {nan, 0, 0}, ErrorKind::InvalidVector, kNonFinite},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> table = table_with_one();
    const auto validated = table.validate_update_vector(c.id, c.vector);
    const auto updated = table.update_vector(c.id, c.vector);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(validated.error(), updated.error());
    EXPECT_EQ(updated.error().kind(), c.kind);
    EXPECT_EQ(updated.error().text(), c.text);
    // No refused update marks the signatures dirty or counts as a mutation.
    EXPECT_FALSE(table.bq_dirty());
    EXPECT_EQ(table.vector_mutation_count(), 1u);
  }
}

TEST(MemTableUpdateVectorTest, OverwritesTheSlotAndMarksSignaturesStale) {
  MemTable<float> table = table_with_one();
  // Refreshing first means the dirty flag below comes from the update.
  table.refresh_bq_signatures();
  ASSERT_TRUE(table.update_vector(1, std::vector<float>{4, 5, 6}).has_value());
  EXPECT_EQ(row_at(table, 0),
            (std::vector<float>{4, 5, 6}));
  EXPECT_TRUE(table.bq_dirty());
  EXPECT_EQ(table.vector_mutation_count(), 2u);
}

TEST(MemTableUpdatePayloadTest, ReplacesTextSignatureAndIndexEntries) {
  MemTable<float> table = table_with_one();
  table.create_index("color");
  ASSERT_TRUE(table.update_payload(1, J(R"({"color":"red"})")).has_value());
  // The second update must remove node 1's red entry and add a blue one.
  ASSERT_TRUE(table.update_payload(1, J(R"({"color":"blue","k":2})")).has_value());
  EXPECT_EQ(table.payloads().at(1).raw(), R"({"color":"blue","k":2})");
  std::uint64_t signature = 0;
  flatten_and_hash_json("", J(R"({"color":"blue","k":2})"), signature);
  EXPECT_EQ(table.slot_tags()[0], signature);
  // Red still answers, but with no ids.
  EXPECT_EQ(table.find_by_property_index("color", J(R"("red")"))->size(), 0u);
  EXPECT_EQ(table.find_by_property_index("color", J(R"("blue")"))->front(), 1u);
  // Payload updates do not count as vector mutations: the count stays at the 1 from the first
  // insert.
  EXPECT_EQ(table.vector_mutation_count(), 1u);
  EXPECT_FALSE(table.bq_dirty());

  EXPECT_EQ(table.update_payload(2, J("{}")).error(), IlvarenError::node_not_found(2));
}

// The index is dropped when more than a quarter of its entries changed, never at exactly a quarter.
TEST(MemTableDirtyIndexTest, QuarterThresholdOnInsert) {
  // With 7 nodes indexed, the added insert makes 8 entries. One earlier change gives 2 changes,
  // exactly a quarter, so the index is kept; two give 3 changes, more than a quarter, so it is
  // dropped.
  for (const auto& [changes_before, kept] : {std::pair{1u, true}, std::pair{2u, false}}) {
    MemTable<float> table(4);
    insert_nodes(table, 1, 7);
    install_index(table);
    edit_index(table, [&](index::Tarvik& t) {
      for (unsigned c = 0; c < changes_before; ++c) t.count_change();
    });
    insert_nodes(table, 8, 1);  // 8 entries, changes_before + 1 changes
    EXPECT_EQ(table.tarvik_index().has_value(), kept) << changes_before;
    if (kept) {
      EXPECT_EQ(table.tarvik_index()->node_count(), 8u);
      // The insert's own change is counted: 1 earlier plus 1.
      EXPECT_EQ(table.tarvik_index()->change_count(), 2u);
      expect_index_matches_table(table);
    }
  }
}

TEST(MemTableDirtyIndexTest, UpdateAndDeleteTombstoneThenDrop) {
  MemTable<float> table(4);
  insert_nodes(table, 1, 8);
  install_index(table);
  ASSERT_TRUE(table.update_vector(3, row<float>(30, 4)).has_value());
  EXPECT_EQ(table.tarvik_index()->node_count(), 9u);  // the new entry; the old one is tombstoned
  EXPECT_EQ(table.tarvik_index()->change_count(), 1u);
  // Node 3's new entry gets the next node index after entries 0 to 7.
  EXPECT_EQ(table.tarvik_index()->node_of(3), 8u);
  // Entry 2 held node 3's old vector.
  EXPECT_TRUE(table.tarvik_index()->tombstoned(2));
  expect_index_matches_table(table);
  ASSERT_TRUE(table.delete_node(5).has_value());
  EXPECT_EQ(table.tarvik_index()->change_count(), 2u);  // 9 entries, 2 changes: kept
  ASSERT_TRUE(table.delete_node(6).has_value());
  ASSERT_FALSE(table.tarvik_index().has_value());  // 9 entries, 3 changes: dropped
  // Without an index, writes go on and never create one.
  insert_nodes(table, 20, 3);
  ASSERT_TRUE(table.delete_node(20).has_value());
  EXPECT_FALSE(table.tarvik_index().has_value());
}

TEST(MemTableDirtyIndexTest, DroppingIsLoggedAtDebugLevel) {
  const std::string out = logged(
      [] {
        MemTable<float> table(4);
        insert_nodes(table, 1, 3);
        install_index(table);
        edit_index(table, [](index::Tarvik& t) { t.count_change(); });
        // 2 of 4 entries changed, more than a quarter, so this index is dropped.
        insert_nodes(table, 4, 1);  // 4 entries, 2 changes
        insert_nodes(table, 5, 3);
        // A second index is installed to see a drop caused by deletes.
        install_index(table);
        ASSERT_TRUE(table.delete_node(1).has_value());
        // 2 of 7 entries changed, more than a quarter, so this index is dropped too.
        ASSERT_TRUE(table.delete_node(2).has_value());  // 7 entries, 2 changes
      });
  EXPECT_NE(out.find(std::string(kTarvikDirtyChangesMessage)), std::string::npos);
  EXPECT_NE(out.find(std::string(kTarvikDegradedMessage)), std::string::npos);
}

TEST(MemTableDirtyIndexTest, SuspendedWritesLeaveTheIndexAlone) {
  MemTable<float> table(4);
  insert_nodes(table, 1, 4);
  install_index(table);
  {
    // Upkeep is suspended only while the returned guard lives, which ends at the closing brace.
    const auto pause = table.pause_tarvik_upkeep();
    insert_nodes(table, 5, 4);
    ASSERT_TRUE(table.update_vector(1, row<float>(9, 4)).has_value());
    ASSERT_TRUE(table.delete_node(2).has_value());
  }
  ASSERT_TRUE(table.tarvik_index().has_value());
  // The index still holds only the first four entries, with no changes counted.
  EXPECT_EQ(table.tarvik_index()->node_count(), 4u);
  EXPECT_EQ(table.tarvik_index()->change_count(), 0u);
  // The table counts every write, paused or not: 4 + 4 inserts, 1 update and 1 delete give 10.
  EXPECT_EQ(table.vector_mutation_count(), 10u);
}

// The index draws each node's level from the seed id * 0x9E3779B97F4A7C15, so equal histories give
// equal indexes.
TEST(MemTableDirtyIndexTest, IndexInsertUsesTheLevelSeedOfTheId) {
  EXPECT_EQ(tarvik_level_seed(1), 0x9E3779B97F4A7C15ULL);
  // The seed of 2 is twice the constant, wrapped modulo 2^64.
  EXPECT_EQ(tarvik_level_seed(2), 0x3C6EF372FE94F82AULL);
  MemTable<float> table(4);
  insert_nodes(table, 1, 30);
  install_index(table);
  // 8 changes of 38 entries is below a quarter (9.5), so the index survives.
  insert_nodes(table, 31, 8);  // 38 entries, 8 changes: kept
  ASSERT_TRUE(table.tarvik_index().has_value());
  // The expected index inserts every node in id order, with node index id - 1 and the same seed.
  index::Tarvik expected(4, {});
  for (std::uint64_t id = 1; id <= 38; ++id) {
    std::uint64_t seed = tarvik_level_seed(id);
    ASSERT_TRUE(expected.insert(row<float>(id, 4), id, id - 1, seed).has_value());
  }
  const index::Tarvik& got = *table.tarvik_index();
  ASSERT_EQ(got.node_count(), expected.node_count());
  for (std::uint32_t v = 0; v < got.node_count(); ++v) {
    EXPECT_EQ(got.level_of(v), expected.level_of(v)) << v;
    // Equal levels and equal level-0 rows at every node index show the two histories gave the same
    // graph.
    EXPECT_TRUE(std::ranges::equal(got.l0_row(v), expected.l0_row(v))) << v;
  }
}

// A 64-bit integer reaches the index by value, rounded to the nearest float.
TEST(MemTableDirtyIndexTest, U64VectorsReachTheIndexByValue) {
  MemTable<std::uint64_t> table(2);
  insert_nodes(table, 1, 4);
  install_index(table);
  // 2^24 + 1 is not representable as a float; it rounds to 2^24, which the expected row uses.
  ASSERT_TRUE(table.insert_with_id(5, std::vector<std::uint64_t>{3, (1ULL << 24) + 1}, J("1")).has_value());
  ASSERT_TRUE(table.tarvik_index().has_value());
  index::Tarvik expected(2, {});
  for (std::uint64_t id = 1; id <= 5; ++id) {
    std::vector<float> v = {3.0f, 16777216.0f};
    // Earlier rows go through the same float conversion as the table applies.
    if (id < 5) v = {static_cast<float>(row<std::uint64_t>(id, 2)[0]), static_cast<float>(row<std::uint64_t>(id, 2)[1])};
    std::uint64_t seed = tarvik_level_seed(id);
    ASSERT_TRUE(expected.insert(v, id, id - 1, seed).has_value());
  }
  EXPECT_TRUE(table.tarvik_index()->codes() == expected.codes());
}

// An index out of node indices refuses the insert; the table drops it and the write still succeeds.
TEST(MemTableDirtyIndexTest, IndexOutOfNodeIndicesIsDropped) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update_vector" : "insert");
    MemTable<float> table(4);
    insert_nodes(table, 1, 4);
    install_index(table);
    // Setting the node count to kEmptySlot makes the index's next insert fail.
    edit_index(table, [](index::Tarvik& t) { index::TarvikTestAccess::set_node_count(t, index::kEmptySlot); });
    if (update) {
      ASSERT_TRUE(table.update_vector(2, row<float>(9, 4)).has_value());
      EXPECT_EQ(row_at(table, 1), row<float>(9, 4));
    } else {
      insert_nodes(table, 5, 1);
      EXPECT_TRUE(table.contains(5));
    }
    EXPECT_FALSE(table.tarvik_index().has_value());
    // Four inserts and the write give 5 mutations, whether or not the index took the write.
    EXPECT_EQ(table.vector_mutation_count(), 5u);
  }
}

}  // namespace
}  // namespace dazevizer::storage
