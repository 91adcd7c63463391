/*
 * Gives File a thin forwarding layer over its FileSystem and builds shared helpers on the
 * FileSystem interface: error labelling, presence checks by stat and lstat, durable replace,
 * remove and write, whole-file read and map, and directory-tree creation. A File holds a
 * FileSystem pointer and a handle. A null pointer means closed, and every File operation then
 * fails with EBADF. Durable writes run in a fixed order: create_exclusive, write, sync, close,
 * rename, then sync the parent directory. The error helpers rewrite only Io errors and pass other
 * kinds through.
 */
#include "storage/fs/fs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace dazevizer::storage::fs {

namespace {

// The error every File method returns once fs_ is null: default-constructed, moved from, or
// already closed.
IlvarenError closed_file() { return IlvarenError::io_errno(EBADF); }

// Always reports a change, covers no directory and refuses every add, so watches() false tells
// callers its answers carry no information.
class UnwatchedDirectory final : public DirectoryWatch {
 public:
  bool changed() noexcept override { return true; }
  bool watches() const noexcept override { return false; }
  bool covers(const std::string&) const noexcept override { return false; }
  bool add(const std::string&) override { return false; }
};

}  // namespace

Result<void> sync_dir_named(FileSystem& fs, const std::string& dir) {
  auto synced = fs.sync_dir(dir);
  if (!synced) return fail(io_on_file(std::move(synced.error()), "无法同步目录 (Cannot sync the directory)", dir));
  return synced;
}

// Closes the descriptor held now (its error dropped) before taking over the other's. Nulling
// other.fs_ keeps the other's destructor from closing the handle this File now owns. The
// self-check stops a self-move from closing the descriptor it would keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fs_ != nullptr) (void)fs_->close(handle_);
    fs_ = std::exchange(other.fs_, nullptr);
    handle_ = other.handle_;
  }
  return *this;
}

File::~File() {
  if (fs_ != nullptr) (void)fs_->close(handle_);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->pread(handle_, offset, out);
}

// Loops because read_at may return fewer bytes than asked. Example: a 10-byte buffer with 6 bytes
// left in the file reads 6, then gets 0 and fails. The offset has moved on, and the first 6 bytes
// of out are already filled.
Result<void> File::read_exact_at(std::uint64_t offset, std::span<std::byte> out) {
  while (!out.empty()) {
    DAZEVIZER_TRY(auto got, read_at(offset, out));
    if (got == 0) return fail(IlvarenError::io("failed to fill whole buffer"));
    offset += got;
    out = out.subspan(got);
  }
  return {};
}

Result<void> File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->pwrite(handle_, offset, data);
}

Result<void> File::append(std::span<const std::byte> data) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->append(handle_, data);
}

Result<void> File::sync() {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->fsync(handle_);
}

Result<void> File::try_lock(LockKind kind) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->try_lock(handle_, kind);
}

// The default for file systems without advisory locks: every request is refused with ENOSYS.
Result<void> FileSystem::try_lock(int, LockKind) { return fail(IlvarenError::io_errno(ENOSYS)); }

Result<FileStat> File::stat() {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->fstat(handle_);
}

Result<FileStat> FileSystem::fstat(int) { return fail(IlvarenError::io_errno(ENOSYS)); }

std::unique_ptr<DirectoryWatch> unwatched_directory() { return std::make_unique<UnwatchedDirectory>(); }

// The default for file systems that cannot watch: a watch that always answers changed.
std::unique_ptr<DirectoryWatch> FileSystem::watch_directory(const std::string&) { return unwatched_directory(); }

// The default for file systems without a working directory: every name is already independent of
// one, so it comes back unchanged.
Result<std::string> FileSystem::absolute(const std::string& path) { return path; }

// Without links, no path is a link, so the answer is EINVAL as for a non-link.
Result<std::string> FileSystem::read_link(const std::string&) { return fail(IlvarenError::io_errno(EINVAL)); }

Result<void> File::truncate(std::uint64_t size) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->ftruncate(handle_, size);
}

Result<std::uint64_t> File::size() {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->fsize(handle_);
}

Result<Mapping> File::map(std::size_t length, MapMode mode) {
  if (fs_ == nullptr) return fail(closed_file());
  return fs_->mmap(handle_, length, mode);
}

// fs_ is cleared before the close, so a failed close never leads the destructor to close the
// handle a second time.
Result<void> File::close() {
  if (fs_ == nullptr) return fail(closed_file());
  // The descriptor is gone whatever close reports, so the File forgets it first.
  FileSystem* fs = std::exchange(fs_, nullptr);
  return fs->close(handle_);
}

// Examples: "a/b/" gives "a", "a//b" gives "a", "/x" gives "/", "/" gives "/", and "x" or "" gives
// ".".
std::string parent_dir(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names the same entry as "a/b"
  // The end == 0 guard keeps end - 1 from wrapping for an empty path.
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return "/";
  return path.substr(0, parent_end);
}

IlvarenError not_regular_file(std::string_view path) {
  return IlvarenError::io(
      fmt::format("数据库文件不是普通文件 (Database file is not a regular file): {}", path), ENXIO);
}

