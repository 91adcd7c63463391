// Upkeep of the derived structures: sign signatures and when they are stale, the Tarvik catch-up
// after a transaction (driven with the vector changes of the entry lists a commit logs), the fatigue map and the
// cold-page advice.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "memtable_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "storage/wal/entry.hpp"
#include "support/memory_walk.hpp"
#include "support/signatures.hpp"
#include "support/tarvik_access.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;
using Entries = std::vector<WalEntry<float>>;
using testing::signature_of;
using testing::words_of;

// The vector changes of a transaction's log entries, in order, as the engine's commit hands them on.
std::vector<VectorChange<float>> vector_changes(const Entries& entries) {
  using Kind = VectorChange<float>::Kind;
  std::vector<VectorChange<float>> changes;
  for (const auto& entry : entries) {
    if (const auto* insert = std::get_if<wal::Insert<float>>(&entry)) {
      changes.push_back({Kind::Insert, insert->id, insert->vector});
    } else if (const auto* update = std::get_if<wal::UpdateVector<float>>(&entry)) {
      changes.push_back({Kind::UpdateVector, update->id, update->vector});
    } else if (const auto* removal = std::get_if<wal::Delete>(&entry)) {
      changes.push_back({Kind::Delete, removal->id, {}});
    }
  }
  return changes;
}

TEST(BqSignatureTest, PositiveElementsSetBits) {
  const auto floats = signature_of<float>(std::vector<float>{-1.0f, 0.0f, 2.0f, -0.0f});
  EXPECT_EQ(floats[0], 4u);
  for (std::size_t j = 1; j < kBqSignatureWords; ++j) EXPECT_EQ(floats[j], 0u);
  EXPECT_EQ(signature_of<std::uint64_t>(std::vector<std::uint64_t>{0, 5, 0})[0], 2u);
  // f16: +1.0, a NaN, the smallest subnormal, -2.0.
  const std::vector<f16> halves = {f16::from_bits(0x3C00), f16::from_bits(0x7E00), f16::from_bits(0x0001),
                                   f16::from_bits(0xC000)};
  EXPECT_EQ(signature_of<f16>(halves)[0], 0b0101u);
  EXPECT_EQ(signature_of<float>(std::vector<float>{std::nanf("")})[0], 0u);
}

TEST(BqSignatureTest, EveryBinary16PatternAgreesWithItsWidenedValue) {
  std::vector<f16> all(65536);
  for (std::uint32_t b = 0; b < 65536; ++b) all[b] = f16::from_bits(static_cast<std::uint16_t>(b));
  for (std::size_t start = 0; start < all.size(); start += 3072) {
    const std::size_t n = std::min<std::size_t>(3072, all.size() - start);
    const auto s = signature_of<f16>(std::span<const f16>(all.data() + start, n));
    for (std::size_t i = 0; i < n; ++i) {
      const bool bit = (s[i / 64] >> (i % 64)) & 1;
      ASSERT_EQ(bit, f16_to_f32(all[start + i]) > 0.0f) << "bits " << start + i;
    }
  }
}

TEST(BqSignatureTest, OnlyTheFirst3072ElementsCount) {
  const std::vector<float> ones(5000, 1.0f);
  const auto s = signature_of<float>(ones);
  for (const std::uint64_t word : s) EXPECT_EQ(word, ~std::uint64_t{0});
  std::vector<float> tail(5000, 0.0f);
  std::fill(tail.begin() + 3072, tail.end(), 1.0f);
  tail[64 * 47 + 63] = 1.0f;
  const auto t = signature_of<float>(tail);
  EXPECT_EQ(t[47], std::uint64_t{1} << 63);
  for (std::size_t j = 0; j < 47; ++j) EXPECT_EQ(t[j], 0u);
}

// What a flush does before it writes the signature block.
template <class T>
const BqSignatures& signatures_to_save(MemTable<T>& table) {
  table.refresh_bq_signatures();
  EXPECT_FALSE(table.bq_signatures_stale());
  EXPECT_FALSE(table.bq_dirty());
  return table.bq_signatures();
}

