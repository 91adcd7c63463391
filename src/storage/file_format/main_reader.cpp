/*
 * Parses the main data file from one byte span it never copies. read_main_header checks size,
 * magic and dimension, reads the fixed offsets, and derives bq_count and edge_end. The payload and
 * edge walkers use those offsets to hand each record to a visitor, and the two accessors return
 * sub-spans for signatures and inline vectors. Every read of a variable position is first bounded
 * by fits or an overflow-checked sum. Record labels and texts are views into `file`, so they are
 * valid only while that span is.
 */
#include "storage/file_format/main_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "bytes.hpp"
#include "storage/file_format/main_format.hpp"
#include "utf8.hpp"

namespace dazevizer::storage::file_format {

namespace {

namespace mf = main_format;

IlvarenError corrupt(std::string text) { return IlvarenError::corrupted_file(std::move(text)); }

// True when [at, at + n) lies within [0, end).
bool fits(std::uint64_t at, std::uint64_t n, std::uint64_t end) { return at <= end && n <= end - at; }

// Builds the message used when a header offset lies past the file's size, naming the field and
// both numbers.
IlvarenError truncated_offset(std::string_view field, std::uint64_t offset, std::uint64_t size) {
  return corrupt(fmt::format("{} ({}) 超出文件大小 ({})，文件被截断 (file truncated)", field, offset, size));
}

// The bytes of `bytes` that a UTF-8 decoder accepts as the start of the sequence at `at`, and
// whether the input ended inside it: (valid prefix length, ended early).
std::pair<std::size_t, bool> bad_sequence_at(std::string_view bytes, std::size_t at) {
  // Widths and second-byte ranges follow the UTF-8 standard: E0 needs A0..BF (no overlong forms),
  // ED needs 80..9F (no surrogates), F0 needs 90..BF (no overlong forms) and F4 needs 80..8F
  // (nothing above U+10FFFF).
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte, C0, C1 or F5..FF cannot start a sequence, so the bad sequence is that
    // one byte.
    return {1, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // The text ends inside the sequence. For example, the bytes E2 82 at the very end give {2,
    // true}.
    if (at + k >= bytes.size()) return {k, true};
    const auto b = static_cast<unsigned char>(bytes[at + k]);
    // For example, E0 followed by 80 fails at k = 1 and gives {1, false}, which is reported as a
    // 1-byte invalid sequence.
    if (b < low || b > high) return {k, false};
    // Only the second byte has a narrowed range; the third and fourth bytes take the full 80..BF
    // range.
    low = 0x80;
    high = 0xBF;
  }
  return {width, false};
}

// The decoder's description of the first malformed sequence of a text that is not valid UTF-8.
std::string describe_utf8_error(std::string_view bytes) {
  // Skips the valid prefix, stopping where sequence_length returns 0. The caller has already found
  // the text invalid, so `at` ends on the bad sequence.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = utf8::sequence_length(bytes, at);
    if (n == 0) break;
    at += n;
  }
  const auto [length, ended] = bad_sequence_at(bytes, at);
  // For example, "ab" followed by E2 82 reports an incomplete sequence from index 2.
  if (ended) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, at);
}

// Validates the BQ block in order: the offset is within the file, the 8-byte count fits, count *
// kSignatureBytes does not overflow, and the block ends within the file. bq_count is set only
// after every check passes, so bq_signature_bytes can take its sub-span without checking again.
// Worked example: offset 100 and count 2 give end = 108 + 2 * kSignatureBytes.
Result<void> read_bq_bounds(std::span<const std::byte> file, MainHeader& h) {
  const std::uint64_t size = file.size();
  // This check comes first so that an offset beyond the file gets the truncated-offset message,
  // not the count message.
  if (h.bq_offset > size) return fail(truncated_offset("bq_offset", h.bq_offset, size));
  if (!fits(h.bq_offset, 8, size)) return fail(corrupt("BQ 块缺少计数字段 (BQ count field truncated)"));
  DAZEVIZER_TRY(auto count, read_u64_le(file, h.bq_offset, "BQ count"));
  std::uint64_t block = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(count, mf::kSignatureBytes, &block)) {
    return fail(corrupt(fmt::format("BQ 块长度溢出 (BQ block size overflow): {} 个签名 × {} 字节", count,
                                    mf::kSignatureBytes)));
  }
  // bq_offset + 8 cannot wrap, because the fits check above has already bounded it by the file
  // size.
  if (__builtin_add_overflow(h.bq_offset + 8, block, &end)) {
    return fail(corrupt("BQ 块结束偏移溢出 (BQ end offset overflow)"));
  }
  if (end > size) {
    return fail(corrupt(fmt::format(
        "BQ 块被截断 (BQ block truncated): 期望 {} 字节 (offset {} + 8 + {} × {})，实际文件大小 {} 字节", end,
        h.bq_offset, count, mf::kSignatureBytes, size)));
  }
  h.bq_count = count;
  return {};
}

