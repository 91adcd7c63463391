// The sidecar encoding and its validating decoder, side by side.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>

#include "bytes.hpp"
#include "index/tarvik/sidecar_format.hpp"
#include "index/tarvik/tarvik.hpp"
#include "log.hpp"

namespace dazevizer::index {
namespace {

// Target under which log_loaded reports a finished load.
constexpr const char* kSidecarLogTarget = "dazevizer::index::tarvik";

// Keeps the low 32 bits; the header stores each of these counts in 4 bytes.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Every decode failure is reported as an I/O error carrying the given text.
IlvarenError invalid(std::string text) { return IlvarenError::io(std::move(text)); }

}  // namespace

Result<void> Tarvik::write_sidecar(const sidecar::Sink& sink) const {
  // Bytes are staged in a buffer of kWriteBuffer bytes before going to sink; the result of finish
  // at the end is the result of the whole write.
  BufferedByteSink<const sidecar::Sink&> out(sink, sidecar::kWriteBuffer);
  for (const std::uint8_t b : sidecar::kMagic) out.put(b);
  out.put(sidecar::kVersion);
  // Header fields in the order that read_header takes them from its fixed offsets, counts cut to
  // 32 bits.
  out.put(low32(dim_));
  out.put(low32(node_count_));
  out.put(low32(m_));
  out.put(low32(m0_));
  out.put(low32(ef_construction_));
  out.put(alpha_);
  out.put(entry_point_);
  out.put(low32(max_level_));
  out.put(low32(change_count_));
  // A zero word kept in the header between the change count and the plane width.
  out.put(std::uint32_t{0});
  out.put(low32(bq_.words_per_plane()));
  // Memory holds each code's planes side by side; the file keeps every pos plane, then every strong one.
  for (std::uint32_t i = 0; i < node_count_; ++i) out.put_all(bq_.pos_code(i));
  for (std::uint32_t i = 0; i < node_count_; ++i) out.put_all(bq_.strong_code(i));
  // Then the per-node sections, in the order read_node_sections reads them back.
  out.put_all(layer0_);
  out.put_all(tombstones_);
  out.put_all(ids_);
  out.put_all(slots_);
  out.put_all(levels_);
  // Upper layers: the layer count, then for each layer its list count, then each list as a 16-bit
  // length followed by its entries.
  out.put(low32(upper_.size()));
  for (const auto& layer : upper_) {
    out.put(low32(layer.size()));
    for (const auto& list : layer) {
      out.put(static_cast<std::uint16_t>(list.size()));
      out.put_all(list);
    }
  }
  return out.finish();
}

// Reads a sidecar section by section into a new index; each step checks what it read.
class SidecarDecoder {
 public:
  explicit SidecarDecoder(std::span<const std::byte> bytes) : bytes_(bytes), in_(bytes) {}

  Result<Tarvik> decode() {
    // Order matters: the header sets n, the shape and words_ that every later step sizes its reads
    // by, the id map needs the tombstones, and link_tree runs only on an index that passed every
    // check; any failure returns at once and the partly filled index is dropped.
    DAZEVIZER_TRY_VOID(read_header());
    DAZEVIZER_TRY_VOID(read_codes());
    DAZEVIZER_TRY_VOID(read_node_sections());
    DAZEVIZER_TRY_VOID(read_upper_layers());
    DAZEVIZER_TRY_VOID(build_id_map());
    DAZEVIZER_TRY_VOID(check_layer0());
    t_.link_tree();
    return std::move(t_);
  }

