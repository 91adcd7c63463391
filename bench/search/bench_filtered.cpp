// Filtered single searches on a reopened database, the way a store is used after a restart: top-10
// with a 1% selective payload filter (category == one of 100 texts), one query per call. The index
// keeps too few hits at that selectivity, so each search ends in the exact scan with its filter.
//   - the first filtered search after the open (it hashes the loaded payloads' signatures once);
//   - search_hybrid with the filter: queries/s, p50 and p99 latency;
//   - the floor: an exact top-10 over only the rows of the asked category, from a list made
//     beforehand (no filter to evaluate, nothing to skip), measured on the same queries.
// The last line is the pipeline's queries/s over the floor's.
//
//   bench_filtered [nodes] [directory]   defaults: 100,000; a temporary folder
//
// The machine may be shared: absolute figures are noisy, the two rows alternate query by query.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../checked.hpp"
#include "data.hpp"
#include "database/database.hpp"
#include "filter/filter.hpp"
#include "vector/vector.hpp"

namespace {

using namespace dazevizer;
using database::Database;
using Clock = std::chrono::steady_clock;
using bench::checked;
using bench::load_average;
using bench::seconds;

constexpr std::size_t kDim = 384;
constexpr std::size_t kTopK = 10;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kCategories = 100;

std::string category_name(std::size_t c) { return fmt::format("c{:02d}", c); }

struct Timings {
  std::vector<double> latencies;
  double total = 0;
  void add(Clock::duration d) {
    latencies.push_back(seconds(d));
    total += seconds(d);
  }
  double qps() const { return total > 0 ? static_cast<double>(latencies.size()) / total : 0; }
  double percentile_ms(double p) {
    std::sort(latencies.begin(), latencies.end());
    return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))] * 1e3;
  }
};

// The ten best rows of `members` by cosine with `query`; what any filtered search must at least do.
std::size_t floor_top10(const bench::DataSet& base, const std::vector<std::size_t>& members,
                        std::span<const float> query, std::vector<std::pair<float, std::size_t>>& scored) {
  scored.clear();
  for (const std::size_t row : members) {
    scored.emplace_back(VectorType<float>::similarity(query, std::span<const float>(base.row(row), kDim)), row);
  }
  const auto keep = std::min(kTopK, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  return keep;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    std::string pattern = "/tmp/bench-filtered-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  std::printf("load average before: %s\n", load_average().c_str());
  auto [base, queries] = bench::generate_clustered(nodes, kQueries, kDim, 42, {});
  std::mt19937_64 rng(7);
  std::vector<std::size_t> category(nodes);
  std::vector<std::vector<std::size_t>> members(kCategories);
  for (std::size_t i = 0; i < nodes; ++i) {
    category[i] = rng() % kCategories;
    members[category[i]].push_back(i);
  }
  const std::string path = dir + "/bench.idb";
  database::DatabaseConfig config;
  config.dim = kDim;
  config.sync_mode = storage::SyncMode::Off;
  {
    auto db = checked(Database<float>::open_with_config(path, config), "open");
    for (std::size_t i = 0; i < nodes; ++i) {
      json::Value payload{{"category", category_name(category[i])}, {"n", i}, {"text", fmt::format("note {}", i)}};
      checked(db->insert(std::span<const float>(base.row(i), kDim), std::move(payload)), "insert");
    }
    SearchConfig plain;
    plain.top_k = kTopK;
    checked(db->search_hybrid(std::nullopt, std::span<const float>(queries.row(0), kDim), plain), "index build");
    checked(db->close(), "close");
  }
  auto db = checked(Database<float>::open_with_config(path, config), "reopen");
  std::vector<SearchConfig> filtered(kCategories);
  for (std::size_t c = 0; c < kCategories; ++c) {
    filtered[c].top_k = kTopK;
    filtered[c].payload_filter = Filter::from_json(json::Value{{"category", category_name(c)}}).value();
  }
  const auto first_start = Clock::now();
  checked(db->search_hybrid(std::nullopt, std::span<const float>(queries.row(0), kDim), filtered[0]), "first");
  const double first = seconds(Clock::now() - first_start);

  Timings pipeline, floor;
  std::vector<std::pair<float, std::size_t>> scored;
  std::size_t sink = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      const std::span<const float> query(queries.row(q), kDim);
      for (const bool floor_turn : {round == 0, round != 0}) {
        const auto start = Clock::now();
        if (floor_turn) {
          sink += floor_top10(base, members[q % kCategories], query, scored);
          floor.add(Clock::now() - start);
        } else {
          sink += checked(db->search_hybrid(std::nullopt, query, filtered[q % kCategories]), "search").size();
          pipeline.add(Clock::now() - start);
        }
      }
    }
  }
  std::printf("nodes %zu, dim %zu, %zu categories, top_k %zu (checksum %zu)\n", nodes, kDim, kCategories, kTopK, sink);
  std::printf("first filtered search after the open: %.3f s\n\n", first);
  std::printf("%-46s %12s %10s %10s\n", "filtered top-10, category == one of 100", "queries/s", "p50 ms", "p99 ms");
  std::printf("%-46s %12.0f %10.3f %10.3f\n", "search_hybrid with the filter", pipeline.qps(),
              pipeline.percentile_ms(0.5), pipeline.percentile_ms(0.99));
  std::printf("%-46s %12.0f %10.3f %10.3f\n", "floor: exact top-10 of the category's rows", floor.qps(),
              floor.percentile_ms(0.5), floor.percentile_ms(0.99));
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("ratio (search_hybrid / floor): %.2f\n", pipeline.qps() / floor.qps());
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
