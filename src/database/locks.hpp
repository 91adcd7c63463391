// How the engine and the search pipeline take their locks: blocking, never failing, and taking over
// a lock whose last holder failed abnormally with a warning (target "dazevizer::database").
//
// Shared acquisition of a reader-writer lock is re-entrant per thread: a thread that already holds
// the read lock (a search running a hook that reads the same database) takes it again without
// queueing behind a writer that is waiting. No path asks for the write lock while its own thread
// holds the read lock; doing so is an invariant violation instead of a deadlock.
#pragma once

#include <optional>

#include "lock.hpp"

namespace dazevizer::database {

inline constexpr std::string_view kDatabaseTarget = "dazevizer::database";

// What the engine logs when it takes over a poisoned mutex (the log's among them).
inline constexpr PoisonWarning kMutexPoisonedWarning{kDatabaseTarget, "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)"};

// A shared hold of a reader-writer lock; the outermost guard of a thread releases it. Movable, but
// it must be destroyed on the thread that made it.
class SharedReadGuard {
 public:
  SharedReadGuard(SharedReadGuard&& other) noexcept;
  SharedReadGuard& operator=(SharedReadGuard&&) = delete;
  SharedReadGuard(const SharedReadGuard&) = delete;
  ~SharedReadGuard();

 private:
  friend SharedReadGuard read_or_recover(PoisonableSharedMutex& lock);
  SharedReadGuard(PoisonableSharedMutex* lock, std::optional<PoisonableSharedMutex::ReadGuard> guard) noexcept
      : lock_(lock), guard_(std::move(guard)) {}
  PoisonableSharedMutex* lock_;
  std::optional<PoisonableSharedMutex::ReadGuard> guard_;  // empty for a nested hold
};

// Blocks until the mutex is held; warns "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)" when poisoned.
PoisonableMutex::Guard lock_or_recover(PoisonableMutex& lock);
// Shared hold, re-entrant per thread; warns "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)".
SharedReadGuard read_or_recover(PoisonableSharedMutex& lock);
// Exclusive hold; warns "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)". Throws
// InvariantViolation when the calling thread holds the read lock (it would wait for itself).
PoisonableSharedMutex::WriteGuard write_or_recover(PoisonableSharedMutex& lock);

// True when the calling thread holds `lock` shared through read_or_recover.
bool holds_read(const PoisonableSharedMutex& lock) noexcept;

}  // namespace dazevizer::database
