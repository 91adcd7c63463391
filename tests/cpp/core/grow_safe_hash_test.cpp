// Hash tables that stay whole when memory runs out while they grow: the failed insert throws
// std::bad_alloc and the table keeps, and can still destroy, what it held.
#include "grow_safe_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <string>

namespace dazevizer {
namespace {

// While armed, every allocation through it fails.
bool g_allocations_fail = false;

template <class T>
struct FailingAllocator {
  using value_type = T;
  FailingAllocator() = default;
  template <class U>
  FailingAllocator(const FailingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (g_allocations_fail) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const FailingAllocator&, const FailingAllocator&) noexcept { return true; }
};

class AllocationsFail {
 public:
  AllocationsFail() { g_allocations_fail = true; }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
  ~AllocationsFail() { g_allocations_fail = false; }
};

using Set = GrowSafeHashSet<std::uint64_t, FailingAllocator<std::uint64_t>>;
using Map = GrowSafeHashMap<std::uint64_t, std::string, FailingAllocator<std::pair<const std::uint64_t, std::string>>>;

// Fills `table` through `add(i)` up to the last element its capacity takes, with every insert after
// the first failing for want of memory on the way, then checks what it holds and lets it be destroyed.
template <class Table, class Add>
void every_failed_growth_leaves_the_table_whole(Add add) {
  Table table;
  for (std::uint64_t i = 0; i < 200; ++i) {
    const std::size_t capacity = table.capacity();
    {
      AllocationsFail failing;
      try {
        add(table, i);
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(table.size(), i);
        EXPECT_EQ(table.capacity(), capacity);
      }
    }
    if (!table.contains(i)) add(table, i);
    ASSERT_EQ(table.size(), i + 1);
  }
  for (std::uint64_t i = 0; i < 200; ++i) EXPECT_TRUE(table.contains(i)) << i;
}

TEST(GrowSafeHashTest, AFailedGrowthLeavesEveryElementInPlace) {
  every_failed_growth_leaves_the_table_whole<Set>([](Set& s, std::uint64_t i) { s.insert(i); });
  every_failed_growth_leaves_the_table_whole<Set>([](Set& s, std::uint64_t i) { s.emplace(i); });
  every_failed_growth_leaves_the_table_whole<Map>([](Map& m, std::uint64_t i) { m.insert_or_assign(i, "v"); });
  every_failed_growth_leaves_the_table_whole<Map>([](Map& m, std::uint64_t i) { m.try_emplace(i, "v"); });
  every_failed_growth_leaves_the_table_whole<Map>([](Map& m, std::uint64_t i) { m[i] = "v"; });
}

// Erases leave tombstones, with which an insert may grow a table that its size says has room.
TEST(GrowSafeHashTest, ASetWithErasedElementsStaysWholeToo) {
  Set set;
  std::set<std::uint64_t> model;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    set.insert(i);
    model.insert(i);
    if (i % 3 == 0) {
      set.erase(i / 2);
      model.erase(i / 2);
    }
    AllocationsFail failing;
    try {
      set.insert(i + 1'000'000);
      set.erase(i + 1'000'000);
    } catch (const std::bad_alloc&) {
    }
  }
  EXPECT_EQ(std::set<std::uint64_t>(set.begin(), set.end()), model);
}

// Growth moves every element, keys that copy without throwing by copying them and moving their values,
// the others slot by slot: either way each key keeps its value.
TEST(GrowSafeHashTest, GrowthKeepsEveryKeyWithItsValue) {
  using ByNumber = GrowSafeHashMap<std::uint64_t, std::string>;
  using ByText = GrowSafeHashMap<std::string, std::string>;
  static_assert(detail::moves_without_throwing<ByNumber> && !detail::moves_without_throwing<ByText>);
  const auto value_of = [](std::uint64_t i) { return std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  ByNumber by_number;
  ByText by_text;
  std::set<std::uint64_t> gone;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    by_number.try_emplace(i, value_of(i));
    by_text.try_emplace(std::to_string(i), value_of(i));
    if (i % 7 == 0) {
      by_number.erase(i / 2);
      by_text.erase(std::to_string(i / 2));
      gone.insert(i / 2);
    }
  }
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const bool erased = gone.contains(i);
    ASSERT_EQ(by_number.contains(i), !erased) << i;
    ASSERT_EQ(by_text.contains(std::to_string(i)), !erased) << i;
    if (erased) continue;
    EXPECT_EQ(by_number.at(i), value_of(i));
    EXPECT_EQ(by_text.at(std::to_string(i)), value_of(i));
  }
}

// Erasures that leave a table an eighth full give its slots back, each key keeping its value; when
// the smaller table cannot be allocated, the table stays as it was and a later call shrinks it.
TEST(GrowSafeHashTest, ATableLeftAnEighthFullGivesItsSlotsBack) {
  Map map;
  for (std::uint64_t i = 0; i < 4000; ++i) map.try_emplace(i, std::to_string(i));
  const std::size_t full = map.capacity();
  std::uint64_t left = 4000;
  const auto erase_next = [&] {
    map.erase(--left);
    map.give_back_room();
  };
  while (8 * (left - 1) > full) erase_next();
  EXPECT_EQ(map.capacity(), full) << "more than an eighth full";
  {
    AllocationsFail failing;
    erase_next();
  }
  EXPECT_EQ(map.capacity(), full) << "no smaller table to move into";
  erase_next();
  EXPECT_LT(map.capacity(), full / 2);
  EXPECT_LT(map.capacity(), 8 * map.size());
  for (std::uint64_t i = 0; i < 4000; ++i) {
    ASSERT_EQ(map.contains(i), i < left) << i;
    if (i < left) {
      EXPECT_EQ(map.at(i), std::to_string(i));
    }
  }
  while (left > 0) erase_next();
  EXPECT_LE(map.capacity(), Map::kKeptSlots);
  map.try_emplace(1, "back");
  EXPECT_EQ(map.at(1), "back");
}

TEST(GrowSafeHashTest, GrowthKeepsTheCapacitiesOfAPlainTable) {
  absl::flat_hash_set<std::uint64_t> plain;
  GrowSafeHashSet<std::uint64_t> safe;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    plain.insert(i);
    safe.insert(i);
    ASSERT_EQ(safe.capacity(), plain.capacity()) << i;
  }
}

}  // namespace
}  // namespace dazevizer
