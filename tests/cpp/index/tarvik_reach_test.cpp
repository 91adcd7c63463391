// Every live node of the index is reachable on layer 0 from the entry, on data whose components share a
// sign (where the raw code distance favours codes with many strong bits) as on mixed-sign data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "index/tarvik/bulk_build.hpp"
#include "index/tarvik/tarvik.hpp"
#include "index/tarvik_fixture.hpp"
#include "support/tarvik_access.hpp"

namespace dazevizer::index {
namespace {

using testing::bulk_built;
using testing::clustered;

// The sanitizer build checks the same paths on a smaller set: its inserts run about fifty times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNodes = 1200;
#else
constexpr std::size_t kNodes = 3000;
#endif

enum class Shape { Uniform, Relu, U64Codes, Gaussian, Clustered };

struct ShapeCase {
  Shape shape;
  std::size_t dim;
  const char* name;
};

// Uniform [0, 1), max(N(0, 1), 0) + 0.01, random 24-bit integers as floats (8 of them: few distinct codes,
// so many nodes share one), N(0, 1), and a clustered mixed-sign set.
const ShapeCase kShapes[] = {
    {Shape::Uniform, 32, "uniform"},   {Shape::Relu, 32, "relu"},           {Shape::U64Codes, 8, "u64 codes"},
    {Shape::Gaussian, 32, "gaussian"}, {Shape::Clustered, 32, "clustered"},
};

std::vector<float> make(Shape shape, std::size_t n, std::size_t dim, std::uint32_t seed) {
  if (shape == Shape::Clustered) return clustered(n, dim, seed);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& x : out) {
    switch (shape) {
      case Shape::Uniform: x = uniform(rng); break;
      case Shape::Relu: x = std::max(normal(rng), 0.0f) + 0.01f; break;
      case Shape::U64Codes: x = static_cast<float>(rng() >> 40); break;
      default: x = normal(rng); break;
    }
  }
  return out;
}

std::vector<std::uint64_t> id_sequence(std::size_t n, std::uint64_t first) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + i;
  return out;
}

// The nodes a walk over layer 0 from the entry reaches.
std::vector<bool> reached_from_entry(const Tarvik& index) {
  const std::uint64_t n = index.node_count();
  std::vector<bool> reached(n, false);
  if (n == 0) return reached;
  std::vector<std::uint32_t> stack{index.entry_point()};
  reached[index.entry_point()] = true;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (const std::uint32_t c : index.l0_neighbors(v)) {
      if (c < n && !reached[c]) {
        reached[c] = true;
        stack.push_back(c);
      }
    }
  }
  return reached;
}

// Live nodes that no walk over layer 0 from the entry can reach.
std::size_t unreachable_live(const Tarvik& index) {
  const std::vector<bool> reached = reached_from_entry(index);
  std::size_t missing = 0;
  for (std::uint32_t v = 0; v < reached.size(); ++v) missing += !reached[v] && !index.tombstoned(v);
  return missing;
}

// The index as a load of its file gives it.
Tarvik reloaded(const Tarvik& index) {
  std::vector<std::byte> bytes;
  EXPECT_TRUE(index
                  .write_sidecar([&](std::span<const std::byte> chunk) -> Result<void> {
                    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                    return {};
                  })
                  .has_value());
  auto loaded = Tarvik::load_from_bytes(bytes);
  EXPECT_TRUE(loaded.has_value());
  return std::move(*loaded);
}

void insert_rows(Tarvik& index, const std::vector<float>& data, std::size_t dim, std::size_t from) {
  for (std::size_t i = from; i < data.size() / dim; ++i) {
    std::uint64_t seed = (i + 1) * kGoldenRatio64;
    ASSERT_TRUE(index.insert(std::span(&data[i * dim], dim), i + 1, i, seed).has_value());
  }
}

TEST(TarvikReachTest, BulkBuildReachesEveryNode) {
  for (const ShapeCase& c : kShapes) {
    const auto data = make(c.shape, kNodes, c.dim, 7);
    EXPECT_EQ(unreachable_live(bulk_built(data, c.dim)), 0u) << c.name;
  }
}

