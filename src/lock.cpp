#include "lock.hpp"

namespace dazevizer {

namespace {

// The observer of the calling thread's waits; set only by a ScopedWaitObserver on that thread.
thread_local WaitObserver* t_wait_observer = nullptr;

}  // namespace

bool waits_are_observed() noexcept { return t_wait_observer != nullptr; }

ScopedWaitObserver::ScopedWaitObserver(WaitObserver* observer) noexcept : previous_(t_wait_observer) {
  t_wait_observer = observer;
}

ScopedWaitObserver::~ScopedWaitObserver() { t_wait_observer = previous_; }

BlockingWait::BlockingWait() noexcept : observer_(t_wait_observer) {
  // Nested waits are not announced twice: the first one already gave the host lock up.
  t_wait_observer = nullptr;
  if (observer_) observer_->before_wait();
}

BlockingWait::~BlockingWait() {
  if (observer_) observer_->after_wait();
  t_wait_observer = observer_;
}

namespace detail {

std::uint64_t LockWaiters::arrive() {
  const std::lock_guard lock(mutex_);
  ++waiting_;
  return round_;
}

void LockWaiters::leave(std::uint64_t round) {
  const std::lock_guard lock(mutex_);
  --waiting_;
  if (round != round_ && --met_let_in_ == 0) all_met_in_.notify_all();
}

void LockWaiters::let_in(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  ++round_;
  met_let_in_ = waiting_;
  all_met_in_.wait_until(lock, deadline, [this] { return met_let_in_ == 0; });
}

}  // namespace detail

}  // namespace dazevizer
