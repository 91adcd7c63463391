#include "storage/flush.hpp"

#include <utility>

#include "storage/file_format/element_type.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/save.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage {

namespace {

std::expected<void, FlushFailure> clear_log(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  if (auto cleared = wal.wal.clear(); !cleared) {
    return std::unexpected(FlushFailure{FlushFailure::Step::ClearLog, std::move(cleared.error())});
  }
  return {};
}

Result<void> names_still_held(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  return wal.wal.check_names();
}

bool log_holds_records(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  return wal.wal.holds_records();
}

// The files as the save knows them, never as their names tell after it: a file renamed over one of
// them at any moment after its move is refused at the next commit.
template <class T>
void hold_saved_files(const std::string& db_path, const std::string& vectors, const MemTable<T>& table,
                      file_format::SavedMainFile& saved_main, LockedWal& wal, const PoisonWarning& log_poisoned) {
  const auto& pool = table.vec_pool();
  auto mapped = pool.vec_path() == vectors ? pool.vector_file() : std::nullopt;
  auto guard = wal.hold(log_poisoned);
  wal.wal.hold_saved_files(db_path, std::move(saved_main.file), vectors, mapped);
}

// The type record is written at the first open, and nothing else writes it; a save that puts back
// what was removed under the writer puts back a removed record too.
Result<void> restore_element_type(fs::FileSystem& fs, const std::string& db_path, std::string_view name) {
  DAZEVIZER_TRY(auto recorded, file_format::read_element_type(fs, db_path));
  if (recorded) return {};
  return file_format::write_element_type(fs, db_path, name);
}

// The same for a save left by an exception (std::bad_alloc), allocating nothing: each file the save put
// in place by then is known as its own, so that the next flush neither refuses it nor goes over it.
template <class T>
void hold_saved_files_on_failure(const std::string& db_path, const std::string& vectors, const MemTable<T>& table,
                                 const file_format::SavedMainFile& saved_main, LockedWal& wal,
                                 const PoisonWarning& log_poisoned) {
  const auto& pool = table.vec_pool();
  auto mapped = pool.vec_path() == vectors ? pool.vector_file() : std::nullopt;
  auto guard = wal.hold(log_poisoned);
  wal.wal.saved_files_on_failure(db_path, saved_main.file, vectors, mapped);
}

// Made before anything is saved: recording a file the save put in place then allocates nothing.
void make_room_for_saved_files(const std::string& db_path, const std::string& vectors, LockedWal& wal,
                               const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  wal.wal.make_room_for_saved_files(db_path, vectors);
}

// A name where the writer holds no file (none saved there yet, or found holding nothing) is taken only
// while nothing stands there: a file another process put there is left to it, and the save refuses.
file_format::Placements placements_after_force(const Wal& wal, const std::string& db_path,
                                               const std::string& vectors) {
  return {.main = wal.placement(db_path), .vectors = wal.placement(vectors)};
}

void give_way(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  wal.wal.give_way();
}

void regain_data_files(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  wal.wal.regain_data_files();
}

MemTableBase::IndexSidecar sidecar_state(bool saved) {
  return saved ? MemTableBase::IndexSidecar::Saved : MemTableBase::IndexSidecar::Unsaved;
}

template <class T>
void retry_index_sidecar(fs::FileSystem& fs, const std::string& db_path, MemTable<T>& table) {
  table.set_index_sidecar(sidecar_state(file_format::save_index_sidecar(fs, table, db_path)));
}

}  // namespace

template <class T>
std::expected<void, FlushFailure> save_and_clear_log(fs::FileSystem& fs, const std::string& db_path,
                                                     MemTable<T>& table, LockedWal& wal, bool single_file,
                                                     const PoisonWarning& log_poisoned, LostNames lost) {
  if (!table.has_unsaved_changes()) {
    // Records that changed nothing (an unlink of an absent edge, say): the files already hold the
    // table, so only the log is emptied, and a flush with nothing logged writes nothing at all. A
    // vector index an earlier flush could not save is tried again alone, the data files untouched,
    // unless a published generation lists the files as they are.
    if (table.index_sidecar() == MemTableBase::IndexSidecar::Unsaved) retry_index_sidecar(fs, db_path, table);
    if (!log_holds_records(wal, log_poisoned)) return {};
    // Refusing what a name lost, the log is not started afresh at a name that holds nothing.
    if (lost == LostNames::Refuse) {
      if (auto checked = names_still_held(wal, log_poisoned); !checked) {
        return std::unexpected(FlushFailure{FlushFailure::Step::Save, std::move(checked.error())});
      }
    }
    return clear_log(wal, log_poisoned);
  }
  const std::string vectors = file_format::vector_path(db_path);
  make_room_for_saved_files(db_path, vectors, wal, log_poisoned);
  // The held data files and the watch make room for the descriptors the save needs: a writer short of
  // them saves where it could before it held any.
  give_way(wal, log_poisoned);
  bool log_forced = false;
  auto force_log = [&]() -> Result<file_format::Placements> {
    auto guard = wal.hold(log_poisoned);
    auto forced = wal.wal.force(lost);
    log_forced = forced.has_value();
    if (!forced) return fail(std::move(forced.error()));
    return placements_after_force(wal.wal, db_path, vectors);
  };
  file_format::SavedMainFile saved_main;
  auto saved = [&]() -> Result<file_format::SaveOutcome> {
    try {
      // Beside a type record that no longer says the table's type, the save would be refused by the next open.
      DAZEVIZER_TRY_VOID(file_format::confirm_element_type(fs, db_path, VectorType<T>::name));
      if (lost == LostNames::SaveAgain) DAZEVIZER_TRY_VOID(restore_element_type(fs, db_path, VectorType<T>::name));
      return file_format::save(fs, table, db_path, single_file, force_log, saved_main);
    } catch (...) {
      if (log_forced) hold_saved_files_on_failure(db_path, vectors, table, saved_main, wal, log_poisoned);
      throw;
    }
  }();
  // Held again once the save got past forcing the log, whether or not it completed: any later step may
  // have replaced a data file. A save the log refused (a file lost its name) replaced none, and holding
  // the files at the names now would forget the one that went, and let the writer acknowledge again:
  // each is held again only where its name still leads to the file held.
  if (log_forced) {
    hold_saved_files(db_path, vectors, table, saved_main, wal, log_poisoned);
  } else {
    regain_data_files(wal, log_poisoned);
  }
  if (!saved) return std::unexpected(FlushFailure{FlushFailure::Step::Save, std::move(saved.error())});
  table.set_index_sidecar(sidecar_state(saved->index_saved));
  if (auto cleared = clear_log(wal, log_poisoned); !cleared) return cleared;
  // The log's records are in the saved files; only the text index, logged nowhere, is still to save.
  if (saved->text_failure) {
    return std::unexpected(FlushFailure{FlushFailure::Step::SaveText, std::move(*saved->text_failure)});
  }
  table.mark_saved();
  return {};
}

#define DAZEVIZER_FLUSH_SEQUENCE(T)                                                                          \
  template std::expected<void, FlushFailure> save_and_clear_log(fs::FileSystem&, const std::string&,        \
                                                                MemTable<T>&, LockedWal&, bool,             \
                                                                const PoisonWarning&, LostNames);
DAZEVIZER_FLUSH_SEQUENCE(f16)
DAZEVIZER_FLUSH_SEQUENCE(float)
DAZEVIZER_FLUSH_SEQUENCE(std::uint64_t)
#undef DAZEVIZER_FLUSH_SEQUENCE

}  // namespace dazevizer::storage