TEST(BqSignatureTest, StaleAfterAppendUpdateDeleteAndSlotReuse) {
  MemTable<float> table(3);
  EXPECT_FALSE(table.bq_signatures_stale());
  ASSERT_TRUE(table.insert_with_id(1, std::vector<float>{1, -1, 1}, J("{}")).has_value());
  EXPECT_TRUE(table.bq_signatures_stale());  // a slot more than signatures
  ASSERT_TRUE(table.insert_with_id(2, std::vector<float>{-1, 1, 0}, J("{}")).has_value());
  EXPECT_EQ(signatures_to_save(table)[1][0], 0b010u);
  EXPECT_FALSE(table.bq_signatures_stale());
  ASSERT_TRUE(table.update_vector(1, std::vector<float>{0, 0, 1}).has_value());
  EXPECT_EQ(signatures_to_save(table)[0][0], 0b100u);

  ASSERT_TRUE(table.delete_node(2).has_value());
  EXPECT_EQ(signatures_to_save(table)[1][0], 0u);
  // The new node lands in the freed slot: its signature must be what the next save writes.
  ASSERT_TRUE(table.insert_with_id(3, std::vector<float>{5, 5, -5}, J("{}")).has_value());
  ASSERT_EQ(table.id_to_slot().at(3), 1u);
  EXPECT_TRUE(table.bq_signatures_stale());
  EXPECT_EQ(words_of(signatures_to_save(table)[1]), signature_of<float>(std::vector<float>{5, 5, -5}, 1));
}

// Inserts each followed by a refresh, as writes and searches in turn do: the array moves only when
// its room doubles, and it never holds more than twice the slots.
TEST(BqSignatureTest, RoomGrowsGeometricallyWhileTheCountFollowsTheSlots) {
  MemTable<float> table(2);
  std::set<const std::uint64_t*> homes;
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    ASSERT_TRUE(table.insert_with_id(id, std::vector<float>{float(id % 3) - 1, 1}, J("{}")).has_value());
    table.refresh_bq_signatures();
    ASSERT_EQ(table.bq_signatures().size(), id);
    ASSERT_LE(table.bq_signatures().capacity(), 2 * id);
    homes.insert(table.bq_signatures().words().data());
  }
  EXPECT_LE(homes.size(), 11u);  // 1, 2, 4, ..., 1024
}

// Before a save the room is fitted to the slots and an eighth more when the slack a run of refreshes
// left passes a quarter, or when the save's own refresh would grow it; saves between a few inserts
// then leave the array where it is. The estimate counts the room.
TEST(BqSignatureTest, ASaveFitsTheRoomToTheSlotsAndTheEstimateCountsIt) {
  MemTable<float> table(2);
  const auto insert = [&](std::uint64_t id) {
    ASSERT_TRUE(table.insert_with_id(id, std::vector<float>{float(id % 3) - 1, 1}, J("{}")).has_value());
  };
  std::uint64_t id = 0;
  while (id < 600) {
    insert(++id);
    table.refresh_bq_signatures();
  }
  ASSERT_EQ(table.bq_signatures().capacity(), 1024u);
  // One word a slot at this dimension.
  const std::uint64_t unsigned_estimate = table.estimated_memory_bytes() - 1024 * 8;
  table.fit_bq_signatures();
  EXPECT_EQ(table.bq_signatures().capacity(), 675u);
  EXPECT_EQ(table.estimated_memory_bytes(), unsigned_estimate + 675 * 8);
  const std::uint64_t* home = table.bq_signatures().words().data();
  while (id < 675) {
    insert(++id);
    table.fit_bq_signatures();
    table.refresh_bq_signatures();
  }
  EXPECT_EQ(table.bq_signatures().words().data(), home);
  insert(++id);
  table.fit_bq_signatures();
  table.refresh_bq_signatures();
  EXPECT_EQ(table.bq_signatures().capacity(), 676u + 676 / 8);
  EXPECT_FALSE(table.bq_signatures_stale());
  EXPECT_EQ(table.estimated_memory_bytes(), testing::walked_memory_bytes(table));
}