// Hand-made rows (m0 4, so 8 cells a row) where the repair's search finds only full rows and it falls back
// to scanning for a reached row with a free cell. Nodes 0..8 fill each other's rows, row 8 leads on to 10,
// whose row has one free cell; 9 and 11 are unreached and share the entry's code, so the search (a beam of
// one) stops at the full entry. The scan links 9 from 10, which fills row 10; 9 is reached now with free
// cells of its own, though the scan has passed it, and it is the only row that can still take 11.
TEST(TarvikReachTest, RepairOffersARowThatBecameReachedAfterTheScanPassedIt) {
  constexpr std::size_t kDim = 16, kCount = 12;
  std::mt19937_64 rng(21);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> data(kCount * kDim);
  for (float& x : data) x = normal(rng);
  for (const std::size_t twin : {9, 11}) std::copy_n(data.begin(), kDim, data.begin() + twin * kDim);
  Tarvik index(kDim, {.m = 2, .ef_construction = 1});
  ASSERT_TRUE(index.batch_build_experimental_v2(data, id_sequence(kCount, 1), id_sequence(kCount, 0)).has_value());
  const auto set_row = [&](std::uint32_t node, std::vector<std::uint32_t> neighbors) {
    const std::span<std::uint32_t> row = TarvikTestAccess::l0_row(index, node);
    std::fill(row.begin(), row.end(), kEmptySlot);
    row[0] = static_cast<std::uint32_t>(neighbors.size());
    std::copy(neighbors.begin(), neighbors.end(), row.begin() + 1);
  };
  for (std::uint32_t v = 0; v < 9; ++v) {
    std::vector<std::uint32_t> others;
    for (std::uint32_t w = 0; w < 9; ++w) {
      if (w != v) others.push_back(w == 7 && v == 8 ? 10 : w);
    }
    set_row(v, others);
  }
  set_row(9, {0});
  set_row(10, {0, 1, 2, 3, 4, 5, 6});
  set_row(11, {});
  ASSERT_EQ(unreachable_live(index), 2u);
  link_unreached_nodes(index);
  EXPECT_EQ(unreachable_live(index), 0u);
  const auto row_9 = index.l0_neighbors(9);
  EXPECT_NE(std::find(row_9.begin(), row_9.end(), 11u), row_9.end());
}

// Grown from nothing by single inserts, and grown by single inserts after a bulk build of two thirds,
// with every fifth node deleted along the way: the inserts keep every live node reachable, and the
// rows near m0 (a row outgrows m0 by an eighth between re-selections, and beyond that only by the nodes
// it links into a tree from the entry).
TEST(TarvikReachTest, InsertsKeepEveryLiveNodeReachable) {
  for (const ShapeCase& c : kShapes) {
    const auto data = make(c.shape, kNodes, c.dim, 11);
    const Tarvik grown = testing::inserted_index(data, c.dim);
    EXPECT_EQ(unreachable_live(grown), 0u) << c.name << ", inserted";
    EXPECT_LE(grown.stats().avg_degree_l0, 1.1 * grown.m0()) << c.name << ", inserted";

    const std::size_t first = 2 * kNodes / 3;
    Tarvik index = bulk_built(std::vector<float>(data.begin(), data.begin() + first * c.dim), c.dim);
    for (std::size_t id = 1; id <= first; id += 5) index.soft_delete(id);
    insert_rows(index, data, c.dim, first);
    for (std::size_t id = first + 3; id <= kNodes; id += 5) index.soft_delete(id);
    EXPECT_EQ(unreachable_live(index), 0u) << c.name << ", bulk then inserted, with deletes";
    EXPECT_LE(index.stats().avg_degree_l0, 1.1 * index.m0()) << c.name << ", bulk then inserted, with deletes";
  }
}

// Rows of m0 8 grown from nothing: on same-sign data a neighbour's rows lead to a node the re-prune drops
// only by chance, so rows that kept every such node until another way in was proven grew to 1.4·m0. A
// re-selected row keeps beyond m0 only the nodes it links into a tree from the entry.
TEST(TarvikReachTest, SmallRowsGrownByInsertsStayNearM0) {
  for (const ShapeCase& c : kShapes) {
    const auto data = make(c.shape, kNodes, c.dim, 17);
    Tarvik index(c.dim, {.m = 4, .ef_construction = 64});
    insert_rows(index, data, c.dim, 0);
    EXPECT_EQ(unreachable_live(index), 0u) << c.name;
    EXPECT_LE(index.stats().avg_degree_l0, 1.1 * index.m0()) << c.name;
  }
}

