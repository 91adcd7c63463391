#include "parallel.hpp"

#include <gtest/gtest.h>

#include <tbb/blocked_range.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dazevizer::parallel {
namespace {

// Sums values[range] into `sum`, split and joined by the runtime.
struct Sum {
  const std::vector<std::uint64_t>& values;
  std::uint64_t sum = 0;

  explicit Sum(const std::vector<std::uint64_t>& v) : values(v) {}
  Sum(Sum& other, tbb::split) : values(other.values) {}
  void operator()(const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) sum += values[i];
  }
  void join(const Sum& right) { sum += right.sum; }
};

std::uint64_t parallel_sum(const std::vector<std::uint64_t>& values) {
  Sum body(values);
  reduce_ranges(tbb::blocked_range<std::size_t>(0, values.size(), 64), body);
  return body.sum;
}

TEST(Parallel, ALoopsOwnExceptionPassesThroughAndTheRuntimeStaysInUse) {
  std::vector<std::uint64_t> values(100'000);
  std::iota(values.begin(), values.end(), std::uint64_t{1});
  const std::uint64_t expected = values.size() * (values.size() + 1) / 2;
  EXPECT_EQ(parallel_sum(values), expected);

  EXPECT_THROW(for_ranges(tbb::blocked_range<std::size_t>(0, values.size(), 64),
                          [](const tbb::blocked_range<std::size_t>& range) {
                            if (range.begin() == 0) throw std::runtime_error("the loop's own");
                          }),
               std::runtime_error);
  EXPECT_TRUE(runtime_usable());
  EXPECT_EQ(parallel_sum(values), expected);
}

void give_up_and_loop_on() {
  // What a hand-over throws outside every piece is the runtime's: its threads or its state failed.
  HandOver hand_over;
  EXPECT_THROW(hand_over([] { throw std::runtime_error("pthread_create has failed"); }), std::bad_alloc);
  EXPECT_FALSE(runtime_usable());

  std::vector<std::thread::id> callers;
  for_ranges(tbb::blocked_range<std::size_t>(0, 100'000, 64),
             [&](const tbb::blocked_range<std::size_t>& range) {
               EXPECT_EQ(range.size(), 100'000u);
               callers.push_back(std::this_thread::get_id());
             });
  EXPECT_EQ(callers, std::vector<std::thread::id>{std::this_thread::get_id()});
  std::vector<std::uint64_t> values(1'000, 3);
  EXPECT_EQ(parallel_sum(values), 3'000u);
  EXPECT_EQ(max_concurrency(), 1);
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(Parallel, AFailureOfTheRuntimeItselfRaisesBadAllocAndLaterLoopsRunOnTheCallingThread) {
  // In a fresh process of its own: the failure holds for the rest of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(give_up_and_loop_on(), ::testing::ExitedWithCode(0), "");
}

// A reduction whose every join runs out of memory. The runtime makes joins where an exception cannot
// reach the waiting caller; each range takes a while, so that other threads take some and joins happen.
struct JoinRunsOut {
  std::atomic<int>* joins;
  explicit JoinRunsOut(std::atomic<int>& count) : joins(&count) {}
  JoinRunsOut(JoinRunsOut& other, tbb::split) : joins(other.joins) {}
  void operator()(const tbb::blocked_range<std::size_t>&) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void join(const JoinRunsOut&) {
    joins->fetch_add(1);
    throw std::bad_alloc();
  }
};

void reduce_with_failing_joins() {
  ::alarm(30);  // a reduction waiting for ever ends this process by SIGALRM
  std::atomic<int> joins{0};
  JoinRunsOut body(joins);
  bool threw = false;
  try {
    reduce_ranges(tbb::blocked_range<std::size_t>(0, 20'000, 16), body);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  if (max_concurrency() > 1) {
    EXPECT_GT(joins.load(), 0);
  }
  EXPECT_EQ(threw, joins.load() > 0);
  // The work's own failure: the runtime stays in use.
  EXPECT_TRUE(runtime_usable());
  std::vector<std::uint64_t> values(1'000, 3);
  EXPECT_EQ(parallel_sum(values), 3'000u);
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(Parallel, AJoinThatRunsOutOfMemoryFailsTheReductionInsteadOfLeavingItWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reduce_with_failing_joins(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dazevizer::parallel