bool is_not_found(const IlvarenError& error) {
  return error.kind() == ErrorKind::Io && error.os_errno() == ENOENT;
}

// Wider than is_not_found: ENOTDIR also proves that nothing has the name.
bool is_absent(const IlvarenError& error) {
  return error.kind() == ErrorKind::Io && (error.os_errno() == ENOENT || error.os_errno() == ENOTDIR);
}

namespace {

IlvarenError cannot_examine(IlvarenError error, const std::string& path) {
  return io_on_file(std::move(error), "无法检查文件 (Cannot examine the file)", path);
}

// Three outcomes: the stat itself, an empty optional when the failure proves absence, or any other
// failure as an Io error naming the path.
Result<std::optional<FileStat>> present_or_absent(Result<FileStat> stat, const std::string& path) {
  if (stat) return std::optional<FileStat>(*stat);
  if (is_absent(stat.error())) return std::optional<FileStat>();
  return fail(cannot_examine(std::move(stat.error()), path));
}

}  // namespace

// Uses lstat, so a dangling link occupies the name and the answer is false.
Result<bool> is_free_name(FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto entry, lstat_if_present(fs, path));
  return !entry.has_value();
}

// When stat says absent, a second look with lstat decides. If an entry such as a dangling link or
// a loop exists, the absent-looking error is reported as a failure naming the file, not taken as a
// free name.
Result<std::optional<FileStat>> stat_if_present(FileSystem& fs, const std::string& path) {
  auto stat = fs.stat(path);
  if (!stat && is_absent(stat.error())) {
    DAZEVIZER_TRY(const bool free, is_free_name(fs, path));
    if (!free) return fail(cannot_examine(std::move(stat.error()), path));
  }
  return present_or_absent(std::move(stat), path);
}

// A stat that succeeds, or fails for any reason other than absence or ELOOP, answers false. Only
// then does lstat decide whether a link entry is there.
Result<bool> leads_nowhere(FileSystem& fs, const std::string& path) {
  auto followed = fs.stat(path);
  if (followed || !(is_absent(followed.error()) || followed.error().os_errno() == ELOOP)) return false;
  DAZEVIZER_TRY(auto entry, lstat_if_present(fs, path));
  return entry.has_value();
}

Result<std::optional<FileStat>> lstat_if_present(FileSystem& fs, const std::string& path) {
  return present_or_absent(fs.lstat(path), path);
}

IlvarenError cannot_read(IlvarenError error, std::string_view path) {
  return io_on_file(std::move(error), "无法读取文件 (Cannot read the file)", path);
}

// Keeps the errno so callers can still test it with is_not_found and the like. Example: "Cannot
// read the file: db/x: No such file" keeps ENOENT.
IlvarenError io_on_file(IlvarenError error, std::string_view what, std::string_view path) {
  if (error.kind() != ErrorKind::Io) return error;
  return IlvarenError::io(fmt::format("{}: {}: {}", what, path, error.text()), error.os_errno());
}

IlvarenError cannot_create(IlvarenError error, std::string_view path) {
  return io_on_file(std::move(error), "无法创建文件 (Cannot create the file)", path);
}

// Checks whether the error text already contains the path, so the path is not named twice.
IlvarenError io_on_file_named_once(IlvarenError error, std::string_view what, std::string_view path) {
  if (error.kind() == ErrorKind::Io && error.text().find(path) != std::string::npos) {
    return IlvarenError::io(fmt::format("{}: {}", what, error.text()), error.os_errno());
  }
  return io_on_file(std::move(error), what, path);
}

IlvarenError cannot_write(IlvarenError error, std::string_view path) {
  return io_on_file_named_once(std::move(error), "无法写入文件 (Cannot write the file)", path);
}

// UnsupportedWalVersion is rebuilt from its two stored numbers, with the path passed as its own
// argument rather than appended to the text.
IlvarenError damage_in_file(IlvarenError error, std::string_view path) {
  switch (error.kind()) {
    case ErrorKind::CorruptedFile: return IlvarenError::corrupted_file(fmt::format("{}: {}", error.text(), path));
    case ErrorKind::ImmutableGenerationInvalid:
      return IlvarenError::immutable_generation_invalid(fmt::format("{}: {}", error.text(), path));
    case ErrorKind::UnsupportedWalVersion:
      return IlvarenError::unsupported_wal_version(static_cast<std::uint16_t>(error.number(0)),
                                                   static_cast<std::uint16_t>(error.number(1)), std::string(path));
    default: return error;
  }
}

// The directory is synced only after a successful rename. A failed rename returns before any sync.
Result<void> robust_rename_and_sync(FileSystem& fs, const std::string& from, const std::string& to) {
  if (auto renamed = fs.rename(from, to); !renamed) {
    return fail(io_on_file(std::move(renamed.error()), "无法替换文件 (Cannot replace the file)", to));
  }
  // A bare name lives in the current directory, which must be forced too or the rename may not survive.
  return sync_dir_named(fs, parent_dir(to));
}