// A file saved by an earlier build can hold nodes its entry does not reach on layer 0, and the upper
// layers can still lead an insert's search to them. Such an index: grown by inserts (levels drawn, so
// with upper layers), then no row outside the half of the space where x0 > 0 leads into it, saved and
// loaded. Inserts must keep reached every node the entry reached and reach every node they add, those
// whose nearest rows all lie in the unreached half too.
TEST(TarvikReachTest, InsertsBesideNodesTheEntryDoesNotReachReachEveryNodeTheyAdd) {
  struct Case {
    std::size_t dim;
    std::uint64_t m, ef_construction;
    std::uint32_t seed;
  };
  constexpr std::size_t kLoaded = 300, kAdded = 300;
  // Each lost added nodes to a way in through rows the entry does not reach.
  const Case cases[] = {{8, 2, 16, 3}, {4, 2, 64, 2}, {4, 2, 16, 1}, {6, 2, 64, 1}, {8, 4, 16, 2}, {16, 2, 16, 1}};
  for (const Case& c : cases) {
    const auto data = make(Shape::Gaussian, kLoaded + kAdded, c.dim, c.seed);
    Tarvik grown(c.dim, {.m = c.m, .ef_construction = c.ef_construction});
    insert_rows(grown, std::vector<float>(data.begin(), data.begin() + kLoaded * c.dim), c.dim, 0);
    const auto cut_off = [&](std::uint32_t v) { return data[v * c.dim] > 0.0f && v != grown.entry_point(); };
    for (std::uint32_t v = 0; v < kLoaded; ++v) {
      if (cut_off(v)) continue;
      const std::span<std::uint32_t> row = TarvikTestAccess::l0_row(grown, v);
      const auto end = std::remove_if(row.begin() + 1, row.begin() + 1 + row[0], cut_off);
      std::fill(end, row.end(), kEmptySlot);
      row[0] = static_cast<std::uint32_t>(end - row.begin() - 1);
    }
    Tarvik index = reloaded(grown);
    const std::vector<bool> at_load = reached_from_entry(index);
    insert_rows(index, data, c.dim, kLoaded);
    const std::vector<bool> reached = reached_from_entry(index);
    std::size_t lost = 0, added_unreached = 0;
    for (std::size_t v = 0; v < kLoaded; ++v) lost += at_load[v] && !reached[v];
    for (std::size_t v = kLoaded; v < reached.size(); ++v) added_unreached += !reached[v];
    const std::string where =
        "dim " + std::to_string(c.dim) + ", m " + std::to_string(c.m) + ", seed " + std::to_string(c.seed);
    EXPECT_EQ(lost, 0u) << where;
    EXPECT_EQ(added_unreached, 0u) << where;
  }
}

// Non-negative floats: queries are stored vectors plus 5% noise; a search with 80 candidates (a beam of
// 640 nodes) must find nearly all of the exact top 10, bulk-built and grown alike.
TEST(TarvikReachTest, SameSignDataIsFoundByTheSearch) {
  constexpr std::size_t kDim = 32, kQueries = 50;
  for (const Shape shape : {Shape::Uniform, Shape::Relu}) {
    const auto data = make(shape, kNodes, kDim, 3);
    std::mt19937_64 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f * 0.6f);
    std::vector<float> queries;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const std::size_t row = rng() % kNodes;
      for (std::size_t d = 0; d < kDim; ++d) queries.push_back(data[row * kDim + d] + noise(rng));
    }
    const std::string name = shape == Shape::Uniform ? "uniform" : "relu";
    EXPECT_GE(testing::recall_at(bulk_built(data, kDim), data, queries, kDim, 10, 80), 0.9) << name << ", bulk";
    EXPECT_GE(testing::recall_at(testing::inserted_index(data, kDim), data, queries, kDim, 10, 80), 0.9)
        << name << ", inserted";
  }
}

// Random integers: 8 components give few distinct codes, so many nodes share each. Searching with a
// stored code must return that node among the first 5 of 80 candidates.
TEST(TarvikReachTest, EqualCodesDoNotHideTheirNodes) {
  constexpr std::size_t kDim = 8;
  const auto data = make(Shape::U64Codes, kNodes, kDim, 9);
  for (const bool bulk : {true, false}) {
    const Tarvik index = bulk ? bulk_built(data, kDim) : testing::inserted_index(data, kDim);
    std::size_t found = 0;
    for (std::size_t row = 0; row < kNodes; row += kNodes / 50) {  // 50 self-queries
      const auto hits = index.search(std::span(&data[row * kDim], kDim), 80, testing::serve(data, kDim));
      for (std::size_t i = 0; i < std::min<std::size_t>(5, hits.size()); ++i) {
        found += hits[i].id == row + 1;
      }
    }
    EXPECT_GE(found, 48u) << (bulk ? "bulk" : "inserted");
  }
}

