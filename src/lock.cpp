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

}  // namespace dazevizer
