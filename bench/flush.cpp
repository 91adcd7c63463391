// Flush and open of a large table on the real file system, next to the raw rates of the same disk
// measured in the same run: one sequential write of the same byte count plus one fsync, and one
// sequential read of it with the page cache emptied first.
//
//   bench_flush [directory] [nodes] [dim]   (default: a fresh folder under /tmp, 1000000, 384)
//
// Rows: the first flush in the vector-file layout (full vector file, main file with payloads and
// BQ signatures, marker), a flush after 1% more inserts (vector file appended), the same table in
// the single-file layout, and the opens of both with a first pass that reads every vector once.
// Before each open the page cache of the files is emptied, so the pass reads from the disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/file_format/load.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/save.hpp"
#include "storage/fs/fs.hpp"

namespace {

using namespace dazevizer;
using namespace dazevizer::storage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = std::size_t{8} << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "bench_flush: %s failed\n", what.c_str());
  std::exit(1);
}

template <class V>
void check(const Result<V>& r, const std::string& what) {
  if (r) return;
  std::fprintf(stderr, "bench_flush: %s failed: %s\n", what.c_str(), r.error().display().c_str());
  std::exit(1);
}

std::uint64_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Drops the file's clean pages from the page cache, so the next read comes from the disk.
void evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Seconds to write `bytes` sequentially in 8 MiB pieces and fsync once.
double raw_write(const std::string& path, std::uint64_t bytes) {
  std::vector<char> chunk(kChunk, 'r');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open " + path);
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - done));
    check(::write(fd, chunk.data(), n) == static_cast<ssize_t>(n), "write");
    done += n;
  }
  check(::fsync(fd) == 0, "fsync");
  const double s = seconds_since(start);
  ::close(fd);
  return s;
}

// Seconds to read the whole file sequentially from the disk.
double raw_read(const std::string& path) {
  evict(path);
  std::vector<char> chunk(kChunk);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open " + path);
  const auto start = Clock::now();
  while (::read(fd, chunk.data(), chunk.size()) > 0) {
  }
  const double s = seconds_since(start);
  ::close(fd);
  return s;
}

MemTable<float> make_table(std::uint64_t nodes, std::uint64_t dim) {
  MemTable<float> table(dim);
  check(table.try_reserve_for_insert(nodes), "reserve");
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (std::uint64_t id = 1; id <= nodes; ++id) {
    for (float& x : v) x = normal(rng);
    json::Value payload = {{"id", id}, {"group", fmt::format("group-{}", id % 97)}, {"score", 0.5}};
    check(table.insert_with_id(id, v, std::move(payload)), "insert");
  }
  return table;
}

// The files a flush leaves, with their total size.
std::uint64_t written_bytes(const std::string& db) {
  return file_size(db) + file_size(file_format::vector_path(db)) + file_size(file_format::marker_path(db));
}

struct Timed {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// Times one flush and counts the bytes it wrote: the main file and the marker whole, and what the
// vector file grew by (an append) or all of it (a rewrite, or a first write).
Timed timed_flush(MemTable<float>& table, const std::string& db, bool single_file) {
  const bool appends = table.vec_pool().has_mapping() && !table.vec_pool().mapped_dirty();
  const std::uint64_t vec_before = appends ? file_size(file_format::vector_path(db)) : 0;
  file_format::SavedMainFile saved_main;
  const auto start = Clock::now();
  check(file_format::save(fs::posix(), table, db, single_file, [] { return Result<file_format::Placements>{}; }, saved_main), "save");
  return {seconds_since(start), written_bytes(db) - vec_before};
}

struct OpenTimes {
  double open = 0;
  double pass = 0;
  std::uint64_t vector_bytes = 0;
};

OpenTimes timed_open(const std::string& db, std::uint64_t dim) {
  for (const std::string& path : {db, file_format::vector_path(db)}) evict(path);
  OpenTimes t;
  auto start = Clock::now();
  auto table = file_format::load<float>(fs::posix(), db, dim, {});
  t.open = seconds_since(start);
  check(table, "load");
  start = Clock::now();
  double sum = 0;
  for (std::uint64_t slot = 0; slot < table->vec_pool().slot_count(); ++slot) {
    const auto row = table->vec_pool().get(slot);
    for (const float x : *row) sum += x;
  }
  t.pass = seconds_since(start);
  t.vector_bytes = table->vec_pool().slot_count() * dim * sizeof(float);
  if (sum == 42.0) std::puts("");  // keeps the pass from being optimised away
  return t;
}

double gbps(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e9 : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/dazevizer-bench-flush-XXXXXX";
    check(::mkdtemp(pattern) != nullptr, "mkdtemp");
    dir = pattern;
  }
  const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const std::uint64_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const std::string db = dir + "/bench.idb";
  const std::string rom = dir + "/bench-rom.idb";
  const std::string raw = dir + "/raw.bin";