// Where the edge section ends: a recorded limit up to version 3, the BQ block or the file's end after.
Result<void> read_edge_end(std::span<const std::byte> file, MainHeader& h) {
  const std::uint64_t size = file.size();
  if (h.version > mf::kLastEdgeLimitVersion) {
    h.edge_end = h.bq_offset != 0 ? h.bq_offset : size;
    return {};
  }
  DAZEVIZER_TRY(auto limit, read_u64_le(file, mf::kVersionedFieldAt, "header edge_limit_offset"));
  if (limit > size) return fail(truncated_offset("edge_limit_offset", limit, size));
  h.edge_end = limit;
  return {};
}

}  // namespace

// The fits check runs before load_le, so a bad offset becomes a labelled CorruptedFile error and
// never an out-of-range read.
Result<std::uint64_t> read_u64_le(std::span<const std::byte> data, std::uint64_t offset, std::string_view label) {
  if (!fits(offset, 8, data.size())) return fail(corrupt(fmt::format("{} at offset {}", label, offset)));
  return load_le<std::uint64_t>(data, offset);
}

// The size check runs first because the version, dim and next_id loads use fixed offsets with no
// fits check of their own. vector_offset is not bounded here; inline_vector_bytes checks its whole
// section.
Result<MainHeader> read_main_header(std::span<const std::byte> file) {
  const std::uint64_t size = file.size();
  if (size < mf::kHeaderSize) return fail(corrupt("文件头过小 (File too small for header)"));
  if (!std::equal(mf::kMagic.begin(), mf::kMagic.end(), file.begin())) {
    std::array<unsigned, 4> found{};
    // On a magic mismatch, the first four bytes are reported as numbers.
    for (std::size_t i = 0; i < found.size(); ++i) found[i] = static_cast<unsigned>(file[i]);
    return fail(corrupt(fmt::format("文件魔数无效 (Invalid file magic): 期望 IVDB，实际 [{}]", fmt::join(found, ", "))));
  }
  MainHeader h;
  h.version = load_le<std::uint16_t>(file, mf::kVersionAt);
  h.dim = load_le<std::uint32_t>(file, mf::kDimAt);
  h.next_id = load_le<std::uint64_t>(file, mf::kNextIdAt);
  // Refuses a dimension of 0 or one above kMaxDim.
  if (h.dim == 0 || h.dim > mf::kMaxDim) {
    return fail(corrupt(fmt::format("文件头维度无效 (Invalid header dimension): {}", h.dim)));
  }
  struct Field {
    std::uint64_t* out;
    std::size_t at;
    std::string_view label;
  };
  // These four fields go through read_u64_le so that a failure names the field that failed.
  const Field fields[] = {{&h.node_count, mf::kNodeCountAt, "header node_count"},
                          {&h.payload_offset, mf::kPayloadOffsetAt, "header payload_offset"},
                          {&h.vector_offset, mf::kVectorOffsetAt, "header vector_offset"},
                          {&h.edge_offset, mf::kEdgeOffsetAt, "header edge_offset"}};
  for (const Field& f : fields) {
    DAZEVIZER_TRY(auto value, read_u64_le(file, f.at, f.label));
    *f.out = value;
  }
  // Before kFirstBqVersion the versioned field means something else, so bq_offset keeps the
  // default that MainHeader gives it.
  if (h.version >= mf::kFirstBqVersion) {
    DAZEVIZER_TRY(auto bq, read_u64_le(file, mf::kVersionedFieldAt, "header bq_offset"));
    h.bq_offset = bq;
  }
  if (h.payload_offset > size) return fail(truncated_offset("payload_offset", h.payload_offset, size));
  if (h.edge_offset > size) return fail(truncated_offset("edge_offset", h.edge_offset, size));
  // A bq_offset of 0 means there is no BQ block, and no bounds are read for it.
  if (h.bq_offset != 0) {
    DAZEVIZER_TRY_VOID(read_bq_bounds(file, h));
  }
  // This must run after the BQ read, because newer versions end the edge section at bq_offset.
  DAZEVIZER_TRY_VOID(read_edge_end(file, h));
  return h;
}

