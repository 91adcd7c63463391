// Whole-file CRC-32, with which meta records bind a sidecar file's exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// The size and CRC-32 of a file's whole content.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// The CRC-32 (IEEE, zlib's value) of the whole file at `path`, read in 64 KiB chunks without holding
// the file in memory. Fails with the Io error of the open or of a read, naming the file.
Result<std::uint32_t> file_crc32(fs::FileSystem& fs, const std::string& path);

// The CRC-32 of an open file's bytes from offset 0 to its end, read chunk by chunk into `buffer`
// (which must not be empty). Fails with the Io error of a read.
Result<std::uint32_t> crc32_to_end(fs::File& file, std::span<std::byte> buffer);

// The CRC-32 of an open file's first `size` bytes, read as crc32_to_end reads. Fails with the Io error
// of a read ("failed to fill whole buffer" for a file shorter than `size`).
Result<std::uint32_t> crc32_of_prefix(fs::File& file, std::uint64_t size, std::span<std::byte> buffer);

}  // namespace dazevizer::storage::file_format
