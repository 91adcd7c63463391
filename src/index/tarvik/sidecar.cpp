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

constexpr const char* kTarget = "dazevizer::index::tarvik";

// Accumulates little-endian values and hands full buffers to the sink.
class BufferedSink {
 public:
  explicit BufferedSink(const sidecar::Sink& sink) : sink_(sink) { buffer_.reserve(sidecar::kWriteBuffer); }

  template <class T>
  void put(T value) {
    std::byte raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    put_bytes(raw);
  }
  template <class T>
  void put_all(const std::vector<T>& values) {
    put_bytes(std::as_bytes(std::span(values)));
  }
  void put_bytes(std::span<const std::byte> data) {
    while (!data.empty() && status_) {
      const std::size_t room = sidecar::kWriteBuffer - buffer_.size();
      const std::size_t take = std::min(room, data.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (buffer_.size() == sidecar::kWriteBuffer) flush();
    }
  }
  Result<void> finish() {
    flush();
    return status_;
  }

 private:
  void flush() {
    if (status_ && !buffer_.empty()) status_ = sink_(buffer_);
    buffer_.clear();
  }
  const sidecar::Sink& sink_;
  std::vector<std::byte> buffer_;
  Result<void> status_;
};

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

IlvarenError invalid(std::string text) { return IlvarenError::io(std::move(text)); }

std::uint32_t read_u32_at(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + offset, sizeof(v));
  return v;
}

// Copies `count` values of T from the reader into `out`, or fails when the bytes run out.
template <class T>
bool read_array(ByteReader& in, std::uint64_t count, std::vector<T>& out) {
  std::span<const std::byte> raw;
  if (count > in.remaining() / sizeof(T) || !in.get_bytes(count * sizeof(T), raw)) return false;
  out.resize(count);
  if (count != 0) std::memcpy(out.data(), raw.data(), raw.size());
  return true;
}

}  // namespace

Result<void> Tarvik::write_sidecar(const sidecar::Sink& sink) const {
  BufferedSink out(sink);
  for (const std::uint8_t b : sidecar::kMagic) out.put(b);
  out.put(sidecar::kVersion);
  out.put(low32(dim));
  out.put(low32(node_count));
  out.put(low32(m));
  out.put(low32(m0));
  out.put(low32(ef_construction));
  out.put(alpha);
  out.put(entry_point);
  out.put(low32(max_level));
  out.put(low32(change_count));
  out.put(std::uint32_t{0});
  out.put(low32(bq.words_per_plane()));
  out.put_all(bq.pos());
  out.put_all(bq.strong());
  out.put_all(layer0);
  out.put_all(tombstones);
  out.put_all(ids);
  out.put_all(slots);
  out.put_all(levels);
  out.put(low32(upper.size()));
  for (const auto& layer : upper) {
    out.put(low32(layer.size()));
    for (const auto& list : layer) {
      out.put(static_cast<std::uint16_t>(list.size()));
      out.put_all(list);
    }
  }
  return out.finish();
}

