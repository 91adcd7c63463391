#include "parallel.hpp"

#include "log.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dazevizer::parallel {
namespace {

using namespace std::chrono_literals;

std::uint64_t parallel_sum(const std::vector<std::uint64_t>& values, std::size_t grain = 64) {
  const auto sums = chunk_parts<std::uint64_t>(0, values.size(), grain, [&](std::uint64_t& sum, std::size_t b, std::size_t e) {
    sum = std::accumulate(values.begin() + static_cast<std::ptrdiff_t>(b), values.begin() + static_cast<std::ptrdiff_t>(e),
                          std::uint64_t{0});
  });
  return std::accumulate(sums.begin(), sums.end(), std::uint64_t{0});
}

std::vector<std::uint64_t> one_to(std::size_t n) {
  std::vector<std::uint64_t> values(n);
  std::iota(values.begin(), values.end(), std::uint64_t{1});
  return values;
}

std::size_t threads_of_this_process() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Whether every worker the pool wants comes up, once a loop has started them; they come up on their own
// threads, after the loop that started them may have ended.
bool every_worker_comes() {
  run_chunks(2, [](std::size_t) {});
  for (int wait = 0; wait < 1000 && workers() < std::min(processors(), kMostThreads) - 1; ++wait) {
    std::this_thread::sleep_for(10ms);
  }
  return workers() == std::min(processors(), kMostThreads) - 1;
}

// Runs `child` in a forked process and returns its exit status; a child that hangs ends by SIGALRM.
template <class Child>
int in_a_child(const Child& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    std::_Exit(child() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Parallel, EveryChunkRunsOnceWhateverTheCountGrainAndCap) {
  for (const std::size_t cap : {1u, 2u, 64u}) {
    const ThreadCap capped(cap);
    for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 10'007u}) {
      for (const std::size_t grain : {0u, 1u, 64u, 5'000u}) {
        std::vector<std::atomic<int>> runs(n);
        for_chunks(0, n, grain, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) runs[i].fetch_add(1);
        });
        EXPECT_TRUE(std::ranges::all_of(runs, [](const auto& r) { return r.load() == 1; }))
            << n << " " << grain << " " << cap;
        EXPECT_EQ(parallel_sum(one_to(n), grain), n * (n + 1) / 2) << n << " " << grain << " " << cap;
      }
    }
  }
}

