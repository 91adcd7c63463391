// Meta records that bind an index sidecar to the exact files it was written beside. An open accepts
// a sidecar only when its record matches the files it has just loaded (sidecar_load.hpp).
//
// "<db>.tarvik.meta", TarvikSidecarMeta (48 bytes, little-endian):
//   0 "KMET" | 4 u32 version 1 | 8 u64 main size | 16 u64 vector size (0: no vector file)
//   24 u64 sidecar size | 32 u64 live nodes | 40 u32 dim | 44 u32 CRC-32 of the whole sidecar
// "<db>.text.meta", TextSidecarMeta (28 bytes, little-endian):
//   0 "XMET" | 4 u8 version 1 | 5 three zero bytes (not checked) | 8 u64 main size
//   16 u64 text sidecar size | 24 u32 CRC-32 of the whole text sidecar
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

namespace meta_format {
inline constexpr std::array<std::byte, 4> kTarvikMagic = {std::byte{'K'}, std::byte{'M'}, std::byte{'E'},
                                                          std::byte{'T'}};
inline constexpr std::uint32_t kTarvikVersion = 1;
inline constexpr std::size_t kTarvikSize = 48;

inline constexpr std::array<std::byte, 4> kTextMagic = {std::byte{'X'}, std::byte{'M'}, std::byte{'E'},
                                                        std::byte{'T'}};
inline constexpr std::uint8_t kTextVersion = 1;
inline constexpr std::size_t kTextSize = 28;
}  // namespace meta_format

struct TarvikSidecarMeta {
  std::uint64_t main_size = 0;
  std::uint64_t vector_size = 0;
  std::uint64_t sidecar_size = 0;
  std::uint64_t node_count = 0;  // live nodes of the table the index was saved from
  std::uint32_t dim = 0;
  std::uint32_t checksum = 0;
  bool operator==(const TarvikSidecarMeta&) const = default;
};

struct TextSidecarMeta {
  std::uint64_t main_size = 0;
  std::uint64_t text_size = 0;
  std::uint32_t checksum = 0;
  bool operator==(const TextSidecarMeta&) const = default;
};

std::array<std::byte, meta_format::kTarvikSize> encode_tarvik_meta(const TarvikSidecarMeta& meta);
// CorruptedFile naming the wrong length, magic or version, checked in that order.
Result<TarvikSidecarMeta> decode_tarvik_meta(std::span<const std::byte> bytes);

std::array<std::byte, meta_format::kTextSize> encode_text_meta(const TextSidecarMeta& meta);
// CorruptedFile naming the wrong length, magic or version, checked in that order.
Result<TextSidecarMeta> decode_text_meta(std::span<const std::byte> bytes);

// Replaces "<db>.tarvik.meta" durably with a record of the current files, `node_count` live nodes
// and `dim`; a failed write leaves no temporary behind. Errors: Io when a size (the vector file's
// excepted: absent counts 0), the checksum or the write fails.
Result<void> write_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                               std::uint32_t dim);
// The same for a sidecar whose digest its writer returned: the sidecar is not read again, so a read
// fault cannot leave a good sidecar without its record (and so deleted by the next open).
Result<void> write_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                               std::uint32_t dim, const FileDigest& sidecar);
// True only when the record exists, decodes and matches the current sizes of the main, vector and
// sidecar files, `node_count`, `dim` and the sidecar's checksum. Errors: Io naming a file that cannot
// be read or looked at: that is no mismatch, and a rejected sidecar would be deleted.
Result<bool> validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                                  std::uint64_t dim);
// The same with the sidecar's checksum worked out by `checksum`, which is called only once everything
// else matches.
Result<bool> validate_tarvik_meta(fs::FileSystem& fs, const std::string& db_path, std::uint64_t node_count,
                                  std::uint64_t dim, const std::function<Result<std::uint32_t>()>& checksum);

// Replaces "<db>.text.meta" durably with a record of the current main and text files; a failed write
// leaves no temporary behind (the flush only warns of it and goes on). Errors: Io.
Result<void> write_text_index_meta(fs::FileSystem& fs, const std::string& db_path);
// True only when the text sidecar and its record exist and the record decodes and matches the current
// sizes of the main and text files and the text file's checksum. Errors: Io as validate_tarvik_meta.
Result<bool> validate_text_index_meta(fs::FileSystem& fs, const std::string& db_path);

}  // namespace dazevizer::storage::file_format