 private:
  // The 52-byte header: magic, version, then the scalars with their own range checks.
  Result<void> read_header() {
    using namespace sidecar;
    // Checked before any fixed-offset load below, so each of those loads stays inside bytes_.
    if (bytes_.size() < kHeaderSize) return fail(invalid("Tarvik 文件太小 (Tarvik file too small)"));
    std::array<std::uint8_t, 4> magic;
    std::memcpy(magic.data(), bytes_.data() + kOffMagic, 4);
    if (magic != kMagic) {
      return fail(invalid(fmt::format("无效的 Tarvik magic (Invalid Tarvik magic): [{}]", fmt::join(magic, ", "))));
    }
    const auto u32_at = [&](std::size_t offset) { return load_le<std::uint32_t>(bytes_, offset); };
    const std::uint32_t version = u32_at(kOffVersion);
    if (version != kVersion) {
      return fail(invalid(fmt::format("不支持的 Tarvik 版本 (Unsupported Tarvik version): {}", version)));
    }
    const std::uint32_t dim = u32_at(kOffDim);
    if (dim == 0 || dim > kTarvikMaxDim) {
      return fail(invalid(fmt::format("Tarvik 维度 {} 超出安全范围 1..={} ", dim, kTarvikMaxDim)));
    }
    const std::uint64_t n = u32_at(kOffNodeCount);
    const std::uint64_t m = u32_at(kOffM);
    const std::uint64_t m0 = u32_at(kOffM0);
    const float alpha = load_le<float>(bytes_, kOffAlpha);
    // m = 1 would make the level multiplier 1 / ln 1 infinite.
    if (!std::isfinite(alpha) || !(alpha > 0.0f) || m < 2 || n == 0 || m0 == 0) {
      return fail(invalid("Tarvik 头部参数非法"));
    }
    const std::uint32_t entry_point = u32_at(kOffEntryPoint);
    const std::uint64_t max_level = u32_at(kOffMaxLevel);
    // entry_point must be a node index, and max_level may not exceed n.
    if (entry_point >= n || max_level > n) return fail(invalid("Tarvik 入口或层级超出节点范围"));
    const std::uint64_t words = u32_at(kOffWordsPerPlane);
    // One 64-bit word per 64 dimensions, rounded up: dim 384 needs 6 words, dim 385 needs 7.
    const std::uint64_t expected_words = (dim + 63) / 64;
    if (words != expected_words) {
      return fail(invalid(fmt::format("Tarvik BQ chunks 不匹配: 期望 {}，实际 {}", expected_words, words)));
    }
    // Only header values that passed the checks above reach the index.
    t_.set_shape(dim, m, m0);
    t_.node_count_ = n;
    t_.ef_construction_ = u32_at(kOffEfConstruction);
    t_.alpha_ = alpha;
    t_.entry_point_ = entry_point;
    t_.max_level_ = max_level;
    t_.change_count_ = u32_at(kOffChangeCount);
    words_ = words;
    // The header was read by offset from bytes_; the cursor in_ now moves past it, so the sections
    // are read from byte kHeaderSize on.
    if (!in_.skip(kHeaderSize)) return fail(invalid("Tarvik 文件太小 (Tarvik file too small)"));
    return {};
  }

  // Sections 1 and 2: both code planes, checked for room before either is copied.
  Result<void> read_codes() {
    const std::uint64_t n = t_.node_count_;
    std::vector<std::uint64_t> pos, strong;
    // Two planes of n · words_ 64-bit words take 16 · n · words_ bytes, and the room is checked
    // before either vector is filled; e.g. 1000 nodes at 6 words need 96000 bytes.
    if (16 * n * words_ > in_.remaining() || !in_.get_array(n * words_, pos) || !in_.get_array(n * words_, strong)) {
      return fail(invalid("BQ 签名数据不完整 (BQ signature data incomplete)"));
    }
    t_.bq_ = Bq2Store::from_raw(std::move(pos), std::move(strong), words_);
    t_.count_strong_bits(0);
    return {};
  }

  // Sections 3 to 7: layer-0 rows, tombstones, ids, slots and levels, n entries each.
  Result<void> read_node_sections() {
    const std::uint64_t n = t_.node_count_;
    std::uint64_t layer0_bytes = 0, layer0_end = 0;
    // Rejects a node count whose layer-0 byte total n · (8 · m0 + 4), or the end offset it reaches
    // from the cursor, would overflow 64 bits.
    if (__builtin_mul_overflow(n, 8 * t_.m0_ + 4, &layer0_bytes) ||
        __builtin_add_overflow(in_.position(), layer0_bytes, &layer0_end)) {
      return fail(invalid(fmt::format("{} 长度溢出", "Layer0")));
    }
    // A false return from get_array ends the decode with the message of the section being read.
    if (!in_.get_array(n * t_.stride_, t_.layer0_)) return fail(invalid("Layer0 数据不完整 (Layer0 data incomplete)"));
    if (!in_.get_array(n, t_.tombstones_)) return fail(invalid("Tombstone 数据不完整 (Tombstone data incomplete)"));
    // Any non-zero byte becomes 1, so after loading each flag is exactly 0 or 1.
    for (std::uint8_t& flag : t_.tombstones_) flag = flag != 0 ? 1 : 0;
    if (!in_.get_array(n, t_.ids_)) return fail(invalid("IDs 数据不完整 (IDs data incomplete)"));
    if (!in_.get_array(n, t_.slots_)) return fail(invalid("SlotIndices 数据不完整 (SlotIndices data incomplete)"));
    if (!in_.get_array(n, t_.levels_)) return fail(invalid("NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"));
    return {};
  }

