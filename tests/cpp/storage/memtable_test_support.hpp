// Small tables, vectors and checks shared by the memory-table tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "log.hpp"
#include "payload_json.hpp"
#include "storage/memtable/memtable.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/rows.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage::memtable_test {

using testing::J;

using testing::element;

// A row that differs from node to node: element j is seed + j + 1 (all positive).
template <class T>
std::vector<T> row(std::uint64_t seed, std::uint64_t dim) {
  std::vector<T> out;
  for (std::uint64_t j = 0; j < dim; ++j) out.push_back(element<T>(static_cast<double>((seed * 7 + j * 3) % 23 + 1)));
  return out;
}

// A row of mixed signs, so that different nodes point in different directions.
inline std::vector<float> signed_row(std::uint64_t seed, std::uint64_t dim) {
  std::vector<float> out;
  std::uint64_t x = seed * kGoldenRatio64 + 1;
  for (std::uint64_t j = 0; j < dim; ++j) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<float>(static_cast<std::int64_t>(x % 2001) - 1000) / 100.0f);
  }
  return out;
}

// The pool's row of a slot, copied.
template <class T>
std::vector<T> row_at(const MemTable<T>& table, std::uint64_t slot) {
  const std::optional<std::span<const T>> stored = table.vec_pool().get(slot);
  EXPECT_TRUE(stored.has_value()) << "no row in slot " << slot;
  return stored ? std::vector<T>(stored->begin(), stored->end()) : std::vector<T>();
}

// Inserts ids first .. first + count - 1 with rows row(id) and the payload {"n": id}.
template <class T>
void insert_nodes(MemTable<T>& table, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t id = first; id < first + count; ++id) {
    ASSERT_TRUE(table.insert_with_id(id, row<T>(id, table.dim()), J("{\"n\":" + std::to_string(id) + "}")).has_value());
  }
}

// Gives the table an index holding every live node, built insert by insert (change_count 0).
template <class T>
void install_index(MemTable<T>& table) {
  index::Tarvik tarvik(table.dim());
  for (std::uint64_t slot = 0; slot < table.slot_ids().size(); ++slot) {
    const std::uint64_t id = table.slot_ids()[slot];
    if (id == 0) continue;
    std::vector<float> v(table.dim());
    VectorType<T>::to_f32(*table.vec_pool().get(slot), v);
    std::uint64_t seed = tarvik_level_seed(id);
    ASSERT_TRUE(tarvik.insert(v, id, slot, seed).has_value());
  }
  table.install_tarvik(std::move(tarvik));
}

// Changes the table's index through `edit` (counts a test needs to set up), then puts it back.
template <class T, class Edit>
void edit_index(MemTable<T>& table, Edit&& edit) {
  ASSERT_TRUE(table.tarvik_index().has_value());
  index::Tarvik tarvik = *table.tarvik_index();
  edit(tarvik);
  table.install_tarvik(std::move(tarvik));
}

// Every live entry of the index names a live node in the slot the table keeps it in.
template <class T>
void expect_index_matches_table(const MemTable<T>& table) {
  ASSERT_TRUE(table.tarvik_index().has_value());
  const index::Tarvik& t = *table.tarvik_index();
  for (std::uint32_t i = 0; i < t.node_count(); ++i) {
    if (t.tombstoned(i)) continue;
    const std::uint64_t id = t.id_of(i);
    ASSERT_TRUE(table.id_to_slot().contains(id)) << "index entry " << i << " names dead node " << id;
    EXPECT_EQ(t.slot_of(i), table.id_to_slot().at(id)) << "node " << id;
    EXPECT_EQ(t.node_of(id), i) << "node " << id;
  }
}

// Runs `body` and returns the events it printed (the test fails when memory-table events are hidden).
inline std::string logged(const std::function<void()>& body) {
  return testing::log_output("dazevizer::storage::memtable", log::Level::Debug, body);
}

}  // namespace dazevizer::storage::memtable_test
