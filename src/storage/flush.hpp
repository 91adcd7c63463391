// The flush sequence, one for every caller that writes the memory table to its files: the engine's
// flush, close and manual compaction, and the compaction thread. With the table's write lock held by
// the caller, the table is saved (the log forced before any data file changes), and only after the
// save succeeded is the log cleared, still under the write lock: no write can then be logged between
// the save and the clear and be lost with the cleared log.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/fs/fs.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/shared.hpp"

namespace dazevizer::storage {

// The step of the flush sequence that failed, and its error.
struct FlushFailure {
  enum class Step : std::uint8_t {
    Save,      // nothing was cleared; the log covers everything since the last completed flush
    ClearLog,  // the files are saved; the log keeps records they already hold and stays closed
    SaveText,  // everything but the text sidecar is saved and the log cleared; the table stays unsaved
  };
  Step step;
  IlvarenError error;
};

// Saves `table` to `db_path` in the layout `single_file` chooses, then clears the log. A table without
// unsaved changes writes no data file: it saves only a vector index sidecar an earlier flush could not
// (which only warns again when it fails; not while a published generation holds it back), clears only
// a log holding records, and with neither every file stays byte-identical. The caller holds the
// table's write lock for the whole call; the log's mutex is taken for the force and again for the
// clear, a poisoned one taken over after `log_poisoned` is logged. Only a flush that completed marks
// the table saved. A table with changes is saved only beside a type record that still says its type (or
// none). With LostNames::SaveAgain (the caller marked the table changed) a name the writer lost to
// nothing does not refuse the force: the save puts the whole state back there, the type record where it
// is missing and a fresh log in place of a lost one. The writer's held files and watch give way to the
// save; the files it saved are then held by the identities their written descriptors gave before the
// rename, each descriptor taken again only where the name still leads there. With LostNames::Refuse,
// a clean table's log holding records is cleared only where every name still holds its file (no fresh
// log at a name that holds nothing). Errors: those of Wal::check_names there, of
// file_format::confirm_element_type and file_format::save (Step::Save),
// Wal::clear (Step::ClearLog), and the text sidecar's failure (Step::SaveText).
template <class T>
std::expected<void, FlushFailure> save_and_clear_log(fs::FileSystem& fs, const std::string& db_path,
                                                     MemTable<T>& table, LockedWal& wal, bool single_file,
                                                     const PoisonWarning& log_poisoned,
                                                     LostNames lost = LostNames::Refuse);

}  // namespace dazevizer::storage