TEST(BqSignatureTest, RebuildCoversTheSlotsAskedFor) {
  MemTable<std::uint64_t> table(2);
  ASSERT_TRUE(table.insert_with_id(1, std::vector<std::uint64_t>{1, 0}, J("{}")).has_value());
  table.rebuild_bq_signatures(3);  // slots past the pool get zero words
  ASSERT_EQ(table.bq_signatures().size(), 3u);
  EXPECT_EQ(table.bq_signatures()[0][0], 1u);
  EXPECT_EQ(words_of(table.bq_signatures()[2]), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(table.bq_signatures_stale());  // three signatures for one slot
}

// A committed transaction: the operations applied with the index suspended, then the catch-up with
// the entries in operation order, as the engine's commit does it.
class TxCatchUp : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDim = 8;

  TxCatchUp() : table(kDim) {}

  void apply(const Entries& entries) {
    {
      const auto pause = table.pause_tarvik_upkeep();
      apply_operations(entries);
    }
    table.catch_up_tarvik(vector_changes(entries));
  }

  void apply_operations(const Entries& entries) {
    for (const auto& entry : entries) {
      if (const auto* insert = std::get_if<wal::Insert<float>>(&entry)) {
        ASSERT_TRUE(table.insert_with_id(insert->id, insert->vector, J(insert->payload)).has_value());
      } else if (const auto* update = std::get_if<wal::UpdateVector<float>>(&entry)) {
        ASSERT_TRUE(table.update_vector(update->id, update->vector).has_value());
      } else if (const auto* removal = std::get_if<wal::Delete>(&entry)) {
        ASSERT_TRUE(table.delete_node(removal->id).has_value());
      } else if (const auto* link = std::get_if<wal::Link>(&entry)) {
        ASSERT_TRUE(table.link(link->src, link->dst, link->label, link->weight).has_value());
      }
    }
  }

  static wal::Insert<float> insert(std::uint64_t id) { return {id, signed_row(id, kDim), "{}"}; }
  static wal::UpdateVector<float> update(std::uint64_t id, std::uint64_t seed) { return {id, signed_row(seed, kDim)}; }

  // Nodes 1 .. n with an index over them.
  void start_with(std::uint64_t n) {
    Entries entries;
    for (std::uint64_t id = 1; id <= n; ++id) entries.push_back(insert(id));
    apply(entries);
    install_index(table);
  }

  MemTable<float> table;
};

TEST_F(TxCatchUp, WithoutAnIndexNothingIsBuilt) {
  Entries entries;
  for (std::uint64_t id = 1; id <= 40; ++id) entries.push_back(insert(id));
  apply(entries);
  EXPECT_FALSE(table.tarvik_index().has_value());
}

TEST_F(TxCatchUp, SmallTransactionStaysIncremental) {
  start_with(20);
  apply({insert(21), wal::TxCommit{5}, insert(22), wal::Link{21, 22, "x", 1.0f}, update(3, 99), wal::Delete{4}});
  ASSERT_TRUE(table.tarvik_index().has_value());
  const index::Tarvik& t = *table.tarvik_index();
  EXPECT_EQ(t.node_count(), 23u);   // two inserts and the updated vector
  EXPECT_EQ(t.change_count(), 4u);  // two inserts, the update's tombstone, the delete's tombstone
  EXPECT_TRUE(t.tombstoned(2));
  EXPECT_TRUE(t.tombstoned(3));
  expect_index_matches_table(table);
}