// The parts come back in row order, their chunks covering [begin, end) end to end, none shorter than
// the grain but the last, on as many threads as the pool has or as a cap allows.
TEST(Parallel, ChunkPartsCoverTheRowsInOrder) {
  struct Chunk {
    std::size_t begin = 0, end = 0;
  };
  for (const std::size_t cap : {1u, 2u, 8u, 64u}) {
    const ThreadCap capped(cap);
    for (const auto& [begin, end, grain] : {std::array<std::size_t, 3>{7, 8, 64}, {100, 5'100, 64},
                                             {3, 1'000'003, 64}, {0, 1'000'000, 100'000}}) {
      const auto parts = chunk_parts<Chunk>(begin, end, grain, [](Chunk& part, std::size_t b, std::size_t e) {
        part = {b, e};
      });
      ASSERT_FALSE(parts.empty());
      EXPECT_EQ(parts.front().begin, begin);
      EXPECT_EQ(parts.back().end, end);
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        EXPECT_EQ(parts[i].end, parts[i + 1].begin) << cap << " " << begin << " " << i;
        EXPECT_GE(parts[i].end - parts[i].begin, grain) << cap << " " << begin << " " << i;
      }
      EXPECT_LE(parts.size(), 5 * concurrency()) << cap << " " << begin;
    }
  }
}

TEST(Parallel, AChunksExceptionReachesTheCallerAndThePoolWorksOn) {
  const auto values = one_to(100'000);
  for (int round = 0; round < 20; ++round) {
    EXPECT_THROW(for_chunks(0, values.size(), 64,
                            [](std::size_t b, std::size_t) {
                              if (b == 64 * 700) throw std::runtime_error("the loop's own");
                            }),
                 std::runtime_error);
  }
  EXPECT_EQ(parallel_sum(values), values.size() * (values.size() + 1) / 2);
}

TEST(Parallel, WorkersAreOnePerProcessorBesideTheCallerAndNamed) {
  std::mutex mutex;
  std::set<std::string> names;
  // Each chunk waits a little, so that every worker there is takes part.
  for (int round = 0; round < 5; ++round) {
    run_chunks(256, [&](std::size_t) {
      std::this_thread::sleep_for(200us);
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      const std::lock_guard lock(mutex);
      names.insert(name);
    });
  }
  EXPECT_EQ(workers(), std::min(processors(), kMostThreads) - 1);
  EXPECT_EQ(concurrency(), workers() + 1);
  for (std::size_t i = 1; i <= workers(); ++i) EXPECT_EQ(names.count(worker_os_name(i)), 1u) << i;
  EXPECT_EQ(worker_name(63), "dazevizer-query-63");
  EXPECT_LE(worker_os_name(63).size(), 15u);
}

// The threads that ran some chunk of a loop of slow chunks started once the pool is asleep.
std::size_t threads_in_a_loop_after_a_pause() {
  std::this_thread::sleep_for(5ms);  // far longer than an idle worker spins
  std::mutex mutex;
  std::set<std::thread::id> threads;
  run_chunks(64, [&](std::size_t) {
    std::this_thread::sleep_for(200us);
    const std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  return threads.size();
}

// A loop with chunks enough for all wakes every sleeping worker, and a capped loop no more than its cap.
TEST(Parallel, SleepingWorkersAllWakeForALongLoopAndNoMoreThanItsCap) {
  ASSERT_TRUE(every_worker_comes());
  std::size_t most = 0;
  for (int round = 0; round < 50 && most < workers() + 1; ++round) {
    most = std::max(most, threads_in_a_loop_after_a_pause());
  }
  EXPECT_EQ(most, workers() + 1);
  const ThreadCap capped(2);
  for (int round = 0; round < 10; ++round) EXPECT_LE(threads_in_a_loop_after_a_pause(), 2u) << round;
}

// A loop begun while the workers still look for work after the one before: each of its chunks holds
// its thread until every thread the pool has took one (or a while has passed), so a worker that missed
// the loop is seen.
TEST(Parallel, ALoopRightAfterAnotherFindsEveryWorker) {
  ASSERT_TRUE(every_worker_comes());
  const std::size_t threads = workers() + 1;
  for (int round = 0; round < 200; ++round) {
    run_chunks(threads, [](std::size_t) {});
    std::mutex mutex;
    std::set<std::thread::id> seen;
    run_chunks(threads, [&](std::size_t) {
      const auto until = std::chrono::steady_clock::now() + 2s;
      std::unique_lock lock(mutex);
      seen.insert(std::this_thread::get_id());
      while (seen.size() < threads && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::sleep_for(50us);
        lock.lock();
      }
    });
    ASSERT_EQ(seen.size(), threads) << round;
  }
}

TEST(Parallel, LoopsInsideChunksAndOnManyThreadsAtOnceEnd) {
  const auto values = one_to(5'000);
  const std::uint64_t expected = values.size() * (values.size() + 1) / 2;
  std::atomic<int> wrong{0};
  const auto nested = [&] {
    run_chunks(16, [&](std::size_t) {
      run_chunks(8, [&](std::size_t) {
        if (parallel_sum(values, 16) != expected) wrong.fetch_add(1);
      });
    });
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back(nested);
  nested();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Parallel, RacingFirstCallsInAFreshProcessAllAnswer) {
  const int status = in_a_child([] {
    const auto values = one_to(20'000);
    std::atomic<int> right{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] { right.fetch_add(parallel_sum(values, 16) == 20'000ull * 20'001 / 2); });
    }
    for (auto& caller : callers) caller.join();
    return right.load() == 8;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// First calls racing in a fresh process, each a loop of two chunks that each wait for the other to
// begin: a call that lost the first count of the processors, or the start of the workers, to another
// thread still shares its loop with the workers as they come up.
TEST(Parallel, NoRacingFirstCallRunsItsLoopAlone) {
  if (processors() < 2) GTEST_SKIP() << "one processor: no workers";
  for (int round = 0; round < 20; ++round) {
    const int status = in_a_child([] {
      std::atomic<bool> go{false};
      std::atomic<int> alone{0};
      std::vector<std::thread> callers;
      for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
          while (!go.load()) {
          }
          std::array<std::thread::id, 2> ran_on;
          std::atomic<int> begun{0};
          run_chunks(2, [&](std::size_t chunk) {
            ran_on[chunk] = std::this_thread::get_id();
            begun.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (begun.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
          });
          alone.fetch_add(ran_on[0] == ran_on[1]);
        });
      }
      go = true;
      for (auto& caller : callers) caller.join();
      return alone.load() == 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << ": " << status;
  }
}

TEST(Parallel, AForkedChildStartsWithNoWorkersAndMakesItsOwn) {
  if (processors() < 2) GTEST_SKIP() << "one processor: no workers";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator has no fork handlers: a child forked while another "
                  "thread holds its lock waits for ever at its first thread";
#endif
  const auto values = one_to(50'000);
  const std::uint64_t expected = values.size() * (values.size() + 1) / 2;
  // Forks while other threads of the parent run loops.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop.load()) parallel_sum(values, 16);
    });
  }
  for (int round = 0; round < 10; ++round) {
    const int status = in_a_child([&] {
      if (workers() != 0) return false;
      if (parallel_sum(values, 16) != expected) return false;
      return every_worker_comes();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << ": " << status;
  }
  stop = true;
  for (auto& thread : busy) thread.join();
}

// Workers still coming up when the process exits meet its statics (the logger among them) as they are
// destroyed: nothing a worker does on its way up may touch them.
TEST(Parallel, AProcessExitingWhileItsWorkersComeUpEndsCleanly) {
  if (processors() < 2) GTEST_SKIP() << "one processor: no workers";
  for (int round = 0; round < 200; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);
      log::install_receiver(log::options_from_environment());
      run_chunks(2, [](std::size_t) {});
      std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << ": " << status;
  }
}

// The process's processors, and the first `count` of them.
cpu_set_t the_process_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(::getpid(), sizeof set, &set);
  return set;
}

cpu_set_t the_first(std::size_t count, const cpu_set_t& of) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&set)) < count; ++cpu) {
    if (CPU_ISSET(cpu, &of)) CPU_SET(cpu, &set);
  }
  return set;
}

// In a child, whose one thread is its main one: the processors the process may use from now on.
bool keep_to(const cpu_set_t& set) { return ::sched_setaffinity(0, sizeof set, &set) == 0; }

// Whether every thread of this process may run on `set` and on no other processor.
bool every_thread_keeps_to(const cpu_set_t& set) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    cpu_set_t its;
    CPU_ZERO(&its);
    const pid_t thread = std::stoi(task.path().filename().string());
    if (::sched_getaffinity(thread, sizeof its, &its) != 0 || !CPU_EQUAL(&its, &set)) return false;
  }
  return true;
}

// A process whose processors are widened after its first calls starts the workers they call for a
// second later, from calls racing on several threads, and its older workers run on the wider set too;
// narrowed, its loops keep to the fewer processors and the extra workers wait, there again once it
// widens.
TEST(Parallel, APoolFollowsTheProcessorsItsProcessMayUse) {
  if (processors() < 3) GTEST_SKIP() << "needs a worker before the widening and one after";
  const int status = in_a_child([] {
    const cpu_set_t all = the_process_affinity();
    const cpu_set_t two = the_first(2, all);
    const auto values = one_to(20'000);
    const std::uint64_t expected = 20'000ull * 20'001 / 2;
    if (!keep_to(two) || !every_worker_comes() || workers() != 1) return false;
    if (!keep_to(all)) return false;
    // Within the second, calls keep to the workers there are.
    if (parallel_sum(values, 16) != expected || workers() != 1) return false;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        while (!stop) wrong += parallel_sum(values, 16) != expected;
      });
    }
    std::this_thread::sleep_for(1100ms);
    const bool widened = every_worker_comes();
    stop = true;
    for (auto& caller : callers) caller.join();
    if (!widened || wrong != 0) return false;
    std::size_t most = 0;
    for (int round = 0; round < 50 && most < workers() + 1; ++round) {
      most = std::max(most, threads_in_a_loop_after_a_pause());
    }
    if (most != workers() + 1 || !every_thread_keeps_to(all)) return false;
    const std::size_t started = workers();
    if (!keep_to(two)) return false;
    std::this_thread::sleep_for(1100ms);
    for (int round = 0; round < 10; ++round) {
      if (threads_in_a_loop_after_a_pause() > 2 || concurrency() != 2 || counted_processors() != 2) return false;
    }
    if (!keep_to(all)) return false;
    std::this_thread::sleep_for(1100ms);
    most = 0;
    for (int round = 0; round < 50 && most < started + 1; ++round) {
      most = std::max(most, threads_in_a_loop_after_a_pause());
    }
    return most == started + 1 && workers() == started;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The start of each worker is logged with its full name, which its OS thread name shortens.
TEST(Parallel, EachWorkersStartIsLoggedWithItsName) {
  if (processors() < 2) GTEST_SKIP() << "one processor: no workers";
  const int status = in_a_child([] {
    log::install_receiver({log::Filter::parse("dazevizer::database=debug"), /*color=*/false});
    ::testing::internal::CaptureStdout();
    const bool came = every_worker_comes();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (!came) return false;
    for (std::size_t i = 1; i <= workers(); ++i) {
      const std::string name = worker_name(i);
      const std::string line = "批量查询工作线程 " + name + " 已启动 (Batch query worker " + name + " started)";
      if (printed.find(line) == std::string::npos) return false;
    }
    return true;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// In a child: becomes a user no other process runs as, allowed `threads` threads in all, and returns the
// limit it had (which it may set again) in `before`. False where it cannot.
bool as_a_user_allowed(rlim_t threads, rlimit& before) {
  const uid_t user = 200'000 + static_cast<uid_t>(::getpid() % 100'000);
  if (::setgid(user) != 0 || ::setuid(user) != 0) return false;
  ::getrlimit(RLIMIT_NPROC, &before);
  const rlimit limited{threads, before.rlim_max};
  return ::setrlimit(RLIMIT_NPROC, &limited) == 0;
}

TEST(Parallel, WorkersThatCouldNotStartAreTriedAgainASecondLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user of its own needs root";
  if (processors() < 2) GTEST_SKIP() << "one processor: no workers";
  const int status = in_a_child([] {
    // No thread beyond this one.
    rlimit many{};
    if (!as_a_user_allowed(1, many)) return false;
    const auto values = one_to(20'000);
    const std::uint64_t expected = 20'000ull * 20'001 / 2;
    if (parallel_sum(values, 16) != expected || workers() != 0) return false;
    if (::setrlimit(RLIMIT_NPROC, &many) != 0) return false;
    // Within the second, calls keep to the calling thread; after it, one starts the workers.
    if (parallel_sum(values, 16) != expected || threads_of_this_process() != 1) return false;
    std::this_thread::sleep_for(1100ms);
    if (parallel_sum(values, 16) != expected) return false;
    return every_worker_comes();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Parallel, AWorkerNeverStartsTheWorkersThePoolMisses) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user of its own needs root";
  if (processors() < 3) GTEST_SKIP() << "needs a second worker to miss";
  const int status = in_a_child([] {
    // Threads for this one and one worker: the others cannot start, and are tried again a second later.
    rlimit many{};
    if (!as_a_user_allowed(2, many)) return false;
    const auto values = one_to(20'000);
    const std::uint64_t expected = 20'000ull * 20'001 / 2;
    if (parallel_sum(values, 16) != expected) return false;
    if (::setrlimit(RLIMIT_NPROC, &many) != 0) return false;
    // A loop begun within the second; its chunk on the worker runs a loop of its own once the second
    // is over, as a batch query's exact scan would.
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_the_worker{false};
    std::atomic<bool> nested_right{false};
    run_chunks(2, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        on_the_worker = true;
        std::this_thread::sleep_for(1100ms);
        nested_right = parallel_sum(values, 16) == expected;
        return;
      }
      // Leaves the other chunk to the worker.
      for (int wait = 0; wait < 500 && !on_the_worker; ++wait) std::this_thread::sleep_for(10ms);
    });
    std::this_thread::sleep_for(100ms);  // a worker started by the worker would be counted by now
    return nested_right && threads_of_this_process() == 2 && every_worker_comes();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace dazevizer::parallel