// Copies of one vector built at once, then more copies and some distinct vectors inserted one by one:
// each copy's nearest rows are full of equal codes that rank it last, yet every node stays reachable,
// so a search whose beam can hold every node finds each distinct vector. (With a narrower beam the
// copies' equal distances leave the walk no direction, which no link of an insert can give it.)
TEST(TarvikReachTest, EqualVectorsInsertedAfterABuildStayReachable) {
  constexpr std::size_t kDim = 32, kDistinct = 40;
  const std::size_t built = kNodes, copies = kNodes / 5;
  const auto distinct = make(Shape::Gaussian, kDistinct, kDim, 13);
  std::vector<float> data;
  for (std::size_t i = 0; i < built + copies; ++i) data.insert(data.end(), distinct.begin(), distinct.begin() + kDim);
  data.insert(data.end(), distinct.begin() + kDim, distinct.end());
  data.insert(data.end(), distinct.begin(), distinct.begin() + kDim);  // one more copy after them
  Tarvik index = bulk_built(std::vector<float>(data.begin(), data.begin() + built * kDim), kDim);
  insert_rows(index, data, kDim, built);
  EXPECT_EQ(unreachable_live(index), 0u);
  const std::uint64_t every_node = index.node_count() / 8 + 1;  // a beam of 8 * k nodes
  std::size_t found = 0;
  for (std::size_t row = built + copies; row + 1 < data.size() / kDim; ++row) {
    const auto hits = index.search(std::span(&data[row * kDim], kDim), every_node, testing::serve(data, kDim));
    found += std::any_of(hits.begin(), hits.end(), [&](const TarvikHit& h) { return h.id == row + 1; });
  }
  EXPECT_EQ(found, kDistinct - 1);
}

// Insert fixtures: m 2 (m0 4, rows of 8 cells) and a search that keeps its 4 nearest nodes. Node 0, the
// entry, leads to the hubs 1 to 4; hub h leads to its own 8 leaves, each of which has no other way in.
constexpr std::size_t kHubDim = 8;
constexpr std::size_t kHubs = 4, kLeaves = 8;

std::vector<float> hub_vectors(const std::vector<float>& root, const std::vector<float>& hub,
                               const std::vector<float>& leaf) {
  std::vector<float> out(root);
  for (std::size_t h = 0; h < kHubs; ++h) out.insert(out.end(), hub.begin(), hub.end());
  for (std::size_t l = 0; l < kHubs * kLeaves; ++l) out.insert(out.end(), leaf.begin(), leaf.end());
  return out;
}

// The index of `vectors` (node 0, hubs, leaves) with the rows above, as a load of its file gives it.
// With `paired`, each hub's last two leaves lead to each other and the hub only to the first of them.
Tarvik hubs_and_leaves(const std::vector<float>& vectors, bool paired = false) {
  const std::size_t n = vectors.size() / kHubDim;
  Tarvik built(kHubDim, TarvikParams{2, kHubs, 1.0f});
  EXPECT_TRUE(built.batch_build_experimental_v2(vectors, id_sequence(n, 1), id_sequence(n, 0)).has_value());
  const auto set_row = [&](std::uint32_t node, const std::vector<std::uint32_t>& to) {
    const std::span<std::uint32_t> row = TarvikTestAccess::l0_row(built, node);
    std::fill(row.begin(), row.end(), kEmptySlot);
    row[0] = static_cast<std::uint32_t>(to.size());
    std::copy(to.begin(), to.end(), row.begin() + 1);
  };
  for (std::uint32_t v = 0; v < n; ++v) set_row(v, {});
  set_row(0, {1, 2, 3, 4});
  for (std::uint32_t h = 1; h <= kHubs; ++h) {
    std::vector<std::uint32_t> leaves(kLeaves);
    for (std::uint32_t l = 0; l < kLeaves; ++l) leaves[l] = 1 + kHubs + (h - 1) * kLeaves + l;
    if (paired) {
      set_row(leaves[kLeaves - 2], {leaves[kLeaves - 1]});
      set_row(leaves[kLeaves - 1], {leaves[kLeaves - 2]});
      leaves.pop_back();
    }
    set_row(h, leaves);
  }
  Tarvik loaded = reloaded(built);
  EXPECT_EQ(loaded.entry_point(), 0u);
  return loaded;
}

