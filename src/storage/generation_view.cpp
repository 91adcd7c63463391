/*
 * Serves a checked generation to its loaders in place of the real file system. A listed file's
 * handle is its index in the generation's file list, so a lookup by full path turns into that
 * handle, and every later call reaches the checked file's descriptor through it. Companion names
 * the manifest leaves out answer ENOENT before anything else is asked. Other names pass to
 * `inner`, and every call that would change a name or a file is refused.
 */
#include "storage/generation_view.hpp"

#include <algorithm>
#include <cerrno>

namespace dazevizer::storage {

namespace {

// ENOENT stands for an unlisted companion, EROFS for a change to names, EBADF for a write through
// a listed handle.
std::unexpected<IlvarenError> missing() { return fail(IlvarenError::io_errno(ENOENT)); }
std::unexpected<IlvarenError> read_only() { return fail(IlvarenError::io_errno(EROFS)); }
std::unexpected<IlvarenError> not_writable() { return fail(IlvarenError::io_errno(EBADF)); }

// A checked file as the loaders look at it: a regular file of the listed size.
fs::FileStat checked_stat(const snapshot::CheckedFile& file) { return fs::FileStat{.size = file.size, .links = 1}; }

}  // namespace

GenerationView::GenerationView(fs::FileSystem& inner, const std::string& db_path,
                               snapshot::CheckedGeneration& generation)
    : inner_(inner), generation_(generation) {
  const auto& files = generation.manifest.files;
  // Each known suffix missing from the manifest is joined to `db_path` to give the full name that
  // lookups compare against exactly.
  for (const auto suffix : snapshot::kGenerationSuffixes) {
    const bool is_listed = std::ranges::any_of(files, [&](const auto& file) { return file.suffix == suffix; });
    if (!is_listed) unlisted_.push_back(db_path + std::string(suffix));
  }
}

bool GenerationView::unlisted(const std::string& path) const { return std::ranges::find(unlisted_, path) != unlisted_.end(); }

// Matches the whole path against each checked file's path, so a different spelling of the same
// file is not found and goes to `inner`.
int GenerationView::listed(const std::string& path) const {
  const auto& files = generation_.files;
  const auto found = std::ranges::find(files, path, &snapshot::CheckedFile::path);
  return found == files.end() ? -1 : static_cast<int>(found - files.begin());
}

// The unlisted check comes first, so an unlisted companion never reaches `inner_` and no link at
// that name is followed.
Result<fs::File> GenerationView::open(const std::string& path, fs::OpenMode mode) {
  if (unlisted(path)) return missing();
  const int handle = listed(path);
  if (handle < 0) return inner_.open(path, mode);
  if (mode != fs::OpenMode::Read) return read_only();
  return fs::File(this, handle);
}

Result<fs::FileStat> GenerationView::stat(const std::string& path) {
  if (unlisted(path)) return missing();
  const int handle = listed(path);
  if (handle < 0) return inner_.stat(path);
  return checked_stat(file(handle));
}

Result<fs::FileStat> GenerationView::lstat(const std::string& path) {
  if (unlisted(path)) return missing();
  const int handle = listed(path);
  if (handle < 0) return inner_.lstat(path);
  return checked_stat(file(handle));
}

Result<void> GenerationView::rename(const std::string&, const std::string&) { return read_only(); }
Result<void> GenerationView::rename_no_replace(const std::string&, const std::string&) { return read_only(); }
Result<void> GenerationView::rename_exchange(const std::string&, const std::string&) { return read_only(); }
Result<void> GenerationView::unlink(const std::string&) { return read_only(); }
Result<void> GenerationView::mkdir(const std::string&) { return read_only(); }
Result<void> GenerationView::sync_dir(const std::string&) { return read_only(); }

// With a listed size of 100, an offset of 90 and a 32-byte buffer, only 10 bytes are read; at
// offset 100 or beyond the result is 0, as at end of file.
Result<std::size_t> GenerationView::pread(int handle, std::uint64_t offset, std::span<std::byte> out) {
  snapshot::CheckedFile& checked = file(handle);
  if (offset >= checked.size) return std::size_t{0};
  const std::uint64_t left = checked.size - offset;
  if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
  return checked.file.read_at(offset, out);
}

Result<void> GenerationView::pwrite(int, std::uint64_t, std::span<const std::byte>) { return not_writable(); }
Result<void> GenerationView::append(int, std::span<const std::byte>) { return not_writable(); }
Result<void> GenerationView::fsync(int) { return not_writable(); }
Result<void> GenerationView::ftruncate(int, std::uint64_t) { return not_writable(); }

Result<std::uint64_t> GenerationView::fsize(int handle) { return file(handle).size; }

Result<fs::Mapping> GenerationView::mmap(int handle, std::size_t length, fs::MapMode mode) {
  snapshot::CheckedFile& checked = file(handle);
  if (length > checked.size) return fail(IlvarenError::io_errno(EINVAL));
  return checked.file.map(length, mode);
}

// Nothing is released, since the handle is only an index and the descriptor stays with the checked
// file.
Result<void> GenerationView::close(int) { return {}; }

Result<fs::FileStat> GenerationView::fstat(int handle) { return checked_stat(file(handle)); }

}  // namespace dazevizer::storage
