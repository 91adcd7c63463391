// The lock file "<db path>.lock": empty, created (0666 before the process mask) by the first
// read-write open and never written; only a failed migration removes the one it created. Its
// advisory lock, held by the open descriptor, is the only exclusion between opens: exclusive for a
// writer, shared for readers, none for immutable generations. Locks belong to open descriptions, so
// two opens in one process exclude each other exactly as two processes do; closing the descriptor
// releases the lock.
#pragma once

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

}  // namespace dazevizer::storage
