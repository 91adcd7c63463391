#include "lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace dazevizer {
namespace {

template <class Lock, class Take>
void unwind_while_holding(Lock& lock, Take take) {
  try {
    auto guard = take(lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutexTest, UnwindingGuardPoisonsAndNextTakerProceeds) {
  PoisonableMutex m;
  {
    auto g = m.lock();
    EXPECT_FALSE(g.was_poisoned());
  }
  EXPECT_FALSE(m.is_poisoned());
  unwind_while_holding(m, [](PoisonableMutex& l) { return l.lock(); });
  EXPECT_TRUE(m.is_poisoned());
  // Taken from another thread: the lock was released by the unwinding and reports the poison.
  bool seen = false;
  std::thread([&] { seen = m.lock().was_poisoned(); }).join();
  EXPECT_TRUE(seen);
  m.clear_poison();
  EXPECT_FALSE(m.lock().was_poisoned());
}

TEST(PoisonableMutexTest, GuardMadeDuringUnwindingDoesNotPoison) {
  PoisonableMutex m;
  struct TakesLockInDestructor {
    PoisonableMutex& m;
    ~TakesLockInDestructor() { auto g = m.lock(); }
  };
  try {
    TakesLockInDestructor t{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableSharedMutexTest, OnlyWritersPoison) {
  PoisonableSharedMutex m;
  unwind_while_holding(m, [](PoisonableSharedMutex& l) { return l.read(); });
  EXPECT_FALSE(m.is_poisoned());
  unwind_while_holding(m, [](PoisonableSharedMutex& l) { return l.write(); });
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(m.read().was_poisoned());
  EXPECT_TRUE(m.write().was_poisoned());
}

}  // namespace
}  // namespace dazevizer
