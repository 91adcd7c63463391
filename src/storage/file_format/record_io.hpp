// Reading and writing the small fixed-size records (flush marker, sidecar metas) through the seam.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// The file's first `limit` + 1 bytes at most: enough to tell a record of `limit` bytes from a longer
// file without reading a file of any size whole. Fails with Io when it cannot be opened or read.
Result<std::string> read_record(fs::FileSystem& fs, const std::string& path, std::size_t limit);

inline std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace dazevizer::storage::file_format