TEST_F(TxCatchUp, PastAQuarterTheIndexIsRebuiltFromTheLiveVectors) {
  start_with(20);
  Entries entries;
  for (std::uint64_t id = 21; id <= 30; ++id) entries.push_back(insert(id));
  const std::string out = logged([&] { apply(entries); });
  ASSERT_TRUE(table.tarvik_index().has_value());
  const index::Tarvik& t = *table.tarvik_index();
  EXPECT_EQ(t.node_count(), 30u);  // 30 < 4 * 10: rebuilt, so no changes are counted any more
  EXPECT_EQ(t.change_count(), 0u);
  EXPECT_EQ(t.stats().tombstone_count, 0u);
  expect_index_matches_table(table);
  EXPECT_FALSE(table.bq_signatures_stale());  // the rebuild refreshed them first
  EXPECT_NE(out.find("Tarvik 索引自动构建完成 (Tarvik index auto-built): 30 个节点，dim=8"), std::string::npos) << out;
}

TEST_F(TxCatchUp, DroppedMidwayIsRebuiltAtTheEnd) {
  start_with(8);
  // The third delete drops the index (8 < 12); the later entries find none; the end rebuilds.
  apply({wal::Delete{1}, wal::Delete{2}, wal::Delete{3}, insert(9), update(5, 50)});
  ASSERT_TRUE(table.tarvik_index().has_value());
  EXPECT_EQ(table.tarvik_index()->node_count(), 6u);
  EXPECT_EQ(table.tarvik_index()->change_count(), 0u);
  expect_index_matches_table(table);
  // The rebuilt index finds the updated vector under its own slot.
  const auto hits = table.tarvik_index()->search(signed_row(50, kDim), 1, [&](std::uint64_t slot, std::vector<float>& b) {
    b = row_at(table, slot);
    return std::span<const float>(b);
  });
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, 5u);
}

TEST_F(TxCatchUp, DeleteThenReinsertInOneBatch) {
  start_with(12);
  apply({wal::Delete{5}, insert(5)});
  const index::Tarvik& t = *table.tarvik_index();
  EXPECT_EQ(t.node_count(), 13u);
  EXPECT_EQ(t.change_count(), 2u);
  EXPECT_TRUE(t.tombstoned(4));
  const std::uint32_t fresh = *t.node_of(5);
  EXPECT_EQ(fresh, 12u);
  EXPECT_FALSE(t.tombstoned(fresh));
  EXPECT_EQ(t.slot_of(fresh), table.id_to_slot().at(5));
  expect_index_matches_table(table);
}

TEST_F(TxCatchUp, InsertThenDeleteGoesInUnderSlotZeroAndIsTombstoned) {
  start_with(12);
  apply({insert(99), wal::Delete{99}});
  const index::Tarvik& t = *table.tarvik_index();
  const std::uint32_t node = *t.node_of(99);
  EXPECT_EQ(t.slot_of(node), 0u);
  EXPECT_TRUE(t.tombstoned(node));
  EXPECT_EQ(t.change_count(), 2u);
}

TEST_F(TxCatchUp, UpdatesPastAQuarterRebuild) {
  start_with(8);
  apply({update(1, 11), update(2, 12)});  // 10 entries, 2 changes: kept
  EXPECT_EQ(table.tarvik_index()->node_count(), 10u);
  apply({update(3, 13)});  // 11 entries, 3 changes: 11 < 12, dropped and rebuilt
  ASSERT_TRUE(table.tarvik_index().has_value());
  EXPECT_EQ(table.tarvik_index()->node_count(), 8u);
  expect_index_matches_table(table);
}

TEST_F(TxCatchUp, IndexOutOfNodeIndicesIsRebuiltAtTheEnd) {
  start_with(6);
  edit_index(table, [](index::Tarvik& t) { index::TarvikTestAccess::set_node_count(t, index::kEmptySlot); });
  apply({insert(7), update(2, 20)});
  ASSERT_TRUE(table.tarvik_index().has_value());
  EXPECT_EQ(table.tarvik_index()->node_count(), 7u);
  expect_index_matches_table(table);
}

TEST_F(TxCatchUp, AboveTheIndexDimensionNoIndexIsBuilt) {
  MemTable<float> wide(index::kTarvikMaxDim + 1);
  std::vector<float> v(wide.dim(), 1.0f);
  ASSERT_TRUE(wide.insert_with_id(1, v, J("{}")).has_value());
  // A stand-in index whose one entry the delete tombstones, which calls for a rebuild.
  index::Tarvik stand_in(8);
  std::uint64_t seed = 1;
  ASSERT_TRUE(stand_in.insert(signed_row(1, 8), 1, 0, seed).has_value());
  wide.install_tarvik(std::move(stand_in));
  wide.catch_up_tarvik(vector_changes({wal::Delete{1}}));
  EXPECT_FALSE(wide.tarvik_index().has_value());
}

