// The table's live nodes in id order, kept by writes where they can, noted for the next reader to apply
// or rebuilt by a reader otherwise: after any sequence of writes it equals a sorted copy of the live
// ids, each with its own slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "memtable_test_support.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;

constexpr std::uint64_t kDim = 2;

// The ids the order lists, checking that each comes with the slot that holds it.
std::vector<std::uint64_t> listed_ids(const MemTableBase& table) {
  std::vector<std::uint64_t> ids;
  for (const NodeSlot& node : table.nodes_by_id()) {
    EXPECT_LT(node.slot, table.slot_ids().size());
    if (node.slot < table.slot_ids().size()) {
      EXPECT_EQ(table.slot_ids()[node.slot], node.id);
    }
    ids.push_back(node.id);
  }
  return ids;
}

// Applies writes to a table and to a plain set of the live ids, and compares the two on demand.
class Mirror {
 public:
  void insert(std::uint64_t id) {
    ASSERT_TRUE(table_.insert_with_id(id, row<float>(id, kDim), J("{}")).has_value());
    live_.insert(id);
  }
  void erase(std::uint64_t id) {
    ASSERT_TRUE(table_.delete_node(id).has_value());
    live_.erase(id);
  }
  void check() const {
    const std::vector<std::uint64_t> expected(live_.begin(), live_.end());
    ASSERT_EQ(listed_ids(table_), expected);
    ASSERT_EQ(table_.node_ids(), expected);
  }
  MemTable<float>& table() { return table_; }

 private:
  MemTable<float> table_{kDim};
  std::set<std::uint64_t> live_;
};

struct Sequence {
  const char* name;
  std::function<void(Mirror&)> run;
};

TEST(MemTableNodeOrderTest, EqualsTheSortedLiveIdsAfterEachSequence) {
  const std::vector<Sequence> sequences = {
      {"the highest id inserted and erased again and again, read between",
       [](Mirror& m) {
         for (std::uint64_t id = 1; id <= 40; ++id) m.insert(id);
         m.check();
         for (int round = 0; round < 300; ++round) {
           m.insert(1000);
           m.check();
           m.erase(1000);
           m.check();
         }
       }},
      {"an id among the others inserted and erased again and again",
       [](Mirror& m) {
         for (std::uint64_t id = 1; id <= 40; id += 2) m.insert(id);
         for (int round = 0; round < 200; ++round) {
           m.insert(20);
           m.check();
           m.erase(20);
           if (round % 3 == 0) m.check();
         }
         m.check();
       }},
      {"descending inserts",
       [](Mirror& m) {
         for (std::uint64_t id = 600; id >= 1; --id) {
           m.insert(id);
           if (id % 7 == 0) m.check();
         }
         m.check();
       }},
      {"ascending inserts read after each, past every room a build leaves",
       [](Mirror& m) {
         for (std::uint64_t id = 1; id <= 2000; ++id) {
           m.insert(3 * id);
           m.check();
         }
       }},
      {"grow-shrink cycles",
       [](Mirror& m) {
         for (int cycle = 0; cycle < 4; ++cycle) {
           for (std::uint64_t id = 1; id <= 500; ++id) {
             m.insert(id + 1000 * static_cast<std::uint64_t>(cycle));
             if (id % 97 == 0) m.check();
           }
           for (std::uint64_t id = 500; id >= 1; --id) {
             m.erase(id + 1000 * static_cast<std::uint64_t>(cycle));
             if (id % 89 == 0) m.check();
           }
           m.check();
         }
       }},
      {"a rebuild after deletes, then freed slots refilled with lower and higher ids",
       [](Mirror& m) {
         for (std::uint64_t id = 1; id <= 1000; ++id) m.insert(id);
         m.check();
         for (std::uint64_t id = 1; id <= 1000; id += 3) m.erase(id);
         m.check();
         for (std::uint64_t id = 1; id <= 1000; id += 6) m.insert(id);
         m.check();
         for (std::uint64_t id = 5000; id < 5100; ++id) m.insert(id);
         m.check();
       }},
      {"an id among the others erased, then placed again in another slot",
       [](Mirror& m) {
         for (std::uint64_t id = 1; id <= 100; ++id) m.insert(id);
         m.check();
         m.erase(30);
         m.erase(31);
         m.insert(30);  // takes 31's slot
         m.check();
       }},
      {"random inserts and erases, read after runs of every length",
       [](Mirror& m) {
         std::mt19937_64 rng(97);
         std::set<std::uint64_t> live;
         for (int run = 1; run <= 80; ++run) {
           for (int step = 0; step < run; ++step) {
             const std::uint64_t id = rng() % 300 + 1;
             if (live.erase(id) != 0) {
               m.erase(id);
             } else {
               live.insert(id);
               m.insert(id);
             }
           }
           m.check();
         }
       }},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Mirror mirror;
    sequence.run(mirror);
  }
}

TEST(MemTableNodeOrderTest, MovedAndLoadedTablesListTheirNodes) {
  Mirror mirror;
  for (std::uint64_t id = 10; id >= 1; --id) mirror.insert(id);
  mirror.check();
  const MemTable<float> moved = std::move(mirror.table());
  EXPECT_EQ(moved.node_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Slots as a main file gives them: out of order, a free slot, and an id repeated in a later slot.
  MemTable<float> loaded(kDim);
  loaded.reserve_slots(5);
  loaded.adopt_slot(7, kUnhashedPayloadTag, PayloadEntry::from_value(J("{}")));
  loaded.adopt_slot(9, kUnhashedPayloadTag, PayloadEntry::from_value(J("{}")));
  EXPECT_EQ(listed_ids(loaded), (std::vector<std::uint64_t>{7, 9}));
  loaded.add_free_slot();
  loaded.adopt_slot(3, kUnhashedPayloadTag, PayloadEntry::from_value(J("{}")));
  loaded.adopt_slot(7, kUnhashedPayloadTag, PayloadEntry::from_value(J("{}")));
  EXPECT_EQ(listed_ids(loaded), (std::vector<std::uint64_t>{3, 7, 9}));
  EXPECT_EQ(loaded.nodes_by_id()[1].slot, 4u);
}

// Readers that find the order not made at once agree on it: one builds, the others wait.
TEST(MemTableNodeOrderTest, ConcurrentReadersOfAnOrderNotMadeAgree) {
  Mirror mirror;
  for (std::uint64_t id = 3000; id >= 1; --id) mirror.insert(id);
  const MemTable<float>& table = mirror.table();
  std::vector<std::vector<std::uint64_t>> seen(8);
  std::vector<std::thread> readers;
  for (auto& ids : seen) readers.emplace_back([&table, &ids] { ids = table.node_ids(); });
  for (std::thread& reader : readers) reader.join();
  for (const auto& ids : seen) {
    ASSERT_EQ(ids.size(), 3000u);
    EXPECT_TRUE(std::ranges::is_sorted(ids));
  }
  mirror.check();
}

}  // namespace
}  // namespace dazevizer::storage
