// Names of a database's companion files, each the database path with a suffix appended, and the
// size look-ups the flush and the open compare them by.
#pragma once

#include <cstdint>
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

// The file's size, or `fallback` when its metadata cannot be read.
inline std::uint64_t size_or(fs::FileSystem& fs, const std::string& path, std::uint64_t fallback) {
  auto stat = fs.stat(path);
  return stat ? stat->size : fallback;
}

inline bool exists(fs::FileSystem& fs, const std::string& path) { return fs.stat(path).has_value(); }

}  // namespace dazevizer::storage::file_format
