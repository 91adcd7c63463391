// Memory estimates and capacity reservation of the memory table.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "memtable_test_support.hpp"
#include "storage/capacity.hpp"
#include "support/memory_walk.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;

// For 10 inserts at dimension 4 the estimate is 10*4*4 = 160 bytes of float rows plus 1920, 640
// and 160 for the per-insert containers, 2880 in all; once that capacity is reserved, the same
// request estimates zero.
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
  // Capacities are taken after the reservation so that the ten inserts below can be compared
  // against them.
  const auto id_slots = table.id_to_slot().capacity();
  const auto delta = table.vec_pool().delta_capacity();
  insert_nodes(table, 1, 10);
  EXPECT_EQ(table.payloads().capacity(), payload_slots);
  EXPECT_EQ(table.id_to_slot().capacity(), id_slots);
  EXPECT_EQ(table.vec_pool().delta_capacity(), delta);
}

// An empty request must allocate nothing, so every container keeps zero capacity.
TEST(MemTableMemoryTest, ReserveZeroTouchesNothing) {
  MemTable<float> table(4);
  ASSERT_TRUE(table.try_reserve_for_insert(0).has_value());
  EXPECT_EQ(table.payloads().capacity(), 0u);
  EXPECT_EQ(table.slot_ids().capacity(), 0u);
  EXPECT_EQ(table.vec_pool().delta_capacity(), 0u);
}

// Each product and then the sum are checked, in this order; the first overflow names its part.
TEST(MemTableMemoryTest, OverflowNamesTheFirstPart) {
  // At dimension 4 with 8-byte elements, 2^62 rows give 2^62*4*8 = 2^67 bytes, so the first
  // product, the delta layer, overflows before any other part is tried.
  MemTable<std::uint64_t> words(4);
  EXPECT_EQ(words.estimate_reserve_bytes(std::uint64_t{1} << 62).error(),
            IlvarenError::capacity_allocation_failed("向量增量层容量计算溢出"));
  // With 2-byte halves at dimension 1, 2^63 rows need 2^64 bytes, overflowing the delta product;
  // 2^62 rows fit there (2^63) but 2^62*192 overflows the payload map; 2^56 rows keep both earlier
  // products in range, so the core containers are the part reported.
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
  // 2^62 rows at dimension 4 overflow the size arithmetic itself, so the error comes before any
  // allocation is attempted.
  EXPECT_EQ(table.try_reserve_for_insert(std::uint64_t{1} << 62).error(),
            IlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  // 2^60 rows pass the arithmetic, so the failure comes from the delta layer's actual reservation,
  // whose error text carries a fixed prefix followed by the cause.
  const auto huge = table.try_reserve_for_insert(std::uint64_t{1} << 60);
  ASSERT_FALSE(huge.has_value());
  // rfind with position 0 only matches at the start, so this checks a prefix.
  EXPECT_EQ(huge.error().text().rfind("向量增量层预留失败: ", 0), 0u) << huge.error().text();
  // A failed reservation must leave the counted content untouched.
  EXPECT_EQ(table.estimated_memory_bytes(), 0u);
}

// The estimate counts the delta rows, payload texts and values, edges, slots, ids and label pairs; the
// incoming structures add nothing.
TEST(MemTableMemoryTest, EstimateCountsEachPart) {
  MemTable<float> table(4);
  // Two rows of 4 floats give vectors = 2*4*4 = 32; the second payload counts 1 byte of text plus
  // 32 for its value.
  ASSERT_TRUE(table.insert_with_id(1, row<float>(1, 4), J(R"({"a":"bc"})")).has_value());
  ASSERT_TRUE(table.insert_with_id(2, row<float>(2, 4), J("7")).has_value());
  // Three edges carry three label pairs; the third is a self-edge with its own label.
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
  // Index memory is taken from the index's own stats rather than recomputed here.
  EXPECT_EQ(table.estimated_memory_bytes(), base + table.tarvik_index()->stats().memory_bytes);
  table.drop_tarvik();
  table.mutable_text_index().add_keyword(1, "alpha");
  table.mutable_text_index().add_text(2, "one two");
  // Only a lower bound is checked, since the text index's exact cost is not derived here.
  EXPECT_GT(table.estimated_memory_bytes(), base + 8 + 2 * 16);
}

// The estimate comes from running figures; a random mix of every change that moves one of them must
// leave it equal to the walk of every structure after each step.
class RunningEstimate {
 public:
  // A seeded mt19937_64 makes each seed replay the same sequence of steps.
  explicit RunningEstimate(std::uint64_t seed) : rng_(seed) {}

  void run(std::uint64_t steps) {
    for (std::uint64_t i = 0; i < steps; ++i) {
      const std::string step = one_step();
      // ASSERT in a void helper returns from run at the first mismatch; the message names the step
      // kind and its index.
      ASSERT_EQ(table_.estimated_memory_bytes(), testing::walked_memory_bytes(table_)) << step << " at step " << i;
    }
  }

 private:
  // Modulo selection; n must be nonzero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // With no live node this returns 1, which may name a deleted or missing id; calls using it
  // discard their results, so failures are tolerated.
  std::uint64_t some_live() { return live_.empty() ? 1 : live_[pick(live_.size())]; }
  // Labels are 1 to 20 repeats of one of three letters, so equal labels recur and lengths vary.
  std::string some_label() { return std::string(1 + pick(20), static_cast<char>('a' + pick(3))); }
  std::string some_words() {
    static constexpr std::string_view kWords[] = {"red", "green", "blue", "a-much-longer-word-than-fits-inline", "x"};
    std::string text;
    // One to six words, each followed by a space, drawn from a list that mixes short and long
    // words.
    for (std::uint64_t n = 1 + pick(6); n > 0; --n) text += std::string(kWords[pick(5)]) + " ";
    return text;
  }
  json::Value some_payload() {
    // The string field is 0 to 199 characters, so payload sizes vary widely between updates.
    return J("{\"s\":\"" + std::string(pick(200), 'q') + "\",\"n\":" + std::to_string(pick(50)) + ",\"l\":[1,2," +
             std::to_string(pick(9)) + "]}");
  }

  std::string one_step() {
    // Of fourteen outcomes, inserts and links each take two; case 13 falls to default and drops
    // the index.
    switch (pick(14)) {
      case 0:
      case 1: {
        // next_id_ only grows, so ids are never reused after a delete.
        const std::uint64_t id = next_id_++;
        EXPECT_TRUE(table_.insert_with_id(id, memtable_test::signed_row(id, kDim), some_payload()).has_value());
        live_.push_back(id);
        return "insert";
      }
      case 2:
        (void)table_.update_payload(some_live(), some_payload());
        return "payload update";
      case 3: {
        if (live_.empty()) return "nothing";
        const std::uint64_t at = pick(live_.size());
        EXPECT_TRUE(table_.delete_node(live_[at]).has_value());
        // live_ is kept in step with the table so that later deletes always name an existing node.
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
        return "delete";
      }
      case 4:
      case 5:
        (void)table_.link(some_live(), some_live(), some_label(), static_cast<float>(pick(4)));
        return "link";
      case 6:
        (void)table_.unlink(some_live(), some_live());
        return "unlink";
      case 7:
        (void)table_.unlink_label(some_live(), some_live(), some_label());
        return "label unlink";
      case 8:
        table_.mutable_text_index().add_keyword(some_live(), some_words());
        return "keyword";
      case 9:
        table_.mutable_text_index().add_text(some_live(), some_words());
        return "text";
      case 10:
        (void)table_.update_vector(some_live(), memtable_test::signed_row(rng_(), kDim));
        return "vector update";
      case 11:
        // One time in three the index is rebuilt in bulk; otherwise it is built insert by insert.
        if (pick(3) == 0) {
          table_.rebuild_tarvik();
          return "bulk index build";
        }
        memtable_test::install_index(table_);
        return "index built insert by insert";
      case 12:
        table_.mutable_text_index().rebuild_runtime();
        table_.create_index("n");
        return "text runtime and property index";
      default:
        table_.drop_tarvik();
        return "index dropped";
    }
  }

  static constexpr std::uint64_t kDim = 8;
  std::mt19937_64 rng_;
  MemTable<float> table_{kDim};
  std::vector<std::uint64_t> live_;
  std::uint64_t next_id_ = 1;
};

TEST(MemTableMemoryTest, RunningEstimateEqualsTheWalkAfterEveryChange) {
  // Three seeds of 1500 steps each; SCOPED_TRACE reports which seed failed.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RunningEstimate(seed).run(1500);
  }
}

