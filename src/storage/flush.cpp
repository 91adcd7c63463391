#include "storage/flush.hpp"

#include <utility>

#include "storage/file_format/element_type.hpp"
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

bool log_holds_records(LockedWal& wal, const PoisonWarning& log_poisoned) {
  auto guard = wal.hold(log_poisoned);
  return wal.wal.holds_records();
}

void hold_data_files(fs::FileSystem& fs, const std::string& db_path, LockedWal& wal,
                     const PoisonWarning& log_poisoned) {
  auto files = HeldDataFiles::hold(fs, db_path);
  auto guard = wal.hold(log_poisoned);
  wal.wal.hold_data_files(std::move(files));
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
                                                     const PoisonWarning& log_poisoned) {
  if (!table.has_unsaved_changes()) {
    // Records that changed nothing (an unlink of an absent edge, say): the files already hold the
    // table, so only the log is emptied, and a flush with nothing logged writes nothing at all. A
    // vector index an earlier flush could not save is tried again alone, the data files untouched,
    // unless a published generation lists the files as they are.
    if (table.index_sidecar() == MemTableBase::IndexSidecar::Unsaved) retry_index_sidecar(fs, db_path, table);
    if (!log_holds_records(wal, log_poisoned)) return {};
    return clear_log(wal, log_poisoned);
  }
  // The held data files and the watch make room for the descriptors the save needs: a writer short of
  // them saves where it could before it held any.
  give_way(wal, log_poisoned);
  bool log_forced = false;
  auto force_log = [&]() -> Result<void> {
    auto guard = wal.hold(log_poisoned);
    auto forced = wal.wal.force();
    log_forced = forced.has_value();
    return forced;
  };
  // Beside a type record that no longer says the table's type, the save would be refused by the next open.
  auto saved = [&]() -> Result<file_format::SaveOutcome> {
    DAZEVIZER_TRY_VOID(file_format::confirm_element_type(fs, db_path, VectorType<T>::name));
    return file_format::save(fs, table, db_path, single_file, force_log);
  }();
  // Held again once the save got past forcing the log, whether or not it completed: any later step may
  // have replaced a data file. A save the log refused (a file lost its name) replaced none, and holding
  // the files at the names now would forget the one that went, and let the writer acknowledge again:
  // each is held again only where its name still leads to it.
  if (log_forced) {
    hold_data_files(fs, db_path, wal, log_poisoned);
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
                                                                const PoisonWarning&);
DAZEVIZER_FLUSH_SEQUENCE(f16)
DAZEVIZER_FLUSH_SEQUENCE(float)
DAZEVIZER_FLUSH_SEQUENCE(std::uint64_t)
#undef DAZEVIZER_FLUSH_SEQUENCE

}  // namespace dazevizer::storage