  auto build_start = Clock::now();
  MemTable<float> table = make_table(nodes, dim);
  const double build_s = seconds_since(build_start);
  auto start = Clock::now();
  table.refresh_bq_signatures();
  const double signatures_s = seconds_since(start);

  const Timed first = timed_flush(table, db, false);
  // The raw rates over the byte count of the first flush, right after it.
  const double raw_write_s = raw_write(raw, first.bytes);
  const double raw_read_s = raw_read(raw);
  const double raw_write_gbps = gbps(first.bytes, raw_write_s);
  const double raw_read_gbps = gbps(first.bytes, raw_read_s);
  (void)std::filesystem::remove(raw);

  const OpenTimes opened = timed_open(db, dim);

  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (std::uint64_t id = nodes + 1; id <= nodes + nodes / 100; ++id) {
    for (float& x : v) x = normal(rng);
    check(table.insert_with_id(id, v, json::Value{{"id", id}}), "insert");
  }
  const Timed append = timed_flush(table, db, false);
  const Timed single = timed_flush(table, rom, true);
  const OpenTimes opened_single = timed_open(rom, dim);

  fmt::print("Flush and open of {} x {} f32 with payloads in {} (table built in {:.1f} s, BQ signatures "
             "computed in {:.2f} s before the first flush)\n\n",
             nodes, dim, dir, build_s, signatures_s);
  fmt::print("{:<44} {:>10} {:>9} {:>8} {:>10}\n", "", "bytes", "seconds", "GB/s", "vs raw");
  fmt::print("{:<44} {:>10} {:>9.2f} {:>8.2f} {:>10}\n", "raw sequential write + fsync", first.bytes, raw_write_s,
             raw_write_gbps, "1.00");
  fmt::print("{:<44} {:>10} {:>9.2f} {:>8.2f} {:>10}\n", "raw sequential read (page cache emptied)", first.bytes,
             raw_read_s, raw_read_gbps, "");
  auto flush_row = [&](const char* name, const Timed& t) {
    fmt::print("{:<44} {:>10} {:>9.2f} {:>8.2f} {:>10.2f}\n", name, t.bytes, t.seconds, gbps(t.bytes, t.seconds),
               gbps(t.bytes, t.seconds) / raw_write_gbps);
  };
  flush_row("flush, vector file (first: full write)", first);
  flush_row("flush, vector file (+1% rows: append)", append);
  flush_row("flush, single file", single);
  auto open_row = [&](const char* name, const OpenTimes& t) {
    fmt::print("{:<44} {:>10} {:>9.2f} {:>8} {:>10}\n", name, "", t.open, "", "");
    fmt::print("{:<44} {:>10} {:>9.2f} {:>8.2f} {:>10.2f}\n", "  first pass over every vector", t.vector_bytes,
               t.pass, gbps(t.vector_bytes, t.pass), gbps(t.vector_bytes, t.pass) / raw_read_gbps);
  };
  open_row("open, vector file (mapped)", opened);
  open_row("open, single file (copied)", opened_single);
  fmt::print("\nbytes: what the flush wrote (the append flush: {} new rows plus the whole main file and marker); "
             "vs raw: GB/s over the raw rate of the same direction.\n",
             nodes / 100);

  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
