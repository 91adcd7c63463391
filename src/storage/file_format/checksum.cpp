/*
 * Computes CRC-32 checksums of files by reading them chunk by chunk through a buffer. file_crc32
 * opens a path and reads the whole file with its own 64 KiB buffer through crc32_to_end.
 * crc32_to_end reads until the end of the file, while crc32_of_prefix demands exactly the first
 * `size` bytes.
 */
#include "storage/file_format/checksum.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bytes.hpp"

namespace dazevizer::storage::file_format {

namespace {

Result<std::uint32_t> crc32_of_file(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  constexpr std::size_t kChunk = 65536;
  std::vector<std::byte> buffer(kChunk);
  return crc32_to_end(file, buffer);
}

}  // namespace

Result<std::uint32_t> file_crc32(fs::FileSystem& fs, const std::string& path) {
  auto crc = crc32_of_file(fs, path);
  // A failure of the open or of a read is wrapped again so that it names the path; a success
  // passes through unchanged.
  if (!crc) return fail(fs::cannot_read(std::move(crc.error()), path));
  return crc;
}

Result<std::uint32_t> crc32_to_end(fs::File& file, std::span<std::byte> buffer) {
  DAZEVIZER_INVARIANT(!buffer.empty(), "a checksum needs a buffer to read into");
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
  for (;;) {
    DAZEVIZER_TRY(auto got, file.read_at(offset, buffer));
    // A read of zero bytes is taken as the end of the file; any shorter nonzero read is followed
    // by another read at the next offset.
    if (got == 0) break;
    crc = crc32_update(crc, buffer.first(got));
    offset += got;
  }
  return crc;
}

Result<std::uint32_t> crc32_of_prefix(fs::File& file, std::uint64_t size, std::span<std::byte> buffer) {
  DAZEVIZER_INVARIANT(!buffer.empty(), "a checksum needs a buffer to read into");
  std::uint32_t crc = 0;
  for (std::uint64_t offset = 0; offset < size;) {
    // Each chunk is the smaller of the buffer and what remains: with a 65536-byte buffer and size
    // 100000, the chunks are 65536 and then 34464 bytes.
    const auto chunk = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset)));
    DAZEVIZER_TRY_VOID(file.read_exact_at(offset, chunk));
    crc = crc32_update(crc, chunk);
    offset += chunk.size();
  }
  return crc;
}

}  // namespace dazevizer::storage::file_format