TEST(FatigueTest, LevelsBehindTheirOwnLock) {
  MemTable<float> table(1);
  EXPECT_EQ(table.get_fatigue(7), 0u);
  table.fatigue().update([](FatigueMap::Levels& levels) { levels[7] = 3; });
  EXPECT_EQ(table.get_fatigue(7), 3u);
  std::thread reader([&] { EXPECT_EQ(table.get_fatigue(7), 3u); });
  reader.join();
  table.fatigue().clear();
  EXPECT_EQ(table.get_fatigue(7), 0u);
}

TEST(FatigueTest, PoisonedLockReadsAsZero) {
  MemTable<float> table(1);
  table.fatigue().update([](FatigueMap::Levels& levels) { levels[7] = 3; });
  EXPECT_THROW(table.fatigue().update([](FatigueMap::Levels&) { throw InvariantViolation("in the middle"); }),
               InvariantViolation);
  EXPECT_EQ(table.get_fatigue(7), 0u);
}

// The main file keeps no payload signatures: loaded slots pass every mask until a search signs them.
// Signing must give what an insert computes, whatever the stored spelling, keep it in the slot, and
// keep no parsed value for good.
TEST(PayloadSignatureTest, SigningLoadedPayloadsGivesTheInsertSignaturesAndKeepsNoParse) {
  // Some spellings only the reader settles: names out of order or repeated, a surrogate pair.
  const std::vector<std::string> stored = {R"({"category":"c1","n":5})", R"( { "b" : [true, null], "s":"x\u00e9" } )",
                                           "7", "null", R"({"deep":{"k":1.5}})", R"({"b":1,"a":{"x":2},"a":3})",
                                           R"({"e":"\ud83d\ude00","n":1e300})"};
  MemTable<float> table(2);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    table.adopt_slot(i + 1, std::nullopt, *PayloadEntry::from_raw(stored[i]));
  }
  table.add_free_slot();
  table.adopt_slot(9, std::nullopt, PayloadEntry::from_value(J(R"({"cached":true})")));
  const std::uint64_t memory = table.estimated_memory_bytes();
  const auto sign = [&](std::uint64_t slot, std::uint64_t id) {
    EXPECT_EQ(table.payload_tag(slot), kUnhashedPayloadTag);
    EXPECT_FALSE(table.payload_signed(slot));
    const std::uint64_t signature = table.sign_loaded_payload(slot, *table.payload_of(id));
    EXPECT_EQ(table.payload_tag(slot), signature);
    EXPECT_TRUE(table.payload_signed(slot));
    return signature;
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(sign(i, i + 1), payload_signature(**json::read(stored[i]))) << stored[i];
    EXPECT_EQ(table.payload_of(i + 1)->cached_value(), nullptr) << stored[i];
  }
  EXPECT_EQ(table.slot_tags()[stored.size()], 0u);  // the free slot
  EXPECT_EQ(sign(stored.size() + 1, 9), payload_signature(J(R"({"cached":true})")));
  EXPECT_EQ(table.estimated_memory_bytes(), memory);
  EXPECT_EQ(table.payload_signings(), stored.size() + 1);
}

// {"tags": [0, 1, ...]} with just enough numbers that every bit of its signature is set.
std::string saturated_payload() {
  std::string text = R"({"tags":[0)";
  for (int n = 1; payload_signature(**json::read(text + "]}")) != kUnhashedPayloadTag; ++n) {
    text += "," + std::to_string(n);
  }
  return text + "]}";
}

