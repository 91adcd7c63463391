/*
 * Tests the Tarvik sidecar file format. `encode` streams an index through `write_sidecar` into one
 * byte vector, and `Tarvik::load_from_bytes` reads such a vector back. The round trip must
 * reproduce the same bytes. Overwriting a header field, or a byte at an offset computed from the
 * header size and node count, must give that field's or section's exact message. Every strict
 * prefix of a file must fail to load, while a trailing byte after a valid file is accepted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "index/tarvik/sidecar_format.hpp"
#include "index/tarvik/tarvik.hpp"
#include "index/tarvik_fixture.hpp"
#include "support/memory_walk.hpp"

namespace dazevizer::index {
namespace {

using testing::clustered;

std::vector<std::byte> encode(const Tarvik& index) {
  // Chunks are appended in the order the writer emits them, and the callback always reports
  // success, so the bytes are the whole file.
  std::vector<std::byte> out;
  const auto written = index.write_sidecar([&](std::span<const std::byte> chunk) -> Result<void> {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return {};
  });
  EXPECT_TRUE(written.has_value());
  return out;
}

template <class T>
void put_at(std::vector<std::byte>& bytes, std::size_t offset, T value) {
  // memcpy writes the value in host byte order and also works at unaligned offsets inside the byte
  // vector.
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

std::string load_error(const std::vector<std::byte>& bytes) {
  // Returns "loaded" on success and otherwise the error text, so tests compare one string per
  // case.
  const auto loaded = Tarvik::load_from_bytes(bytes);
  if (loaded) return "loaded";
  // An I/O error of the invalid-data kind whose text is the bare message.
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
  // An errno of 0 marks the error as a data fault, not a failed system call.
  EXPECT_EQ(loaded.error().os_errno(), 0);
  return loaded.error().text();
}

// An index with upper layers, an update (tombstone + re-insert of one id) and a delete.
Tarvik sample_index() {
  constexpr std::size_t kDim = 70;
  // Gives 200 nodes with ids 1..200 at slots 0..199, so nodes 200 and 201 below are the two
  // re-inserts of id 17.
  Tarvik index = testing::inserted_index(clustered(200, kDim, 3), kDim);
  const auto more = clustered(2, kDim, 4);
  index.soft_delete(17);
  std::uint64_t seed = 17 * kGoldenRatio64;
  EXPECT_TRUE(index.insert(std::span(&more[0], kDim), 17, 500, seed).has_value());
  // The tombstones are then the first node of id 17, node 200 (its first re-insert) and node 39
  // (id 40): three in all.
  index.soft_delete(17);
  // The seed is set again so the second insert starts from the same value as the first.
  seed = 17 * kGoldenRatio64;
  EXPECT_TRUE(index.insert(std::span(&more[kDim], kDim), 17, 501, seed).has_value());
  index.soft_delete(40);
  return index;
}

TEST(TarvikSidecarTest, RoundTripIsByteIdenticalAfterUpdatesAndDeletes) {
  const Tarvik index = sample_index();
  // A max level above 0 makes the file carry upper layers, so their encoding is covered too.
  ASSERT_GT(index.max_level(), 0u);
  const auto bytes = encode(index);
  const auto loaded = Tarvik::load_from_bytes(bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(encode(*loaded), bytes);
  EXPECT_EQ(loaded->node_of(17), 201u) << "a repeated id maps to its newest index";
  // Every node, tombstoned or live, must resolve its id to the same node as in the original.
  for (std::uint32_t v = 0; v < index.node_count(); ++v) {
    EXPECT_EQ(loaded->node_of(index.id_of(v)), index.node_of(index.id_of(v))) << v;
  }
  EXPECT_EQ(loaded->stats().tombstone_count, 3u);
  EXPECT_EQ(loaded->ml(), index.ml());
  // The running memory figure is read back with the lists, and both equal the walk of every list.
  EXPECT_EQ(index.memory_bytes(), dazevizer::testing::walked_tarvik_bytes(index));
  EXPECT_EQ(loaded->memory_bytes(), index.memory_bytes());
  // The loaded index keeps working.
  Tarvik grown = *loaded;
  std::uint64_t seed = 999;
  // Inserting after the load checks that the read state supports further growth.
  EXPECT_TRUE(grown.insert(std::vector<float>(70, 1.0f), 999, 999, seed).has_value());
}

TEST(TarvikSidecarTest, TombstoneByteTwoReadsAsSetAndIsWrittenAsOne) {
  const Tarvik index = sample_index();
  auto bytes = encode(index);
  const std::size_t n = index.node_count();
  const std::size_t tombstones_at =
      sidecar::kHeaderSize + 16 * n * index.codes().words_per_plane() + 4 * n * index.stride();
  // Byte 39 belongs to node 39, the node of the deleted id 40.
  ASSERT_EQ(static_cast<std::uint8_t>(bytes[tombstones_at + 40 - 1]), 1u);
  bytes[tombstones_at + 40 - 1] = std::byte{2};
  const auto loaded = Tarvik::load_from_bytes(bytes);
  ASSERT_TRUE(loaded.has_value());
  // A 2 is read as set, but the re-encode writes 1, so its bytes match the untouched index.
  EXPECT_EQ(encode(*loaded), encode(index));
}

TEST(TarvikSidecarTest, EachBrokenHeaderFieldGivesItsMessage) {
  const auto good = encode(sample_index());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t offset;
    std::uint32_t value;
    bool as_float;
    float float_value;
    const char* message;
  };
  // Each case overwrites one header field, as a float when as_float is set. Node count is 202, so
  // an entry of 202 or a max level of 203 is out of range, while a max level of 202 passes that
  // check and fails the upper-layer count. The oversized node count and m0 make their sections
  // longer than the file.
  const Case cases[] = {
      {sidecar::kOffMagic, 0x21524154, false, 0, "无效的 Tarvik magic (Invalid Tarvik magic): [84, 65, 82, 33]"},
      {sidecar::kOffVersion, 2, false, 0, "不支持的 Tarvik 版本 (Unsupported Tarvik version): 2"},
      {sidecar::kOffDim, 0, false, 0, "Tarvik 维度 0 超出安全范围 1..=3072 "},
      {sidecar::kOffDim, 3073, false, 0, "Tarvik 维度 3073 超出安全范围 1..=3072 "},
      {sidecar::kOffAlpha, 0, true, nan, "Tarvik 头部参数非法"},
      {sidecar::kOffAlpha, 0, true, 0.0f, "Tarvik 头部参数非法"},
      {sidecar::kOffAlpha, 0, true, -1.0f, "Tarvik 头部参数非法"},
      {sidecar::kOffM, 0, false, 0, "Tarvik 头部参数非法"},
      {sidecar::kOffM, 1, false, 0, "Tarvik 头部参数非法"},
      {sidecar::kOffM0, 0, false, 0, "Tarvik 头部参数非法"},
      {sidecar::kOffNodeCount, 0, false, 0, "Tarvik 头部参数非法"},
      {sidecar::kOffEntryPoint, 202, false, 0, "Tarvik 入口或层级超出节点范围"},
      {sidecar::kOffMaxLevel, 203, false, 0, "Tarvik 入口或层级超出节点范围"},
      {sidecar::kOffWordsPerPlane, 1, false, 0, "Tarvik BQ chunks 不匹配: 期望 2，实际 1"},
      {sidecar::kOffMaxLevel, 202, false, 0, "Tarvik upper layer 数量与 max_level 不一致"},
      {sidecar::kOffNodeCount, 0xFFFFFFFF, false, 0, "BQ 签名数据不完整 (BQ signature data incomplete)"},
      {sidecar::kOffM0, 0xFFFFFFFF, false, 0, "Layer0 数据不完整 (Layer0 data incomplete)"},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    if (c.as_float) {
      put_at(bytes, c.offset, c.float_value);
    } else {
      put_at(bytes, c.offset, c.value);
    }
    EXPECT_EQ(load_error(bytes), c.message) << c.message;
  }
  EXPECT_EQ(load_error({}), "Tarvik 文件太小 (Tarvik file too small)");
  // A 51-byte prefix is still reported as too small rather than as a broken field.
  EXPECT_EQ(load_error(std::vector<std::byte>(good.begin(), good.begin() + 51)),
            "Tarvik 文件太小 (Tarvik file too small)");
}

// Every prefix of a valid file fails with a "data incomplete" or header text, never a crash.
TEST(TarvikSidecarTest, TruncatedFilesFailCleanly) {
  Tarvik small(8, TarvikParams{});
  const auto data = clustered(40, 8, 1);
  for (std::size_t i = 0; i < 40; ++i) {
    std::uint64_t seed = (i + 1) * kGoldenRatio64;
    ASSERT_TRUE(small.insert(std::span(&data[i * 8], 8), i + 1, i, seed).has_value());
  }
  const auto good = encode(small);
  // Every strict prefix, down to the empty one, must fail without crashing.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_NE(load_error(std::vector<std::byte>(good.begin(), good.begin() + size)), "loaded") << size;
  }
  auto trailing = good;
  trailing.push_back(std::byte{7});
  // Bytes after the last section are ignored.
  EXPECT_EQ(load_error(trailing), "loaded");
}

TEST(TarvikSidecarTest, BrokenSectionsGiveTheirMessages) {
  const Tarvik index = sample_index();
  const auto good = encode(index);
  const std::size_t n = index.node_count();
  const std::size_t layer0_at = sidecar::kHeaderSize + 16 * n * index.codes().words_per_plane();
  // Layer 0 is followed by one tombstone byte per node, then the id section.
  const std::size_t ids_at = layer0_at + 4 * n * index.stride() + n;
  // The id section takes 16 bytes per node plus one more byte per node before the upper layers
  // start.
  const std::size_t upper_at = ids_at + 16 * n + n;
  std::uint32_t live = 0;
  while (index.tombstoned(live)) ++live;

  const auto with = [&](std::size_t offset, auto value) {
    auto bytes = good;
    put_at(bytes, offset, value);
    return load_error(bytes);
  };
  EXPECT_EQ(with(layer0_at, std::uint32_t{65}), "Tarvik Layer0 degree 越界");
  EXPECT_EQ(with(layer0_at, std::uint32_t{64}), "Tarvik Layer0 邻居越界") << "degree 2 * m0 passes its own check";
  // The first neighbour of node 0 is set to n, one past the last node.
  EXPECT_EQ(with(layer0_at + 4, static_cast<std::uint32_t>(n)), "Tarvik Layer0 邻居越界");
  // The id slots are 8 bytes each, so this clears the first live node's id.
  EXPECT_EQ(with(ids_at + 8 * live, std::uint64_t{0}), "Tarvik 节点 ID 为 0 或重复");
  EXPECT_EQ(with(ids_at + 8 * (live + 1), index.id_of(live)), "Tarvik 节点 ID 为 0 或重复")
      << "two live entries of one id";
  EXPECT_EQ(with(upper_at + 4, static_cast<std::uint32_t>(n + 1)), "Tarvik upper layer 节点数与索引节点数不一致");
  // The first list of layer 1 with a neighbour: point it past the nodes.
  std::size_t at = upper_at + 8;
  // Each empty list of layer 1 takes 2 bytes, its 16-bit count alone, so the loop stops with `at`
  // on the count of the first nonempty list, and at + 2 is its first neighbour.
  for (std::uint32_t v = 0; index.upper_neighbors(1, v).empty(); ++v) at += 2;
  EXPECT_EQ(with(at + 2, static_cast<std::uint32_t>(n)), "Tarvik upper layer 邻居越界");
  // A count of 0xFFFF makes the list run past the end of the data.
  EXPECT_EQ(with(at, std::uint16_t{0xFFFF}), "Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)");
}

// A tiny file claiming the largest counts fails on size before anything of that size is allocated.
TEST(TarvikSidecarTest, HugeClaimedCountsDoNotAllocate) {
  const auto good = encode(sample_index());
  // Only 200 bytes are kept, far less than any claimed section.
  auto bytes = std::vector<std::byte>(good.begin(), good.begin() + 200);
  put_at(bytes, sidecar::kOffNodeCount, std::uint32_t{0xFFFFFFFE});
  put_at(bytes, sidecar::kOffDim, std::uint32_t{3072});
  // A dim of 3072 and 48 words per plane keep the header consistent, so the first failure is the
  // size check on the signatures.
  put_at(bytes, sidecar::kOffWordsPerPlane, std::uint32_t{48});
  EXPECT_EQ(load_error(bytes), "BQ 签名数据不完整 (BQ signature data incomplete)");
}

}  // namespace
}  // namespace dazevizer::index
