// The locks that exclude opens of one database from each other. The lock file "<db path>.lock" is
// empty, created (0666 before the process mask) by the first read-write open and never written; only
// a failed open or migration removes the one it created, while it still holds its lock. So a lock
// holds only while its file is still the one at the name: every lock on a file opened by name is
// checked after it is taken (same device and inode, a name left), and when another open removed or
// replaced the file in between, the lock is let go and the whole lock step taken again. Its advisory
// lock, held by the open descriptor, is exclusive for a writer, shared for readers, none for
// immutable generations. The log "<db path>.wal" carries the same lock on a descriptor kept open for
// the database's life, so a lock file removed while the database is open (by hand, by a clean-up
// job) lets no second writer in: the log is the file every writer must write, and a reset of it
// truncates it in place, so the lock stays on the file the database uses. Locks belong to open
// descriptions, so two opens in one process exclude each other exactly as two processes do; closing
// the descriptors releases the locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/file_format/options.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage {

std::string lock_path(std::string_view db_path);

// Opens and locks the lock file of `db_path` without waiting: ReadWrite opens it read-write,
// creating it, and locks it exclusively; ReadOnly opens it read-only (a missing one is an error)
// and locks it shared. Immutable opens take no lock and must not call it. Errors: Io naming the
// lock file when it cannot be opened or checked; DatabaseLocked "Database '{path}' is already opened
// with an incompatible access mode" when the lock is refused (the descriptor is closed again), or
// when the file left its name under the lock at every one of a few attempts.
Result<fs::File> acquire_lock_file(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode);

// Creates the lock file of `db_path`, which must not exist yet, and locks it exclusively without
// waiting, so the caller knows the file is its own. Errors: Io (EEXIST when the name exists);
// DatabaseLocked as above when another open took the new file's lock first (the file stays).
Result<fs::File> acquire_new_lock_file(fs::FileSystem& fs, const std::string& db_path);

// The writer's lock on the log of `db_path`, for a caller that holds the database's lock file
// already (a migration, for its target): opens the log, creating it as a read-write open does, and
// locks it exclusively. Errors as acquire_lock_file, naming the log; a failure leaves no log that
// the call created.
Result<fs::File> acquire_writer_log(fs::FileSystem& fs, const std::string& db_path);

// The descriptors whose locks a read-write or read-only database holds for its life.
struct OpenLocks {
  fs::File lock_file;
  std::optional<fs::File> log;  // absent only for a read-only open of a database without a log
  // Which of the two files this open created: an open that fails removes exactly those.
  bool created_lock_file = false;
  bool created_log = false;
};

// acquire_lock_file, then the same lock on the log of `db_path`: ReadWrite creates the log when it
// is missing, as a bare header forced before anything forces its directory (so no power cut leaves
// a log whose header is torn), then forces the directory; ReadOnly opens it read-only and takes no
// log lock when there is no log. Errors as acquire_lock_file, for either file; a failure leaves no
// file that the call created.
Result<OpenLocks> acquire_open_locks(fs::FileSystem& fs, const std::string& db_path, file_format::AccessMode mode);

// The files of `locks` that their open created, the lock file last.
std::vector<std::string> files_created(const std::string& db_path, const OpenLocks& locks);

}  // namespace dazevizer::storage
