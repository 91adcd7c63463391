// Write-ahead-log throughput per sync mode on the real file system, next to the raw rate of the
// same disk: one write plus one fsync of the bytes a commit writes, appended to a growing file.
//
//   bench_wal [directory]   (default: a fresh folder under the system's temporary directory)
//
// For each sync mode and entry size: single appends per second, batch commits per second (10
// entries each) and fsyncs per commit; for "full", the ratio of its commit rate to the raw rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/fs/fs.hpp"
#include "storage/wal/wal.hpp"

namespace {

using namespace dazevizer;
using namespace dazevizer::storage;
using Clock = std::chrono::steady_clock;

constexpr double kSecondsPerCell = 0.6;
constexpr std::size_t kMaxBytesPerCell = std::size_t{256} << 20;  // keeps "off" from filling the disk
constexpr std::size_t kBatchEntries = 10;

// Forwards to another FileSystem and counts the writes and the forced syncs that pass through.
class CountingFs final : public fs::FileSystem {
 public:
  explicit CountingFs(fs::FileSystem& inner) : inner_(inner) {}

  std::uint64_t syncs = 0;
  std::uint64_t writes = 0;

  Result<fs::File> open(const std::string& path, fs::OpenMode mode) override {
    auto file = inner_.open(path, mode);
    if (!file) return fail(std::move(file.error()));
    const int handle = next_handle_++;
    files_.emplace(handle, std::move(*file));
    return fs::File(this, handle);
  }
  Result<void> rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
    return inner_.rename_exchange(a, b);
  }
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return inner_.rename_no_replace(from, to);
  }
  Result<void> unlink(const std::string& path) override { return inner_.unlink(path); }
  Result<void> mkdir(const std::string& path) override { return inner_.mkdir(path); }
  Result<fs::FileStat> stat(const std::string& path) override { return inner_.stat(path); }
  Result<void> sync_dir(const std::string& dir) override {
    ++syncs;
    return inner_.sync_dir(dir);
  }

 protected:
  Result<std::size_t> pread(int h, std::uint64_t offset, std::span<std::byte> out) override {
    return files_.at(h).read_at(offset, out);
  }
  Result<void> pwrite(int h, std::uint64_t offset, std::span<const std::byte> data) override {
    ++writes;
    return files_.at(h).write_at(offset, data);
  }
  Result<void> append(int h, std::span<const std::byte> data) override {
    ++writes;
    return files_.at(h).append(data);
  }
  Result<void> fsync(int h) override {
    ++syncs;
    return files_.at(h).sync();
  }
  Result<void> ftruncate(int h, std::uint64_t size) override { return files_.at(h).truncate(size); }
  Result<std::uint64_t> fsize(int h) override { return files_.at(h).size(); }
  Result<fs::Mapping> mmap(int h, std::size_t length, fs::MapMode mode) override {
    return files_.at(h).map(length, mode);
  }
  Result<void> close(int h) override {
    auto node = files_.extract(h);
    return node.mapped().close();
  }

 private:
  fs::FileSystem& inner_;
  std::map<int, fs::File> files_;
  int next_handle_ = 1;
};

