// Starting and stopping the background compaction thread. At most one runs per database: enabling
// stops the running one before it starts the next, so enabling again restarts the interval.
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"

namespace dazevizer::database {

template <class T>
Result<void> Database<T>::enable_auto_compaction(std::uint64_t interval_secs) {
  if (is_read_only()) return fail(IlvarenError::read_only("enable_auto_compaction"));
  // Registered, so close waits for a start in progress and stops what it installed.
  DAZEVIZER_TRY(auto registration, enter_operation());
  if (interval_secs == 0) return fail(IlvarenError::invalid_input("自动压缩间隔必须大于 0 秒"));
  stop_compaction();
  // A refused start leaves the slot empty: it never claims a thread that does not run.
  DAZEVIZER_TRY(auto started,
                storage::CompactionThread::spawn<T>(*fs_, path_, memtable_, wal_, interval_secs, single_file_));
  std::optional<storage::CompactionThread> displaced;
  {
    auto guard = lock_or_recover(slot_mutex_);
    displaced = std::exchange(compaction_, std::move(started));
  }
  // A concurrent enable may have installed its thread meanwhile; the last one stays. Joined
  // outside the slot lock.
  displaced.reset();
  return {};
}

template <class T>
void Database<T>::disable_auto_compaction() {
  stop_compaction();
}

}  // namespace dazevizer::database
