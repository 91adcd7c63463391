// Query execution over a generated graph of 100,000 nodes (dimension 16) and 1,000,000 labelled edges:
// MATCH one and two hops with a label and a filter (rows/s and node tests/s), FIND with a selective
// filter without and with a property index, SEARCH TOP 10 beside the exact top-k search on the same
// query, ORDER BY over 5,000 rows, and heap bytes allocated per returned row. Single-threaded (the
// exact search runs in a one-thread arena so both scans use one core); times are process CPU time,
// which a shared machine disturbs less than wall time. Peer and ours are measured in the same run.
// The last line is SEARCH's time over the exact search's.
#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "index/exact/exact.hpp"
#include "parallel.hpp"
#include "query/exec/executor.hpp"
#include "query/parser.hpp"
#include "storage/memtable/memtable.hpp"

// Counting replacements of the global allocation functions; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// CPU seconds used by the process so far.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls `run` at least three times and for at least 0.3 CPU seconds; returns CPU seconds per call.
double time_per_call(const std::function<void()>& run) {
  std::uint64_t runs = 0;
  const double start = cpu_seconds();
  double now = start;
  while (runs < 3 || now - start < 0.3) {
    run();
    ++runs;
    now = cpu_seconds();
  }
  return (now - start) / static_cast<double>(runs);
}

using dazevizer::query::execute_iql;
using dazevizer::query::parse_iql;
using Table = dazevizer::storage::MemTable<float>;

constexpr std::uint64_t kNodes = 100000;
constexpr std::uint64_t kEdgesPerNode = 10;
constexpr std::uint64_t kDim = 16;
const char* const kLabels[] = {"A", "B", "C", "D"};

Table generate() {
  Table table(kDim);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> row(kDim);
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    for (float& x : row) x = unit(rng);
    dazevizer::json::Value payload{{"group", id % 100}, {"g20", id % 20}, {"tag", id % 1000}, {"name", fmt::format("node {}", id)}};
    if (!table.insert_with_id(id, row, std::move(payload))) throw std::runtime_error("insert failed");
  }
  std::uniform_int_distribution<std::uint64_t> target(1, kNodes);
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    for (std::uint64_t e = 0; e < kEdgesPerNode; ++e) {
      if (!table.link(id, target(rng), kLabels[(id + e) % 4], 1.0f)) throw std::runtime_error("link failed");
    }
  }
  return table;
}

struct Timing {
  double seconds_per_run;
  std::uint64_t rows;
  double bytes_per_row;
};

// The CPU time of one run of the query, its row count and the bytes it allocates per row.
Timing time_query(const Table& table, const std::string& text) {
  auto parsed = parse_iql(text);
  if (!parsed) throw std::runtime_error("does not parse: " + text);
  auto first = execute_iql(*parsed, table);
  if (!first) throw std::runtime_error(text + ": " + first.error().display());
  const std::uint64_t rows = first->size();
  std::uint64_t runs = 0;
  std::uint64_t bytes = 0;
  const double per_run = time_per_call([&] {
    const std::uint64_t before = g_allocated.load(std::memory_order_relaxed);
    auto result = execute_iql(*parsed, table);
    bytes += g_allocated.load(std::memory_order_relaxed) - before;
    ++runs;
  });
  return {per_run, rows, rows == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(runs * rows)};
}

// The node tests a MATCH walk makes: one per anchor, one per neighbour tried at each later node pattern.
std::uint64_t match_steps(const Table& table, const std::vector<std::string>& labels, std::uint64_t group) {
  std::vector<std::uint64_t> level;
  for (std::uint64_t id = group == 0 ? 100 : group; id <= kNodes; id += 100) level.push_back(id);
  std::uint64_t steps = level.size();
  for (const auto& label : labels) {
    std::vector<std::uint64_t> next;
    for (std::uint64_t id : level) {
      for (const auto& edge : table.edges_from(id)) {
        if (edge.label == label) next.push_back(edge.target_id);
      }
    }
    steps += next.size();
    level = std::move(next);
  }
  return steps;
}

void print_row(const std::string& what, const Timing& t, const std::string& extra = "") {
  fmt::print("{:<44} {:>10.3f} {:>8} {:>12.0f} {:>10.0f} {}\n", what, t.seconds_per_run * 1e3, t.rows,
             static_cast<double>(t.rows) / t.seconds_per_run, t.bytes_per_row, extra);
}

}  // namespace

int main() {
  Table table = generate();
  fmt::print("{} nodes, {} edges, dimension {}\n", kNodes, kNodes * kEdgesPerNode, kDim);
  fmt::print("{:<44} {:>10} {:>8} {:>12} {:>10} {}\n", "case", "ms/query", "rows", "rows/s", "bytes/row", "notes");

  const std::string one_hop = "MATCH (a {group: 7})-[:A]->(b) WHERE b.tag < 500 RETURN a, b";
  const Timing t1 = time_query(table, one_hop);
  const auto s1 = match_steps(table, {"A"}, 7);
  print_row("MATCH 1 hop, label + filter", t1, fmt::format("{:.0f} node tests/s", s1 / t1.seconds_per_run));

  const std::string two_hop = "MATCH (a {group: 7})-[:A]->(b)-[:B]->(c) WHERE c.tag < 100 RETURN a, c";
  const Timing t2 = time_query(table, two_hop);
  const auto s2 = match_steps(table, {"A", "B"}, 7);
  print_row("MATCH 2 hops, labels + filter", t2, fmt::format("{:.0f} node tests/s", s2 / t2.seconds_per_run));

  print_row("MATCH 1 hop, RETURN a.name (pruned views)",
            time_query(table, "MATCH (a {group: 7})-[:A]->(b) WHERE b.tag < 500 RETURN a.name, b.name"));

  const std::string find = "FIND {tag: 42} RETURN n";
  const Timing scan = time_query(table, find);
  print_row("FIND {tag: 42}, full scan", scan);
  table.create_index("tag");
  const Timing indexed = time_query(table, find);
  print_row("FIND {tag: 42}, property index", indexed,
            fmt::format("{:.1f}x faster", scan.seconds_per_run / indexed.seconds_per_run));

  print_row("ORDER BY over 5,000 rows, LIMIT 10",
            time_query(table, "MATCH (n {g20: 3}) RETURN n ORDER BY n.tag DESC LIMIT 10"));

  std::string vector_text;
  std::vector<float> query(kDim);
  for (std::uint64_t j = 0; j < kDim; ++j) {
    query[j] = static_cast<float>(j % 5) * 0.25f - 0.5f;
    vector_text += (j ? ", " : "") + fmt::format("{}", query[j]);
  }
  const Timing search = time_query(table, "SEARCH VECTOR [" + vector_text + "] TOP 10 RETURN *");
  print_row("SEARCH TOP 10 (sequential exact scan)", search);
  const dazevizer::parallel::ThreadCap one_thread(1);
  const double exact_seconds = time_per_call([&] {
    auto hits = dazevizer::index::exact::search(table, std::span<const float>(query), 10);
    if (!hits || hits->size() != 10) throw std::runtime_error("exact search failed");
  });
  print_row("search_exact TOP 10 (peer, one thread)", {exact_seconds, 10, 0.0});
  fmt::print("SEARCH TOP 10 time / search_exact time: {:.2f}\n", search.seconds_per_run / exact_seconds);
  return 0;
}
