// The engine from C++: open a database, write nodes and edges, read them back, flush, close, and
// reopen it. Run by `make demo`; the database lives in a fresh temporary directory.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"

namespace {

using dazevizer::database::Database;
using dazevizer::database::DatabaseConfig;
using dazevizer::json::Value;

int fail(const char* step, const dazevizer::IlvarenError& error) {
  std::fprintf(stderr, "%s failed: %s\n", step, error.display().c_str());
  return 1;
}

}  // namespace

int main() {
  std::string dir = "/tmp/dazevizer-demo-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string path = dir + "/notes.idb";
  DatabaseConfig config;
  config.dim = 4;

  auto db = Database<float>::open_with_config(path, config);
  if (!db) return fail("open", db.error());
  auto tea = (*db)->insert(std::vector<float>{0.9f, 0.1f, 0.0f, 0.2f}, Value{{"title", "tea"}, {"tags", {"drink"}}});
  auto cup = (*db)->insert(std::vector<float>{0.8f, 0.2f, 0.1f, 0.0f}, Value{{"title", "cup"}});
  if (!tea || !cup) return fail("insert", tea ? cup.error() : tea.error());
  if (auto linked = (*db)->link(*tea, *cup, "served_in", 0.1f); !linked) return fail("link", linked.error());

  auto node = (*db)->get(*tea);
  std::printf("node %llu: %s, %zu edge(s)\n", static_cast<unsigned long long>(node->id), node->payload.dump().c_str(),
              node->edges.size());
  for (const auto& edge : node->edges) {
    std::printf("  -[%s %g]-> %llu\n", edge.label.c_str(), dazevizer::database::display_weight(edge.weight),
                static_cast<unsigned long long>(edge.target_id));
  }
  if (auto flushed = (*db)->flush(); !flushed) return fail("flush", flushed.error());
  if (auto closed = (*db)->close(); !closed) return fail("close", closed.error());
  db->reset();

  auto reopened = Database<float>::open_with_config(path, config);
  if (!reopened) return fail("reopen", reopened.error());
  std::printf("reopened: %llu nodes of dimension %llu, cup reads %s\n",
              static_cast<unsigned long long>((*reopened)->node_count()),
              static_cast<unsigned long long>((*reopened)->dim()), (*reopened)->get_payload(*cup)->dump().c_str());
  reopened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
