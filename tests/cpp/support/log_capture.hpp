// Reading what the log prints, for tests that check their events.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "log.hpp"

namespace dazevizer::testing {

// The log's receiver is process-wide and installed once, so every test that reads events installs
// this same one: every target at debug level, without colour.
inline void install_test_log_receiver() {
  log::install_receiver({log::Filter::parse("debug"), /*color=*/false});
}

// Captures what the log prints while it lives. Fails the test when events of `target` at `level`
// would not be printed (a receiver with another filter came first), so a check on the captured text
// never passes because the events were filtered out.
class ScopedLogCapture {
 public:
  ScopedLogCapture(std::string_view target, log::Level level) {
    install_test_log_receiver();
    EXPECT_TRUE(log::enabled(target, level))
        << "the log receiver hides " << log::level_name(level) << " events of " << target;
    ::testing::internal::CaptureStdout();
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStdout();
  }

  // What was printed since the capture began; ends the capture.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// Runs `body` and returns what the log printed meanwhile (see ScopedLogCapture).
inline std::string log_output(std::string_view target, log::Level level, const std::function<void()>& body) {
  ScopedLogCapture capture(target, level);
  body();
  return capture.take();
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace dazevizer::testing
