// Shared helpers of the engine tests: captured log events and the texts the tests look for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "log.hpp"
#include "support/log_capture.hpp"

namespace dazevizer::database::engine_test {

// Makes the engine's events print to standard output (once per process, through the receiver every
// test that reads events installs); false when another receiver hides them.
inline bool engine_events_visible() {
  dazevizer::testing::install_test_log_receiver();
  return log::enabled("dazevizer::database", log::Level::Debug);
}

// Runs `body` and returns what it printed.
inline std::string captured_output(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace dazevizer::database::engine_test

#include <optional>
#include <span>
#include <vector>

#include "database/database.hpp"

namespace dazevizer::database::engine_test {

inline DatabaseConfig config_of(std::uint64_t dim, AccessMode mode = AccessMode::ReadWrite,
                                SyncMode sync = SyncMode::Normal) {
  DatabaseConfig config;
  config.dim = dim;
  config.access_mode = mode;
  config.sync_mode = sync;
  return config;
}

template <class T = float>
std::unique_ptr<Database<T>> open_ok(const std::string& path, const DatabaseConfig& config,
                                     storage::fs::FileSystem& fs = storage::fs::posix()) {
  auto db = Database<T>::open_with_config(path, config, fs);
  if (!db) ADD_FAILURE() << "open failed: " << db.error().display();
  return db ? std::move(*db) : nullptr;
}

inline std::vector<float> vec(std::initializer_list<float> values) { return values; }

// Everything a reader can see of a database, in a comparable form.
struct Snapshot {
  std::vector<std::uint64_t> ids;
  std::vector<NodeView<float>> nodes;
  bool operator==(const Snapshot& other) const {
    if (ids != other.ids || nodes.size() != other.nodes.size()) return false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& a = nodes[i];
      const auto& b = other.nodes[i];
      if (a.id != b.id || a.vector != b.vector || *a.payload != *b.payload || a.edges != b.edges) return false;
    }
    return true;
  }
};

inline Snapshot snapshot_of(const Database<float>& db) {
  Snapshot s;
  s.ids = db.all_node_ids();
  std::sort(s.ids.begin(), s.ids.end());
  for (auto id : s.ids) s.nodes.push_back(*db.get(id));
  return s;
}

}  // namespace dazevizer::database::engine_test
