// Whole-file CRC-32, with which meta records bind a sidecar file's exact bytes.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// The CRC-32 (IEEE, zlib's value) of the whole file at `path`, read in 64 KiB chunks without holding
// the file in memory. Fails with the Io error of the open or of a read.
Result<std::uint32_t> file_crc32(fs::FileSystem& fs, const std::string& path);

}  // namespace dazevizer::storage::file_format
