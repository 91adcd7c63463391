// The search pipeline's cost over the bare index search of its recall route, and the batch pool's
// scaling, on one database of clustered vectors with small payloads:
//   - the index is built by the first search (the automatic build), and its time is printed;
//   - default search_hybrid (no text, top_k 10) against Tarvik::search with the route's candidate
//     count and a plain vector read, on the same queries, interleaved query by query (each first in half
//     the rounds): queries/s and p50/p99 latency of each;
//   - the same search with a selective payload filter (1% of the nodes);
//   - search_batch of the batch queries at parallelism 1, 2, 4 and 8: queries/s and the speed-up
//     over parallelism 1, against the target 0.75 x threads (up to the processors available).
//
//   bench_search [nodes] [batch queries] [directory] [rows]
//     defaults: 100,000; 10,000; a temporary folder ("-" for one); rows "all", or "batch" for the batch
//     rows alone (for a run on otherwise idle processors, pinned to the ones it may use).
//     nodes must reach the automatic build's minimum (10,000): below it there is no index to compare.
//
// The machine may be shared: absolute figures are noisy; the pipeline and the bare route run
// interleaved on the same queries so their ratio holds better. The load average is printed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "data.hpp"
#include "parallel.hpp"
#include "../checked.hpp"
#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/pipeline/auto_build.hpp"
#include "database/pipeline/exact_scan.hpp"
#include "filter/filter.hpp"

namespace {

using namespace dazevizer;
using database::Database;
using Clock = std::chrono::steady_clock;
using bench::checked;
using bench::load_average;
using bench::seconds;

constexpr std::size_t kDim = 384;
constexpr std::size_t kTopK = 10;
constexpr std::size_t kLatencyQueries = 1000;
constexpr int kRounds = 4;
constexpr std::uint64_t kGroups = 100;

struct Timings {
  std::vector<double> latencies;  // seconds per query
  double total = 0;
  void add(Clock::duration d) {
    latencies.push_back(seconds(d));
    total += seconds(d);
  }
  double qps() const { return total > 0 ? static_cast<double>(latencies.size()) / total : 0; }
  double percentile_ms(double p) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return latencies[at] * 1e3;
  }
};

std::vector<std::vector<float>> split_rows(const bench::DataSet& set) {
  std::vector<std::vector<float>> rows(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) rows[i].assign(set.row(i), set.row(i) + set.dim);
  return rows;
}

// Tarvik::search as the recall route calls it without a filter: the route's candidate count, each
// candidate's row read from the pool, under the table's read lock.
void bare_route(const Database<float>& db, const std::vector<float>& query, const SearchConfig& config,
                std::vector<index::TarvikHit>& out) {
  auto guard = database::read_or_recover(db.memtable()->lock);
  const auto& table = db.memtable()->table;
  const auto& pool = table.vec_pool();
  auto candidate = [&](std::uint64_t slot, std::vector<float>&) -> std::span<const float> {
    const auto row = pool.get(slot);
    return row ? *row : std::span<const float>{};
  };
  table.tarvik_index()->search(query, database::pipeline::candidate_count(config), candidate, out);
}

void print_row(const char* name, Timings& t) {
  std::printf("%-34s %12.0f %10.3f %10.3f\n", name, t.qps(), t.percentile_ms(0.5), t.percentile_ms(0.99));
}

// The single-search rows: the bare route and the pipeline interleaved, then the filtered pipeline.
// Returns the pipeline's queries/s over the bare route's.
double single_rows(Database<float>& db, const std::vector<std::vector<float>>& query_rows,
                   const SearchConfig& plain) {
  SearchConfig filtered = plain;
  auto group_filter = Filter::from_json(json::Value{{"group", 7}});
  if (!group_filter) std::exit(1);
  filtered.payload_filter = std::move(*group_filter);

  Timings bare, pipeline, with_filter;
  std::vector<index::TarvikHit> out;
  // The second of two runs of a query finds its rows in cache: each goes first in half the rounds.
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t q = 0; q < kLatencyQueries; ++q) {
      for (const bool bare_turn : {round % 2 == 0, round % 2 != 0}) {
        const auto start = Clock::now();
        if (bare_turn) {
          bare_route(db, query_rows[q], plain, out);
          bare.add(Clock::now() - start);
        } else {
          checked(db.search_hybrid(std::nullopt, query_rows[q], plain), "search");
          pipeline.add(Clock::now() - start);
        }
      }
    }
  }
  for (std::size_t q = 0; q < kLatencyQueries; ++q) {
    const auto start = Clock::now();
    checked(db.search_hybrid(std::nullopt, query_rows[q], filtered), "filtered search");
    with_filter.add(Clock::now() - start);
  }
  std::printf("%-34s %12s %10s %10s\n", "single searches, top_k 10", "queries/s", "p50 ms", "p99 ms");
  print_row("bare index route (Tarvik::search)", bare);
  print_row("search_hybrid, no text", pipeline);
  print_row("search_hybrid, filter group = 7", with_filter);
  return pipeline.qps() / bare.qps();
}

