// The flush: writing a whole memory table to its data files so that a crash at any moment leaves
// either the previous flushed state or the new one, and an interrupted flush is detected at open.
//
// The log is forced first in both layouts. Vector-file layout ("Mmap"): the vector file is appended
// to or rewritten, then the main file and the flush marker are replaced. Single-file layout ("Rom"): the
// main file holds the vectors; the vector file and the marker are deleted. Both then write the
// index sidecars with their meta records. The vector index's failures only warn (it can be rebuilt),
// and the next flush saves that sidecar again, alone;
// the text index is the only copy of the indexed text, so its failure is reported once the rest is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::storage::file_format {

// How a save's main file and vector file take their names: over the writer's own files, or, where the
// save found a name holding nothing (its file removed under the writer), only while it still does.
struct Placements {
  Placement main;
  Placement vectors;
};

// Forces every log record written so far to stable storage, and tells how the data files take their
// names: the force is the writer's last look at them before the save.
using ForceLog = std::function<Result<Placements>()>;

// The force of `wal` (which must outlive the call it is passed to); the caller holds its mutex.
inline ForceLog force_of(Wal& wal) {
  return [&wal]() -> Result<Placements> {
    DAZEVIZER_TRY_VOID(wal.force());
    return Placements{};
  };
}

// Writes the main file for `table` at `path` ("<path>.tmp", forced, durably renamed). With
// `vectors_in_vec_file` the vectors stay out (vector_offset 0); otherwise they are written inline.
// Refreshes stale BQ signatures and builds the pool's merged copy when the inline rows need it.
// `vector_count` only appears in the completion event. Sets `placed` to the file written, as its writer
// knows it, the moment its rename succeeds (so also where a later step fails).
// Errors: Serialization for a length the file cannot store (nothing written), Io. The table must not
// change during the call.
template <class T>
Result<void> save_idb(fs::FileSystem& fs, MemTable<T>& table, const std::string& path, std::uint64_t vector_count,
                      bool vectors_in_vec_file, std::optional<SavedFile>& placed,
                      const Placement& placement = {});

// What a save that put the data files in place could not write.
struct SaveOutcome {
  // False when the vector index sidecar or its record could not be written (a warning said so).
  bool index_saved = true;
  // The text sidecar's failure, an Io error naming the file; the rest of the save is complete.
  std::optional<IlvarenError> text_failure;
};

// Writes the vector index sidecar and its record alone, for a table its data files already hold.
// Returns false when they could not be written (a warning said so).
template <class T>
bool save_index_sidecar(fs::FileSystem& fs, const MemTable<T>& table, const std::string& path);

// The main file a save put in place, as it knows it; filled as the save goes, so that one that fails
// later still tells. (The vector file is the one the table maps.)
struct SavedMainFile {
  std::optional<SavedFile> file;
};

// The whole flush. `force_log` runs first and its failure refuses the flush before any data file is
// touched: a torn pair is repaired at open from the rows the vector file holds plus the log, which is
// sound only when every record whose effect the vector file holds is durable, and a log that has
// lost acknowledged records must not be cleared. The data files take their names as it tells (a name
// another file took since the force refuses with name_lost, that file untouched). The caller holds the
// table's write lock and clears the log only after success. Errors: those of force_log, the vector
// file, save_idb and the marker;
// what was replaced before the failure stays replaced (see load.hpp for the torn pair). A text sidecar
// that cannot be written is the outcome's, not an error: everything else is saved by then.
template <class T>
Result<SaveOutcome> save(fs::FileSystem& fs, MemTable<T>& table, const std::string& path, bool single_file,
                         const ForceLog& force_log, SavedMainFile& saved_main);

}  // namespace dazevizer::storage::file_format
