#include "storage/lock_file.hpp"

#include <fmt/format.h>

namespace dazevizer::storage {

namespace {

Result<fs::File> lock_without_waiting(fs::File file, fs::LockKind kind, const std::string& db_path) {
  if (!file.try_lock(kind)) {
    return fail(IlvarenError::database_locked(
        fmt::format("Database '{}' is already opened with an incompatible access mode", db_path)));
  }
  return file;
}

}  // namespace

std::string lock_path(std::string_view db_path) { return fmt::format("{}.lock", db_path); }

Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_INVARIANT(mode != file_format::AccessMode::Immutable, "immutable opens take no lock file");
  const bool writer = mode == file_format::AccessMode::ReadWrite;
  DAZEVIZER_TRY(auto file, fs.open(lock_path(db_path), writer ? fs::OpenMode::CreateReadWrite : fs::OpenMode::Read));
  return lock_without_waiting(std::move(file), writer ? fs::LockKind::Exclusive : fs::LockKind::Shared, db_path);
}

Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path) {
  DAZEVIZER_TRY(auto file, fs.open(lock_path(db_path), fs::OpenMode::CreateExclusive));
  return lock_without_waiting(std::move(file), fs::LockKind::Exclusive, db_path);
}

}  // namespace dazevizer::storage
