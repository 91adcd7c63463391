// Small tables and helpers shared by the search-stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/pipeline/recall.hpp"
#include "filter/filter.hpp"
#include "log.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"
#include "support/json_text.hpp"

namespace dazevizer::database::pipeline::test {

using storage::MemTable;
using testing::J;

// A filter that fails to parse is marked as a test failure, and the filter of "{}" stands in for
// it so the caller can go on.
inline Filter parse_filter(const std::string& text) {
  auto filter = Filter::from_json(J(text));
  EXPECT_TRUE(filter.has_value()) << text;
  return filter ? std::move(*filter) : Filter::from_json(J("{}")).value();
}

// A recall_k of 0 leaves the candidate count to be derived from top_k, and a min_score of -1 is
// the default threshold.
inline SearchConfig config_with(std::size_t top_k, std::size_t recall_k = 0, float min_score = -1.0f) {
  SearchConfig config;
  config.top_k = top_k;
  config.recall_k = recall_k;
  config.min_score = min_score;
  return config;
}

template <class T>
void insert(MemTable<T>& table, std::uint64_t id, std::vector<T> row, const std::string& payload) {
  // Because this is a void helper, ASSERT_TRUE returns only from this helper, not from the calling
  // test.
  ASSERT_TRUE(table.insert_with_id(id, row, J(payload)).has_value()) << "node " << id;
}

inline std::vector<std::uint64_t> ids_of(const RankedList& ranked) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, score] : ranked) ids.push_back(id);
  return ids;
}

inline std::vector<std::uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Runs `body` with the pipeline's debug events printed and returns what was printed; `captured` turns
// false when this process's receiver filters those events out.
inline std::string logged(const std::function<void()>& body, bool& captured) {
  ::testing::internal::CaptureStdout();
  // The receiver is installed before the level is read, so captured reflects the filter that is
  // actually in force.
  log::install_receiver({log::Filter::parse("dazevizer::database::pipeline=debug,info"), /*color=*/false});
  captured = log::enabled(kPipelineLogTarget, log::Level::Debug);
  body();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace dazevizer::database::pipeline::test
