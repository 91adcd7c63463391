#include "storage/lock_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <span>

#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

namespace {

constexpr std::string_view kOpenLockFile = "无法打开锁文件 (Cannot open the lock file)";
constexpr std::string_view kCheckLocked = "无法确认加锁的文件仍在原名下 (Cannot check that the locked file is still at its name)";

// How often a lock step is taken again when the file it locked was no longer the one at its name:
// each time, another open removed or replaced the file between this one's open and its lock.
constexpr int kLockAttempts = 8;

// An open file and whether this call created it.
struct Opened {
  fs::File file;
  bool created = false;
};

IlvarenError locked(const std::string& db_path) {
  return IlvarenError::database_locked(
      fmt::format("Database '{}' is already opened with an incompatible access mode", db_path));
}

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

// Whether `file`, opened by the name `path`, is still the file at that name and has not lost its
// last name. Io naming the file when either cannot be examined.
Result<bool> still_at_name(fs::FileSystem& fs, fs::File& file, const std::string& path) {
  auto held = file.stat();
  if (!held) return fail(fs::io_on_file(std::move(held.error()), kCheckLocked, path));
  auto named = fs.stat(path);
  if (!named) {
    if (fs::is_not_found(named.error())) return false;
    return fail(fs::io_on_file(std::move(named.error()), kCheckLocked, path));
  }
  return held->links > 0 && held->device == named->device && held->inode == named->inode;
}

// Takes the lock of a reader or a writer on `opened.file`, opened by the name `path`, without
// waiting, then checks that the file is still the one at the name: false when it is not (another
// open removed or replaced it between the open and the lock), and then the lock excludes no one.
// Any failure of the lock call is reported as the lock being refused. After a refusal by another
// open's lock, or when the file left its name, whatever is at the name is not this call's, so
// `opened.created` is cleared; otherwise it still says whether the file is this call's to remove.
Result<bool> lock_at_name(fs::FileSystem& fs, Opened& opened, const std::string& path, const std::string& db_path,
                          bool writer) {
  auto taken = opened.file.try_lock(writer ? fs::LockKind::Exclusive : fs::LockKind::Shared);
  if (!taken) {
    if (taken.error().os_errno() == EWOULDBLOCK) opened.created = false;
    return fail(locked(db_path));
  }
  DAZEVIZER_TRY(auto at_name, still_at_name(fs, opened.file, path));
  if (!at_name) opened.created = false;
  return at_name;
}

// What one lock step on the file at `path` comes to: the file when `held` is true, nothing when the
// file left its name (the step is to be taken again), or the failure. Unless it holds, the file is
// removed when the step created it and it is still its own.
Result<std::optional<Opened>> settle(fs::FileSystem& fs, Result<bool> held, Opened opened, const std::string& path) {
  if (held && *held) return std::optional(std::move(opened));
  if (opened.created) (void)fs::remove_durably(fs, std::span(&path, 1));
  if (!held) return fail(std::move(held.error()));
  return std::optional<Opened>();
}

// Takes a lock step until it holds: `step` gives nothing while a file it locked left its name.
// After kLockAttempts such steps the database counts as locked, as opens keep replacing its files.
template <class T, class Step>
Result<T> until_held(const std::string& db_path, Step step) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    DAZEVIZER_TRY(std::optional<T> held, step());
    if (held) return std::move(*held);
  }
  return fail(locked(db_path));
}

// One step at the lock file of `db_path`, opened as a writer or a reader and locked so.
Result<std::optional<Opened>> take_lock_file(fs::FileSystem& fs, const std::string& db_path,
                                             file_format::AccessMode mode) {
  DAZEVIZER_INVARIANT(mode != file_format::AccessMode::Immutable, "immutable opens take no lock file");
  const bool writer = mode == file_format::AccessMode::ReadWrite;
  const std::string path = lock_path(db_path);
  DAZEVIZER_TRY(auto opened, open_for(fs, path, writer, kOpenLockFile));
  auto held = lock_at_name(fs, opened, path, db_path, writer);
  return settle(fs, std::move(held), std::move(opened), path);
}