// A signature of all ones is a signature like any other: whether a slot's is made is kept apart from
// its value. A loaded slot is signed once; a write gives a loaded slot its signature, made.
TEST(PayloadSignatureTest, AnAllOnesSignatureIsMadeOnceAndWritesMakeLoadedSlotsSignatures) {
  const std::string saturated = saturated_payload();
  MemTable<float> table(2, 4);
  VecPool<float> rows(2);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    table.adopt_slot(id, std::nullopt, *PayloadEntry::from_raw(id == 2 ? "{}" : saturated));
    rows.push(row<float>(id, 2));
  }
  table.adopt_rows(std::move(rows));
  for (std::uint64_t slot = 0; slot < 3; ++slot) EXPECT_FALSE(table.payload_signed(slot)) << slot;

  EXPECT_EQ(table.sign_loaded_payload(0, *table.payload_of(1)), kUnhashedPayloadTag);
  EXPECT_TRUE(table.payload_signed(0));
  ASSERT_TRUE(table.update_payload(2, J(saturated)).has_value());
  EXPECT_TRUE(table.payload_signed(1));
  EXPECT_EQ(table.payload_tag(1), kUnhashedPayloadTag);
  // The freed slot of a node never signed is refilled by an insert, which signs its payload.
  ASSERT_TRUE(table.delete_node(3).has_value());
  ASSERT_TRUE(table.insert_with_id(4, row<float>(4, 2), J(R"({"a":1})")).has_value());
  ASSERT_EQ(table.slot_ids()[2], 4u);
  EXPECT_TRUE(table.payload_signed(2));
  EXPECT_EQ(table.payload_tag(2), payload_signature(J(R"({"a":1})")));
  ASSERT_TRUE(table.insert_with_id(5, row<float>(5, 2), J(saturated)).has_value());
  EXPECT_TRUE(table.payload_signed(3));
  EXPECT_EQ(table.payload_signings(), 1u);
}

// A table over a mapped vector file of `rows` rows, as a loader would assemble it.
MemTable<float> mapped_table(fs::FaultFs& fs, std::uint64_t rows, std::uint64_t dim) {
  std::string bytes;
  MemTable<float> table(dim, rows + 1);
  for (std::uint64_t slot = 0; slot < rows; ++slot) {
    const std::vector<float> r = row<float>(slot + 1, dim);
    bytes.append(reinterpret_cast<const char*>(r.data()), r.size() * sizeof(float));
    table.adopt_slot(slot + 1, std::nullopt, PayloadEntry::from_value(J("{}")));
  }
  fs.set_file_bytes("db.vec", bytes);
  table.adopt_rows(std::move(*VecPool<float>::open_mapped(fs, "db.vec", dim, rows)));
  return table;
}

// Linux discards a private mapping's changes on this advice: it is given only while none exist.
TEST(ColdPagesTest, AdviceNeverLosesAnUpdatedRow) {
  fs::FaultFs fs;
  MemTable<float> table = mapped_table(fs, 4, 4);
  ASSERT_TRUE(table.update_vector(2, std::vector<float>{9, 9, 9, 9}).has_value());
  const std::string out = logged([&] { table.advise_cold_vectors_dontneed(); });
  EXPECT_EQ(row_at(table, 1),
            (std::vector<float>{9, 9, 9, 9}));
  EXPECT_EQ(out.find("madvise"), std::string::npos);

  fs::FaultFs clean_fs;
  MemTable<float> clean = mapped_table(clean_fs, 4, 4);
  const std::string advised = logged([&] { clean.advise_cold_vectors_dontneed(); });
  EXPECT_EQ(row_at(clean, 1), row<float>(2, 4));
  EXPECT_NE(advised.find("[VecPool] madvise(DONTNEED)：释放 0 MB 冷页 (releasing cold pages)"), std::string::npos)
      << advised;
}

TEST(ColdPagesTest, WithoutAMappingNothingHappens) {
  MemTable<float> table(4);
  insert_nodes(table, 1, 3);
  const std::string out = logged([&] { table.advise_cold_vectors_dontneed(); });
  EXPECT_TRUE(out.empty()) << out;
}

}  // namespace
}  // namespace dazevizer::storage