void check(const Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

// An Insert whose body is exactly `body_bytes` long: 8 floats and a padded JSON string payload.
WalEntry<float> entry_of(std::uint64_t id, std::size_t body_bytes) {
  constexpr std::size_t kFixed = 4 + 8 + 8 + 8 * 4 + 8;  // tag, id, count, elements, text count
  std::string payload(body_bytes - kFixed, 'x');
  payload.front() = payload.back() = '"';
  return wal::Insert<float>{id, std::vector<float>(8, 0.25f), std::move(payload)};
}

struct Row {
  double ops_per_second = 0;
  double syncs_per_op = 0;
  double raw_per_second = 0;  // "full" only: one append + fsync of the same bytes, interleaved
};

// Commits of `per_commit` entries of `body_bytes` under `mode`. Under "full" every commit is
// paired with a raw append + fsync of the same number of bytes to a second file, and the two are
// timed separately, so both see the same moments of a disk shared with other work.
Row measure(const std::string& dir, SyncMode mode, std::size_t body_bytes, std::size_t per_commit) {
  const std::string db = dir + "/bench.idb";
  const std::string raw_path = dir + "/raw.bin";
  const bool full = mode == SyncMode::Full;
  CountingFs counting(fs::posix());
  auto opened = Wal::open_with_sync(counting, db, mode);
  if (!opened) check(fail(opened.error()), "open_with_sync");
  Wal wal = std::move(*opened);
  auto raw = fs::posix().open(raw_path, fs::OpenMode::Append);
  if (!raw) check(fail(raw.error()), "open");

  std::vector<WalEntry<float>> entries;
  for (std::size_t i = 0; i < per_commit; ++i) entries.push_back(entry_of(i + 1, body_bytes));
  const std::size_t commit_bytes = per_commit * (body_bytes + 8) + (per_commit > 1 ? 40 : 0);
  const std::vector<std::byte> raw_block(commit_bytes, std::byte{0x5a});
  const std::size_t max_ops = kMaxBytesPerCell / commit_bytes;

  const std::uint64_t syncs_before = counting.syncs;
  Clock::duration wal_time{}, raw_time{};
  const auto until = Clock::now() + std::chrono::duration<double>(kSecondsPerCell * (full ? 2 : 1));
  std::size_t n = 0;
  while (n < max_ops && (n % 16 != 0 || Clock::now() < until)) {
    if (full) {
      const auto t = Clock::now();
      check(raw->append(raw_block), "append");
      check(raw->sync(), "fsync");
      raw_time += Clock::now() - t;
    }
    const auto t = Clock::now();
    if (per_commit == 1) {
      check(wal.append(entries.front()), "append");
    } else {
      check(wal.append_batch(n + 1, entries), "append_batch");
    }
    wal_time += Clock::now() - t;
    ++n;
  }
  auto per_second = [n](Clock::duration d) { return static_cast<double>(n) / std::chrono::duration<double>(d).count(); };
  Row row;
  row.ops_per_second = per_second(wal_time);
  row.syncs_per_op = static_cast<double>(counting.syncs - syncs_before) / static_cast<double>(n);
  if (full) row.raw_per_second = per_second(raw_time);
  { Wal closing = std::move(wal); }
  (void)raw->close();
  (void)fs::posix().unlink(wal_path(db));
  (void)fs::posix().unlink(raw_path);
  return row;
}

std::string make_bench_dir(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::string pattern = (std::filesystem::temp_directory_path() / "dazevizer-wal-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

std::string size_name(std::size_t bytes) {
  return bytes >= 1024 ? fmt::format("{} KiB", bytes / 1024) : fmt::format("{} B", bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = make_bench_dir(argc, argv);
  const bool own_dir = argc <= 1;
  fmt::print("WAL throughput in {} (entry = record body; batch = {} entries; raw = one append + fsync of the\n"
             "same bytes to another file, interleaved with the \"full\" commits and timed apart)\n\n",
             dir, kBatchEntries);
  fmt::print("{:<7} {:>7} {:>11} {:>14} {:>11} {:>9} {:>11} {:>11} {:>14} {:>11} {:>9}\n", "mode", "entry", "appends/s",
             "fsyncs/append", "raw/s", "vs raw", "commits/s", "entries/s", "fsyncs/commit", "raw/s", "vs raw");
  for (std::size_t body : {std::size_t{100}, std::size_t{4096}}) {
    for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
      const Row single = measure(dir, mode, body, 1);
      const Row batch = measure(dir, mode, body, kBatchEntries);
      auto raw_cell = [](const Row& r) { return r.raw_per_second > 0 ? fmt::format("{:.0f}", r.raw_per_second) : ""; };
      auto ratio_cell = [](const Row& r) {
        return r.raw_per_second > 0 ? fmt::format("{:.2f}", r.ops_per_second / r.raw_per_second) : "";
      };
      fmt::print("{:<7} {:>7} {:>11.0f} {:>14.2f} {:>11} {:>9} {:>11.0f} {:>11.0f} {:>14.2f} {:>11} {:>9}\n",
                 sync_mode_name(mode), size_name(body), single.ops_per_second, single.syncs_per_op, raw_cell(single),
                 ratio_cell(single), batch.ops_per_second, batch.ops_per_second * kBatchEntries, batch.syncs_per_op,
                 raw_cell(batch), ratio_cell(batch));
    }
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