Result<Tarvik> Tarvik::load_from_bytes(std::span<const std::byte> bytes) {
  using namespace sidecar;
  if (bytes.size() < kHeaderSize) return fail(invalid("Tarvik 文件太小 (Tarvik file too small)"));
  std::array<std::uint8_t, 4> magic;
  std::memcpy(magic.data(), bytes.data() + kOffMagic, 4);
  if (magic != kMagic) return fail(invalid(fmt::format("无效的 Tarvik magic (Invalid Tarvik magic): [{}]", fmt::join(magic, ", "))));
  const auto u32_at = [&](std::size_t offset) { return read_u32_at(bytes, offset); };
  const std::uint32_t version = u32_at(kOffVersion);
  if (version != kVersion) return fail(invalid(fmt::format("不支持的 Tarvik 版本 (Unsupported Tarvik version): {}", version)));
  const std::uint32_t dim = u32_at(kOffDim);
  if (dim == 0 || dim > kTarvikMaxDim) {
    return fail(invalid(fmt::format("Tarvik 维度 {} 超出安全范围 1..={} ", dim, kTarvikMaxDim)));
  }
  const std::uint64_t n = u32_at(kOffNodeCount);
  const std::uint64_t m = u32_at(kOffM);
  const std::uint64_t m0 = u32_at(kOffM0);
  float alpha;
  std::memcpy(&alpha, bytes.data() + kOffAlpha, 4);
  // m = 1 would make the level multiplier 1 / ln 1 infinite.
  if (!std::isfinite(alpha) || !(alpha > 0.0f) || m < 2 || n == 0 || m0 == 0) {
    return fail(invalid("Tarvik 头部参数非法"));
  }
  const std::uint32_t entry_point = u32_at(kOffEntryPoint);
  const std::uint64_t max_level = u32_at(kOffMaxLevel);
  if (entry_point >= n || max_level > n) return fail(invalid("Tarvik 入口或层级超出节点范围"));
  const std::uint64_t words = u32_at(kOffWordsPerPlane);
  const std::uint64_t expected_words = (dim + 63) / 64;
  if (words != expected_words) {
    return fail(invalid(fmt::format("Tarvik BQ chunks 不匹配: 期望 {}，实际 {}", expected_words, words)));
  }

  Tarvik t;
  t.dim = dim;
  t.node_count = n;
  t.m = m;
  t.m0 = m0;
  t.stride = 2 * m0 + 1;
  t.ef_construction = u32_at(kOffEfConstruction);
  t.alpha = alpha;
  t.ml = 1.0 / std::log(static_cast<double>(m));
  t.entry_point = entry_point;
  t.max_level = max_level;
  t.change_count = u32_at(kOffChangeCount);

  ByteReader in(bytes);
  if (!in.skip(kHeaderSize)) return fail(invalid("Tarvik 文件太小 (Tarvik file too small)"));
  std::vector<std::uint64_t> pos, strong;
  if (16 * n * words > in.remaining()) return fail(invalid("BQ 签名数据不完整 (BQ signature data incomplete)"));
  if (!read_array(in, n * words, pos) || !read_array(in, n * words, strong)) {
    return fail(invalid("BQ 签名数据不完整 (BQ signature data incomplete)"));
  }
  t.bq = Bq2Store::from_raw(std::move(pos), std::move(strong), words);

  std::uint64_t layer0_bytes = 0, layer0_end = 0;
  if (__builtin_mul_overflow(n, 8 * m0 + 4, &layer0_bytes) ||
      __builtin_add_overflow(in.position(), layer0_bytes, &layer0_end)) {
    return fail(invalid(fmt::format("{} 长度溢出", "Layer0")));
  }
  if (!read_array(in, n * t.stride, t.layer0)) return fail(invalid("Layer0 数据不完整 (Layer0 data incomplete)"));
  if (!read_array(in, n, t.tombstones)) return fail(invalid("Tombstone 数据不完整 (Tombstone data incomplete)"));
  for (std::uint8_t& flag : t.tombstones) flag = flag != 0 ? 1 : 0;
  if (!read_array(in, n, t.ids)) return fail(invalid("IDs 数据不完整 (IDs data incomplete)"));
  if (!read_array(in, n, t.slots)) return fail(invalid("SlotIndices 数据不完整 (SlotIndices data incomplete)"));
  if (!read_array(in, n, t.levels)) return fail(invalid("NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"));

  std::uint32_t layer_count;
  if (!in.get(layer_count)) return fail(invalid("Upper Layers header 不完整 (Upper Layers header incomplete)"));
  if (layer_count != max_level) return fail(invalid("Tarvik upper layer 数量与 max_level 不一致"));
  for (std::uint32_t l = 0; l < layer_count; ++l) {
    std::uint32_t layer_nodes;
    if (!in.get(layer_nodes)) return fail(invalid("Upper layer 节点数不完整 (Upper layer node count incomplete)"));
    if (layer_nodes != n) return fail(invalid("Tarvik upper layer 节点数与索引节点数不一致"));
    auto& layer = t.upper.emplace_back();
    for (std::uint64_t v = 0; v < n; ++v) {
      std::uint16_t degree;
      if (!in.get(degree)) return fail(invalid("Upper adj 度数不完整 (Upper adj degree incomplete)"));
      auto& list = layer.emplace_back();
      if (!read_array(in, degree, list)) {
        return fail(invalid("Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)"));
      }
      for (const std::uint32_t c : list) {
        if (c >= n) return fail(invalid("Tarvik upper layer 邻居越界"));
      }
    }
  }

  // An id repeats after an update (the old entry is tombstoned, a new one appended); it maps to its
  // newest index. Two live entries of one id, or id 0, mean a damaged file.
  t.id_map.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t id = t.ids[i];
    if (id == 0) return fail(invalid("Tarvik 节点 ID 为 0 或重复"));
    const auto [it, inserted] = t.id_map.try_emplace(id, static_cast<std::uint32_t>(i));
    if (!inserted) {
      if (t.tombstones[it->second] == 0) return fail(invalid("Tarvik 节点 ID 为 0 或重复"));
      it->second = static_cast<std::uint32_t>(i);
    }
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t* row = t.layer0.data() + v * t.stride;
    if (row[0] > 2 * m0) return fail(invalid("Tarvik Layer0 degree 越界"));
    for (std::uint32_t c = 1; c <= row[0]; ++c) {
      if (row[c] >= n) return fail(invalid("Tarvik Layer0 邻居越界"));
    }
  }
  t.node_bits = Bitset::with_bits(n);
  std::uint64_t tombstoned = 0;
  for (const std::uint8_t flag : t.tombstones) tombstoned += flag;
  log::info(kTarget, "Tarvik 索引从磁盘加载完成 (Tarvik index loaded from disk)：{} 个节点，dim={}，max_level={}，tombstone={}",
            n, dim, max_level, tombstoned);
  return t;
}

}  // namespace dazevizer::index