// The writer's lock on the log, in `log`, which also on failure says whether this call created the
// log. False when the log left its name before it was locked. A log this call creates is given its
// whole header, forced, before its directory entry is forced: a power cut then leaves no log or a
// log that opens.
Result<bool> lock_writer_log(fs::FileSystem& fs, const std::string& db_path, Opened& log) {
  const std::string path = wal_path(db_path);
  DAZEVIZER_TRY(log, open_for(fs, path, /*writer=*/true, kCannotOpenLog));
  DAZEVIZER_TRY(auto held, lock_at_name(fs, log, path, db_path, /*writer=*/true));
  if (!held || !log.created) return held;
  DAZEVIZER_TRY_VOID(write_log_header(log.file));
  DAZEVIZER_TRY_VOID(fs::sync_dir_named(fs, fs::parent_dir(path)));
  return true;
}

// A reader's lock on the log, when there is one. False when the log left its name before it was
// locked.
Result<bool> lock_reader_log(fs::FileSystem& fs, const std::string& db_path, OpenLocks& locks) {
  const std::string path = wal_path(db_path);
  auto opened = open_for(fs, path, /*writer=*/false, kCannotOpenLog);
  if (!opened) {
    if (fs::is_not_found(opened.error())) return true;
    return fail(std::move(opened.error()));
  }
  DAZEVIZER_TRY(auto held, lock_at_name(fs, *opened, path, db_path, /*writer=*/false));
  if (held) locks.log = std::move(opened->file);
  return held;
}

// One step at the locks of an open: the lock file, then the log.
Result<std::optional<OpenLocks>> take_open_locks(fs::FileSystem& fs, const std::string& db_path,
                                                 file_format::AccessMode mode) {
  DAZEVIZER_TRY(auto taken, take_lock_file(fs, db_path, mode));
  if (!taken) return std::optional<OpenLocks>();
  OpenLocks locks{.lock_file = std::move(taken->file), .created_lock_file = taken->created};
  Result<bool> held = true;
  Opened log;  // held until what this step created is removed
  if (mode == file_format::AccessMode::ReadWrite) {
    held = lock_writer_log(fs, db_path, log);
    locks.created_log = log.created;
    if (held && *held) locks.log = std::move(log.file);
  } else {
    held = lock_reader_log(fs, db_path, locks);
  }
  if (held && *held) return std::optional(std::move(locks));
  // Still holding the lock of the file at the lock file's name: an open that opened a removed file
  // meanwhile finds it gone from its name once it holds its lock, and takes its step again.
  (void)fs::remove_durably(fs, files_created(db_path, locks));
  if (!held) return fail(std::move(held.error()));
  return std::optional<OpenLocks>();
}

}  // namespace

std::string lock_path(std::string_view db_path) { return fmt::format("{}.lock", db_path); }

Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  return until_held<fs::File>(db_path, [&]() -> Result<std::optional<fs::File>> {
    DAZEVIZER_TRY(auto taken, take_lock_file(fs, db_path, mode));
    if (!taken) return std::nullopt;
    return std::move(taken->file);
  });
}

Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path) {
  const std::string path = lock_path(db_path);
  return until_held<fs::File>(db_path, [&]() -> Result<std::optional<fs::File>> {
    DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::CreateExclusive));
    Opened opened{std::move(file), true};
    auto held = lock_at_name(fs, opened, path, db_path, /*writer=*/true);
    DAZEVIZER_TRY(auto settled, settle(fs, std::move(held), std::move(opened), path));
    if (!settled) return std::nullopt;
    return std::move(settled->file);
  });
}

Result<fs::File> acquire_writer_log(fs::FileSystem& fs, const std::string& db_path) {
  const std::string path = wal_path(db_path);
  return until_held<fs::File>(db_path, [&]() -> Result<std::optional<fs::File>> {
    Opened log;
    auto held = lock_writer_log(fs, db_path, log);
    DAZEVIZER_TRY(auto settled, settle(fs, std::move(held), std::move(log), path));
    if (!settled) return std::nullopt;
    return std::move(settled->file);
  });
}

Result<OpenLocks> acquire_open_locks(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode) {
  return until_held<OpenLocks>(db_path, [&] { return take_open_locks(fs, db_path, mode); });
}

std::vector<std::string> files_created(const std::string& db_path, const OpenLocks& locks) {
  std::vector<std::string> files;
  if (locks.created_log) files.push_back(wal_path(db_path));
  if (locks.created_lock_file) files.push_back(lock_path(db_path));
  return files;
}

}  // namespace dazevizer::storage
