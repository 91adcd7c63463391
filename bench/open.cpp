// Reopening a persisted store and answering its first query, split into the steps of the open, next
// to one read of the same files from the page cache (the floor for any open that looks at every byte
// of the main file and the index sidecar; the vector file is mapped and read only where touched).
//
//   bench_open [directory] [nodes]   (defaults: a fresh folder under /tmp, 100,000 nodes of 384 dims)
//
// A store already in the directory (from an earlier run with the same node count) is reused, so
// only the first run pays for inserting and building the index. Each figure is the median of the
// repeats; the files stay in the page cache throughout, as in a reopen right after a close. The
// machine may be shared: absolute times are noisy, the ratio on the last line holds better.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checked.hpp"
#include "database/database.hpp"
#include "json.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/file_format/load.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_files.hpp"

namespace {

using namespace dazevizer;
using database::Database;
using database::DatabaseConfig;
using Clock = std::chrono::steady_clock;
using bench::checked;
using bench::seconds;

constexpr std::uint64_t kDim = 384;
constexpr std::uint64_t kInsertChunk = 10'000;
constexpr int kRepeats = 9;

const char* const kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "harbor", "island",
                              "juniper", "kestrel", "lagoon", "meadow", "nectar", "orchid", "prairie", "quartz",
                              "ridge", "summit", "tundra"};

// The payload shape of the side-by-side runs: a category of 100, an integer and a short text.
json::Value payload_of(std::uint64_t row) {
  return json::Value{{"category", fmt::format("c{:02d}", row % 100)},
                     {"n", row * 7919 % 1'000'003},
                     {"text", fmt::format("{} {} note {}", kWords[row % 20], kWords[row / 20 % 20], row)}};
}

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

DatabaseConfig config_for(std::uint64_t dim) {
  DatabaseConfig config;
  config.dim = dim;
  return config;
}

SearchConfig first_query_config() {
  SearchConfig config = stock_search_config();
  config.top_k = 10;
  config.expand_depth = 2;
  config.min_score = -1.0f;
  return config;
}

// Inserts `nodes` rows with payloads, builds the index through a first search and flushes.
void make_store(const std::string& path, std::uint64_t nodes) {
  auto db = checked(Database<float>::open_with_config(path, config_for(kDim)), "open new");
  std::mt19937 rng(7);
  for (std::uint64_t start = 0; start < nodes; start += kInsertChunk) {
    const std::uint64_t stop = std::min(nodes, start + kInsertChunk);
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<json::Value> payloads;
    for (std::uint64_t row = start; row < stop; ++row) {
      ids.push_back(row + 1);
      vectors.push_back(unit_vector(rng));
      payloads.push_back(payload_of(row));
    }
    checked(db->batch_insert_with_ids(std::move(ids), std::move(vectors), std::move(payloads)), "insert");
  }
  const auto query = unit_vector(rng);
  checked(db->search_hybrid(std::nullopt, query, first_query_config()), "index build");
  checked(db->flush(), "flush");
  checked(db->close(), "close");
}

bool store_matches(const std::string& path, std::uint64_t nodes) {
  if (!std::filesystem::exists(storage::file_format::tarvik_path(path))) return false;
  auto table = storage::file_format::load<float>(storage::fs::posix(), path, kDim, {});
  return table && table->payloads().size() == nodes;
}

double median_seconds(const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(seconds(Clock::now() - start));
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// Opens the store read-write, answering `query` first when given; the close after each open is not
// timed (it writes the files again).
double median_open(const std::string& path, const std::vector<float>* query) {
  std::vector<double> times;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    auto db = checked(Database<float>::open_with_config(path, config_for(kDim)), "open");
    if (query) checked(db->search_hybrid(std::nullopt, *query, first_query_config()), "first search");
    times.push_back(seconds(Clock::now() - start));
    checked(db->close(), "close");
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

std::uint64_t read_whole(const std::string& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t total = 0;
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / fmt::format("bench_open_{}", ::getpid())).string();
  const std::uint64_t nodes = argc > 2 ? std::stoull(argv[2]) : 100'000;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/store";
  if (!store_matches(path, nodes)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto start = Clock::now();
    make_store(path, nodes);
    std::printf("made the store: %llu nodes x %llu dims with payloads and index, %.1f s\n",
                static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(kDim),
                seconds(Clock::now() - start));
  }
  auto& fs = storage::fs::posix();
  const std::string sidecar = storage::file_format::tarvik_path(path);
  std::mt19937 rng(11);
  const auto query = unit_vector(rng);

  std::vector<char> buffer(std::size_t{8} << 20);
  std::uint64_t bytes = 0;
  const double read_files = median_seconds([&] { bytes = read_whole(path, buffer) + read_whole(sidecar, buffer); });

  auto table = checked(storage::file_format::load<float>(fs, path, kDim, {}), "load");
  std::vector<std::string> payload_texts;
  for (const auto& [id, entry] : table.payloads()) payload_texts.emplace_back(entry.raw());
  const double check_full = median_seconds([&] {
    for (const auto& text : payload_texts) {
      if (!nlohmann::json::accept(text)) std::exit(1);
    }
  });
  const double check_ours = median_seconds([&] {
    for (const auto& text : payload_texts) {
      if (!json::check_syntax(text)) std::exit(1);
    }
  });
  const double crc = median_seconds([&] { checked(storage::file_format::file_crc32(fs, sidecar), "crc"); });
  const double decode = median_seconds([&] { checked(storage::file_format::read_tarvik_file(fs, sidecar), "decode"); });
  const double load = median_seconds([&] { checked(storage::file_format::load<float>(fs, path, kDim, {}), "load"); });
  const double open = median_open(path, nullptr);
  const double reopen = median_open(path, &query);

  std::printf("%llu nodes x %llu dims, payloads and index; main file + sidecar %.1f MB; median of %d\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(kDim), bytes / 1e6, kRepeats);
  std::printf("%-52s %10s\n", "step", "ms");
  const std::pair<const char*, double> rows[] = {
      {"read main file + sidecar (page cache, the floor)", read_files},
      {"  payload syntax check, every payload (full reader)", check_full},
      {"  payload syntax check, every payload (ours)", check_ours},
      {"  sidecar checksum", crc},
      {"  sidecar decode", decode},
      {"load (tables, signatures, sidecar)", load},
      {"open (load, log, lock)", open},
      {"open + first search", reopen},
  };
  for (const auto& [name, s] : rows) std::printf("%-52s %10.2f\n", name, s * 1e3);
  std::printf("open + first search / read of the files: %.2fx\n", reopen / read_files);
  return 0;
}
