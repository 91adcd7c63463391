/*
 * Tests the process-wide log receiver: options_from_environment builds a filter from DAZEVIZER_LOG
 * with the Info catch-all forced and reads NO_COLOR for colour. install_receiver takes effect only
 * on its first call, and later calls return false. Once installed, it prints lines that pass its
 * filter to stdout as "target: message". Messages logged before installation are dropped.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace dazevizer::log {
namespace {

TEST(LogReceiverTest, OptionsFromEnvironmentForceInfoCatchAllAndHonourNoColor) {
  ::setenv("DAZEVIZER_LOG", "debug,dazevizer::storage::vec_pool=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  // The bare "debug" is overridden by the catch-all, so only the vec_pool directive keeps Debug.
  ReceiverOptions options = options_from_environment();
  EXPECT_FALSE(options.color);
  EXPECT_FALSE(options.filter.enabled("dazevizer::hook", Level::Debug));
  EXPECT_TRUE(options.filter.enabled("dazevizer::storage::vec_pool", Level::Debug));
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(options_from_environment().color);
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(options_from_environment().color);
  ::unsetenv("DAZEVIZER_LOG");
}

// Installation is once per process; the test runner gives each test its own process.
TEST(LogReceiverTest, InstalledReceiverPrintsFilteredPlainLinesOnce) {
  Filter filter = Filter::parse("dazevizer::storage=debug");
  filter.set_catch_all(Level::Info);
  ::testing::internal::CaptureStdout();
  // Logged before any receiver exists, so it never reaches the output.
  info("dazevizer::storage::wal", "before install {}", 1);
  ASSERT_TRUE(install_receiver({filter, /*color=*/false}));
  EXPECT_FALSE(install_receiver({Filter{}, /*color=*/true}));
  int options_built = 0;
  // The factory form is not even called once a receiver is installed: options_built stays 0.
  EXPECT_FALSE(install_receiver([&] {
    ++options_built;
    return ReceiverOptions{};
  }));
  EXPECT_EQ(options_built, 0);
  info("dazevizer::storage::wal", "recovered {} entries", 3);
  debug("dazevizer::storage::wal", "debug shown");
  debug("dazevizer::hook", "debug hidden");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("before install"), std::string::npos);
  EXPECT_NE(out.find("dazevizer::storage::wal: recovered 3 entries"), std::string::npos);
  EXPECT_NE(out.find("debug shown"), std::string::npos);
  EXPECT_EQ(out.find("debug hidden"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // One line for the info message and one for "debug shown"; with color false no escape byte
  // appears.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// A thread still logging while the process exits (one the host no longer waits for) keeps a receiver to
// log to: the receiver lives as long as the process.
TEST(LogReceiverTest, AThreadLoggingWhileTheProcessExitsEndsCleanly) {
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);
      install_receiver({Filter::parse("warn"), /*color=*/false});
      std::atomic<bool> logging{false};
      std::thread([&] {
        for (;;) {
          logging.store(true);
          // Below the warn filter, so nothing prints, but each call still consults the receiver
          // during exit.
          debug("dazevizer::storage::wal", "still here {}", 1);
        }
      }).detach();
      while (!logging.load()) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << ": " << status;
  }
}

}  // namespace
}  // namespace dazevizer::log
