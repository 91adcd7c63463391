// The refractory fatigue levels of the graph expansion: node id → level, behind a reader-writer lock
// of its own so that searches holding the table's read lock can still update them.
#pragma once

#include <cstdint>
#include <utility>

#include "grow_safe_hash.hpp"
#include "lock.hpp"

namespace dazevizer::storage {

class FatigueMap {
 public:
  using Levels = GrowSafeHashMap<std::uint64_t, std::uint8_t>;

  FatigueMap() = default;
  // Moves the levels under a fresh lock; nobody may hold the source's lock meanwhile.
  FatigueMap(FatigueMap&& other) noexcept : levels_(std::move(other.levels_)) {}
  FatigueMap& operator=(FatigueMap&& other) noexcept {
    levels_ = std::move(other.levels_);
    return *this;
  }

  // The node's level, 0 when it has none. A poisoned lock reads as 0 for every node. Thread-safe.
  std::uint8_t get(std::uint64_t id);

  // Runs `change(levels)` under the write lock and returns true. Levels are only a hint, so a
  // poisoned lock is not taken over: nothing runs and the result is false, without a message.
  template <class F>
  bool update(F&& change) {
    auto guard = lock_.write();
    if (guard.was_poisoned()) return false;
    std::forward<F>(change)(levels_);
    return true;
  }

  // Forgets every level (nothing when the lock is poisoned). Thread-safe.
  void clear();

 private:
  PoisonableSharedMutex lock_;
  Levels levels_;
};

}  // namespace dazevizer::storage
