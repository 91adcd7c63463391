// The automatic index build and the signature upkeep that precede every pipeline search.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "database/build_registry.hpp"
#include "database/locks.hpp"
#include "database/pipeline/auto_build.hpp"
#include "database/pipeline/driver.hpp"
#include "database/pipeline/recall.hpp"
#include "hook/depth.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

// Longer than the rows every search scans, so a search takes the index once it is built.
constexpr std::uint64_t kDim = kShortRowMaxDim + 8;

// The fixed seed gives every call the same rows, with ids 1 through nodes, each row drawn from a
// standard normal distribution.
storage::TableHandle<float> random_table(std::uint64_t nodes) {
  auto handle = std::make_shared<storage::LockedTable<float>>(MemTable<float>(kDim));
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> row(kDim);
  for (std::uint64_t id = 1; id <= nodes; ++id) {
    for (float& x : row) x = normal(rng);
    EXPECT_TRUE(handle->table.insert_with_id(id, row, json::Value::object()));
  }
  return handle;
}

// Returns the first value recorded under name; nullopt means the search never recorded it, which
// differs from a recorded 0.
std::optional<std::uint64_t> observation(const HookContext& ctx, std::string_view name) {
  for (const auto& [key, value] : ctx.observations) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Asks for 5 hits with a query of all 0.5; a limit of 0 does not refuse the build, as the first
// test shows.
Result<PipelineOutput> search_once(const storage::TableHandle<float>& table, const BuildRegistryHandle& builds,
                                   std::uint64_t memory_limit, HookContext& ctx) {
  const std::vector<float> query(kDim, 0.5f);
  return execute_pipeline_with_limit<float>(table, builds, memory_limit, std::make_shared<NoopHook>(), std::nullopt,
                                            query, config_with(5), ctx);
}

TEST(AutoBuild, TheFirstSearchIndexesTenThousandNodesButNotOneFewer) {
  // The threshold is inclusive: one node below kAutoBuildMinNodes builds nothing, and exactly that
  // many does.
  for (std::uint64_t nodes : {kAutoBuildMinNodes - 1, kAutoBuildMinNodes}) {
    auto table = random_table(nodes);
    auto builds = new_build_registry();
    HookContext ctx;
    ASSERT_TRUE(search_once(table, builds, 0, ctx));
    const bool built = nodes >= kAutoBuildMinNodes;
    EXPECT_EQ(table->table.tarvik_index().has_value(), built) << nodes;
    EXPECT_EQ(observation(ctx, "vector_route_tarvik"), built ? 1u : 0u) << nodes;
    if (built) {
      EXPECT_EQ(table->table.tarvik_index()->node_count(), nodes);
    }
    // The build leaves no key behind in the registry once it finishes.
    EXPECT_TRUE(builds->keys.empty());
  }
}

// Each of the three cases lets prepare_table_for_search succeed without building: the switch is
// off, a hook depth is active, or the caller already holds the table's read lock.
TEST(AutoBuild, NothingIsBuiltWhenSwitchedOffOrInsideAHook) {
  auto table = random_table(kAutoBuildMinNodes);
  table->table.set_auto_build_tarvik(false);
  ASSERT_TRUE(prepare_table_for_search(table, new_build_registry(), 0));
  EXPECT_FALSE(table->table.tarvik_index().has_value());
  table->table.set_auto_build_tarvik(true);
  {
    hook::DepthGuard inside_hook;
    ASSERT_TRUE(prepare_table_for_search(table, new_build_registry(), 0));
  }
  EXPECT_FALSE(table->table.tarvik_index().has_value());
  {
    auto outer_read = read_or_recover(table->lock);  // a nested search would hold it already
    ASSERT_TRUE(prepare_table_for_search(table, new_build_registry(), 0));
  }
  EXPECT_FALSE(table->table.tarvik_index().has_value());
}

// Fills kAutoBuildMinNodes identical rows, so the node count is high enough and only the element
// type and dimension can decide against a build.
template <class T>
storage::TableHandle<T> table_of_constant_rows(std::uint64_t dim, T value) {
  auto handle = std::make_shared<storage::LockedTable<T>>(MemTable<T>(dim));
  const std::vector<T> row(dim, value);
  for (std::uint64_t id = 1; id <= kAutoBuildMinNodes; ++id) {
    EXPECT_TRUE(handle->table.insert_with_id(id, row, json::Value::object()));
  }
  return handle;
}

// No search would use an index over rows it cannot rank: the first search builds none.
TEST(AutoBuild, RowsTheIndexDoesNotRankAreNeverIndexed) {
  auto short_rows = table_of_constant_rows<float>(kShortRowMaxDim, 0.5f);
  auto codes = table_of_constant_rows<std::uint64_t>(1, 0x5555);
  EXPECT_FALSE(auto_build_wanted(short_rows->table));
  EXPECT_FALSE(auto_build_wanted(codes->table));
  ASSERT_TRUE(prepare_table_for_search(short_rows, new_build_registry(), 0));
  ASSERT_TRUE(prepare_table_for_search(codes, new_build_registry(), 0));
  EXPECT_FALSE(short_rows->table.tarvik_index().has_value());
  EXPECT_FALSE(codes->table.tarvik_index().has_value());
  EXPECT_TRUE(auto_build_wanted(random_table(kAutoBuildMinNodes)->table));
}

// The limit is 1 MiB, and the message gives the estimate in whole MiB via peak >> 20. The second
// attempt shows that a refusal is not remembered. Empty timings show that the search stops before
// any stage is timed.
TEST(AutoBuild, AnEstimateAboveTheMemoryLimitFailsEverySearch) {
  auto table = random_table(kAutoBuildMinNodes);
  const std::uint64_t limit = std::uint64_t{1} << 20;
  const std::uint64_t peak = auto_build_peak_estimate(table->table);
  ASSERT_GT(peak, limit);
  const std::string expected = fmt::format("无效输入 (Invalid input): Tarvik 自动构建预计峰值 {}MB 超过内存上限 1MB", peak >> 20);
  for (int attempt = 0; attempt < 2; ++attempt) {
    HookContext ctx;
    auto out = search_once(table, new_build_registry(), limit, ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), expected);
    EXPECT_TRUE(ctx.timings.empty());
  }
  EXPECT_FALSE(table->table.tarvik_index().has_value());
  HookContext ctx;
  // A limit equal to the estimate passes, so only an estimate strictly above the limit is refused.
  EXPECT_TRUE(search_once(table, new_build_registry(), peak, ctx));  // the estimate itself fits
  EXPECT_TRUE(table->table.tarvik_index().has_value());
}

