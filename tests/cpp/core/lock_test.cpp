#include "lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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


// Stands for the Python interpreter lock: a host lock the caller holds while it calls in, given up
// by the observer for every wait.
class HostLockObserver final : public WaitObserver {
 public:
  explicit HostLockObserver(std::mutex& host) : host_(host) {}
  void before_wait() noexcept override {
    ++waits;
    host_.unlock();
  }
  void after_wait() noexcept override { host_.lock(); }
  int waits = 0;

 private:
  std::mutex& host_;
};

TEST(WaitObserverTest, FreeLocksAndSatisfiedConditionsAnnounceNoWait) {
  std::mutex host;
  std::lock_guard held(host);
  HostLockObserver observer(host);
  ScopedWaitObserver scope(&observer);
  PoisonableMutex m;
  PoisonableSharedMutex rw;
  std::condition_variable cv;
  {
    auto g = m.lock();
    g.wait(cv, [] { return true; });
  }
  { auto r = rw.read(); }
  { auto w = rw.write(); }
  EXPECT_EQ(observer.waits, 0);
}

// The holder of a table lock needs the host lock to finish (a hook of a running search); a caller
// that holds the host lock and asks for the table lock must give the host lock up while it waits.
template <class Take>
void host_lock_is_given_up_while_waiting(Take take) {
  std::mutex host;
  PoisonableSharedMutex table;
  std::atomic<bool> holder_has_table{false};
  std::unique_lock held(host);
  std::thread holder([&] {
    auto w = table.write();
    holder_has_table = true;
    std::lock_guard needs_host(host);
  });
  while (!holder_has_table) std::this_thread::yield();
  int waits = 0;
  {
    HostLockObserver observer(host);
    ScopedWaitObserver scope(&observer);
    take(table);
    waits = observer.waits;
  }
  held.unlock();
  holder.join();
  EXPECT_EQ(waits, 1);
}

TEST(WaitObserverTest, ContendedReadAndWriteGiveTheHostLockUp) {
  host_lock_is_given_up_while_waiting([](PoisonableSharedMutex& t) { auto r = t.read(); });
  host_lock_is_given_up_while_waiting([](PoisonableSharedMutex& t) { auto w = t.write(); });
}

// The waiter's observer notes when it asks for the host lock back.
class NotingHostLockObserver final : public WaitObserver {
 public:
  explicit NotingHostLockObserver(std::mutex& host) : host_(host) {}
  void before_wait() noexcept override { host_.unlock(); }
  void after_wait() noexcept override {
    asking_for_host = true;
    host_.lock();
  }
  std::atomic<bool> asking_for_host{false};

 private:
  std::mutex& host_;
};

// A waiter takes the table lock only once it has the host lock back: holding the table while it asks
// for the host lock would make every host thread that meets the table wait for it in turn. Here the
// holder keeps the host lock and takes the table again while the waiter asks for the host lock.
template <class Take>
void table_is_free_while_the_waiter_asks_for_the_host_lock(Take take) {
  std::mutex host;
  PoisonableSharedMutex table;
  std::atomic<bool> waiter_has_host{false};
  NotingHostLockObserver observer(host);
  std::unique_lock held(host, std::defer_lock);
  std::thread waiter;
  {
    auto w = table.write();
    waiter = std::thread([&] {
      std::lock_guard holds_host(host);
      waiter_has_host = true;
      ScopedWaitObserver scope(&observer);
      take(table);
    });
    while (!waiter_has_host) std::this_thread::yield();
    held.lock();  // the waiter has given the host lock up for its wait
  }
  while (!observer.asking_for_host) std::this_thread::yield();
  auto again = std::async(std::launch::async, [&] { auto w = table.write(); });
  const bool table_was_free = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();
  again.wait();
  waiter.join();
  EXPECT_TRUE(table_was_free);
}

TEST(WaitObserverTest, ContendedLockIsTakenOnlyOnceTheHostLockIsBack) {
  table_is_free_while_the_waiter_asks_for_the_host_lock([](PoisonableSharedMutex& t) { auto r = t.read(); });
  table_is_free_while_the_waiter_asks_for_the_host_lock([](PoisonableSharedMutex& t) { auto w = t.write(); });
}

TEST(WaitObserverTest, ConditionWaitGivesTheHostLockUp) {
  std::mutex host;
  PoisonableMutex m;
  std::condition_variable cv;
  bool ready = false;
  std::unique_lock held(host);
  HostLockObserver observer(host);
  {
    ScopedWaitObserver scope(&observer);
    std::thread notifier([&] {
      std::lock_guard needs_host(host);
      auto g = m.lock();
      ready = true;
      cv.notify_all();
    });
    m.lock().wait(cv, [&] { return ready; });
    notifier.join();
  }
  EXPECT_EQ(observer.waits, 1);
}

}  // namespace
}  // namespace dazevizer
