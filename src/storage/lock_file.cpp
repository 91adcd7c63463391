#include "storage/lock_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <span>

#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

namespace {

constexpr std::string_view kOpenLockFile = "无法打开锁文件 (Cannot open the lock file)";
constexpr std::string_view kOpenLog = "无法打开 WAL (Cannot open the WAL)";

// An open file and whether this call created it.
struct Opened {
  fs::File file;
  bool created = false;
};

// Opens `path` for a writer, creating it when missing. The creation is exclusive, so a file that
// someone else created meanwhile is never taken for this call's own.
Result<Opened> open_or_create(fs::FileSystem& fs, const std::string& path) {
  auto created = fs.open(path, fs::OpenMode::CreateExclusive);
  if (created) return Opened{std::move(*created), true};
  if (created.error().os_errno() != EEXIST) return fail(std::move(created.error()));
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::CreateReadWrite));
  return Opened{std::move(file), false};
}

// A writer opens (creating) and a reader opens the file at `path`; an Io error names it.
Result<Opened> open_for(fs::FileSystem& fs, const std::string& path, bool writer, std::string_view what) {
  Result<Opened> opened = Opened{};
  if (writer) {
    opened = open_or_create(fs, path);
  } else if (auto file = fs.open(path, fs::OpenMode::Read)) {
    opened->file = std::move(*file);
  } else {
    opened = fail(std::move(file.error()));
  }
  if (!opened) return fail(fs::io_on_file(std::move(opened.error()), what, path));
  return opened;
}

// Takes the lock of a reader or a writer on `opened.file` without waiting; any failure is reported as
// the lock being refused. After a refusal by another open's lock that open uses the file, so
// `opened.created` is cleared; after any other failure no one holds the file, and `opened.created`
// still says whether it is this call's own to remove.
Result<void> lock_or_refuse(Opened& opened, const std::string& db_path, bool writer) {
  auto locked = opened.file.try_lock(writer ? fs::LockKind::Exclusive : fs::LockKind::Shared);
  if (locked) return {};
  if (locked.error().os_errno() == EWOULDBLOCK) opened.created = false;
  return fail(IlvarenError::database_locked(
      fmt::format("Database '{}' is already opened with an incompatible access mode", db_path)));
}

// The lock file of `db_path`, opened as a writer or a reader and locked so.
Result<Opened> take_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_INVARIANT(mode != file_format::AccessMode::Immutable, "immutable opens take no lock file");
  const bool writer = mode == file_format::AccessMode::ReadWrite;
  const std::string path = lock_path(db_path);
  DAZEVIZER_TRY(auto opened, open_for(fs, path, writer, kOpenLockFile));
  if (auto locked = lock_or_refuse(opened, db_path, writer); !locked) {
    if (opened.created) (void)fs::remove_durably(fs, std::span(&path, 1));
    return fail(std::move(locked.error()));
  }
  return opened;
}

// The writer's lock on the log. A log this call creates is given its whole header, forced, before
// its directory entry is forced: a power cut then leaves no log or a log that opens.
Result<void> lock_writer_log(fs::FileSystem& fs, const std::string& db_path, OpenLocks& locks) {
  const std::string path = wal_path(db_path);
  DAZEVIZER_TRY(auto opened, open_for(fs, path, /*writer=*/true, kOpenLog));
  auto locked = lock_or_refuse(opened, db_path, /*writer=*/true);
  locks.created_log = opened.created;
  if (!locked) return locked;
  locks.log = std::move(opened.file);
  if (!opened.created) return {};
  DAZEVIZER_TRY_VOID(write_log_header(*locks.log));
  return fs.sync_dir(fs::parent_dir(path));
}

// A reader's lock on the log, when there is one.
Result<void> lock_reader_log(fs::FileSystem& fs, const std::string& db_path, OpenLocks& locks) {
  auto opened = open_for(fs, wal_path(db_path), /*writer=*/false, kOpenLog);
  if (!opened) {
    if (fs::is_not_found(opened.error())) return {};
    return fail(std::move(opened.error()));
  }
  DAZEVIZER_TRY_VOID(lock_or_refuse(*opened, db_path, /*writer=*/false));
  locks.log = std::move(opened->file);
  return {};
}

}  // namespace

std::string lock_path(std::string_view db_path) { return fmt::format("{}.lock", db_path); }

Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_TRY(auto taken, take_lock_file(fs, db_path, mode));
  return std::move(taken.file);
}

Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path) {
  DAZEVIZER_TRY(auto file, fs.open(lock_path(db_path), fs::OpenMode::CreateExclusive));
  Opened opened{std::move(file), true};
  DAZEVIZER_TRY_VOID(lock_or_refuse(opened, db_path, /*writer=*/true));
  return std::move(opened.file);
}

Result<OpenLocks> acquire_open_locks(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  DAZEVIZER_TRY(auto taken, take_lock_file(fs, db_path, mode));
  OpenLocks locks{.lock_file = std::move(taken.file), .created_lock_file = taken.created};
  auto logged = mode == file_format::AccessMode::ReadWrite ? lock_writer_log(fs, db_path, locks)
                                                           : lock_reader_log(fs, db_path, locks);
  if (!logged) {
    // Still holding the locks, so no other open can have begun to use what is removed.
    (void)fs::remove_durably(fs, files_created(db_path, locks));
    return fail(std::move(logged.error()));
  }
  return locks;
}

std::vector<std::string> files_created(const std::string& db_path, const OpenLocks& locks) {
  std::vector<std::string> files;
  if (locks.created_log) files.push_back(wal_path(db_path));
  if (locks.created_lock_file) files.push_back(lock_path(db_path));
  return files;
}

}  // namespace dazevizer::storage
