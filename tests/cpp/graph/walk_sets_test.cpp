// The visited-id set and the id sort the walks rely on, against std::set and std::sort: across the
// move from hashing to a bitmap, with ids past the bitmap's range, and runs around the radix cutover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "sorted_ids.hpp"
#include "graph/visited_ids.hpp"

namespace dazevizer::graph {
namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

TEST(VisitedIdsTest, AgreesWithASetAcrossTheMoveToABitmap) {
  struct Case {
    const char* name;
    std::uint64_t live_nodes;
    std::uint64_t id_range;  // ids drawn from [0, id_range), plus a few beyond any bitmap
    int inserts;
  };
  const std::vector<Case> cases = {
      {"few ids, hash set only", 1000, 1000, 20},
      {"dense ids past the switch", 1000, 1200, 3000},
      {"bitmap grows with larger ids", 100000, 100000, 20000},
      {"ids beyond the bitmap's range", 100, 10'000'000, 5000},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisitedIds visited(c.live_nodes);
    std::set<std::uint64_t> expected;
    for (int i = 0; i < c.inserts; ++i) {
      const std::uint64_t id = i % 97 == 0 ? kMaxId - rng() % 4 : rng() % c.id_range;
      ASSERT_EQ(visited.insert(id), expected.insert(id).second) << "id " << id;
      ASSERT_EQ(visited.size(), expected.size());
    }
    for (std::uint64_t id = 0; id < std::min<std::uint64_t>(c.id_range, 5000); ++id) {
      ASSERT_EQ(visited.contains(id), expected.contains(id)) << "id " << id;
    }
    for (std::uint64_t id = kMaxId - 5; id != 0; ++id) ASSERT_EQ(visited.contains(id), expected.contains(id));
  }
}

TEST(SortIdsTest, MatchesAComparisonSort) {
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> scratch;
  for (const std::size_t size : {0, 1, 127, 128, 129, 3000}) {
    for (const std::uint64_t range : {std::uint64_t{1} << 8, std::uint64_t{1} << 20, kMaxId}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " range " << range);
      std::vector<std::uint64_t> ids(size);
      for (std::uint64_t& id : ids) id = rng() % range;
      std::vector<std::uint64_t> expected = ids;
      std::sort(expected.begin(), expected.end());
      sort_ids(ids, scratch);
      EXPECT_EQ(ids, expected);
    }
  }
}

}  // namespace
}  // namespace dazevizer::graph
