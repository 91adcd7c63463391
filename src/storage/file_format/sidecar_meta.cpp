#include "storage/file_format/sidecar_meta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "bytes.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/record_io.hpp"

namespace dazevizer::storage::file_format {

namespace {

// What an unreadable size or checksum counts as: a value no record holds for a real file.
constexpr std::uint64_t kUnreadableSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kUnreadableChecksum = std::numeric_limits<std::uint32_t>::max();

std::uint32_t checksum_or(fs::FileSystem& fs, const std::string& path) {
  auto crc = file_crc32(fs, path);
  return crc ? *crc : kUnreadableChecksum;
}

Result<std::uint64_t> size_of(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto stat, fs.stat(path));
  return stat.size;
}

}  // namespace

std::array<std::byte, meta_format::kTarvikSize> encode_tarvik_meta(const TarvikSidecarMeta& meta) {
  ByteWriter out = start_record(meta_format::kTarvikSize, meta_format::kTarvikMagic, meta_format::kTarvikVersion);
  out.put(meta.main_size);
  out.put(meta.vector_size);
  out.put(meta.sidecar_size);
  out.put(meta.node_count);
  out.put(meta.dim);
  out.put(meta.checksum);
  return to_array<meta_format::kTarvikSize>(out);
}

Result<TarvikSidecarMeta> decode_tarvik_meta(std::span<const std::byte> bytes) {
  DAZEVIZER_TRY(auto in, open_versioned_record(bytes, "Tarvik sidecar 元数据", meta_format::kTarvikSize,
                                               meta_format::kTarvikMagic, meta_format::kTarvikVersion));
  TarvikSidecarMeta meta;
  (void)in.get(meta.main_size);
  (void)in.get(meta.vector_size);
  (void)in.get(meta.sidecar_size);
  (void)in.get(meta.node_count);
  (void)in.get(meta.dim);
  (void)in.get(meta.checksum);
  return meta;
}

std::array<std::byte, meta_format::kTextSize> encode_text_meta(const TextSidecarMeta& meta) {
  ByteWriter out = start_record(meta_format::kTextSize, meta_format::kTextMagic, meta_format::kTextVersion);
  const std::array<std::byte, 3> padding{};
  out.put_bytes(padding);
  out.put(meta.main_size);
  out.put(meta.text_size);
  out.put(meta.checksum);
  return to_array<meta_format::kTextSize>(out);
}

Result<TextSidecarMeta> decode_text_meta(std::span<const std::byte> bytes) {
  DAZEVIZER_TRY(auto in, open_versioned_record(bytes, "TextIndex sidecar 元数据", meta_format::kTextSize,
                                               meta_format::kTextMagic, meta_format::kTextVersion));
  (void)in.skip(3);
  TextSidecarMeta meta;
  (void)in.get(meta.main_size);
  (void)in.get(meta.text_size);
  (void)in.get(meta.checksum);
  return meta;
}

Result<void> write_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                               std::uint32_t dim) {
  const std::string sidecar = tarvik_path(db_path);
  TarvikSidecarMeta meta;
  DAZEVIZER_TRY(auto main_size, size_of(fs, db_path));
  DAZEVIZER_TRY(auto sidecar_size, size_of(fs, sidecar));
  DAZEVIZER_TRY(auto checksum, file_crc32(fs, sidecar));
  meta.main_size = main_size;
  meta.vector_size = size_or(fs, vector_path(db_path), 0);
  meta.sidecar_size = sidecar_size;
  meta.node_count = node_count;
  meta.dim = dim;
  meta.checksum = checksum;
  return fs::write_file_durably(fs, tarvik_meta_path(db_path), encode_tarvik_meta(meta));
}

bool validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                          std::uint64_t dim) {
  const std::string sidecar = tarvik_path(db_path);
  return validate_tarvik_meta(fs, db_path, node_count, dim, [&]() -> std::optional<std::uint32_t> {
    auto crc = file_crc32(fs, sidecar);
    return crc ? std::optional(*crc) : std::nullopt;
  });
}

bool validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count, std::uint64_t dim,
                          const std::function<std::optional<std::uint32_t>()>& checksum) {
  auto bytes = read_record(fs, tarvik_meta_path(db_path), meta_format::kTarvikSize);
  if (!bytes) return false;
  auto meta = decode_tarvik_meta(as_bytes(*bytes));
  if (!meta) return false;
  const std::string sidecar = tarvik_path(db_path);
  // The checksum reads the whole sidecar, so it is compared only once everything cheap matches.
  return meta->main_size == size_or(fs, db_path, kUnreadableSize) &&
         meta->vector_size == size_or(fs, vector_path(db_path), 0) &&
         meta->sidecar_size == size_or(fs, sidecar, kUnreadableSize) && meta->node_count == node_count &&
         meta->dim == dim && meta->checksum == checksum().value_or(kUnreadableChecksum);
}

Result<void> write_text_index_meta(fs::FileSystem& fs, const std::string& db_path) {
  const std::string text = text_path(db_path);
  DAZEVIZER_TRY(auto text_size, size_of(fs, text));
  DAZEVIZER_TRY(auto main_size, size_of(fs, db_path));
  DAZEVIZER_TRY(auto checksum, file_crc32(fs, text));
  const TextSidecarMeta meta{main_size, text_size, checksum};
  return fs::write_file_durably(fs, text_meta_path(db_path), encode_text_meta(meta));
}

bool validate_text_index_meta(fs::FileSystem& fs, const std::string& db_path) {
  const std::string text = text_path(db_path);
  if (!exists(fs, text)) return false;
  auto bytes = read_record(fs, text_meta_path(db_path), meta_format::kTextSize);
  if (!bytes) return false;
  auto meta = decode_text_meta(as_bytes(*bytes));
  if (!meta) return false;
  return meta->main_size == size_or(fs, db_path, kUnreadableSize) &&
         meta->text_size == size_or(fs, text, kUnreadableSize) && meta->checksum == checksum_or(fs, text);
}

}  // namespace dazevizer::storage::file_format
