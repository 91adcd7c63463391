// The lifecycle of the engine object: flush, close and destruction.
#include "database/database.hpp"

#include "database/locks.hpp"
#include "hook/depth.hpp"
#include "storage/flush.hpp"

namespace dazevizer::database {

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

// A save where a file lost its name would leave files no open can load, or a generation missing one,
// so even a flush with nothing to save refuses then.
template <class T>
Result<void> Database<T>::save_and_clear_log_locked() {
  {
    auto wal_guard = lock_or_recover(wal_->lock);
    DAZEVIZER_TRY_VOID(wal_->wal.check_names());
  }
  auto flushed = storage::save_and_clear_log(*fs_, path_, memtable_->table, *wal_, single_file_, kMutexPoisonedWarning);
  if (!flushed) return fail(std::move(flushed.error().error));
  return {};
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
      end_close(*lifecycle_, LifecyclePhase::Open);
      return flushed;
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