// The batch rows at parallelism 1, 2, 4 and 8, after a warm-up batch that creates the pool (a cost
// paid once per process). Returns the last row's speed-up over its target.
double batch_rows(Database<float>& db, const std::vector<std::vector<float>>& batch, const SearchConfig& plain) {
  const std::vector<std::vector<float>> warm_up(batch.begin(), batch.begin() + std::min<std::ptrdiff_t>(
                                                                                 200, std::ssize(batch)));
  checked(db.search_batch(warm_up, plain, 8), "warm-up batch");
  std::printf("\n%-34s %12s %10s %10s\n", "search_batch, top_k 10", "queries/s", "speed-up", "target");
  double single_rate = 0;
  double share = 0;
  for (std::uint64_t parallelism : {1, 2, 4, 8}) {
    const auto start = Clock::now();
    checked(db.search_batch(batch, plain, parallelism), "batch");
    const double rate = static_cast<double>(batch.size()) / seconds(Clock::now() - start);
    if (parallelism == 1) single_rate = rate;
    const double usable = static_cast<double>(std::min<std::size_t>(parallelism, dazevizer::parallel::processors()));
    const double target = parallelism == 1 ? 1.0 : 0.75 * usable;
    std::printf("%-34s %12.0f %10.2f %10.2f\n", fmt::format("parallelism {}", parallelism).c_str(), rate,
                rate / single_rate, target);
    share = rate / single_rate / target;
  }
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::size_t batch_queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const bool own_dir = argc > 3 && std::string_view(argv[3]) != "-";
  const bool batch_only = argc > 4 && std::string_view(argv[4]) == "batch";
  if (nodes < database::pipeline::kAutoBuildMinNodes) {
    std::fprintf(stderr, "bench_search: %zu nodes; the first search builds the index from %llu nodes on\n", nodes,
                 static_cast<unsigned long long>(database::pipeline::kAutoBuildMinNodes));
    return 2;
  }
  std::string dir;
  if (own_dir) {
    dir = argv[3];
  } else {
    std::string pattern = "/tmp/bench-search-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  std::printf("load average before: %s; processors available: %zu\n", load_average().c_str(),
              dazevizer::parallel::processors());

  auto [base, queries] = bench::generate_clustered(nodes, std::max(batch_queries, kLatencyQueries), kDim, 42, {});
  database::DatabaseConfig config;
  config.dim = kDim;
  config.sync_mode = storage::SyncMode::Off;
  auto db = checked(Database<float>::open_with_config(dir + "/bench.idb", config), "open");
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::span<const float> row(base.row(i), kDim);
    checked(db->insert(row, json::Value{{"n", i}, {"group", i % kGroups}}), "insert");
  }
  const auto query_rows = split_rows(queries);

  SearchConfig plain;
  plain.top_k = kTopK;
  const auto build_start = Clock::now();
  checked(db->search_hybrid(std::nullopt, query_rows[0], plain), "first search");
  if (!db->memtable()->table.tarvik_index()) {
    std::fprintf(stderr, "bench_search: the first search built no index (over the memory limit?)\n");
    db.reset();
    if (!own_dir) std::filesystem::remove_all(dir);
    return 2;
  }
  std::printf("%zu x %zu f32 clustered; the first search built the index in %.2f s (%llu nodes indexed)\n\n", nodes,
              kDim, seconds(Clock::now() - build_start),
              static_cast<unsigned long long>(db->memtable()->table.tarvik_index()->node_count()));

  double pipeline_ratio = 0;
  if (!batch_only) pipeline_ratio = single_rows(*db, query_rows, plain);
  const std::vector<std::vector<float>> batch(query_rows.begin(),
                                              query_rows.begin() + static_cast<std::ptrdiff_t>(batch_queries));
  const double last_speedup_share = batch_rows(*db, batch, plain);
  std::printf("\nload average after: %s\n", load_average().c_str());
  db.reset();
  if (!own_dir) std::filesystem::remove_all(dir);
  if (batch_only) {
    std::printf("speed-up / target at the highest parallelism: %.2f (target >= 1.00)\n", last_speedup_share);
  } else {
    std::printf("pipeline / bare route queries/s: %.2f (target >= 0.60)\n", pipeline_ratio);
  }
  return 0;
}
