// The lifecycle of the engine object: flush, close and destruction.
#include "database/database.hpp"

#include "database/locks.hpp"
#include "hook/depth.hpp"
#include "log.hpp"
#include "storage/flush.hpp"

namespace dazevizer::database {

namespace {

constexpr std::string_view kClosedWithoutSaving =
    "关闭时没有要保存的内容，文件保持原样 (Nothing to save at close; the files were left as they are)";

}  // namespace

template <class T>
Database<T>::~Database() {
  stop_compaction();
  if (access_mode_ == AccessMode::ReadWrite && wal_) {
    // A plain acquisition: a poisoned log is not trusted with a final force.
    auto guard = wal_->lock.lock();
    if (!guard.was_poisoned()) wal_->wal.flush_writer();
  }
  // Released front to back, as the fields are listed; members would otherwise go back to front.
  path_.clear();
  memtable_.reset();
  wal_.reset();
  compaction_.reset();
  locks_.reset();
  hook_.reset();
  fatigue_lock_.reset();
  tarvik_builds_.reset();
  lifecycle_.reset();
}

template <class T>
Result<void> Database<T>::flush_inner() {
  if (is_read_only()) return fail(IlvarenError::read_only("flush"));
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  {
    auto table_guard = write_or_recover(memtable_->lock);
    DAZEVIZER_TRY_VOID(save_and_clear_log_locked());
  }
  auto table_guard = read_or_recover(memtable_->lock);
  memtable_->table.advise_cold_vectors_dontneed();
  return {};
}

// A save where another file took a name would leave files no open can load, or a generation missing
// one, so even a flush with nothing to save refuses then. A name that holds nothing is saved again.
template <class T>
Result<void> Database<T>::save_and_clear_log_locked() {
  DAZEVIZER_TRY(auto lost, lost_names_locked());
  auto flushed =
      storage::save_and_clear_log(*fs_, path_, memtable_->table, *wal_, single_file_, kMutexPoisonedWarning, lost);
  if (!flushed) return fail(std::move(flushed.error().error));
  return {};
}

template <class T>
Result<storage::LostNames> Database<T>::lost_names_locked() {
  auto wal_guard = lock_or_recover(wal_->lock);
  DAZEVIZER_TRY(auto lost_to_nothing, wal_->wal.names_lost_to_nothing());
  if (!lost_to_nothing) return storage::LostNames::Refuse;
  memtable_->table.mark_changed();
  return storage::LostNames::SaveAgain;
}

template <class T>
bool Database<T>::nothing_to_save() {
  auto table_guard = read_or_recover(memtable_->lock);
  auto wal_guard = lock_or_recover(wal_->lock);
  return !memtable_->table.has_unsaved_changes() && !wal_->wal.holds_records();
}

template <class T>
Result<void> Database<T>::flush() {
  if (is_read_only()) return fail(IlvarenError::read_only("flush"));
  DAZEVIZER_TRY(auto operation, enter_operation());
  return flush_inner();
}

template <class T>
Result<void> Database<T>::close() {
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  DAZEVIZER_TRY_VOID(begin_close(*lifecycle_));
  stop_compaction();
  wait_for_operations(*lifecycle_);
  // An enable that registered before close began may have installed a thread during the wait.
  stop_compaction();
  if (access_mode_ == AccessMode::ReadWrite) {
    if (auto flushed = flush_inner(); !flushed) {
      // With nothing to save nothing is lost: the close goes on. A close that cannot save keeps the lock
      // and the table, for a later close or a migration to copy them, and gives back the rest.
      if (!nothing_to_save()) {
        {
          auto wal_guard = lock_or_recover(wal_->lock);
          wal_->wal.give_way();
        }
        end_close(*lifecycle_, LifecyclePhase::Open);
        return flushed;
      }
      log::warn(kDatabaseTarget, "{}: {}", kClosedWithoutSaving, flushed.error().display());
    }
    auto wal_guard = lock_or_recover(wal_->lock);
    wal_->wal.stop_checking_data_files();
  }
  std::optional<storage::OpenLocks> locks;
  {
    auto guard = lock_or_recover(slot_mutex_);
    locks = std::exchange(locks_, std::nullopt);
  }
  locks.reset();
  end_close(*lifecycle_, LifecyclePhase::Closed);
  return {};
}

template <class T>
void Database<T>::stop_compaction() {
  std::optional<storage::CompactionThread> thread;
  {
    auto guard = lock_or_recover(slot_mutex_);
    thread = std::exchange(compaction_, std::nullopt);
  }
  if (!thread) return;
  // Joined outside the slot lock, announced as a wait: a cycle in progress may take a while.
  BlockingWait wait;
  thread.reset();
}

template <class T>
std::shared_ptr<SearchHook> Database<T>::hook() const {
  auto guard = lock_or_recover(slot_mutex_);
  return hook_;
}

template <class T>
bool Database<T>::holds_lock_file() const {
  auto guard = lock_or_recover(slot_mutex_);
  return locks_.has_value();
}

}  // namespace dazevizer::database
