// Grows a Tarvik index from empty by single inserts of the rows of a raw file of 32-bit floats, as the
// memory table hands them over, and prints one JSON line: the insert time (wall and processor), the
// mean layer-0 row and the share of live nodes reachable on layer 0 from the entry.
//
//   grow_inserts ROWS.f32 DIM
//
// bench/python/index_inserts.py compiles it against each build it compares, so it uses only the
// index's long-standing interface.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "index/tarvik/tarvik.hpp"

namespace {

constexpr std::uint64_t kGoldenRatio = 0x9e3779b97f4a7c15ULL;

double processor_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double reachable_share(const dazevizer::index::Tarvik& index) {
  const std::uint64_t n = index.node_count();
  std::vector<bool> reached(n, false);
  std::vector<std::uint32_t> stack{index.entry_point()};
  reached[index.entry_point()] = true;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (const std::uint32_t c : index.l0_neighbors(v)) {
      if (c < n && !reached[c]) {
        reached[c] = true;
        stack.push_back(c);
      }
    }
  }
  std::uint64_t live = 0, found = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (index.tombstoned(v)) continue;
    ++live;
    found += reached[v];
  }
  return live == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(live);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: grow_inserts ROWS.f32 DIM\n");
    return 2;
  }
  const std::uint64_t dim = std::stoull(argv[2]);
  std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
  std::vector<float> data(static_cast<std::size_t>(file.tellg()) / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
  const std::uint64_t rows = data.size() / dim;

  dazevizer::index::Tarvik index(dim);
  const auto wall = std::chrono::steady_clock::now();
  const double processor = processor_seconds();
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::uint64_t seed = (i + 1) * kGoldenRatio;
    if (!index.insert(std::span(&data[i * dim], dim), i + 1, i, seed)) return 1;
  }
  const double cpu_s = processor_seconds() - processor;
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("{\"insert_s\": %.4f, \"cpu_s\": %.4f, \"mean_row\": %.3f, \"reach\": %.6f}\n", wall_s, cpu_s,
              index.stats().avg_degree_l0, reachable_share(index));
  return 0;
}
