// A process-wide value worked out on its first use, for one-time choices (which kernel, which switch)
// that any thread's first call may make.
#pragma once

#include <atomic>
#include <type_traits>

namespace dazevizer {

// Holds the value `make` gives on the first get() and returns it from then on. No lock is held while
// it is worked out: a lock there (a function-local static's guard, a once flag) would cross a fork
// taken by a thread the child lacks, and the child's first use would wait for it for ever. So `make`
// must be cheap and give the same value whichever thread calls it; first callers that meet may each
// call it. Declare it `static constinit` so that no guard comes with it.
template <class T>
class FirstUse {
  // A lock inside the atomic (libatomic's for wide types) would bring the wait back.
  static_assert(std::atomic<T>::is_always_lock_free && std::is_trivially_copyable_v<T>);

 public:
  constexpr FirstUse() noexcept = default;
  FirstUse(const FirstUse&) = delete;
  FirstUse& operator=(const FirstUse&) = delete;

  template <class Make>
  T get(Make make) const noexcept {
    if (known_.load(std::memory_order_acquire)) return value_.load(std::memory_order_relaxed);
    const T value = make();
    value_.store(value, std::memory_order_relaxed);
    known_.store(true, std::memory_order_release);
    return value;
  }

 private:
  mutable std::atomic<T> value_{};
  mutable std::atomic<bool> known_{false};
};

}  // namespace dazevizer
