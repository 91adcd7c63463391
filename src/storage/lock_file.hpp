// The locks that exclude opens of one database from each other. The lock file "<db path>.lock" is
// empty, created (0666 before the process mask) by the first read-write open and never written; only
// a failed migration removes the one it created. Its advisory lock, held by the open descriptor, is
// exclusive for a writer, shared for readers, none for immutable generations. The log "<db path>.wal"
// carries the same lock on a descriptor kept open for the database's life, so a lock file removed
// while the database is open (by hand, by a clean-up job) lets no second writer in: the log is the
// file every writer must write, and a reset of it truncates it in place, so the lock stays on the
// file the database uses. Locks belong to open descriptions, so two opens in one process exclude each
// other exactly as two processes do; closing the descriptors releases the locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/file_format/options.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage {

std::string lock_path(std::string_view db_path);

// Opens and locks the lock file of `db_path` without waiting: ReadWrite opens it read-write,
// creating it, and locks it exclusively; ReadOnly opens it read-only (a missing one is an error)
// and locks it shared. Immutable opens take no lock and must not call it. Errors: Io when it
// cannot be opened; DatabaseLocked "Database '{path}' is already opened with an incompatible
// access mode" when the lock is refused (the descriptor is closed again).
Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode);

// Creates the lock file of `db_path`, which must not exist yet, and locks it exclusively without
// waiting, so the caller knows the file is its own. Errors: Io (EEXIST when the name exists);
// DatabaseLocked as above when another open took the new file's lock first (the file stays).
Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path);

// The descriptors whose locks a read-write or read-only database holds for its life.
struct OpenLocks {
  fs::File lock_file;
  std::optional<fs::File> log;  // absent only for a read-only open of a database without a log
};

// acquire_lock_file, then the same lock on the log of `db_path`: ReadWrite creates the log when it
// is missing (empty, so it needs no recovery); ReadOnly opens it read-only and takes no log lock when
// there is no log. Errors as acquire_lock_file, for either file.
Result<OpenLocks> acquire_open_locks(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode);

}  // namespace dazevizer::storage
