#include "storage/generation_view.hpp"

#include <algorithm>
#include <cerrno>

namespace dazevizer::storage {

namespace {

std::unexpected<IlvarenError> missing() { return fail(IlvarenError::io_errno(ENOENT)); }
std::unexpected<IlvarenError> read_only() { return fail(IlvarenError::io_errno(EROFS)); }
std::unexpected<IlvarenError> not_a_view_file() { return fail(IlvarenError::io_errno(EBADF)); }

}  // namespace

GenerationView::GenerationView(fs::FileSystem& inner, const std::string& db_path,
                               const snapshot::GenerationManifest& manifest)
    : inner_(inner) {
  for (const auto suffix : snapshot::kGenerationSuffixes) {
    const bool listed = std::ranges::any_of(manifest.files, [&](const auto& file) { return file.suffix == suffix; });
    if (!listed) unlisted_.push_back(db_path + std::string(suffix));
  }
}

bool GenerationView::unlisted(const std::string& path) const { return std::ranges::find(unlisted_, path) != unlisted_.end(); }

Result<fs::File> GenerationView::open(const std::string& path, fs::OpenMode mode) {
  if (unlisted(path)) return missing();
  return inner_.open(path, mode);
}

Result<fs::FileStat> GenerationView::stat(const std::string& path) {
  if (unlisted(path)) return missing();
  return inner_.stat(path);
}

Result<fs::FileStat> GenerationView::lstat(const std::string& path) {
  if (unlisted(path)) return missing();
  return inner_.lstat(path);
}

Result<void> GenerationView::rename(const std::string&, const std::string&) { return read_only(); }
Result<void> GenerationView::unlink(const std::string&) { return read_only(); }
Result<void> GenerationView::mkdir(const std::string&) { return read_only(); }
Result<void> GenerationView::sync_dir(const std::string&) { return read_only(); }

Result<std::size_t> GenerationView::pread(int, std::uint64_t, std::span<std::byte>) { return not_a_view_file(); }
Result<void> GenerationView::pwrite(int, std::uint64_t, std::span<const std::byte>) { return not_a_view_file(); }
Result<void> GenerationView::append(int, std::span<const std::byte>) { return not_a_view_file(); }
Result<void> GenerationView::fsync(int) { return not_a_view_file(); }
Result<void> GenerationView::ftruncate(int, std::uint64_t) { return not_a_view_file(); }
Result<std::uint64_t> GenerationView::fsize(int) { return not_a_view_file(); }
Result<fs::Mapping> GenerationView::mmap(int, std::size_t, fs::MapMode) { return not_a_view_file(); }
Result<void> GenerationView::close(int) { return not_a_view_file(); }

}  // namespace dazevizer::storage
