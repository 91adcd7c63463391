// Shared helpers of the engine tests: captured log events and the texts the tests look for.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log.hpp"

namespace dazevizer::database::engine_test {

// Makes the engine's events print to standard output (once per process); false when another
// receiver hides them.
inline bool engine_events_visible() {
  log::install_receiver({log::Filter::parse("dazevizer::database=debug"), /*color=*/false});
  return log::enabled("dazevizer::database", log::Level::Debug);
}

// Runs `body` and returns what it printed.
inline std::string captured_output(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace dazevizer::database::engine_test
