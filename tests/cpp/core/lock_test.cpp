#include "lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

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

// The host lock of a thread that meets a lock held: given up for the wait, and back only once the test
// hands it back. Later waits of the thread (when its try after the first one fails) get it back at once.
class HeldBackHost final : public WaitObserver {
 public:
  void before_wait() noexcept override { gave_up = true; }
  void after_wait() noexcept override {
    if (std::exchange(first_wait_, false)) back_.wait();
  }
  void hand_back() { hand_back_.set_value(); }
  std::atomic<bool> gave_up{false};

 private:
  bool first_wait_ = true;
  std::promise<void> hand_back_;
  std::shared_future<void> back_{hand_back_.get_future().share()};
};

// Threads that meet `table` held by the caller and wait for it with their host lock held back: the
// first half to read, the rest to write.
class MetWhileHeld {
 public:
  MetWhileHeld(PoisonableSharedMutex& table, int count) : hosts_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &table, &host = hosts_[i], reads = i < count / 2] {
        ScopedWaitObserver scope(&host);
        if (reads) {
          auto r = table.read();
        } else {
          auto w = table.write();
        }
        ++taken_;
      });
    }
    for (const auto& host : hosts_) {
      while (!host.gave_up) std::this_thread::yield();
    }
  }
  MetWhileHeld(const MetWhileHeld&) = delete;
  MetWhileHeld& operator=(const MetWhileHeld&) = delete;
  ~MetWhileHeld() {
    while (handed_back < static_cast<int>(hosts_.size())) hosts_[handed_back++].hand_back();
    for (auto& thread : threads_) thread.join();
  }

  // Hands the host lock back to one waiter at a time, each after the one before has taken the lock.
  void hand_back_one_by_one() {
    while (handed_back < static_cast<int>(hosts_.size())) {
      hosts_[handed_back++].hand_back();
      while (taken_ < handed_back) std::this_thread::yield();
    }
  }

  std::atomic<int> handed_back{0};

 private:
  std::vector<HeldBackHost> hosts_;
  std::atomic<int> taken_{0};
  std::vector<std::thread> threads_;
};

// Runs let_waiters_in on a thread of its own, returning once that thread runs; the result is how many
// host locks had been handed back when it returned.
std::future<int> let_in_on_a_thread(PoisonableSharedMutex& table, std::chrono::milliseconds limit,
                                    const std::atomic<int>& handed_back) {
  std::promise<void> started;
  auto running = started.get_future();
  auto returned = std::async(std::launch::async, [&table, limit, &handed_back, started = std::move(started)]() mutable {
    started.set_value();
    table.let_waiters_in(limit);
    return handed_back.load();
  });
  running.wait();
  return returned;
}

// A thread that takes the lock again and again, each time after meeting it held by the caller: the
// threads a holder's wait must not count in place of the ones it waits for.
class Newcomer {
 public:
  explicit Newcomer(PoisonableSharedMutex& table)
      : table_(table), thread_([this] {
          ScopedWaitObserver scope(&observer_);
          for (int round = 1;; ++round) {
            while (asked_ < round) std::this_thread::yield();
            if (stop_) return;
            auto r = table_.read();
            served_ = round;
          }
        }) {}
  Newcomer(const Newcomer&) = delete;
  Newcomer& operator=(const Newcomer&) = delete;
  ~Newcomer() {
    stop_ = true;
    ++asked_;
    thread_.join();
  }

  // One more turn: the newcomer meets the lock held, waits for it and takes it.
  void meet_the_lock_and_take_it() {
    const int round = asked_ + 1;
    {
      auto w = table_.write();
      const int waits_before = observer_.waits;
      asked_ = round;
      while (observer_.waits == waits_before) std::this_thread::yield();
    }
    while (served_ < round) std::this_thread::yield();
  }

 private:
  class CountingObserver final : public WaitObserver {
   public:
    void before_wait() noexcept override { ++waits; }
    void after_wait() noexcept override {}
    std::atomic<int> waits{0};
  };

  PoisonableSharedMutex& table_;
  CountingObserver observer_;
  std::atomic<int> asked_{0};
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr auto kLongBound = std::chrono::minutes(5);
constexpr auto kHangGuard = std::chrono::seconds(60);

// A holder (a compaction cycle between its signature refresh and its save) waits for the threads that
// met its first hold, however many other threads take the lock meanwhile, including ones that come
// back after being served.
TEST(LetWaitersInTest, WaitsForTheThreadsThatMetTheHoldNotForOthersTakingTheLock) {
  PoisonableSharedMutex table;
  std::optional<MetWhileHeld> met;
  {
    auto refresh = table.write();
    met.emplace(table, 4);
  }
  auto cycle = let_in_on_a_thread(table, kLongBound, met->handed_back);
  {
    Newcomer newcomer(table);
    for (int turn = 0; turn < 1000 && cycle.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++turn) {
      newcomer.meet_the_lock_and_take_it();
    }
  }
  met->hand_back_one_by_one();
  ASSERT_EQ(cycle.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(cycle.get(), 4);
}

// Threads whose host lock does not come back do not hold the holder beyond its bound.
TEST(LetWaitersInTest, GivesUpOnThreadsThatMetTheHoldAtTheBound) {
  PoisonableSharedMutex table;
  std::optional<MetWhileHeld> met;
  {
    auto refresh = table.write();
    met.emplace(table, 4);
  }
  auto cycle = let_in_on_a_thread(table, std::chrono::milliseconds(20), met->handed_back);
  ASSERT_EQ(cycle.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(cycle.get(), 0);
}

// With nobody waiting, or everybody that waited served already, there is nobody to wait for.
TEST(LetWaitersInTest, ReturnsAtOnceWhenNoThreadWaits) {
  PoisonableSharedMutex table;
  const std::atomic<int> nobody{0};
  auto alone = let_in_on_a_thread(table, kLongBound, nobody);
  ASSERT_EQ(alone.wait_for(kHangGuard), std::future_status::ready);

  std::optional<MetWhileHeld> met;
  {
    auto refresh = table.write();
    met.emplace(table, 2);
  }
  met->hand_back_one_by_one();
  auto served = let_in_on_a_thread(table, kLongBound, met->handed_back);
  ASSERT_EQ(served.wait_for(kHangGuard), std::future_status::ready);
}

}  // namespace
}  // namespace dazevizer
