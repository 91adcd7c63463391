// The sidecar's file operations: the only part of the text index that touches the file system.
#include <string_view>

#include "index/text/sidecar.hpp"

namespace dazevizer::index {

Result<void> TextIndex::save_to_file(storage::fs::FileSystem& fs, const std::string& path) const {
  // The text index is not in the write-ahead log: an index that was never loaded is empty, and
  // writing it would destroy the only copy of what an earlier flush saved.
  if (holds_nothing()) return {};
  const std::vector<std::byte> bytes = encode_text_sidecar(*this);
  return storage::fs::write_file_durably(fs, path, bytes);
}

Result<TextIndex> TextIndex::load_from_file(storage::fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto contents, storage::fs::read_file(fs, path));
  return decode_text_sidecar(std::as_bytes(std::span(contents.data(), contents.size())));
}

}  // namespace dazevizer::index