Result<void> read_payload_records(std::span<const std::byte> file, std::uint64_t node_count, std::uint64_t start,
                                  std::uint64_t limit, const PayloadVisitor& visit) {
  const IlvarenError overflow = corrupt("Payload 块溢出 (Payload block overflow)");
  // Clamping the limit to the file size means a caller's limit beyond the file cannot lead to
  // reads past its end.
  limit = std::min<std::uint64_t>(limit, file.size());
  // Every record has a 12-byte head, so a count the section cannot hold is refused before any work.
  if (node_count != 0 && (start > limit || (limit - start) / mf::kPayloadHeadSize < node_count)) {
    return fail(overflow);
  }
  std::uint64_t pos = start;
  for (std::uint64_t slot = 0; slot < node_count; ++slot) {
    // The early check counted heads only; payload bodies use space too, so each head is checked
    // again here.
    if (!fits(pos, mf::kPayloadHeadSize, limit)) return fail(overflow);
    DAZEVIZER_TRY(auto id, read_u64_le(file, pos, "payload node_id"));
    // The length at pos + 8 lies inside the head that was just bounded.
    const auto length = load_le<std::uint32_t>(file, pos + 8);
    pos += mf::kPayloadHeadSize;
    PayloadRecord record{slot, id, {}};
    // A free slot has both id 0 and length 0; it is still visited, with an empty raw text.
    if (id != 0 || length != 0) {
      if (!fits(pos, length, limit)) return fail(corrupt("JSON 数据溢出 (JSON data overflow)"));
      // The overflow check comes first, so a zero id whose length runs past the limit is reported
      // as overflow.
      if (id == 0) return fail(corrupt(fmt::format("Payload 记录的节点 ID 为 0 (Payload record with node id 0): 槽位 {}", slot)));
      record.raw = std::string_view(reinterpret_cast<const char*>(file.data() + pos), length);
      pos += length;
    }
    // A visitor error is returned at once, and the records after it are not read.
    DAZEVIZER_TRY_VOID(visit(record));
  }
  return {};
}

// Each record is: source u64, target u64, label length u16 at +16, the label bytes, then an f32
// weight. The walk continues while a full head fits before `end`.
Result<void> read_edge_records(std::span<const std::byte> file, std::uint64_t start, std::uint64_t end,
                               const EdgeVisitor& visit) {
  if (start > end) {
    return fail(corrupt(fmt::format("edge_offset ({}) 超出边块结束 ({}) (edge section ends before it starts)", start, end)));
  }
  std::uint64_t pos = start;
  while (fits(pos, mf::kEdgeHeadSize, end)) {
    EdgeRecord edge;
    edge.source = load_le<std::uint64_t>(file, pos);
    edge.target = load_le<std::uint64_t>(file, pos + 8);
    const auto label_len = load_le<std::uint16_t>(file, pos + 16);
    pos += mf::kEdgeHeadSize;
    // label_len + 4 covers both the label and the weight. The sum is taken in 64 bits, so it
    // cannot wrap.
    if (!fits(pos, std::uint64_t{label_len} + 4, end)) return fail(corrupt("边记录被截断 (Edge record truncated)"));
    edge.label = std::string_view(reinterpret_cast<const char*>(file.data() + pos), label_len);
    // The label is checked before the visitor runs, so visitors see only valid UTF-8.
    if (!utf8::is_valid(edge.label)) {
      return fail(corrupt(fmt::format("标签解码错误 (Label decode error): {}", describe_utf8_error(edge.label))));
    }
    pos += label_len;
    edge.weight = load_le<float>(file, pos);
    pos += 4;
    // NaN and infinities are refused, so every visited weight is finite.
    if (!std::isfinite(edge.weight)) return fail(corrupt("边权重不是有限浮点数 (Edge weight is not finite)"));
    DAZEVIZER_TRY_VOID(visit(edge));
  }
  // The loop stops once fewer than a head's bytes remain. Any leftover bytes, for example 5 of
  // them, are a corrupt tail.
  if (pos != end) return fail(corrupt("边块尾部存在不完整数据 (Incomplete edge block tail)"));
  return {};
}

// No bounds are checked here; this relies on read_bq_bounds having accepted this header for this
// same file.
std::span<const std::byte> bq_signature_bytes(std::span<const std::byte> file, const MainHeader& header) {
  if (header.bq_offset == 0 || header.bq_count == 0) return {};
  return file.subspan(header.bq_offset + 8, header.bq_count * mf::kSignatureBytes);
}

// Computes node_count * dim * width with overflow checks and caps the result at INT64_MAX.
// Example: 1000 nodes, dim 128 and width 4 give 512000 bytes at vector_offset, which must end
// within the file.
Result<std::span<const std::byte>> inline_vector_bytes(std::span<const std::byte> file, const MainHeader& header,
                                                       std::size_t width) {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(header.node_count, std::uint64_t{header.dim}, &elements)) {
    return fail(corrupt("向量元素数量溢出 (Vector element count overflow)"));
  }
  if (__builtin_mul_overflow(elements, std::uint64_t{width}, &bytes) ||
      bytes > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(corrupt("向量块长度溢出 (Vector block size overflow)"));
  }
  if (__builtin_add_overflow(header.vector_offset, bytes, &end)) {
    return fail(corrupt("向量块结束偏移溢出 (Vector block end overflow)"));
  }
  if (end > file.size()) return fail(corrupt("向量块超出文件大小 (Vector block exceeds file size)"));
  return file.subspan(header.vector_offset, bytes);
}

}  // namespace dazevizer::storage::file_format
