#include "storage/lock_file.hpp"

#include <fmt/format.h>

#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

namespace {

// Takes the lock of a reader or a writer on `file` without waiting.
Result<fs::File> lock_or_refuse(fs::File file, const std::string& db_path, bool writer) {
  if (!file.try_lock(writer ? fs::LockKind::Exclusive : fs::LockKind::Shared)) {
    return fail(IlvarenError::database_locked(
        fmt::format("Database '{}' is already opened with an incompatible access mode", db_path)));
  }
  return file;
}

Result<std::optional<fs::File>> acquire_log_lock(fs::FileSystem& fs, const std::string& db_path, bool writer) {
  auto log = fs.open(wal_path(db_path), writer ? fs::OpenMode::CreateReadWrite : fs::OpenMode::Read);
  if (!log) {
    if (!writer && fs::is_not_found(log.error())) return std::optional<fs::File>();
    return fail(std::move(log.error()));
  }
  DAZEVIZER_TRY(auto locked, lock_or_refuse(std::move(*log), db_path, writer));
  return std::optional<fs::File>(std::move(locked));
}

}  // namespace

std::string lock_path(std::string_view db_path) { return fmt::format("{}.lock", db_path); }

Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_INVARIANT(mode != file_format::AccessMode::Immutable, "immutable opens take no lock file");
  const bool writer = mode == file_format::AccessMode::ReadWrite;
  DAZEVIZER_TRY(auto file, fs.open(lock_path(db_path), writer ? fs::OpenMode::CreateReadWrite : fs::OpenMode::Read));
  return lock_or_refuse(std::move(file), db_path, writer);
}

Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path) {
  DAZEVIZER_TRY(auto file, fs.open(lock_path(db_path), fs::OpenMode::CreateExclusive));
  return lock_or_refuse(std::move(file), db_path, /*writer=*/true);
}

Result<OpenLocks> acquire_open_locks(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_TRY(auto lock_file, acquire_lock_file(fs, db_path, mode));
  DAZEVIZER_TRY(auto log, acquire_log_lock(fs, db_path, mode == file_format::AccessMode::ReadWrite));
  return OpenLocks{std::move(lock_file), std::move(log)};
}

}  // namespace dazevizer::storage
