// Tables, images and file-system helpers shared by the flush and open tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/file_format/load.hpp"
#include "storage/file_format/main_writer.hpp"
#include "storage/file_format/save.hpp"
#include "storage/fs/fault.hpp"
#include "storage/memtable_test_support.hpp"
#include "support/fault_fs.hpp"
#include "support/forwarding_fs.hpp"
#include "support/log_capture.hpp"

namespace dazevizer::storage::file_format_test {

using fs::FaultFs;
using memtable_test::row;
using testing::J;

inline const std::string kDb = "data/db.idb";
// The refusal of kDb's torn pair by a read-only or immutable load.
inline const std::string kTornPairRefusedText = std::string(file_format::kTornPairRefused) + ": " + kDb;

using testing::make_data_dir;

inline file_format::ForceLog no_log() {
  return [] { return Result<file_format::Placements>{}; };
}

// A main-file source over plain maps, for files written without a memory table (repeated or
// missing ids, edges to nowhere).
class FakeNodes final : public file_format::MainFileSource {
 public:
  std::map<std::uint64_t, std::string> payloads;
  std::map<std::uint64_t, std::vector<Edge>> edges;

  std::optional<std::string_view> payload(std::uint64_t id) const override {
    auto it = payloads.find(id);
    if (it == payloads.end()) return std::nullopt;
    return it->second;
  }
  void visit_edges(std::uint64_t id, const file_format::EdgeSink& sink) const override {
    auto it = edges.find(id);
    if (it == edges.end()) return;
    for (const Edge& e : it->second) sink(e.label, e.target_id, e.weight);
  }
};

// Everything a flush must carry over, in a form that compares as a whole.
struct Image {
  std::uint64_t dim = 0;
  std::uint64_t next_id = 0;
  std::vector<std::uint64_t> slot_ids;
  std::vector<std::uint64_t> free_slots;  // sorted: the file does not keep the stack's order
  std::map<std::uint64_t, std::string> payloads;
  std::vector<std::string> rows;  // raw bytes per slot
  std::map<std::uint64_t, std::vector<Edge>> out_edges;
  std::vector<std::vector<std::uint64_t>> signatures;  // the words of each
  bool operator==(const Image&) const = default;
};

template <class T>
std::string row_bytes(const MemTable<T>& table, std::uint64_t slot) {
  const auto stored = table.vec_pool().get(slot);
  if (!stored) return "<none>";
  return {reinterpret_cast<const char*>(stored->data()), stored->size() * sizeof(T)};
}

template <class T>
Image image(const MemTable<T>& table) {
  Image m;
  m.dim = table.dim();
  m.next_id = table.next_id();
  m.slot_ids = table.slot_ids();
  m.free_slots = table.free_slots();
  std::sort(m.free_slots.begin(), m.free_slots.end());
  for (const auto& [id, entry] : table.payloads()) m.payloads[id] = std::string(entry.raw());
  for (std::uint64_t slot = 0; slot < table.vec_pool().slot_count(); ++slot) m.rows.push_back(row_bytes(table, slot));
  for (const auto& [id, edges] : table.out_edges()) {
    if (!edges.empty()) m.out_edges[id] = {edges.edges().begin(), edges.edges().end()};
  }
  for (std::uint64_t slot = 0; slot < table.bq_signatures().size(); ++slot) {
    const auto words = table.bq_signatures()[slot];
    m.signatures.emplace_back(words.begin(), words.end());
  }
  return m;
}

// The logical state: what each live id holds, wherever its slot is.
struct State {
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::pair<std::string, std::string>> nodes;  // id -> (payload, vector bytes)
  std::map<std::uint64_t, std::vector<Edge>> out_edges;
  bool operator==(const State&) const = default;
};

template <class T>
State state(const MemTable<T>& table) {
  State s;
  s.next_id = table.next_id();
  for (const auto& [id, entry] : table.payloads()) {
    s.nodes[id] = {std::string(entry.raw()), row_bytes(table, table.id_to_slot().at(id))};
  }
  for (const auto& [id, edges] : table.out_edges()) {
    if (!edges.empty()) s.out_edges[id] = {edges.edges().begin(), edges.edges().end()};
  }
  return s;
}

inline void PrintTo(const State& s, std::ostream* os) {
  *os << "next_id " << s.next_id << ", " << s.nodes.size() << " nodes:";
  for (const auto& [id, node] : s.nodes) *os << " " << id << "=" << node.first << "/" << node.second.size() << "B";
}

// A table with free slots, edges (one with an empty label), and payloads of several kinds.
template <class T>
MemTable<T> sample_table(std::uint64_t dim = 4, std::uint64_t next_id = 1) {
  MemTable<T> table(dim, next_id);
  memtable_test::insert_nodes(table, 1, 6);
  EXPECT_TRUE(table.insert_with_id(40, row<T>(40, dim), J(R"({"text":"名字","list":[1,2.5,null]})")).has_value());
  EXPECT_TRUE(table.delete_node(5).has_value());
  EXPECT_TRUE(table.delete_node(2).has_value());
  EXPECT_TRUE(table.link(1, 3, "knows", 0.5f).has_value());
  EXPECT_TRUE(table.link(1, 40, "", -1.0f).has_value());
  EXPECT_TRUE(table.link(1, 4, "knows", 2.0f).has_value());
  EXPECT_TRUE(table.link(40, 1, "标签", 1e-3f).has_value());
  EXPECT_TRUE(table.update_payload(3, J("[3]")).has_value());
  return table;
}

template <class T>
MemTable<T> load_ok(fs::FileSystem& fs, const file_format::LoadOptions& options = {}) {
  auto loaded = file_format::load<T>(fs, kDb, 99, options);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  return loaded ? std::move(*loaded) : MemTable<T>(1);
}

template <class T>
void save_ok(fs::FileSystem& fs, MemTable<T>& table, bool single_file = false) {
  file_format::SavedMainFile saved_main;
  auto saved = file_format::save(fs, table, kDb, single_file, no_log(), saved_main);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
}

// Records every open and rename while passing each call to the FaultFs underneath.
class RecordingFs final : public testing::ForwardingFs {
 public:
  explicit RecordingFs(FaultFs& inner) : ForwardingFs(inner) {}
  std::vector<std::string> opens;  // "path mode"

  Result<fs::File> open(const std::string& path, fs::OpenMode mode) override {
    opens.push_back(path + " " + std::to_string(static_cast<int>(mode)));
    return inner().open(path, mode);
  }
  bool opened(const std::string& path, fs::OpenMode mode) const {
    return std::find(opens.begin(), opens.end(), path + " " + std::to_string(static_cast<int>(mode))) != opens.end();
  }
};

}  // namespace dazevizer::storage::file_format_test

namespace dazevizer::storage::file_format_test {

// Runs `body` and returns the events it printed (the test fails when data-file events are hidden).
inline std::string file_format_events(const std::function<void()>& body) {
  return testing::log_output("dazevizer::storage::file_format", log::Level::Debug, body);
}

using testing::contains;

}  // namespace dazevizer::storage::file_format_test
