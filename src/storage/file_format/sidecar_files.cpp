/*
 * Moves the Tarvik and text index sidecars between their encoders and the file-system seam. The
 * Tarvik writer streams chunks into a fresh temporary file beside the target, folding each into a
 * size and CRC-32 digest, then syncs, closes and renames it over the target. The Tarvik reader
 * maps the file and hands its bytes to the decoder. The text writer encodes the whole index in
 * memory before writing it durably, and its reader keeps file-system and decoder failures in
 * separate layers.
 */
#include "storage/file_format/sidecar_files.hpp"

#include <span>
#include <vector>

#include "bytes.hpp"
#include "index/text/sidecar.hpp"
#include "log.hpp"

namespace dazevizer::storage::file_format {
namespace {

// `path` with its extension (the last ".x" of the file name, not a leading dot) replaced by "tarvik.tmp".
std::string tarvik_temporary_path(const std::string& path) {
  // Only a dot after the last slash's following character counts: "dir/x.tarvik" gives
  // "dir/x.tarvik.tmp", while "dir/.hidden" (dot at name_at) keeps its name whole and gives
  // "dir/.hidden.tarvik.tmp".
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  const bool has_extension = dot != std::string::npos && dot > name_at;
  return (has_extension ? path.substr(0, dot) : path) + ".tarvik.tmp";
}

}  // namespace

Result<FileDigest> write_tarvik_file(fs::FileSystem& fs, const index::Tarvik& index, const std::string& path) {
  const std::string tmp = tarvik_temporary_path(path);
  DAZEVIZER_TRY(auto file, fs::create_exclusive(fs, tmp));
  FileDigest digest;
  // The digest counts each chunk before its append result is known; a failed append returns early,
  // so the digest is only used after a full write.
  DAZEVIZER_TRY_VOID(index.write_sidecar([&](std::span<const std::byte> chunk) {
    digest.size += chunk.size();
    digest.crc32 = crc32_update(digest.crc32, chunk);
    return file.append(chunk);
  }));
  DAZEVIZER_TRY_VOID(file.sync());
  DAZEVIZER_TRY_VOID(file.close());
  DAZEVIZER_TRY_VOID(fs::robust_rename_and_sync(fs, tmp, path));
  log::info("dazevizer::index::tarvik", "Tarvik 索引已持久化 (Tarvik index persisted)：{} 个节点，dim={}，max_level={}",
            index.node_count(), index.dim(), index.max_level());
  return digest;
}

Result<index::Tarvik> read_tarvik_file(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  DAZEVIZER_TRY(const std::uint64_t size, file.size());
  // A file too short for a header, an empty one included, is never mapped; the empty span lets the
  // decoder give its own verdict on the damage.
  if (size < index::sidecar::kHeaderSize) return index::Tarvik::load_from_bytes({});
  DAZEVIZER_TRY(auto mapping, file.map(static_cast<std::size_t>(size), fs::MapMode::SharedRead));
  mapping.advise(fs::Advice::Random);
  return index::Tarvik::load_from_bytes(mapping.bytes());
}

Result<void> write_text_index_file(fs::FileSystem& fs, const index::TextIndex& text, const std::string& path) {
  if (text.holds_nothing()) return {};
  const std::vector<std::byte> bytes = index::encode_text_sidecar(text);
  // A failed write would leave its temporary file as large as the index; a later flush starts anew.
  return fs::write_file_durably_or_discard(fs, path, bytes);
}

Result<Result<index::TextIndex>> read_text_index_file(fs::FileSystem& fs, const std::string& path) {
  auto contents = fs::read_file(fs, path);
  if (!contents) return fail(fs::cannot_read(std::move(contents.error()), path));
  return index::decode_text_sidecar(std::as_bytes(std::span(contents->data(), contents->size())));
}

}  // namespace dazevizer::storage::file_format
