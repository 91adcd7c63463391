// The settings of an open database: memory limit, log sync mode, the automatic Tarvik build switch,
// the search hook and node reservations. None registers with the lifecycle, so they keep working on
// a closing or closed database object; none is logged or saved.
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/reserve.hpp"
#include "hook/depth.hpp"

namespace dazevizer::database {

template <class T>
void Database<T>::set_memory_limit(std::uint64_t limit_bytes) noexcept {
  memory_limit_bytes_.store(limit_bytes, std::memory_order_relaxed);
}

template <class T>
Result<void> Database<T>::set_sync_mode(SyncMode mode) {
  if (is_read_only()) return fail(IlvarenError::read_only("set_sync_mode"));
  // Only the log mutex: the buffer is left as it is, the next append syncs by the new mode.
  auto wal_guard = lock_or_recover(wal_->lock);
  wal_->wal.set_sync_mode(mode);
  return {};
}

template <class T>
Result<void> Database<T>::set_auto_build_tarvik(bool enabled) {
  if (is_read_only()) return fail(IlvarenError::read_only("set_auto_build_tarvik"));
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  auto table_guard = write_or_recover(memtable_->lock);
  memtable_->table.set_auto_build_tarvik(enabled);
  return {};
}

template <class T>
void Database<T>::set_hook(std::shared_ptr<SearchHook> hook) {
  if (!hook) hook = std::make_shared<NoopHook>();
  {
    auto guard = lock_or_recover(slot_mutex_);
    std::swap(hook_, hook);
  }
  // `hook` now holds the previous one; its last release may unload a library, outside the lock.
  hook.reset();
}

template <class T>
void Database<T>::clear_hook() {
  set_hook(std::make_shared<NoopHook>());
}

template <class T>
Result<void> Database<T>::reserve_nodes(std::uint64_t additional) {
  if (is_read_only()) return fail(IlvarenError::read_only("reserve_nodes"));
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  if (additional == 0) return fail(IlvarenError::invalid_input("reserve_nodes 的 additional 必须大于 0"));
  auto table_guard = write_or_recover(memtable_->lock);
  return reserve_within_limit(memtable_->table, additional, memory_limit_bytes());
}

}  // namespace dazevizer::database
