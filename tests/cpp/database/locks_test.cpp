// The lock helpers, the lifecycle and the index-build registry: poisoned locks are taken over with
// their warning, nested reads never queue behind a waiting writer, close waits for operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "database/build_registry.hpp"
#include "database/engine_test_support.hpp"
#include "database/lifecycle.hpp"
#include "database/locks.hpp"

namespace dazevizer::database {
namespace {

using engine_test::captured_output;
using engine_test::count_of;
using engine_test::engine_events_visible;
using namespace std::chrono_literals;

// These are the three warnings the recovery paths log. The tests count exact occurrences in
// captured output, so these texts must match the logged text exactly.
constexpr const char* kMutexWarning = "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)";
constexpr const char* kReadWarning = "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)";
constexpr const char* kWriteWarning = "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)";

// Poisons the mutex by letting an exception leave the scope while the guard holds it. The
// exception is swallowed, so only the poisoned state remains.
void poison(PoisonableMutex& m) {
  try {
    auto guard = m.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// The same for the shared mutex, poisoned through its write side.
void poison(PoisonableSharedMutex& m) {
  try {
    auto guard = m.write();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(LockRecovery, PoisonedLocksAreTakenOverWithTheirWarningEveryTime) {
  // The warnings are observed through captured output, which sees nothing when a different log
  // receiver takes the events.
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  PoisonableMutex mutex;
  PoisonableSharedMutex rw;
  // Locks that are not poisoned are taken without any output.
  const std::string sound = captured_output([&] {
    (void)lock_or_recover(mutex);
    (void)read_or_recover(rw);
    (void)write_or_recover(rw);
  });
  EXPECT_EQ(sound, "");
  poison(mutex);
  poison(rw);
  const std::string out = captured_output([&] {
    // Two rounds of takes: recovering does not clear the poison, so every acquisition warns again,
    // which gives exactly two of each warning.
    for (int i = 0; i < 2; ++i) {
      (void)lock_or_recover(mutex);
      (void)read_or_recover(rw);
      (void)write_or_recover(rw);
    }
  });
  EXPECT_EQ(count_of(out, kMutexWarning), 2u) << out;
  EXPECT_EQ(count_of(out, kReadWarning), 2u) << out;
  EXPECT_EQ(count_of(out, kWriteWarning), 2u) << out;
  // The output also names the database namespace as the source of the events.
  EXPECT_NE(out.find("dazevizer::database"), std::string::npos);
}

TEST(LockRecovery, NestedReadOnOneThreadDoesNotQueueBehindAWaitingWriter) {
  PoisonableSharedMutex rw;
  auto outer = read_or_recover(rw);
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    auto guard = write_or_recover(rw);
    writer_done = true;
  });
  // The writer blocks on the read held by outer. The nested read must still be granted, because
  // the lock recognises a read this thread already holds instead of queueing it behind the writer;
  // queueing would deadlock this thread.
  std::this_thread::sleep_for(50ms);  // the writer is now queued (or about to be)
  {
    auto nested = read_or_recover(rw);
    EXPECT_TRUE(holds_read(rw));
    EXPECT_FALSE(writer_done);
  }
  EXPECT_TRUE(holds_read(rw));  // the outer hold remains after the nested one ends
  { auto gone = std::move(outer); }
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_FALSE(holds_read(rw));
}

TEST(LockRecovery, AskingForTheWriteLockWhileHoldingTheReadLockIsAnInvariantViolation) {
  PoisonableSharedMutex rw;
  auto read = read_or_recover(rw);
  // Upgrading a held read to a write on the same thread is thrown at once, because waiting could
  // never end while this thread holds the read.
  EXPECT_THROW((void)write_or_recover(rw), InvariantViolation);
}

TEST(Lifecycle, RegistrationCountsAndCloseStatesRefuseNewOperations) {
  auto lifecycle = new_lifecycle();
  {
    // Each guard from enter_operation counts one active operation, and the count drops as the
    // guards leave scope.
    auto first = enter_operation(lifecycle);
    auto second = enter_operation(lifecycle);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(lifecycle->state.active_operations, 2u);
  }
  EXPECT_EQ(lifecycle->state.active_operations, 0u);
  // While a close is in progress, a second begin_close is refused and so is any new operation.
  ASSERT_TRUE(begin_close(*lifecycle));
  EXPECT_EQ(begin_close(*lifecycle).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(enter_operation(lifecycle).error().kind(), ErrorKind::DatabaseClosed);
  // Ending the close with phase Open makes the lifecycle accept operations again. Ending it with
  // Closed makes both refusals permanent.
  end_close(*lifecycle, LifecyclePhase::Open);
  EXPECT_TRUE(enter_operation(lifecycle));
  ASSERT_TRUE(begin_close(*lifecycle));
  end_close(*lifecycle, LifecyclePhase::Closed);
  EXPECT_EQ(enter_operation(lifecycle).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(begin_close(*lifecycle).error().kind(), ErrorKind::DatabaseClosed);
}

TEST(Lifecycle, CountAtItsLargestValueRefusesWithTheOverflowText) {
  auto lifecycle = new_lifecycle();
  // The count is forced to its maximum. Entering must then refuse with the overflow text rather
  // than wrap to zero, and leave the count unchanged.
  lifecycle->state.active_operations = std::numeric_limits<std::size_t>::max();
  auto refused = enter_operation(lifecycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IlvarenError::invalid_input("数据库活动操作计数溢出"));
  EXPECT_EQ(lifecycle->state.active_operations, std::numeric_limits<std::size_t>::max());
}

TEST(Lifecycle, CloseWaitsForTheOperationInProgressAndAGuardOutlivesItsDatabase) {
  auto lifecycle = new_lifecycle();
  auto running = enter_operation(lifecycle);
  ASSERT_TRUE(running);
  ASSERT_TRUE(begin_close(*lifecycle));
  std::atomic<bool> waited{false};
  std::thread closer([&] {
    // wait_for_operations blocks until the active count reaches zero; here it is still one, held
    // by running.
    wait_for_operations(*lifecycle);
    waited = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited);
  { auto done = std::move(*running); }
  closer.join();
  EXPECT_TRUE(waited);

  auto other = new_lifecycle();
  auto guard = enter_operation(other);
  // The guard holds shared ownership of the lifecycle, so dropping the last outside pointer does
  // not destroy it until the guard goes.
  std::weak_ptr<Lifecycle> watch = other;
  other.reset();
  EXPECT_FALSE(watch.expired());  // the guard keeps the pair alive
  { auto done = std::move(*guard); }
  EXPECT_TRUE(watch.expired());
}

TEST(Lifecycle, PoisonedMutexWarnsAtEveryRegistrationAndEndAndProceeds) {
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  auto lifecycle = new_lifecycle();
  poison(lifecycle->mutex);
  const std::string out = captured_output([&] {
    auto guard = enter_operation(lifecycle);
    EXPECT_TRUE(guard);
  });
  // With the lifecycle mutex poisoned, both registration and the guard's end take it and warn once
  // each, giving two warnings. The count still returns to zero.
  EXPECT_EQ(count_of(out, kMutexWarning), 2u) << out;
  EXPECT_EQ(lifecycle->state.active_operations, 0u);
}

TEST(BuildRegistry, OneGuardPerKeyReleasedOnEveryPath) {
  auto registry = new_build_registry();
  // Build guards are exclusive per key within one registry. A second start for key 7 is refused
  // while the first guard lives, another key is granted, and resetting the guard frees the key.
  auto first = try_start_tarvik_build(registry, 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(try_start_tarvik_build(registry, 7).has_value());
  auto other_key = try_start_tarvik_build(registry, 8);
  EXPECT_TRUE(other_key.has_value());
  first.reset();
  EXPECT_TRUE(try_start_tarvik_build(registry, 7).has_value());

  // A guard destroyed by stack unwinding also frees its key, while key 8, whose guard is still
  // held, stays registered.
  try {
    auto building = try_start_tarvik_build(registry, 9);
    ASSERT_TRUE(building.has_value());
    throw std::runtime_error("build abandoned");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(build_running(*registry, 9));
  EXPECT_TRUE(build_running(*registry, 8));

  // Registries share no keys, so key 8 is free in a new registry.
  auto separate = new_build_registry();
  EXPECT_TRUE(try_start_tarvik_build(separate, 8).has_value());
}

TEST(BuildRegistry, ConcurrentRegistrationsOfOneKeyGrantExactlyOneGuard) {
  auto registry = new_build_registry();
  std::atomic<int> granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Winners store their guards here so the guards stay held until every thread is done. A guard
  // dropped early would free the key and could let a second thread win.
  std::vector<std::optional<TarvikBuildGuard>> guards(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (auto guard = try_start_tarvik_build(registry, 42)) {
        ++granted;
        guards[i].emplace(std::move(*guard));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted, 1);
}

TEST(BuildRegistry, ReleaseWakesWaiters) {
  auto registry = new_build_registry();
  auto guard = try_start_tarvik_build(registry, 1);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    auto hold = lock_or_recover(registry->mutex);
    // The waiter holds the registry mutex and waits on released until key 1 is gone. The predicate
    // covers a spurious wake-up and a release that happens before the wait begins.
    hold.wait(registry->released, [&] { return !registry->keys.contains(1); });
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  // Dropping the guard must remove the key and notify released; otherwise the waiter never
  // returns.
  guard.reset();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace dazevizer::database
