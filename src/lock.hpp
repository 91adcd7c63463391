// Poisonable locks: a guard destroyed while an exception unwinds marks its lock poisoned. Taking a
// poisoned lock still succeeds; the guard reports it so the caller can warn and go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace dazevizer {

namespace detail {

// Marks `poisoned` when the guard that carries it dies during unwinding that began after it was made.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned) noexcept
      : poisoned_(&poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : poisoned_(other.poisoned_), exceptions_at_entry_(other.exceptions_at_entry_) {
    other.poisoned_ = nullptr;
  }
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (poisoned_ && std::uncaught_exceptions() > exceptions_at_entry_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

 private:
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

}  // namespace detail

// What a thread does around a wait that may block for long (a held lock, a condition, a join): a host
// that holds a lock of its own while it calls in (the Python interpreter lock) gives it up for the
// wait, so that its other threads run meanwhile and a thread that needs it to finish (a hook of a
// running search) can always go on.
class WaitObserver {
 public:
  virtual void before_wait() noexcept = 0;
  virtual void after_wait() noexcept = 0;

 protected:
  ~WaitObserver() = default;
};

// Installs `observer` for the calling thread for its scope (null: none), restoring the previous one.
class ScopedWaitObserver {
 public:
  explicit ScopedWaitObserver(WaitObserver* observer) noexcept;
  ScopedWaitObserver(const ScopedWaitObserver&) = delete;
  ScopedWaitObserver& operator=(const ScopedWaitObserver&) = delete;
  ~ScopedWaitObserver();

 private:
  WaitObserver* previous_;
};

// Whether a wait of the calling thread would be bracketed by an observer (BlockingWait).
bool waits_are_observed() noexcept;

// Brackets one blocking wait with the calling thread's observer, if it has one.
class BlockingWait {
 public:
  BlockingWait() noexcept;
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;
  ~BlockingWait();

 private:
  WaitObserver* observer_;
};

namespace detail {

// The threads that met a lock held and have not taken it yet. A holder that releases the lock and
// means to take it again at once lets them in first (let_in): a waiter that gives its host lock up
// asks for it back before it takes the lock, so a holder that went straight on would get in ahead of
// it every time. Each waiter notes the round of let_in it arrived in; a let_in starts a new round and
// waits for exactly the threads of the earlier rounds, not for threads that come (or come back) later.
class LockWaiters {
 public:
  // Counts the calling thread as waiting for its scope; it has taken the lock when the scope ends.
  class Turn {
   public:
    explicit Turn(LockWaiters& waiters) : waiters_(waiters), round_(waiters.arrive()) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { waiters_.leave(round_); }

   private:
    LockWaiters& waiters_;
    std::uint64_t round_;
  };

  // Returns once every thread that was waiting on entry has taken the lock, or `limit` has passed.
  // Call it without holding the lock.
  void let_in(std::chrono::milliseconds limit);

 private:
  std::uint64_t arrive();
  void leave(std::uint64_t round);

  std::mutex mutex_;
  std::condition_variable all_met_in_;
  std::uint64_t round_ = 0;
  std::uint32_t waiting_ = 0;
  // Of the waiting threads, those that arrived before the latest let_in began.
  std::uint32_t met_let_in_ = 0;
};

// Takes `lock` (std::unique_lock or std::shared_lock, not yet locked) without waiting when it is free,
// and otherwise waits for it inside a BlockingWait, counted among `waiters` until it has it. An
// observed thread first waits only until the lock is free and takes it once its host lock is back:
// holding the lock while it waits for the host lock would make every other host thread that meets the
// lock give the host lock up in turn, a convoy. When the lock is taken again meanwhile, the thread
// waits for it holding it.
template <class Lock>
void lock_announcing_wait(Lock& lock, LockWaiters& waiters) {
  if (lock.try_lock()) return;
  const LockWaiters::Turn turn(waiters);
  if (waits_are_observed()) {
    {
      BlockingWait wait;
      lock.lock();
      lock.unlock();
    }
    if (lock.try_lock()) return;
  }
  BlockingWait wait;
  lock.lock();
}

}  // namespace detail

// What a taker of a poisoned lock logs before it goes on: the warning text under its log target.
struct PoisonWarning {
  std::string_view target;
  std::string_view text;
};

// Logs `warning` at warn level; every taker of a poisoned lock that goes on calls it.
void warn_poisoned_lock(const PoisonWarning& warning);

class PoisonableMutex {
 public:
  class Guard {
   public:
    bool was_poisoned() const noexcept { return was_poisoned_; }
    // Waits on `cv` with the mutex released until `pred` holds (checked under the mutex).
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate pred) {
      if (pred()) return;
      BlockingWait wait;
      cv.wait(lock_, std::move(pred));
    }
    // Releases the mutex before the guard's end (to notify without holding it).
    void unlock() { lock_.unlock(); }

   private:
    friend class PoisonableMutex;
    Guard(std::mutex& m, detail::LockWaiters& waiters, std::atomic<bool>& poisoned)
        : lock_(locked(m, waiters)), poison_(poisoned), was_poisoned_(poisoned.load(std::memory_order_acquire)) {}
    static std::unique_lock<std::mutex> locked(std::mutex& m, detail::LockWaiters& waiters) {
      std::unique_lock<std::mutex> lock(m, std::defer_lock);
      detail::lock_announcing_wait(lock, waiters);
      return lock;
    }
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnUnwind poison_;
    bool was_poisoned_;
  };

  // Blocks until the mutex is held; the guard tells whether an earlier holder failed abnormally.
  [[nodiscard]] Guard lock() { return Guard(mutex_, waiters_, poisoned_); }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  detail::LockWaiters waiters_;
  std::atomic<bool> poisoned_{false};
};

class PoisonableSharedMutex {
 public:
  class ReadGuard {
   public:
    bool was_poisoned() const noexcept { return was_poisoned_; }

