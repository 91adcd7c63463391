/*
 * Reads a small record file whole, up to a byte limit, and separates a record that is absent from
 * one that cannot be read.
 */
#include "storage/file_format/record_io.hpp"

namespace dazevizer::storage::file_format {

Result<std::string> read_record(fs::FileSystem& fs, const std::string& path, std::size_t limit) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  // One byte past the limit lets a caller detect an oversized file. Example: with limit 4096, a
  // 5000-byte file returns 4097 bytes.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto rest = std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled));
    DAZEVIZER_TRY(auto got, file.read_at(filled, rest));
    // A read of 0 bytes is the end of the file; the string is then cut to what was filled.
    if (got == 0) break;
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::optional<std::string>> read_record_if_present(fs::FileSystem& fs, const std::string& path,
                                                          std::size_t limit) {
  auto bytes = read_record(fs, path, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a free name means no record: a link that leads nowhere may hide one.
  if (fs::is_absent(bytes.error())) {
    DAZEVIZER_TRY(const bool free, fs::is_free_name(fs, path));
    if (free) return std::optional<std::string>();
  }
  return fail(fs::cannot_read(std::move(bytes.error()), path));
}

}  // namespace dazevizer::storage::file_format
