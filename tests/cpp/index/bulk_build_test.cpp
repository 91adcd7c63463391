/*
 * Tests the experimental bulk build of the Tarvik graph index and its build profiler. Helpers
 * build an index from clustered data, scope environment variables, probe page residency with
 * mincore and parse the profiler's text. The build tests check the layer-0 row rules and the row
 * checker's messages, recall, that a build replaces earlier contents, how repeated ids and empty
 * input behave, and that dropping an index unmaps its large arrays; the profiler tests check the
 * report's layout, sums and environment switches.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/tarvik/build_profile.hpp"
#include "index/tarvik/tarvik.hpp"
#include "index/tarvik_fixture.hpp"
#include "support/tarvik_access.hpp"

namespace dazevizer::index {
namespace {

using testing::clustered;

// Sets an environment variable for one scope and restores the old state.
class EnvVar {
 public:
  // The old value is copied before setenv can replace the string getenv returned; a null value
  // leaves the variable unset for the scope.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts the saved value back, or unsets the variable when nothing was saved.
  ~EnvVar() {
    if (old_.empty()) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

// n consecutive values from first, e.g. sequence(3, 1) is {1, 2, 3}.
std::vector<std::uint64_t> sequence(std::size_t n, std::uint64_t first) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + i;
  return out;
}

// Builds over the rows in data with ids 1..n and a second sequence 0..n-1, recording a test
// failure if the build returns no value; the index is returned either way.
Tarvik built(const std::vector<float>& data, std::size_t dim, const BulkBuildOptions& options = {}) {
  Tarvik index(dim);
  const std::size_t n = data.size() / dim;
  EXPECT_TRUE(index.batch_build_experimental_v2(data, sequence(n, 1), sequence(n, 0), options).has_value());
  return index;
}

// Rows satisfy the row check with eager prune on and off, for one wave, two waves and a larger build;
// every node but node 0 has a neighbour, and no row exceeds m0.
TEST(TarvikBulkBuildTest, RowCheckPassesWithEagerPruneOnAndOff) {
  for (const bool eager : {true, false}) {
    // Sizes cover a single node, a pair and counts on both sides of 256; the seed follows n so
    // each size gets its own data.
    for (const std::size_t n : {1u, 2u, 256u, 257u, 1500u}) {
      constexpr std::size_t kDim = 48;
      const auto data = clustered(n, kDim, static_cast<std::uint32_t>(n));
      const Tarvik index = built(data, kDim, {.eager_prune = eager, .validate_rows = true});
      ASSERT_NO_THROW(check_l0_rows(index));
      EXPECT_EQ(index.node_count(), n);
      EXPECT_EQ(index.max_level(), 0u);
      EXPECT_EQ(index.upper_layer_count(), 0u);
      // A lone node is the only one allowed an empty row, and with two nodes each must list the
      // other.
      EXPECT_EQ(index.l0_neighbors(0).empty(), n == 1);
      for (std::uint32_t v = 1; v < n; ++v) {
        EXPECT_FALSE(index.l0_neighbors(v).empty()) << v;
        EXPECT_LE(index.l0_neighbors(v).size(), index.m0());
      }
      if (n == 2) {
        EXPECT_EQ(index.l0_neighbors(0)[0], 1u);
        EXPECT_EQ(index.l0_neighbors(1)[0], 0u);
      }
    }
  }
}

TEST(TarvikBulkBuildTest, SearchesWellAndResetsTheIndex) {
  constexpr std::size_t kDim = 64;
  // All 3020 rows come from one call so the 20 queries cut from the end share the clusters of the
  // 3000 indexed rows.
  auto data = clustered(3020, kDim, 9, 64, 1.0f);
  const std::vector<float> queries(data.end() - 20 * kDim, data.end());
  data.resize(3000 * kDim);
  // The index starts non-empty with a tombstone, so the checks below show the build discards
  // earlier nodes, changes and tombstones rather than adding to them.
  Tarvik index = testing::inserted_index(clustered(30, kDim, 1), kDim);
  index.soft_delete(3);
  ASSERT_TRUE(index.batch_build_experimental_v2(data, sequence(3000, 1), sequence(3000, 0)).has_value());
  EXPECT_EQ(index.change_count(), 0u);
  EXPECT_EQ(index.stats().tombstone_count, 0u);
  EXPECT_GE(testing::recall_at(index, data, queries, kDim, 10, 10), 0.8);

  // The levels come from the fixed seed whatever the data.
  Tarvik other(kDim);
  ASSERT_TRUE(other.batch_build_experimental_v2(clustered(3000, kDim, 77), sequence(3000, 5000), sequence(3000, 0))
                  .has_value());
  for (std::uint32_t v = 0; v < 3000; ++v) ASSERT_EQ(other.level_of(v), index.level_of(v)) << v;
}

// Whether any page of [p, p + bytes) is still mapped into the process.
bool any_page_mapped(const void* p, std::size_t bytes) {
  // Walks from the page holding p one page per mincore call, so one residency byte suffices;
  // mincore succeeds only on a mapped page and fails with ENOMEM on an unmapped one, and any other
  // errno is reported as a failure.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  std::vector<unsigned char> residency(1);
  for (std::uintptr_t at = first; at < end; at += page) {
    if (::mincore(reinterpret_cast<void*>(at), page, residency.data()) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
  }
  return false;
}

// A table drops and rebuilds its index over and over: every large array of a dropped index must go back
// to the system, also in a host that has freed a large heap block (after which the C library keeps
// blocks up to that size on its heap, where freed space stays mapped).
TEST(TarvikBulkBuildTest, ADroppedIndexUnmapsItsLargeArrays) {
  {
    // A 24 MiB block is touched, kept past the empty asm barrier so the compiler cannot drop the
    // malloc and free, and then freed before the index allocates anything.
    char* block = static_cast<char*>(std::malloc(24 << 20));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 4096);
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
  }
  constexpr std::size_t kDim = 256;
  const auto data = clustered(3000, kDim, 4);
  std::optional<Tarvik> index = built(data, kDim);
  const auto extra = clustered(40, kDim, 5);
  // Forty inserts after the bulk build, each with its own seed variable, so the arrays measured
  // below are those left after the insert path has run.
  for (std::uint64_t i = 0; i < 40; ++i) {
    std::uint64_t seed = i;
    ASSERT_TRUE(index->insert(std::span(extra).subspan(i * kDim, kDim), 5000 + i, 3000 + i, seed));
  }
  const std::uint32_t* rows = index->l0_row(0).data();
  // Layer-0 rows are 32-bit slots, stride per node, and codes are 64-bit words; both pointers are
  // taken before reset so they can be probed after the memory is released.
  const std::size_t row_bytes = 4 * index->node_count() * index->stride();
  const std::uint64_t* codes = index->codes().pos_ptr(0);
  const std::size_t code_bytes = 8 * index->codes().word_count();
  ASSERT_TRUE(any_page_mapped(rows, row_bytes));
  index.reset();
  EXPECT_FALSE(any_page_mapped(rows, row_bytes)) << "layer-0 rows";
  EXPECT_FALSE(any_page_mapped(codes, code_bytes)) << "codes";
}

TEST(TarvikBulkBuildTest, RepeatedIdsMapToTheLastIndexAndAnEmptyBuildEmptiesTheIndex) {
  constexpr std::size_t kDim = 16;
  const auto data = clustered(10, kDim, 2);
  Tarvik index(kDim);
  std::vector<std::uint64_t> ids = sequence(10, 1);
  // Id 2 now appears at positions 1 and 7; the later position wins the id lookup while both rows
  // stay nodes.
  ids[7] = 2;
  ASSERT_TRUE(index.batch_build_experimental_v2(data, ids, sequence(10, 0)).has_value());
  EXPECT_EQ(index.node_of(2), 7u);
  EXPECT_EQ(index.node_count(), 10u);
  EXPECT_EQ(index.id_of(1), 2u) << "both indices stay in the graph";
  // An empty build succeeds and clears the index, whereas 9 ids for 10 rows throws, and with
  // dimension zero even an empty build returns no value.
  ASSERT_TRUE(index.batch_build_experimental_v2({}, {}, {}).has_value());
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.node_of(2), std::nullopt);
  EXPECT_THROW((void)index.batch_build_experimental_v2(data, sequence(9, 1), sequence(10, 0)), InvariantViolation);

  Tarvik zero_dim(0);
  EXPECT_FALSE(zero_dim.batch_build_experimental_v2({}, {}, {}).has_value());
}

TEST(TarvikBulkBuildTest, RowCheckReportsEachViolation) {
  Tarvik index = built(clustered(4, 8, 3), 8);
  struct Case {
    std::uint32_t cell, value;
    const char* message;
  };
  const Case cases[] = {
      {0, 65, "L0 节点 1 度数 65 超过 stride 65"},
      {2, kEmptySlot, "L0 节点 1 有效邻居区出现空槽"},
      {2, 9, "L0 节点 1 邻居 9 越界，n=4"},
      {2, 1, "L0 节点 1 出现自环"},
      {2, 0, "L0 节点 1 出现重复邻居 0"},
      {64, 3, "L0 节点 1 无效邻居区出现非空槽"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the valid index and a valid row, so exactly one cell
    // is broken per case.
    Tarvik broken = index;
    const std::span<std::uint32_t> row = TarvikTestAccess::l0_row(broken, 1);
    // Cell 0 holds the degree and later cells the neighbours: node 1 gets degree 2 with neighbours
    // 0 and 2, then empty slots, which passes; the cases set the degree to 65, equal to the
    // stride, or put an empty, out-of-range, self or duplicate neighbour in cell 2, or a value in
    // the last cell, 64.
    row[0] = 2;
    row[1] = 0;
    row[2] = 2;
    std::fill(row.begin() + 3, row.end(), kEmptySlot);
    row[c.cell] = c.value;
    try {
      check_l0_rows(broken);
      ADD_FAILURE() << c.message;
    } catch (const InvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TarvikBuildProfileTest, ReportLayout) {
  BuildProfile off;
  // A disabled profile renders nothing; an enabled one with nothing recorded shows zeros and a
  // node count of 1.
  EXPECT_EQ(off.render(8, 1.0), "");
  BuildProfile profile;
  profile.enabled = true;
  EXPECT_EQ(profile.render(4, 0.0),
            "================ 构图性能探针 / Graph Build Profiler (ILVAREN_BUILD_PROFILE) ================\n"
            "节点数/Nodes=1  线程数/Threads=4  墙钟/Wall=0.00s  累计CPU时间/Total CPU=0.0ms\n"
            "  Bitset分配/allocate      累计CPU/CPU        0.0ms (  0.0%)  每节点/Per-node      0.0ns\n"
            "  束搜索寻路/beam search      累计CPU/CPU        0.0ms (  0.0%)  每节点/Per-node      0.0ns\n"
            "  前向选边/forward select    累计CPU/CPU        0.0ms (  0.0%)  每节点/Per-node      0.0ns\n"
            "  反向剪枝锁等待/reverse wait   累计CPU/CPU        0.0ms (  0.0%)  每节点/Per-node      0.0ns\n"
            "  反向剪枝工作/reverse work    累计CPU/CPU        0.0ms (  0.0%)  每节点/Per-node      0.0ns\n"
            "====================================================================\n");
  EXPECT_EQ(off.render_after_table(), "");
  EXPECT_EQ(profile.render_after_table(),
            "最终剪枝/final prune       累计CPU/CPU        0.0ms  每节点/Per-node      0.0ns\n"
            "可达修复/reach repair      累计CPU/CPU        0.0ms  每节点/Per-node      0.0ns\n"
            "束搜索评分编码/Codes scored by beam searches=0  可达修复节点数/Nodes linked by the reach repair=0\n");
  profile.nodes_connected = 4;
  profile.beam_search_ns = 3'000'000;
  profile.reverse_work_ns = 1'000'000;
  profile.final_prune_ns = 2'000'000;
  profile.reach_repair_ns = 5'000'000;
  // Beam search 3 ms plus reverse work 1 ms gives 4.0 ms, so beam search is 75.0% and 3 ms over 4
  // nodes is 750000 ns each; 1.236 s prints as 1.24 s, and the 5 ms reach repair is 1250000 ns per
  // node.
  const std::string text = profile.render(2, 1.236);
  // The total and the shares are the five connection steps' only.
  EXPECT_NE(text.find("Nodes=4  线程数/Threads=2  墙钟/Wall=1.24s  累计CPU时间/Total CPU=4.0ms"), std::string::npos);
  EXPECT_NE(text.find("       3.0ms ( 75.0%)  每节点/Per-node 750000.0ns"), std::string::npos) << text;
  const std::string after = profile.render_after_table();
  EXPECT_NE(after.find("可达修复/reach repair      累计CPU/CPU        5.0ms  每节点/Per-node 1250000.0ns"),
            std::string::npos) << after;
}

// The build's switches come from the environment only through from_environment, each on for exactly "1".
TEST(TarvikBuildProfileTest, OnlyExactlyOneSwitchesOn) {
  struct Switch {
    const char* variable;
    // A pointer to member lets one loop check each variable against its own option field.
    bool BulkBuildOptions::*field;
  };
  const Switch switches[] = {{"ILVAREN_BUILD_PROFILE", &BulkBuildOptions::profile},
                             {"ILVAREN_EAGER_PRUNE", &BulkBuildOptions::eager_prune},
                             {"ILVAREN_BQ_VAMANA_VALIDATE", &BulkBuildOptions::validate_rows}};
  for (const Switch& sw : switches) {
    // Values close to 1 still read as off: a word, a leading space, a leading zero, zero and the
    // empty string.
    for (const char* value : {"true", " 1", "01", "0", ""}) {
      EnvVar set(sw.variable, value);
      EXPECT_FALSE(BulkBuildOptions::from_environment().*sw.field) << sw.variable << "=" << value;
    }
    EnvVar unset(sw.variable, nullptr);
    EXPECT_FALSE(BulkBuildOptions::from_environment().*sw.field) << sw.variable;
    EnvVar on(sw.variable, "1");
    EXPECT_TRUE(BulkBuildOptions::from_environment().*sw.field) << sw.variable;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The number written right after `key` in `line` (spaces before it skipped).
double number_after(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << " in: " << line;
    return 0.0;
  }
  // std::stod skips leading whitespace and stops at the first character that cannot continue the
  // number, so "  3.0ms (" yields 3.0; a missing key records a failure and yields 0.
  return std::stod(line.substr(at + key.size()));
}

// A build with the profile on prints the eight-line table and nothing else, its total the sum of its
// five step lines and its shares adding up to 100%; the final prune, the reach repair and the counts
// are debug events, and only when the profile is on.
TEST(TarvikBuildProfileTest, ABuildPrintsTheEightLinesAndTheirSums) {
  ::testing::internal::CaptureStderr();
  built(clustered(20, 8, 1), 8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  constexpr std::size_t kNodes = 3000;
  ::testing::internal::CaptureStderr();
  built(clustered(kNodes, 16, 1), 16, {.profile = true});
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "================ 构图性能探针 / Graph Build Profiler (ILVAREN_BUILD_PROFILE) ================");
  // The reported node count is one less than the rows built.
  EXPECT_EQ(number_after(lines[1], "Nodes="), static_cast<double>(kNodes - 1));
  const double total = number_after(lines[1], "Total CPU=");
  const char* labels[] = {"  Bitset分配/allocate ", "  束搜索寻路/beam search ", "  前向选边/forward select ",
                          "  反向剪枝锁等待/reverse wait ", "  反向剪枝工作/reverse work "};
  double sum = 0.0, shares = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string& line = lines[2 + i];
    EXPECT_EQ(line.rfind(labels[i], 0), 0u) << line;
    sum += number_after(line, "累计CPU/CPU");
    shares += number_after(line, "ms (");
  }
  EXPECT_GT(total, 0.0);
  // Six rounded figures, the total and five steps, each off by up to 0.05, bound the allowed gap
  // at 0.3.
  EXPECT_NEAR(sum, total, 0.05 * 6) << "each figure is rounded to 0.1";
  EXPECT_NEAR(shares, 100.0, 0.05 * 6);
  EXPECT_EQ(lines[7], std::string(68, '='));
}

}  // namespace
}  // namespace dazevizer::index
