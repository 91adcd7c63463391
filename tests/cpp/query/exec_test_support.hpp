// A memory table to run IQL queries against, and readers of the rows they return.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/executor.hpp"
#include "query/parser.hpp"
#include "storage/memtable/memtable.hpp"
#include "support/json_text.hpp"

namespace dazevizer::query::exec_test {

using dazevizer::testing::J;

// A float table of dimension 2 with helpers to fill it and to query it.
class ExecTable {
 public:
  explicit ExecTable(std::uint64_t dim = 2) : table(dim) {}

  // Node `id` with the payload read from `payload` and the vector `vector` ({1, 0, ...} by default).
  void add(std::uint64_t id, std::string_view payload = "{}", std::vector<float> vector = {}) {
    if (vector.empty()) {
      vector.assign(table.dim(), 0.0f);
      vector[0] = 1.0f;
    }
    ASSERT_TRUE(table.insert_with_id(id, vector, J(payload)).has_value()) << "node " << id;
  }
  void link(std::uint64_t src, std::uint64_t dst, const std::string& label = "L", float weight = 1.0f) {
    ASSERT_TRUE(table.link(src, dst, label, weight).has_value()) << src << " -> " << dst;
  }
  // Nodes first..last, each linked to the next.
  void chain(std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t id = first; id <= last; ++id) add(id);
    for (std::uint64_t id = first; id < last; ++id) link(id, id + 1);
  }

  Result<QueryRows<float>> run(std::string_view text, ExecOptions options = {}) const {
    auto parsed = parse_iql(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
    if (!parsed) return std::unexpected(IlvarenError::query_parse(parsed.error()));
    return execute_iql(*parsed, table, options);
  }
  // The rows of a query that must succeed.
  QueryRows<float> rows(std::string_view text) const {
    auto result = run(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().display());
    return result ? std::move(*result) : QueryRows<float>();
  }
  // The error text of a query that must fail.
  std::string failure(std::string_view text) const {
    auto result = run(text);
    EXPECT_FALSE(result.has_value()) << text << " did not fail";
    return result ? std::string() : result.error().display();
  }

  storage::MemTable<float> table;
};

// The id bound to `var` in each row, 0 when unbound, in row order.
inline std::vector<std::uint64_t> ids_of(const QueryRows<float>& rows, const std::string& var) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows) {
    const auto it = row.find(var);
    ids.push_back(it == row.end() ? 0 : it->second->id);
  }
  return ids;
}

// (a, b) per row, sorted.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_pairs(const QueryRows<float>& rows,
                                                                       const std::string& a, const std::string& b) {
  const auto as = ids_of(rows, a);
  const auto bs = ids_of(rows, b);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::size_t i = 0; i < as.size(); ++i) pairs.emplace_back(as[i], bs[i]);
  std::ranges::sort(pairs);
  return pairs;
}

// The payload of the binding `var` of row `i`.
inline const json::Value& payload_of(const QueryRows<float>& rows, std::size_t i, const std::string& var) {
  return *rows.at(i).at(var)->payload;
}

}  // namespace dazevizer::query::exec_test