// Only the first failed unlink is kept. Later failures are dropped, and missing files never count.
Result<void> remove_durably(FileSystem& fs, std::span<const std::string> paths) {
  std::optional<IlvarenError> first;
  for (const std::string& path : paths) {
    auto removed = fs.unlink(path);
    if (!removed && !is_not_found(removed.error()) && !first) {
      first = io_on_file(std::move(removed.error()), "无法删除文件 (Cannot remove the file)", path);
    }
  }
  // Also when nothing was found or a removal failed: what was removed, now or by an earlier call whose
  // directory sync failed, is still to be made durable.
  if (paths.empty()) return {};
  // Only the first path's directory is forced, which relies on every path sharing one directory.
  auto synced = sync_dir_named(fs, parent_dir(paths.front()));
  // An unlink error wins over a failed directory sync.
  if (first) return fail(std::move(*first));
  return synced;
}

// Unlinking first clears a stale temporary or a planted link. CreateExclusive then fails with
// EEXIST if anything reappears at the name in between.
Result<File> create_exclusive(FileSystem& fs, const std::string& path) {
  if (auto removed = fs.unlink(path); !removed && !is_not_found(removed.error())) {
    return fail(cannot_create(std::move(removed.error()), path));
  }
  auto created = fs.open(path, OpenMode::CreateExclusive);
  if (!created) return fail(cannot_create(std::move(created.error()), path));
  return created;
}

// The file is synced and closed, with the close error checked, before the rename. The rename
// therefore never puts in place a file whose contents may not have reached stable storage. On
// failure the temporary may be left behind.
Result<void> write_file_durably(FileSystem& fs, const std::string& path, std::span<const std::byte> contents) {
  const std::string temp = path + ".tmp";
  DAZEVIZER_TRY(auto file, create_exclusive(fs, temp));
  DAZEVIZER_TRY_VOID(file.write_at(0, contents));
  DAZEVIZER_TRY_VOID(file.sync());
  DAZEVIZER_TRY_VOID(file.close());
  return robust_rename_and_sync(fs, temp, path);
}

Result<void> write_file_durably_or_discard(FileSystem& fs, const std::string& path,
                                           std::span<const std::byte> contents) {
  auto written = write_file_durably(fs, path, contents);
  // The unlink result is ignored so that the caller sees the write's error.
  if (!written) (void)fs.unlink(path + ".tmp");
  return written;
}

// Example: a file of 100000 bytes. Reserving 165536 lets the loop resize to 65536, then 131072
// (34464 read, trimmed to 100000), then 165536 (0 read, trimmed back), with no reallocation.
Result<std::string> read_file(FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, OpenMode::Read));
  DAZEVIZER_TRY(auto size, file.size());
  // The size is a hint only: the file may change while it is read, so read until end of file.
  constexpr std::size_t kChunk = 65536;
  std::string contents;
  contents.reserve(static_cast<std::size_t>(size) + kChunk);
  for (;;) {
    const std::size_t at = contents.size();
    contents.resize(at + kChunk);
    DAZEVIZER_TRY(auto got, file.read_at(at, std::as_writable_bytes(std::span(contents.data() + at, kChunk))));
    contents.resize(at + got);
    if (got == 0) break;
  }
  DAZEVIZER_TRY_VOID(file.close());
  return contents;
}

// The File is destroyed on return, closing its descriptor; only the Mapping is handed back.
Result<Mapping> map_whole_file(FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, OpenMode::Read));
  DAZEVIZER_TRY(const std::uint64_t size, file.size());
  return file.map(static_cast<std::size_t>(size), MapMode::SharedRead);
}

namespace {

// One level of create_dirs: `dir` exists as a directory afterwards, forced through its parent when
// this call made it.
Result<void> create_dir(FileSystem& fs, const std::string& dir) {
  // An existing non-directory fails with ENOTDIR. A stat failure other than ENOENT is passed on
  // unchanged.
  if (auto stat = fs.stat(dir); stat) {
    if (!stat->is_dir) return fail(IlvarenError::io_errno(ENOTDIR));
    return {};
  } else if (!is_not_found(stat.error())) {
    return fail(std::move(stat.error()));
  }
  // Another process may create it between the look-up and here.
  if (auto made = fs.mkdir(dir); !made) {
    // EEXIST counts as success but skips the parent sync, which is left to whoever created the
    // directory.
    if (made.error().os_errno() != EEXIST) return made;
    return {};
  }
  // A new directory is only as durable as its entry in its parent.
  return fs.sync_dir(parent_dir(dir));
}

}  // namespace

// Builds each prefix up to the next slash, starting the search after index 0 so a leading "/" is
// not a level. Example: "a//b" tries "a", skips "a/" because it ends in a slash, then tries
// "a//b". An empty dir creates nothing.
Result<void> create_dirs(FileSystem& fs, const std::string& dir) {
  for (std::size_t end = 0; end != std::string::npos;) {
    end = dir.find('/', end + 1);
    const std::string prefix = dir.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (auto made = create_dir(fs, prefix); !made) {
      // The error names the prefix that failed, not the full dir that was asked for.
      return fail(io_on_file(std::move(made.error()), "无法创建目录 (Cannot create the directory)", prefix));
    }
  }
  return {};
}

}  // namespace dazevizer::storage::fs
