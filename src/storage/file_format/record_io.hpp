// Reading and writing the small fixed-size records (flush marker, sidecar metas) through the seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "bytes.hpp"
#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// The file's first `limit` + 1 bytes at most: enough to tell a record of `limit` bytes from a longer
// file without reading a file of any size whole. Fails with Io when it cannot be opened or read.
Result<std::string> read_record(fs::FileSystem& fs, const std::string& path, std::size_t limit);

// The N bytes a fixed-size record's encoder wrote.
template <std::size_t N>
std::array<std::byte, N> to_array(const ByteWriter& out) {
  std::array<std::byte, N> bytes;
  std::memcpy(bytes.data(), out.bytes().data(), N);
  return bytes;
}

inline std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace dazevizer::storage::file_format
