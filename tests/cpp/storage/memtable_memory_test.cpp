// Memory estimates and capacity reservation of the memory table.
#include <gtest/gtest.h>

#include "memtable_test_support.hpp"
#include "storage/capacity.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;

TEST(MemTableMemoryTest, NewTableReservationEstimate) {
  MemTable<float> table(4);
  EXPECT_EQ(table.estimated_memory_bytes(), 0u);
  EXPECT_EQ(*table.estimate_reserve_bytes(10), 10u * 4 * 4 + 10 * 192 + 10 * 64 + 10 * 16);
  EXPECT_EQ(*table.estimate_reserve_bytes(0), 0u);
  ASSERT_TRUE(table.try_reserve_for_insert(10).has_value());
  EXPECT_EQ(*table.estimate_reserve_bytes(10), 0u);
  EXPECT_EQ(table.estimated_memory_bytes(), 0u);  // reserving changes no content
  EXPECT_GE(map_capacity(table.payloads()), 10u);
  EXPECT_GE(table.slot_tags().capacity(), 10u);
  // Ten inserts then need no growth of any reserved container.
  const auto payload_slots = table.payloads().capacity();
  const auto id_slots = table.id_to_slot().capacity();
  const auto delta = table.vec_pool().delta_capacity();
  insert_nodes(table, 1, 10);
  EXPECT_EQ(table.payloads().capacity(), payload_slots);
  EXPECT_EQ(table.id_to_slot().capacity(), id_slots);
  EXPECT_EQ(table.vec_pool().delta_capacity(), delta);
}

TEST(MemTableMemoryTest, ReserveZeroTouchesNothing) {
  MemTable<float> table(4);
  ASSERT_TRUE(table.try_reserve_for_insert(0).has_value());
  EXPECT_EQ(table.payloads().capacity(), 0u);
  EXPECT_EQ(table.slot_ids().capacity(), 0u);
  EXPECT_EQ(table.vec_pool().delta_capacity(), 0u);
}

// Each product and then the sum are checked, in this order; the first overflow names its part.
TEST(MemTableMemoryTest, OverflowNamesTheFirstPart) {
  MemTable<std::uint64_t> words(4);
  EXPECT_EQ(words.estimate_reserve_bytes(std::uint64_t{1} << 62).error(),
            IlvarenError::capacity_allocation_failed("向量增量层容量计算溢出"));
  MemTable<f16> halves(1);
  EXPECT_EQ(halves.estimate_reserve_bytes(std::uint64_t{1} << 63).error(),
            IlvarenError::capacity_allocation_failed("向量增量层容量计算溢出"));
  EXPECT_EQ(halves.estimate_reserve_bytes(std::uint64_t{1} << 62).error(),
            IlvarenError::capacity_allocation_failed("Payload 映射容量计算溢出"));
  EXPECT_EQ(halves.estimate_reserve_bytes(std::uint64_t{1} << 56).error(),
            IlvarenError::capacity_allocation_failed("核心容器容量计算溢出"));
}

TEST(MemTableMemoryTest, ReservationFailuresNameTheContainer) {
  MemTable<float> table(4);
  EXPECT_EQ(table.try_reserve_for_insert(std::uint64_t{1} << 62).error(),
            IlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  const auto huge = table.try_reserve_for_insert(std::uint64_t{1} << 60);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text().rfind("向量增量层预留失败: ", 0), 0u) << huge.error().text();
  EXPECT_EQ(table.estimated_memory_bytes(), 0u);
}

// The estimate counts the delta rows, payload texts and values, edges, slots, ids and label pairs.
TEST(MemTableMemoryTest, EstimateCountsEachPart) {
  MemTable<float> table(4);
  ASSERT_TRUE(table.insert_with_id(1, row<float>(1, 4), J(R"({"a":"bc"})")).has_value());
  ASSERT_TRUE(table.insert_with_id(2, row<float>(2, 4), J("7")).has_value());
  ASSERT_TRUE(table.link(1, 2, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(2, 1, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(2, 2, "y", 1.0f).has_value());
  const std::uint64_t vectors = 4 * 8;
  const std::uint64_t payloads = std::string_view(R"({"a":"bc"})").size() + estimate_json_memory(J(R"({"a":"bc"})")) + 1 + 32;
  const std::uint64_t edges = 3 * 40;
  const std::uint64_t slots = 2 * 8 + 2 * 16;
  const std::uint64_t labels = 3 * 16;
  EXPECT_EQ(table.estimated_memory_bytes(), vectors + payloads + edges + slots + labels);
  // The merged cache counts too: the same rows in a pool that holds one.
  VecPool<float> rows(4);
  for (std::uint64_t slot = 0; slot < 2; ++slot) rows.push(*table.vec_pool().get(slot));
  rows.rebuild_merged_cache();
  table.adopt_rows(std::move(rows));
  EXPECT_EQ(table.estimated_memory_bytes(), vectors * 2 + payloads + edges + slots + labels);
}

TEST(MemTableMemoryTest, EstimateCountsTheIndexAndTheTextIndex) {
  MemTable<float> table(4);
  insert_nodes(table, 1, 5);
  const std::uint64_t base = table.estimated_memory_bytes();
  install_index(table);
  EXPECT_EQ(table.estimated_memory_bytes(), base + table.tarvik_index()->stats().memory_bytes);
  table.drop_tarvik();
  table.mutable_text_index().add_keyword(1, "alpha");
  table.mutable_text_index().add_text(2, "one two");
  EXPECT_GT(table.estimated_memory_bytes(), base + 8 + 2 * 16);
}

}  // namespace
}  // namespace dazevizer::storage
