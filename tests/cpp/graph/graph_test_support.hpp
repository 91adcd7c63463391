// Small graphs in a memory table for the graph-algorithm tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "storage/memtable/memtable.hpp"
#include "storage/memtable_test_support.hpp"

namespace dazevizer::graph::graph_test {

using storage::memtable_test::element;

// Adds node `id` with the given vector (or `dim` ones) and the payload {"n": id}.
template <class T>
void add_node(storage::MemTable<T>& table, std::uint64_t id, std::vector<double> values = {}) {
  if (values.empty()) values.assign(table.dim(), 1.0);
  std::vector<T> row;
  for (const double v : values) row.push_back(element<T>(v));
  json::Value payload = json::Value::object();
  payload["n"] = id;
  ASSERT_TRUE(table.insert_with_id(id, row, std::move(payload)).has_value()) << "node " << id;
}

template <class T>
void add_nodes(storage::MemTable<T>& table, std::initializer_list<std::uint64_t> ids) {
  for (const std::uint64_t id : ids) add_node(table, id);
}

inline void link(storage::MemTableBase& table, std::uint64_t src, std::uint64_t dst, const std::string& label = "e",
                 float weight = 1.0f) {
  ASSERT_TRUE(table.link(src, dst, label, weight).has_value()) << src << " -> " << dst;
}

}  // namespace dazevizer::graph::graph_test
