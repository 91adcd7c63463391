/*
 * Encodes, decodes, writes and checks the fixed-size meta records that tie each index sidecar to
 * the files beside it. The writers take the current sizes and a CRC-32 from the file system and
 * replace the record durably. The validators decode the stored record and compare it field by
 * field against the same measurements taken now. They run the cheap comparisons first and the
 * full-file checksum last. A missing or undecodable record makes a validator return false, while a
 * failure to read or look at a file is returned as an error.
 */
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

// What the size of a missing file counts as: a value no record holds for a real file.
constexpr std::uint64_t kMissingSize = std::numeric_limits<std::uint64_t>::max();

// Missing files map to kMissingSize, so a record written for a real file never matches one. For
// example, a deleted sidecar measures as the uint64 maximum, which no stored size equals.
Result<std::uint64_t> size_or_missing(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto size, size_if_present(fs, path));
  return size.value_or(kMissingSize);
}

// The record at `path` decoded by `decode`, nothing when it is missing or damaged.
template <class Meta, std::size_t N>
Result<std::optional<Meta>> read_meta(fs::FileSystem& fs, const std::string& path,
                                      Result<Meta> (*decode)(std::span<const std::byte>)) {
  // A missing record and one that fails to decode both become an empty optional, so both count as
  // a mismatch. A read error still returns through DAZEVIZER_TRY.
  DAZEVIZER_TRY(auto bytes, read_record_if_present(fs, path, N));
  if (!bytes) return std::optional<Meta>();
  auto meta = decode(as_bytes(*bytes));
  if (!meta) return std::optional<Meta>();
  return std::optional<Meta>(*meta);
}

// Unlike size_or_missing, a stat failure is returned as an error. The write side uses this, so
// every file it records must be there to look at.
Result<std::uint64_t> size_of(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto stat, fs.stat(path));
  return stat.size;
}

}  // namespace

std::array<std::byte, meta_format::kTarvikSize> encode_tarvik_meta(const TarvikSidecarMeta& meta) {
  // The header takes 8 bytes (magic plus u32 version). Four u64 fields (32 bytes) and two u32
  // fields (8 bytes) follow, which makes kTarvikSize 48.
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
  // The reads' results are ignored because open_versioned_record has already checked the length.
  // With the length confirmed, every field fits.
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
  // The 4-byte magic and the u8 version fill 5 bytes. These three bytes push main_size to offset
  // 8, and 8 + 8 + 8 + 4 makes 28.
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
  // This overload reads the sidecar again to get its size and CRC.
  DAZEVIZER_TRY(auto size, size_of(fs, sidecar));
  DAZEVIZER_TRY(auto checksum, file_crc32(fs, sidecar));
  return write_tarvik_meta(fs, db_path, node_count, dim, FileDigest{size, checksum});
}

Result<void> write_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                               std::uint32_t dim, const FileDigest& sidecar) {
  TarvikSidecarMeta meta;
  DAZEVIZER_TRY(meta.main_size, size_of(fs, db_path));
  // An absent vector file is recorded as 0, the same way the validator measures it. A table with
  // no vector file therefore still matches.
  DAZEVIZER_TRY(meta.vector_size, size_or_zero(fs, vector_path(db_path)));
  meta.sidecar_size = sidecar.size;
  meta.node_count = node_count;
  meta.dim = dim;
  meta.checksum = sidecar.crc32;
  return fs::write_file_durably_or_discard(fs, tarvik_meta_path(db_path), encode_tarvik_meta(meta));
}

Result<bool> validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                                  std::uint64_t dim) {
  const std::string sidecar = tarvik_path(db_path);
  return validate_tarvik_meta(fs, db_path, node_count, dim, [&] { return file_crc32(fs, sidecar); });
}

Result<bool> validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                                  std::uint64_t dim, const std::function<Result<std::uint32_t>()>& checksum) {
  DAZEVIZER_TRY(auto meta, (read_meta<TarvikSidecarMeta, meta_format::kTarvikSize>(fs, tarvik_meta_path(db_path),
                                                                                     decode_tarvik_meta)));
  // node_count and dim are compared before any file is looked at.
  if (!meta || meta->node_count != node_count || meta->dim != dim) return false;
  DAZEVIZER_TRY(auto main_size, size_or_missing(fs, db_path));
  DAZEVIZER_TRY(auto vector_size, size_or_zero(fs, vector_path(db_path)));
  // A missing sidecar measures kMissingSize and so fails this comparison.
  DAZEVIZER_TRY(auto sidecar_size, size_or_missing(fs, tarvik_path(db_path)));
  if (meta->main_size != main_size || meta->vector_size != vector_size || meta->sidecar_size != sidecar_size) {
    return false;
  }
  // The checksum reads the whole sidecar, so it is compared only once everything cheap matches.
  DAZEVIZER_TRY(auto crc, checksum());
  return meta->checksum == crc;
}

Result<void> write_text_index_meta(fs::FileSystem& fs, const std::string& db_path) {
  const std::string text = text_path(db_path);
  DAZEVIZER_TRY(auto text_size, size_of(fs, text));
  DAZEVIZER_TRY(auto main_size, size_of(fs, db_path));
  DAZEVIZER_TRY(auto checksum, file_crc32(fs, text));
  const TextSidecarMeta meta{main_size, text_size, checksum};
  return fs::write_file_durably_or_discard(fs, text_meta_path(db_path), encode_text_meta(meta));
}

Result<bool> validate_text_index_meta(fs::FileSystem& fs, const std::string& db_path) {
  const std::string text = text_path(db_path);
  DAZEVIZER_TRY(auto text_size, size_if_present(fs, text));
  // With no text sidecar, the record is never read.
  if (!text_size) return false;
  DAZEVIZER_TRY(auto meta,
                (read_meta<TextSidecarMeta, meta_format::kTextSize>(fs, text_meta_path(db_path), decode_text_meta)));
  if (!meta || meta->text_size != *text_size) return false;
  DAZEVIZER_TRY(auto main_size, size_or_missing(fs, db_path));
  if (meta->main_size != main_size) return false;
  // The whole text file is read only after both sizes match.
  DAZEVIZER_TRY(auto crc, file_crc32(fs, text));
  return meta->checksum == crc;
}

}  // namespace dazevizer::storage::file_format
