// Cutting the log back to its committed end at a read-write open, without destroying evidence: the
// bytes the cut removes (a torn tail, or every record after a damaged one) are first copied to a new
// file beside the log, "<log>.cut-<unix time>", which nothing ever reads back or overwrites and no
// generation includes. A log that cannot be copied is not cut.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage {

// A new file for the bytes cut from a log, open for writing.
struct CutFile {
  fs::File file;
  std::string path;
};

// Creates the file that keeps the bytes cut from `log_path` at `unix_time`: "<log>.cut-<time>", or
// "<log>.cut-<time>-<n>" with the first n from 1 whose name is free. Never opens an existing name
// nor follows a link. Errors: Io of the creation naming the file (EEXIST when every name tried is
// taken).
Result<CutFile> create_cut_file(fs::FileSystem& fs, const std::string& log_path, std::int64_t unix_time);

// Whether the log at `log_path` holds no header and no record: shorter than the header (one torn
// while it was written), or no longer than it without the magic (stray bytes). A whole header of
// another version is neither: the reader refuses its version. False when the log cannot be looked
// up (reading it reports that). Errors: Io naming the log when its first bytes cannot be read.
Result<bool> is_short_log(fs::FileSystem& fs, const std::string& log_path);

// Starts afresh the log at `log_path`, one that is_short_log accepts: no record fits in it, so it
// holds nothing to replay. Its bytes are first kept in a new cut file as any cut tail is, then the log becomes a bare
// header, forced, and a warn event names the log, the cut file and the count of bytes. Errors: Io;
// when the copy fails the log is left as it was.
Result<void> restart_short_log(fs::FileSystem& fs, const std::string& log_path);

// Cuts the log at `log_path` to `committed_end`, forced. Bytes beyond it are first copied to a new
// cut file (create_cut_file, now), which is forced with its directory, and a warn event names that
// file and the count of bytes. Errors: Io; when the copy fails the log is left as it was.
Result<void> cut_log_keeping_tail(fs::FileSystem& fs, const std::string& log_path, std::uint64_t committed_end);

}  // namespace dazevizer::storage