// Cells assembled from stored text count their text only; each first parse adds its value, whether
// a reader parses it or a property index does, and a cell replaced by a repeated id stops counting.
TEST(MemTableMemoryTest, RunningEstimateFollowsLazyParses) {
  MemTable<float> table(4);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    auto cell = PayloadEntry::from_raw("{\"n\":" + std::to_string(id) + ",\"tags\":[\"a\",\"b\"]}");
    ASSERT_TRUE(cell.has_value());
    // Cells are built from raw text, so none is parsed when adopted.
    table.adopt_slot(id, 0, std::move(*cell));
  }
  auto repeated = PayloadEntry::from_raw("[1,2,3]");
  ASSERT_TRUE(repeated.has_value());
  // Id 2 is adopted again; its earlier cell must stop counting.
  table.adopt_slot(2, 0, std::move(*repeated));
  VecPool<float> rows(4);
  // One row per slot, so every adopted slot has a vector.
  for (std::uint64_t slot = 0; slot < table.slot_ids().size(); ++slot) rows.push(row<float>(slot, 4));
  table.adopt_rows(std::move(rows));
  // Before any parse the estimate holds only the stored text and must already match the walk.
  const std::uint64_t unparsed = table.estimated_memory_bytes();
  EXPECT_EQ(unparsed, testing::walked_memory_bytes(table));

  // The first parse of cell 3 adds its value to the running figure.
  table.payload_of(3)->get();
  EXPECT_GT(table.estimated_memory_bytes(), unparsed);
  EXPECT_EQ(table.estimated_memory_bytes(), testing::walked_memory_bytes(table));

  // A moved table's cells report to it still.
  MemTable<float> moved(std::move(table));
  const std::uint64_t before = moved.estimated_memory_bytes();
  // Parsing cell 1 after the move must update the moved table's figure.
  moved.payload_of(1)->get();
  EXPECT_GT(moved.estimated_memory_bytes(), before);
  EXPECT_EQ(moved.estimated_memory_bytes(), testing::walked_memory_bytes(moved));
  // The property index parses the remaining cells, and each first parse must be counted as well.
  moved.create_index("n");
  EXPECT_EQ(moved.estimated_memory_bytes(), testing::walked_memory_bytes(moved));
  // Deleting a node and replacing a payload must remove their old cells' counts.
  ASSERT_TRUE(moved.delete_node(4).has_value());
  ASSERT_TRUE(moved.update_payload(5, J("{}")).has_value());
  EXPECT_EQ(moved.estimated_memory_bytes(), testing::walked_memory_bytes(moved));
}

}  // namespace
}  // namespace dazevizer::storage
