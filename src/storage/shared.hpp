// The shared handles through which the engine and its background threads reach the memory table
// (behind a reader-writer lock) and the write-ahead log (behind a mutex). Lock order: the table
// before the log, on every path that holds both.
#pragma once

#include <memory>
#include <string_view>

#include "lock.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

template <class T>
struct LockedTable {
  explicit LockedTable(MemTable<T> t) : table(std::move(t)) {}
  PoisonableSharedMutex lock;
  MemTable<T> table;

  // The write lock; a poisoned one is taken over after `warning` is logged.
  PoisonableSharedMutex::WriteGuard write(const PoisonWarning& warning) {
    auto guard = lock.write();
    if (guard.was_poisoned()) warn_poisoned_lock(warning);
    return guard;
  }
};

struct LockedWal {
  explicit LockedWal(Wal w) : wal(std::move(w)) {}
  PoisonableMutex lock;
  Wal wal;

  // The log's mutex; a poisoned one is taken over after `warning` is logged.
  PoisonableMutex::Guard hold(const PoisonWarning& warning) {
    auto guard = lock.lock();
    if (guard.was_poisoned()) warn_poisoned_lock(warning);
    return guard;
  }
};

template <class T>
using TableHandle = std::shared_ptr<LockedTable<T>>;
using WalHandle = std::shared_ptr<LockedWal>;

}  // namespace dazevizer::storage