// Inserts v with the first new id whose level is above 0 (the node becomes the entry) or is 0.
void insert_at_level(Tarvik& index, const std::vector<float>& v, bool above) {
  std::uint64_t id = index.node_count() + 1;
  for (std::uint64_t probe = id * kGoldenRatio64; (tarvik_draw_level(probe, index.ml()) > 0) != above;) {
    probe = ++id * kGoldenRatio64;
  }
  std::uint64_t seed = id * kGoldenRatio64;
  ASSERT_TRUE(index.insert(v, id, index.node_count(), seed).has_value());
}

const std::vector<float> kRoot = {-1, -1, -1, -1, 1, 1, 1, 1};
const std::vector<float> kOnes = {1, 1, 1, 1, 1, 1, 1, 1};

// The new node equals the hubs and the leaves, so each hub's row ranks it last and, its leaves having no
// other way in, keeps them all: no row keeps the new node and every one is full.
TEST(TarvikInsertBranchTest, ANodeNoFullRowKeepsTakesACellOfTheNearest) {
  Tarvik index = hubs_and_leaves(hub_vectors(kRoot, kOnes, kOnes));
  insert_at_level(index, kOnes, false);
  EXPECT_EQ(unreachable_live(index), 0u);
}

// The new node, one sign from the hubs, ranks first in each hub's row; the row cannot hold it beside the
// leaves it must keep, and the new node, now the entry, has no room for them either.
TEST(TarvikInsertBranchTest, ARowKeepsTheOnlyWayInToEachNodeItWouldDrop) {
  const std::vector<float> near = {1, 1, 1, 1, 1, 1, 1, -1};
  const std::vector<float> far = {-1, -1, -1, -1, -1, -1, -1, -1};
  Tarvik index = hubs_and_leaves(hub_vectors(kRoot, kOnes, far));
  insert_at_level(index, near, true);
  EXPECT_EQ(unreachable_live(index), 0u);
}

// As above, but each hub's last leaf pair has two ways in, the hub's row and each other: a row that counts
// them drops the pair's way in from the hub and leaves both cut off.
TEST(TarvikInsertBranchTest, ARowKeepsANodeWhoseOtherWaysInHangOnIt) {
  const std::vector<float> near = {1, 1, 1, 1, 1, 1, 1, -1};
  const std::vector<float> far = {-1, -1, -1, -1, -1, -1, -1, -1};
  Tarvik index = hubs_and_leaves(hub_vectors(kRoot, kOnes, far), true);
  ASSERT_EQ(unreachable_live(index), 0u);
  insert_at_level(index, near, false);
  EXPECT_EQ(unreachable_live(index), 0u);
}

// After each branch above, further inserts (around the node the branch inserted) re-select the rows it
// changed: the nodes they lead to keep a way in from the entry, the old entry below a new one and the
// node a full row handed on alike.
TEST(TarvikInsertBranchTest, LaterInsertsKeepEveryNodeTheBranchLinked) {
  const std::vector<float> near = {1, 1, 1, 1, 1, 1, 1, -1};
  const std::vector<float> far = {-1, -1, -1, -1, -1, -1, -1, -1};
  struct Case {
    const char* name;
    std::vector<float> leaf, first;
    bool entry;
  };
  const Case cases[] = {{"handed on", kOnes, kOnes, false}, {"new entry", far, near, true}};
  for (const Case& c : cases) {
    Tarvik index = hubs_and_leaves(hub_vectors(kRoot, kOnes, c.leaf));
    insert_at_level(index, c.first, c.entry);
    std::mt19937_64 rng(31);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    for (int k = 0; k < 60; ++k) {
      std::vector<float> v(c.first);
      for (float& x : v) x += noise(rng);
      insert_at_level(index, v, false);
      ASSERT_EQ(unreachable_live(index), 0u) << c.name << ", after " << k + 1 << " more";
    }
  }
}

}  // namespace
}  // namespace dazevizer::index
