// The index sidecars as files. The indexes encode and decode their own bytes; these functions move
// the bytes through the file-system seam. Writers replace the old file durably (a finished temporary
// file renamed over it, then the directory synced), so a failed write leaves the old sidecar intact.
#pragma once

#include <string>

#include "error.hpp"
#include "index/tarvik/tarvik.hpp"
#include "index/text/text_index.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// Streams the Tarvik sidecar into `path` with its extension replaced by "tarvik.tmp", forces it, and
// moves it over `path`. Returns the digest of the bytes written, so that its meta record needs no
// read of the file. Errors: Io as the seam reports them.
Result<FileDigest> write_tarvik_file(fs::FileSystem& fs, const index::Tarvik& index, const std::string& path);
// Maps a Tarvik sidecar and decodes it; open, size and mapping errors are Io, a damaged file is
// an I/O error of the invalid-data kind (os_errno 0) whose text is the decoder's bare reason.
Result<index::Tarvik> read_tarvik_file(fs::FileSystem& fs, const std::string& path);

// Writes the text index's stored part to `path`. An index with no keyword and no posting writes
// nothing and leaves an existing file in place: it is not in the log, so an index that was never
// loaded is empty, and writing it would destroy the only copy of what an earlier flush saved.
// A failed write removes its temporary file "<path>.tmp".
Result<void> write_text_index_file(fs::FileSystem& fs, const index::TextIndex& text, const std::string& path);
// Reads a text sidecar and rebuilds its runtime part. Two errors, kept apart because only the second
// says anything about the sidecar: the outer one is the file system's, an Io error naming the file
// (a missing one included); the inner one is the decoder's verdict on the bytes read (Io of the
// invalid-data kind, its bare reason).
Result<Result<index::TextIndex>> read_text_index_file(fs::FileSystem& fs, const std::string& path);

}  // namespace dazevizer::storage::file_format
