// The engine from C++: open a database, write nodes and edges, read them back, index a payload
// field, commit a transaction, query the index, flush, close and reopen; then publish the flushed
// state as a generation and open that generation immutable beside the writer. Run by `make demo-cpp`;
// the database lives in a fresh temporary directory.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/transaction.hpp"

namespace {

using dazevizer::database::AccessMode;
using dazevizer::database::Database;
using dazevizer::database::DatabaseConfig;
using dazevizer::database::TxBuilder;
using dazevizer::json::Value;

int fail(const char* step, const dazevizer::IlvarenError& error) {
  std::fprintf(stderr, "%s failed: %s\n", step, error.display().c_str());
  return 1;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int main() {
  std::string dir = "/tmp/dazevizer-demo-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string path = dir + "/notes.idb";
  DatabaseConfig config;
  config.dim = 4;

  auto db = Database<float>::open_with_config(path, config);
  if (!db) return fail("open", db.error());
  auto tea = (*db)->insert(std::vector<float>{0.9f, 0.1f, 0.0f, 0.2f},
                           Value{{"title", "tea"}, {"kind", "drink"}, {"tags", {"hot"}}});
  auto cup = (*db)->insert(std::vector<float>{0.8f, 0.2f, 0.1f, 0.0f}, Value{{"title", "cup"}, {"kind", "ware"}});
  if (!tea || !cup) return fail("insert", tea ? cup.error() : tea.error());
  if (auto linked = (*db)->link(*tea, *cup, "served_in", 0.1f); !linked) return fail("link", linked.error());

  auto node = (*db)->get(*tea);
  std::printf("node %llu: %s, %zu edge(s)\n", ull(node->id), node->payload->dump().c_str(), node->edges.size());
  for (const auto& edge : node->edges) {
    std::printf("  -[%s %g]-> %llu\n", edge.label.c_str(), dazevizer::database::display_weight(edge.weight),
                ull(edge.target_id));
  }

  // A property index answers equality filters on one top-level field without a scan.
  if (auto indexed = (*db)->create_index("kind"); !indexed) return fail("create_index", indexed.error());

  // A transaction is logged as one batch and applied whole, or not at all; the index follows it.
  TxBuilder<float> tx;
  tx.insert_with_id(10, std::vector<float>{0.1f, 0.9f, 0.0f, 0.3f}, Value{{"title", "kettle"}, {"kind", "ware"}});
  tx.insert_with_id(11, std::vector<float>{0.85f, 0.1f, 0.05f, 0.25f},
                    Value{{"title", "green tea"}, {"kind", "drink"}});
  tx.link(11, 10, "brewed_in", 0.8f);
  tx.link(*tea, 11, "similar_to", 0.5f);
  auto committed = (*db)->commit_ops(std::move(tx).take());
  if (!committed) return fail("commit_ops", committed.error());
  std::printf("transaction committed %zu node(s); tea now has %zu edge(s)\n", committed->size(),
              (*db)->get_edges(*tea).size());
  auto drinks = (*db)->iql(R"(FIND {kind: "drink"} RETURN *)");
  if (!drinks) return fail("iql", drinks.error());
  for (const auto& row : *drinks) {
    for (const auto& [name, view] : row) {
      std::printf("drink %s = node %llu %s\n", name.c_str(), ull(view->id), view->payload->dump().c_str());
    }
  }

  if (auto flushed = (*db)->flush(); !flushed) return fail("flush", flushed.error());
  if (auto closed = (*db)->close(); !closed) return fail("close", closed.error());
  db->reset();

  auto reopened = Database<float>::open_with_config(path, config);
  if (!reopened) return fail("reopen", reopened.error());
  std::printf("reopened: %llu nodes of dimension %llu, cup reads %s\n", ull((*reopened)->node_count()),
              ull((*reopened)->dim()), (*(*reopened)->get_payload(*cup))->dump().c_str());

  // Publishing flushes and records every file's size and checksum; other processes can then open
  // exactly that state immutable, without a lock, while the writer stays open.
  auto manifest = (*reopened)->publish_generation_manifest(" demo-1 ");
  if (!manifest) return fail("publish_generation_manifest", manifest.error());
  std::printf("published generation '%s': %llu nodes, %zu files\n", manifest->generation_id.c_str(),
              ull(manifest->node_count), manifest->files.size());
  DatabaseConfig immutable_config = config;
  immutable_config.access_mode = AccessMode::Immutable;
  auto generation = Database<float>::open_with_config(path, immutable_config);
  if (!generation) return fail("immutable open", generation.error());
  std::printf("immutable: %llu nodes, tea reads %s\n", ull((*generation)->node_count()),
              (*(*generation)->get_payload(*tea))->dump().c_str());
  auto refused = (*generation)->insert(std::vector<float>{0, 0, 0, 1}, Value(nullptr));
  std::printf("a write to the generation: %s\n", refused ? "accepted?!" : refused.error().display().c_str());

  generation->reset();
  reopened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
