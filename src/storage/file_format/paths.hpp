// Names of a database's companion files, each the database path with a suffix appended, and the
// size look-ups the flush and the open compare them by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

inline constexpr std::string_view kVectorSuffix = ".vec";
inline constexpr std::string_view kMarkerSuffix = ".flush_ok";
inline constexpr std::string_view kTarvikSuffix = ".tarvik";
inline constexpr std::string_view kTarvikMetaSuffix = ".tarvik.meta";
inline constexpr std::string_view kTextSuffix = ".text";
inline constexpr std::string_view kTextMetaSuffix = ".text.meta";

inline std::string with_suffix(std::string_view db_path, std::string_view suffix) {
  std::string path(db_path);
  path += suffix;
  return path;
}
inline std::string vector_path(std::string_view db_path) { return with_suffix(db_path, kVectorSuffix); }
inline std::string marker_path(std::string_view db_path) { return with_suffix(db_path, kMarkerSuffix); }
inline std::string tarvik_path(std::string_view db_path) { return with_suffix(db_path, kTarvikSuffix); }
inline std::string tarvik_meta_path(std::string_view db_path) { return with_suffix(db_path, kTarvikMetaSuffix); }
inline std::string text_path(std::string_view db_path) { return with_suffix(db_path, kTextSuffix); }
inline std::string text_meta_path(std::string_view db_path) { return with_suffix(db_path, kTextMetaSuffix); }

// The file's size, nothing when no file has the name. Any other failure to look is an Io error naming
// the file: a size that cannot be read is no evidence that a file is missing or matches a record.
inline Result<std::optional<std::uint64_t>> size_if_present(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, path));
  if (!stat) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(stat->size);
}

// As size_if_present, with 0 for a missing file (an absent vector file holds no rows).
inline Result<std::uint64_t> size_or_zero(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto size, size_if_present(fs, path));
  return size.value_or(0);
}

}  // namespace dazevizer::storage::file_format
