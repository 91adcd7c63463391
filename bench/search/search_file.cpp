// The engine's side of bench/python/search.py: opens a saved f32 database read-only (its Tarvik
// index loaded from the sidecar) and runs the queries of a raw float32 file through search_hybrid
// with the options the Python `search` passes at the given top_k, timing whole passes after an
// untimed one.
//
//   bench_search_file <database> <queries.f32> [top_k] [passes]   (defaults: 10, 3)
//
// Prints the best pass's queries/s and the ids of the first query's hits (the Python side checks
// that it found the same):
//   queries/s 1234.5
//   first ids 17 4 ...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "search_config.hpp"

namespace {

using namespace dazevizer;
using Clock = std::chrono::steady_clock;

// What `DazevizER.search(query, top_k=k)` fills: no expansion, minimum score 0.5, the stock
// constants, every stage switch off.
SearchConfig python_search_config(std::size_t top_k) {
  SearchConfig config = stock_search_config();
  config.top_k = top_k;
  config.min_score = 0.5f;
  return config;
}

std::vector<std::vector<float>> read_queries(const std::string& path, std::size_t dim) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> flat;
  float value = 0;
  while (in.read(reinterpret_cast<char*>(&value), sizeof value)) flat.push_back(value);
  std::vector<std::vector<float>> rows;
  for (std::size_t at = 0; at + dim <= flat.size(); at += dim) rows.emplace_back(flat.begin() + at, flat.begin() + at + dim);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database> <queries.f32> [top_k] [passes]\n", argv[0]);
    return 2;
  }
  const std::size_t top_k = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const int passes = argc > 4 ? std::atoi(argv[4]) : 3;

  database::DatabaseConfig options;
  options.access_mode = database::AccessMode::ReadOnly;
  auto opened = database::Database<float>::open_with_config(argv[1], options);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto& db = **opened;
  const auto queries = read_queries(argv[2], db.dim());
  if (queries.empty()) {
    std::fprintf(stderr, "no queries of dimension %llu in %s\n", static_cast<unsigned long long>(db.dim()), argv[2]);
    return 1;
  }
  const SearchConfig config = python_search_config(top_k);
  std::vector<SearchHit> first;
  double best = 0;
  // Pass -1 is untimed: it faults the mapped vectors in, as the Python side's warm-up pass does.
  for (int pass = -1; pass < passes; ++pass) {
    const auto start = Clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto hits = db.search_hybrid(std::nullopt, queries[q], config);
      if (!hits) {
        std::fprintf(stderr, "search failed: %s\n", hits.error().display().c_str());
        return 1;
      }
      if (q == 0) first = std::move(*hits);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (pass >= 0) best = std::max(best, static_cast<double>(queries.size()) / elapsed);
  }
  std::printf("queries/s %.1f\nfirst ids", best);
  for (const SearchHit& hit : first) std::printf(" %llu", static_cast<unsigned long long>(hit.id));
  std::printf("\n");
  return 0;
}