  // Section 8: max_level layers, each with one list per node index.
  Result<void> read_upper_layers() {
    const std::uint64_t n = t_.node_count_;
    std::uint32_t layer_count;
    if (!in_.get(layer_count)) return fail(invalid("Upper Layers header 不完整 (Upper Layers header incomplete)"));
    // One stored layer per level above 0; upper_[l] holds level l + 1, which is how the search
    // indexes it.
    if (layer_count != t_.max_level_) return fail(invalid("Tarvik upper layer 数量与 max_level 不一致"));
    for (std::uint32_t l = 0; l < layer_count; ++l) {
      std::uint32_t layer_nodes;
      if (!in_.get(layer_nodes)) return fail(invalid("Upper layer 节点数不完整 (Upper layer node count incomplete)"));
      // Every layer has a list, possibly empty, for each node index, so a node's list is found by
      // its index.
      if (layer_nodes != n) return fail(invalid("Tarvik upper layer 节点数与索引节点数不一致"));
      auto& layer = t_.upper_.emplace_back();
      for (std::uint64_t v = 0; v < n; ++v) {
        std::uint16_t degree;
        if (!in_.get(degree)) return fail(invalid("Upper adj 度数不完整 (Upper adj degree incomplete)"));
        auto& list = layer.emplace_back();
        if (!in_.get_array(degree, list)) {
          return fail(invalid("Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)"));
        }
        // Each neighbour must be below n before the list is kept.
        for (const std::uint32_t c : list) {
          if (c >= n) return fail(invalid("Tarvik upper layer 邻居越界"));
        }
        // upper_cells_ totals the entries over all upper lists.
        t_.upper_cells_ += list.size();
      }
    }
    return {};
  }

  // An id repeats after an update (the old entry is tombstoned, a new one appended); it maps to its
  // newest index. Two live entries of one id, or id 0, mean a damaged file.
  Result<void> build_id_map() {
    const std::uint64_t n = t_.node_count_;
    t_.id_map_.reserve(n);
    // Example: ids 7, 9, 7 with tombstones 1, 0, 0 map 7 to 0 and then to 2, because entry 0 is
    // tombstoned; with tombstones 0, 0, 0 the second 7 fails the decode.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t id = t_.ids_[i];
      if (id == 0) return fail(invalid("Tarvik 节点 ID 为 0 或重复"));
      const auto [it, inserted] = t_.id_map_.try_emplace(id, static_cast<std::uint32_t>(i));
      if (!inserted) {
        // Only the entry the id maps to now is checked for being live before the later index
        // replaces it.
        if (t_.tombstones_[it->second] == 0) return fail(invalid("Tarvik 节点 ID 为 0 或重复"));
        it->second = static_cast<std::uint32_t>(i);
      }
    }
    return {};
  }

  // Every layer-0 degree fits its row and every listed neighbour is a node index.
  Result<void> check_layer0() const {
    const std::uint64_t n = t_.node_count_;
    for (std::uint64_t v = 0; v < n; ++v) {
      const std::uint32_t* row = t_.layer0_.data() + v * t_.stride_;
      // row[0] is the degree and row[1] to row[degree] are the neighbours; a degree above 2 · m0
      // is rejected before any of its entries are read.
      if (row[0] > 2 * t_.m0_) return fail(invalid("Tarvik Layer0 degree 越界"));
      for (std::uint32_t c = 1; c <= row[0]; ++c) {
        if (row[c] >= n) return fail(invalid("Tarvik Layer0 邻居越界"));
      }
    }
    return {};
  }

  // The whole input, used for the header's fixed-offset reads.
  std::span<const std::byte> bytes_;
  // Sequential cursor over the same bytes, used by every section after the header.
  ByteReader in_;
  // Words per code plane, taken from the header, which sizes read_codes.
  std::uint64_t words_ = 0;
  // The index being filled; decode moves it out once every check has passed.
  Tarvik t_;
};

// A fresh decoder per call, so no state carries over from one input to the next.
Result<Tarvik> Tarvik::decode_sidecar(std::span<const std::byte> bytes) { return SidecarDecoder(bytes).decode(); }

Result<Tarvik> Tarvik::load_from_bytes(std::span<const std::byte> bytes) {
  // A failed decode returns its error without logging; only an index that loaded is reported.
  DAZEVIZER_TRY(auto loaded, decode_sidecar(bytes));
  loaded.log_loaded();
  return loaded;
}

void Tarvik::log_loaded() const {
  // stats() supplies the tombstone count for the message.
  log::info(kSidecarLogTarget, "Tarvik 索引从磁盘加载完成 (Tarvik index loaded from disk)：{} 个节点，dim={}，max_level={}，tombstone={}",
            node_count_, dim_, max_level_, stats().tombstone_count);
}

}  // namespace dazevizer::index
