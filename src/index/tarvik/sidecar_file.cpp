// The sidecar file: written through a temporary file and a rename, read through a mapping.
#include <string>

#include "index/tarvik/tarvik.hpp"
#include "log.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::index {
namespace {

namespace fs = storage::fs;

// `path` with its extension (the last ".x" of the file name, not a leading dot) replaced by "tarvik.tmp".
std::string temporary_path(const std::string& path) {
  const std::size_t name_at = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
  const std::size_t dot = path.find_last_of('.');
  const bool has_extension = dot != std::string::npos && dot > name_at;
  return (has_extension ? path.substr(0, dot) : path) + ".tarvik.tmp";
}

}  // namespace

Result<void> Tarvik::save_to_file(fs::FileSystem& fs, const std::string& path) const {
  const std::string tmp = temporary_path(path);
  DAZEVIZER_TRY(auto file, fs.open(tmp, fs::OpenMode::CreateTruncate));
  if (auto written = write_sidecar([&](std::span<const std::byte> chunk) { return file.append(chunk); }); !written) {
    return written;
  }
  DAZEVIZER_TRY_VOID(file.sync());
  DAZEVIZER_TRY_VOID(file.close());
  DAZEVIZER_TRY_VOID(fs.rename(tmp, path));
  log::info("dazevizer::index::tarvik", "Tarvik 索引已持久化 (Tarvik index persisted)：{} 个节点，dim={}，max_level={}",
            node_count, dim, max_level);
  return {};
}

Result<Tarvik> Tarvik::load_from_file(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  DAZEVIZER_TRY(auto size, file.size());
  if (size < sidecar::kHeaderSize) return load_from_bytes({});
  DAZEVIZER_TRY(auto mapping, file.map(static_cast<std::size_t>(size), fs::MapMode::SharedRead));
  mapping.advise(fs::Advice::Random);
  return load_from_bytes(mapping.bytes());
}

}  // namespace dazevizer::index
