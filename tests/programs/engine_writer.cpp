// A child process for the engine's process-level tests. Usage:
//   engine_writer <db path> <mode> <sync> <count>
// mode "forever": opens read-write, prints "ack <id>" after each acknowledged insert; after <count>
//                 acknowledgements it goes on inserting until it is killed.
// mode "drop":    inserts <count> nodes, then destroys the database without closing it and exits 0.
// mode "hold-rw" / "hold-ro" / "hold-im": opens in that access mode, prints "open" or "error <text>",
//                 then waits until its standard input ends.
// mode "dump-im":  opens the generation immutable and prints describe_node of every node in id order,
//                 then "end"; or "error <text>".
// Node i has vector engine_writer_vector(i) and payload {"i": i, "pad": <payload_bytes of 'x'>}.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "database/database.hpp"
#include "engine_writer.hpp"

namespace {

using dazevizer::database::AccessMode;
using dazevizer::database::Database;
using dazevizer::database::DatabaseConfig;

int hold(const std::string& path, AccessMode mode) {
  DatabaseConfig config;
  config.dim = dazevizer::engine_writer::kDim;
  config.access_mode = mode;
  auto db = Database<float>::open_with_config(path, config);
  if (db) {
    std::cout << "open" << std::endl;
  } else {
    std::cout << "error " << db.error().display() << std::endl;
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int dump_immutable(const std::string& path) {
  DatabaseConfig config;
  config.dim = dazevizer::engine_writer::kDim;
  config.access_mode = AccessMode::Immutable;
  auto db = Database<float>::open_with_config(path, config);
  if (!db) {
    std::cout << "error " << db.error().display() << std::endl;
    return 0;
  }
  auto ids = (*db)->all_node_ids();
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) std::cout << dazevizer::engine_writer::describe_node(*(*db)->get(id)) << "\n";
  std::cout << "end" << std::endl;
  return 0;
}

int write(const std::string& path, const std::string& mode, const std::string& sync, std::uint64_t count) {
  DatabaseConfig config;
  config.dim = dazevizer::engine_writer::kDim;
  config.sync_mode = *dazevizer::storage::parse_sync_mode(sync);
  auto db = Database<float>::open_with_config(path, config);
  if (!db) {
    std::cout << "error " << db.error().display() << std::endl;
    return 2;
  }
  for (std::uint64_t n = 1; mode == "forever" || n <= count; ++n) {
    const auto vector = dazevizer::engine_writer::vector_of(n);
    auto id = (*db)->insert(vector, dazevizer::engine_writer::payload_of(n));
    if (!id) {
      std::cout << "error " << id.error().display() << std::endl;
      return 3;
    }
    std::cout << "ack " << *id << std::endl;
  }
  return 0;  // "drop": the database is destroyed here, never closed
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_writer <db> <mode> <sync> <count>\n");
    return 64;
  }
  const std::string path = argv[1];
  const std::string mode = argv[2];
  if (mode == "hold-rw") return hold(path, AccessMode::ReadWrite);
  if (mode == "hold-ro") return hold(path, AccessMode::ReadOnly);
  if (mode == "hold-im") return hold(path, AccessMode::Immutable);
  if (mode == "dump-im") return dump_immutable(path);
  return write(path, mode, argv[3], std::strtoull(argv[4], nullptr, 10));
}