   private:
    friend class PoisonableSharedMutex;
    ReadGuard(std::shared_mutex& m, detail::LockWaiters& waiters, std::atomic<bool>& poisoned)
        : lock_(locked(m, waiters)), was_poisoned_(poisoned.load(std::memory_order_acquire)) {}
    static std::shared_lock<std::shared_mutex> locked(std::shared_mutex& m, detail::LockWaiters& waiters) {
      std::shared_lock<std::shared_mutex> lock(m, std::defer_lock);
      detail::lock_announcing_wait(lock, waiters);
      return lock;
    }
    std::shared_lock<std::shared_mutex> lock_;
    bool was_poisoned_;
  };

  class WriteGuard {
   public:
    bool was_poisoned() const noexcept { return was_poisoned_; }

   private:
    friend class PoisonableSharedMutex;
    WriteGuard(std::shared_mutex& m, detail::LockWaiters& waiters, std::atomic<bool>& poisoned)
        : lock_(locked(m, waiters)), poison_(poisoned), was_poisoned_(poisoned.load(std::memory_order_acquire)) {}
    static std::unique_lock<std::shared_mutex> locked(std::shared_mutex& m, detail::LockWaiters& waiters) {
      std::unique_lock<std::shared_mutex> lock(m, std::defer_lock);
      detail::lock_announcing_wait(lock, waiters);
      return lock;
    }
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
    bool was_poisoned_;
  };

  // Shared access. A reader unwinding changes nothing, so it does not poison.
  [[nodiscard]] ReadGuard read() { return ReadGuard(mutex_, waiters_, poisoned_); }
  // Exclusive access; unwinding while held poisons the lock.
  [[nodiscard]] WriteGuard write() { return WriteGuard(mutex_, waiters_, poisoned_); }
  // For a holder that has released the lock and is about to take it again: lets the threads that met
  // it held take it first, waiting for them `limit` at most. Call it without holding the lock.
  void let_waiters_in(std::chrono::milliseconds limit) { waiters_.let_in(limit); }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::shared_mutex mutex_;
  detail::LockWaiters waiters_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace dazevizer
