// Memory-table inserts: nodes of 384 32-bit floats with small payloads, and what the table holds per
// node next to the raw bytes of its vector and payload text.
//
//   bench_memtable [nodes]   (default 1000000)
//
// Each scenario runs in a child process of its own so that its resident-size figure starts clean:
// "grow" inserts into a new table, "reserved" first reserves room for every node. Resident bytes come
// from /proc/self/statm (the growth over the scenario, per node); the estimate is the table's own
// estimated_memory_bytes per node.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/memtable/memtable.hpp"

namespace {

using namespace dazevizer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDim = 384;
constexpr std::uint64_t kBatch = 10'000;
constexpr std::uint64_t kDistinctVectors = 4096;

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::vector<float> random_vectors(std::uint64_t count) {
  std::vector<float> out(count * kDim);
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  for (float& v : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<float>(static_cast<std::int64_t>(x % 20001) - 10000) / 10000.0f;
  }
  return out;
}

json::Value payload_of(std::uint64_t id) {
  json::Value p = json::Value::object();
  p["n"] = id;
  p["tag"] = fmt::format("t{}", id % 100);
  p["score"] = static_cast<double>(id % 1000) / 1000.0;
  return p;
}

struct Outcome {
  double inserts_per_second = 0;
  double resident_per_node = 0;
  double estimate_per_node = 0;
  double payload_text_per_node = 0;
};

Outcome run(std::uint64_t nodes, bool reserve) {
  const std::vector<float> vectors = random_vectors(kDistinctVectors);
  std::vector<json::Value> payloads(kBatch);
  const std::uint64_t before = resident_bytes();
  storage::MemTable<float> table(kDim);
  Clock::duration spent{};
  if (reserve) {
    const auto start = Clock::now();
    if (!table.try_reserve_for_insert(nodes)) std::abort();
    spent += Clock::now() - start;
  }
  for (std::uint64_t first = 1; first <= nodes; first += kBatch) {
    const std::uint64_t count = std::min(kBatch, nodes - first + 1);
    for (std::uint64_t i = 0; i < count; ++i) payloads[i] = payload_of(first + i);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t id = first + i;
      const std::span<const float> v(vectors.data() + (id % kDistinctVectors) * kDim, kDim);
      if (!table.insert_with_id(id, v, std::move(payloads[i]))) std::abort();
    }
    spent += Clock::now() - start;
  }
  const std::uint64_t after = resident_bytes();
  std::uint64_t text = 0;
  for (const auto& [id, entry] : table.payloads()) text += entry.raw().size();
  Outcome o;
  o.inserts_per_second = static_cast<double>(nodes) / std::chrono::duration<double>(spent).count();
  o.resident_per_node = static_cast<double>(after - before) / static_cast<double>(nodes);
  o.estimate_per_node = static_cast<double>(table.estimated_memory_bytes()) / static_cast<double>(nodes);
  o.payload_text_per_node = static_cast<double>(text) / static_cast<double>(nodes);
  return o;
}

// Runs the scenario in a child and prints its row there.
void run_isolated(const char* name, std::uint64_t nodes, bool reserve) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    const Outcome o = run(nodes, reserve);
    const double raw = static_cast<double>(kDim * sizeof(float)) + o.payload_text_per_node;
    fmt::print("| {:<8} | {:>9} | {:>10.0f} | {:>10.0f} | {:>10.0f} | {:>10.0f} | {:>7.2f} |\n", name, nodes,
               o.inserts_per_second, raw, o.resident_per_node, o.estimate_per_node, o.resident_per_node / raw);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (nodes == 0) return 1;
  fmt::print("memory table, {} nodes of {} x f32, payloads like {}\n\n", nodes, kDim,
             *json::to_compact(payload_of(123456)));
  fmt::print("| scenario |     nodes |  inserts/s | raw B/node | RSS B/node | est B/node | RSS/raw |\n");
  fmt::print("|----------|-----------|------------|------------|------------|------------|---------|\n");
  run_isolated("grow", nodes, false);
  run_isolated("reserved", nodes, true);
  return 0;
}
