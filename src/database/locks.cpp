/*
 * Takes the engine's locks, warning when one was poisoned, and makes shared reads re-entrant per
 * thread. A thread-local list records each reader-writer lock the thread holds shared, with a
 * depth. The first read_or_recover takes the real hold and pushes an entry. Nested calls only
 * raise the depth and return a guard with no hold. The destructor lowers the depth and removes the
 * entry at zero. write_or_recover uses the same list to refuse a write from a reader.
 */
#include "database/locks.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"

namespace dazevizer::database {

namespace {

constexpr std::string_view kReadPoisoned = "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)";
constexpr std::string_view kWritePoisoned = "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)";

struct HeldRead {
  const PoisonableSharedMutex* lock;
  std::size_t depth;
};

// The reader-writer locks this thread holds shared, with how many guards hold each. A thread holds
// one or two at a time, so a flat list is the fastest lookup.
thread_local std::vector<HeldRead> t_held_reads;

HeldRead* find_held(const PoisonableSharedMutex* lock) noexcept {
  auto it = std::find_if(t_held_reads.begin(), t_held_reads.end(), [lock](const HeldRead& h) { return h.lock == lock; });
  return it == t_held_reads.end() ? nullptr : &*it;
}

}  // namespace

SharedReadGuard::SharedReadGuard(SharedReadGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), guard_(std::move(other.guard_)) {
  // Empties the moved-from guard; with its lock_ now null, its destructor skips the depth
  // bookkeeping.
  other.guard_.reset();
}

SharedReadGuard::~SharedReadGuard() {
  if (lock_ == nullptr) return;
  HeldRead* held = find_held(lock_);
  if (held != nullptr && --held->depth == 0) {
    *held = t_held_reads.back();
    t_held_reads.pop_back();
  }
  // Releases the real hold last, and only for the outermost guard.
  guard_.reset();
}

PoisonableMutex::Guard lock_or_recover(PoisonableMutex& lock) {
  auto guard = lock.lock();
  if (guard.was_poisoned()) warn_poisoned_lock(kMutexPoisonedWarning);
  return guard;
}

SharedReadGuard read_or_recover(PoisonableSharedMutex& lock) {
  if (HeldRead* held = find_held(&lock)) {
    ++held->depth;
    if (lock.is_poisoned()) warn_poisoned_lock({kDatabaseTarget, kReadPoisoned});
    // A nested hold gets no guard of its own and never queues behind a waiting writer.
    return SharedReadGuard(&lock, std::nullopt);
  }
  std::optional<PoisonableSharedMutex::ReadGuard> guard(lock.read());
  if (guard->was_poisoned()) warn_poisoned_lock({kDatabaseTarget, kReadPoisoned});
  t_held_reads.push_back({&lock, 1});
  return SharedReadGuard(&lock, std::move(guard));
}

PoisonableSharedMutex::WriteGuard write_or_recover(PoisonableSharedMutex& lock) {
  DAZEVIZER_INVARIANT(find_held(&lock) == nullptr, "write lock requested by a thread that holds the read lock");
  auto guard = lock.write();
  if (guard.was_poisoned()) warn_poisoned_lock({kDatabaseTarget, kWritePoisoned});
  return guard;
}

bool holds_read(const PoisonableSharedMutex& lock) noexcept { return find_held(&lock) != nullptr; }

}  // namespace dazevizer::database
