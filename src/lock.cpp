#include "lock.hpp"

#include <thread>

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

void LockWaiters::let_in(std::chrono::milliseconds limit) const {
  constexpr auto kPollInterval = std::chrono::microseconds(100);
  const std::uint32_t served_before = served_.load(std::memory_order_acquire);
  const std::uint32_t waiting = waiting_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (served_.load(std::memory_order_acquire) - served_before < waiting &&
         waiting_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace detail

}  // namespace dazevizer