// The snapshot carries a key taken under the read lock. Deleting node 17 after the build makes
// that key stale, so install_if_unchanged refuses the index. A fresh snapshot of the 9,999
// remaining nodes then installs.
TEST(AutoBuild, AVectorWriteBetweenSnapshotAndInstallDiscardsTheBuild) {
  auto table = random_table(kAutoBuildMinNodes);
  auto snapshot_of = [&] {
    auto guard = read_or_recover(table->lock);
    return take_build_snapshot(table->table);
  };
  TarvikBuildSnapshot stale = snapshot_of();
  const std::uint64_t stale_key = stale.key;
  EXPECT_EQ(stale.ids.size(), kAutoBuildMinNodes);
  auto built = build_from_snapshot(std::move(stale));
  ASSERT_TRUE(built);
  ASSERT_TRUE(table->table.delete_node(17));
  EXPECT_FALSE(install_if_unchanged(*table, std::move(*built), stale_key));
  EXPECT_FALSE(table->table.tarvik_index().has_value());

  TarvikBuildSnapshot fresh = snapshot_of();
  EXPECT_EQ(fresh.ids.size(), kAutoBuildMinNodes - 1);
  const std::uint64_t key = fresh.key;
  auto rebuilt = build_from_snapshot(std::move(fresh));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(install_if_unchanged(*table, std::move(*rebuilt), key));
  EXPECT_EQ(table->table.tarvik_index()->node_count(), kAutoBuildMinNodes - 1);
}

TEST(AutoBuild, ASearchMeetingARunningBuildOfItsKeyGoesOnWithoutIndex) {
  auto table = random_table(kAutoBuildMinNodes);
  auto builds = new_build_registry();
  // The running build is registered under the table's current vector mutation count and is kept
  // alive through the search, so the search finds its key taken and goes on by scan.
  auto running = try_start_tarvik_build(builds, table->table.vector_mutation_count());
  ASSERT_TRUE(running);
  HookContext ctx;
  auto out = search_once(table, builds, 0, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->hits.size(), 5u);
  EXPECT_FALSE(table->table.tarvik_index().has_value());
  EXPECT_EQ(observation(ctx, "vector_route_tarvik"), 0u);
}

// With 50 nodes, far below the auto-build threshold, only the signature upkeep runs. Updating one
// vector marks the signatures stale, and preparing for search must clear both the stale and dirty
// flags.
TEST(Upkeep, StaleSignaturesAreRebuiltBeforeTheSearch) {
  auto table = random_table(50);
  const std::vector<float> row(kDim, 1.0f);
  ASSERT_TRUE(table->table.update_vector(3, row));
  ASSERT_TRUE(table->table.bq_signatures_stale());
  ASSERT_TRUE(prepare_table_for_search(table, new_build_registry(), 0));
  EXPECT_FALSE(table->table.bq_signatures_stale());
  EXPECT_FALSE(table->table.bq_dirty());
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
