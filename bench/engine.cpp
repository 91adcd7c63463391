// The engine's single-insert rate per sync mode and its open time, each next to its limit measured in
// the same run:
//   - "full" inserts against one raw append + fsync of the same bytes (the disk's limit), interleaved;
//   - "normal" and "off" inserts against the memory table's own insert rate, interleaved in chunks,
//     with the raw writes that the mode makes of the same record bytes ("normal": one write call per
//     record; "off": one per full 8 KiB buffer) timed alongside: table time plus write time is the
//     ceiling that no log layer over that file system can pass;
//   - batch_insert of 100,000 rows under "normal" against the memory table inserting the same rows;
//   - commits of 10-insert transactions under "full" against one raw append + fsync of the same bytes;
//   - opening a flushed database of N nodes (empty log), and the same with 100,000 log records to
//     replay, against one sequential read of the same files.
//
//   bench_engine [nodes] [directory]   (defaults: 1,000,000 nodes; a fresh temporary folder)
//
// The machine may be shared: figures are noisy, ratios hold better than absolute rates. The open
// files are in the page cache in both the open and the read, so the ratio is CPU work per byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checked.hpp"
#include "database/database.hpp"
#include "storage/file_format/save.hpp"
#include "storage/wal/entry.hpp"
#include "storage/wal/format.hpp"

namespace {

using namespace dazevizer;
using database::Database;
using database::DatabaseConfig;
using Clock = std::chrono::steady_clock;
using bench::checked;
using bench::seconds;

constexpr std::uint64_t kInsertDim = 384;
constexpr std::uint64_t kOpenDim = 16;
constexpr std::uint64_t kReplayRecords = 100'000;
constexpr double kSecondsPerMode = 1.0;
constexpr std::uint64_t kChunk = 64;
constexpr std::uint64_t kBatchRows = 100'000;
constexpr int kBatchRounds = 3;
constexpr std::uint64_t kTxOps = 10;

std::vector<float> vector_of(std::uint64_t n, std::uint64_t dim) {
  std::vector<float> v(dim);
  for (std::uint64_t k = 0; k < dim; ++k) v[k] = static_cast<float>((n * 31 + k * 7) % 97) / 97.0f + 0.01f;
  return v;
}

json::Value small_payload(std::uint64_t n) { return json::Value{{"n", n}, {"tag", "bench"}}; }

std::unique_ptr<Database<float>> open_db(const std::string& path, std::uint64_t dim, storage::SyncMode sync) {
  DatabaseConfig config;
  config.dim = dim;
  config.sync_mode = sync;
  return checked(Database<float>::open_with_config(path, config), "open");
}

struct InsertRow {
  double engine_per_second = 0;
  double limit_per_second = 0;      // raw append + fsync ("full") or the memory table's inserts
  double ceiling_per_second = 0;    // buffered modes: the table's inserts plus the mode's raw writes
  double log_write_per_second = 0;  // batches: rows whose log bytes one raw append puts in a fresh file
};

// "full": each insert is paired with a raw append + fsync of one record's bytes to another file.
InsertRow measure_full(const std::string& dir) {
  auto db = open_db(dir + "/full.idb", kInsertDim, storage::SyncMode::Full);
  const std::size_t record_bytes = kInsertDim * 4 + 80;
  const std::vector<std::byte> block(record_bytes, std::byte{0x5a});
  auto raw = checked(storage::fs::posix().open(dir + "/raw.bin", storage::fs::OpenMode::Append), "open raw");
  Clock::duration engine{}, limit{};
  std::uint64_t n = 0;
  for (const auto until = Clock::now() + std::chrono::duration<double>(kSecondsPerMode); Clock::now() < until; ++n) {
    auto t = Clock::now();
    checked(raw.append(block), "append");
    checked(raw.sync(), "fsync");
    limit += Clock::now() - t;
    const auto v = vector_of(n, kInsertDim);
    t = Clock::now();
    checked(db->insert(v, small_payload(n)), "insert");
    engine += Clock::now() - t;
  }
  return {n / seconds(engine), n / seconds(limit)};
}

// "normal" / "off": chunks of engine inserts alternate with chunks of memory-table inserts.
InsertRow measure_buffered(const std::string& dir, storage::SyncMode mode) {
  auto db = open_db(dir + "/" + std::string(storage::sync_mode_name(mode)) + ".idb", kInsertDim, mode);
  storage::MemTable<float> table(kInsertDim);
  const std::string record_payload = *json::to_compact(small_payload(0));
  const auto record_bytes = checked(storage::record_size(storage::WalEntry<float>(storage::wal::Insert<float>{
                                        .id = 1, .vector = vector_of(0, kInsertDim), .payload = record_payload})),
                                    "record size");
  const std::vector<std::byte> record(record_bytes, std::byte{0x5a});
  const std::vector<std::byte> full_buffer(storage::wal_format::kBufferSize, std::byte{0x5a});
  auto raw = checked(storage::fs::posix().open(dir + "/raw-" + std::string(storage::sync_mode_name(mode)) + ".bin",
                                               storage::fs::OpenMode::Append),
                     "open raw");
  std::size_t buffered = 0;
  Clock::duration engine{}, limit{}, writes{};
  std::uint64_t n = 0;
  for (const auto until = Clock::now() + std::chrono::duration<double>(kSecondsPerMode); Clock::now() < until;) {
    std::vector<std::vector<float>> vectors;
    for (std::uint64_t i = 0; i < kChunk; ++i) vectors.push_back(vector_of(n + i, kInsertDim));
    auto t = Clock::now();
    for (std::uint64_t i = 0; i < kChunk; ++i) checked(db->insert(vectors[i], small_payload(n + i)), "insert");
    engine += Clock::now() - t;
    t = Clock::now();
    for (std::uint64_t i = 0; i < kChunk; ++i) {
      checked(table.insert_with_id(n + i + 1, vectors[i], small_payload(n + i)), "memtable insert");
    }
    limit += Clock::now() - t;
    t = Clock::now();
    for (std::uint64_t i = 0; i < kChunk; ++i) {
      if (mode == storage::SyncMode::Normal) {
        checked(raw.append(record), "append");
      } else if ((buffered += record.size()) > full_buffer.size()) {
        checked(raw.append(full_buffer), "append");
        buffered = record.size();
      }
    }
    writes += Clock::now() - t;
    n += kChunk;
  }
  return {n / seconds(engine), n / seconds(limit), n / seconds(limit + writes)};
}

// batch_insert of kBatchRows rows into a fresh "normal" database, against the memory table's inserts
// of the same rows and against one raw append of the log's bytes to a fresh file (kept until the
// engine has written its own, so both land in newly allocated page cache). Rounds alternate the
// three; the best round of each counts.
InsertRow measure_batch(const std::string& dir) {
  InsertRow best;
  std::uint64_t log_size = kBatchRows * (kInsertDim * 4 + 60);  // the first round's estimate
  for (int round = 0; round < kBatchRounds; ++round) {
    const std::string path = fmt::format("{}/batch{}.idb", dir, round);
    const std::string raw_path = dir + "/raw_batch.bin";
    std::vector<std::vector<float>> vectors;
    std::vector<json::Value> payloads;
    std::vector<json::Value> table_payloads;
    vectors.reserve(kBatchRows);
    payloads.reserve(kBatchRows);
    table_payloads.reserve(kBatchRows);
    for (std::uint64_t n = 0; n < kBatchRows; ++n) {
      vectors.push_back(vector_of(n, kInsertDim));
      payloads.push_back(small_payload(n));
      table_payloads.push_back(small_payload(n));
    }
    {
      storage::MemTable<float> table(kInsertDim);
      const auto t = Clock::now();
      for (std::uint64_t n = 0; n < kBatchRows; ++n) {
        checked(table.insert_with_id(n + 1, vectors[n], std::move(table_payloads[n])), "memtable insert");
      }
      best.limit_per_second = std::max(best.limit_per_second, kBatchRows / seconds(Clock::now() - t));
    }
    {
      const std::vector<std::byte> log_bytes(log_size, std::byte{0x5a});
      auto raw = checked(storage::fs::posix().open(raw_path, storage::fs::OpenMode::CreateTruncate), "open raw");
      const auto t = Clock::now();
      checked(raw.append(log_bytes), "append");
      best.log_write_per_second = std::max(best.log_write_per_second, kBatchRows / seconds(Clock::now() - t));
    }
    auto db = open_db(path, kInsertDim, storage::SyncMode::Normal);
    const auto t = Clock::now();
    checked(db->batch_insert(std::move(vectors), std::move(payloads)), "batch_insert");
    best.engine_per_second = std::max(best.engine_per_second, kBatchRows / seconds(Clock::now() - t));
    db.reset();
    log_size = std::filesystem::file_size(path + ".wal");
    for (const char* suffix : {"", ".wal", ".lock"}) std::filesystem::remove(path + suffix);
    std::filesystem::remove(raw_path);
  }
  return best;
}

// "full": each commit of kTxOps inserts is paired with a raw append + fsync of as many bytes.
InsertRow measure_transactions(const std::string& dir) {
  auto db = open_db(dir + "/tx.idb", kInsertDim, storage::SyncMode::Full);
  const std::vector<std::byte> block(kTxOps * (kInsertDim * 4 + 80), std::byte{0x5a});
  auto raw = checked(storage::fs::posix().open(dir + "/raw_tx.bin", storage::fs::OpenMode::Append), "open raw");
  Clock::duration engine{}, limit{};
  std::uint64_t commits = 0;
  for (const auto until = Clock::now() + std::chrono::duration<double>(kSecondsPerMode); Clock::now() < until; ++commits) {
    auto t = Clock::now();
    checked(raw.append(block), "append");
    checked(raw.sync(), "fsync");
    limit += Clock::now() - t;
    database::TxBuilder<float> tx;
    for (std::uint64_t i = 0; i < kTxOps; ++i) {
      const std::uint64_t n = commits * kTxOps + i;
      tx.insert(vector_of(n, kInsertDim), small_payload(n));
    }
    t = Clock::now();
    checked(db->commit_ops(std::move(tx).take()), "commit");
    engine += Clock::now() - t;
  }
  return {commits / seconds(engine), commits / seconds(limit)};
}

// Reads every byte of the files once, sequentially; returns the seconds taken.
double sequential_read(const std::vector<std::string>& files) {
  std::vector<char> buffer(1 << 20);
  const auto t = Clock::now();
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return seconds(Clock::now() - t);
}

std::vector<std::string> existing(const std::string& path, std::initializer_list<const char*> suffixes) {
  std::vector<std::string> files;
  for (const char* s : suffixes) {
    if (std::filesystem::exists(path + s)) files.push_back(path + s);
  }
  return files;
}

std::uint64_t total_bytes(const std::vector<std::string>& files) {
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  return bytes;
}

// A flushed database of `nodes` nodes written through the memory table and the flush.
void build_flushed(const std::string& path, std::uint64_t nodes) {
  storage::MemTable<float> table(kOpenDim);
  checked(table.try_reserve_for_insert(nodes), "reserve");
  for (std::uint64_t n = 1; n <= nodes; ++n) checked(table.insert_with_id(n, vector_of(n, kOpenDim), small_payload(n)), "insert");
  storage::file_format::SavedMainFile saved_main;
  checked(storage::file_format::save<float>(storage::fs::posix(), table, path, false,
                                            [] { return Result<storage::file_format::Placements>{}; }, saved_main),
          "save");
}

struct OpenRow {
  double open_seconds = 0;
  double read_seconds = 0;
  std::uint64_t bytes = 0;
};

OpenRow measure_open(const std::string& path, std::uint64_t expected_nodes) {
  const auto files = existing(path, {"", ".vec", ".flush_ok", ".wal"});
  OpenRow row;
  row.bytes = total_bytes(files);
  (void)sequential_read(files);  // both start from the page cache
  row.read_seconds = sequential_read(files);
  const auto t = Clock::now();
  auto db = open_db(path, kOpenDim, storage::SyncMode::Normal);
  row.open_seconds = seconds(Clock::now() - t);
  if (db->node_count() != expected_nodes) {
    std::fprintf(stderr, "opened %llu nodes, expected %llu\n", static_cast<unsigned long long>(db->node_count()),
                 static_cast<unsigned long long>(expected_nodes));
    std::exit(1);
  }
  return row;  // dropped without a flush: the log keeps its records for the next measurement
}

std::string make_dir(int argc, char** argv) {
  if (argc > 2) return argv[2];
  std::string pattern = (std::filesystem::temp_directory_path() / "dazevizer-engine-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::string dir = make_dir(argc, argv);
  fmt::print("Engine single inserts ({}-d f32, small payloads) and opens, in {}\n\n", kInsertDim, dir);

  fmt::print("{:<8} {:>12} {:>22} {:>8} {:>14} {:>8}\n", "mode", "inserts/s", "limit/s", "ratio", "table+write/s",
             "ceiling");
  const InsertRow full = measure_full(dir);
  fmt::print("{:<8} {:>12.0f} {:>14.0f} (fsync) {:>8.2f}\n", "full", full.engine_per_second, full.limit_per_second,
             full.engine_per_second / full.limit_per_second);
  double worst_buffered = 1e9;
  for (auto mode : {storage::SyncMode::Normal, storage::SyncMode::Off}) {
    const InsertRow row = measure_buffered(dir, mode);
    const double ratio = row.engine_per_second / row.limit_per_second;
    worst_buffered = std::min(worst_buffered, ratio);
    fmt::print("{:<8} {:>12.0f} {:>14.0f} (table) {:>8.2f} {:>14.0f} {:>8.2f}\n", storage::sync_mode_name(mode),
               row.engine_per_second, row.limit_per_second, ratio, row.ceiling_per_second,
               row.ceiling_per_second / row.limit_per_second);
  }

  const InsertRow batch = measure_batch(dir);
  fmt::print("\n{:<22} {:>12} {:>22} {:>8}\n", "transactions", "rows/s", "limit/s", "ratio");
  fmt::print("{:<22} {:>12.0f} {:>14.0f} (table) {:>8.2f}\n", "batch_insert 100k", batch.engine_per_second,
             batch.limit_per_second, batch.engine_per_second / batch.limit_per_second);
  // The batch cannot beat the table's inserts followed by the write of its log bytes.
  const double table_then_log = 1.0 / (1.0 / batch.limit_per_second + 1.0 / batch.log_write_per_second);
  fmt::print("{:<22} {:>12} {:>14.0f} (write) {:>8.2f}   (table + log write: {:.0f} rows/s)\n", "  log bytes, raw", "",
             batch.log_write_per_second, batch.engine_per_second / table_then_log, table_then_log);
  const InsertRow tx = measure_transactions(dir);
  fmt::print("{:<22} {:>12.0f} {:>14.0f} (fsync) {:>8.2f}   (commits/s of {} inserts)\n", "commit, full",
             tx.engine_per_second, tx.limit_per_second, tx.engine_per_second / tx.limit_per_second, kTxOps);

  const std::string path = dir + "/open.idb";
  const auto build_start = Clock::now();
  build_flushed(path, nodes);
  { auto db = open_db(path, kOpenDim, storage::SyncMode::Normal); }  // writes the fresh log header
  fmt::print("\nOpen of {} nodes ({}-d, built in {:.1f} s)\n", nodes, kOpenDim, seconds(Clock::now() - build_start));
  fmt::print("{:<24} {:>10} {:>10} {:>12} {:>8}\n", "case", "MiB", "open s", "seq read s", "ratio");
  const OpenRow flushed = measure_open(path, nodes);
  fmt::print("{:<24} {:>10.1f} {:>10.3f} {:>12.3f} {:>8.1f}\n", "flushed, empty log", flushed.bytes / 1048576.0,
             flushed.open_seconds, flushed.read_seconds, flushed.open_seconds / flushed.read_seconds);
  {
    auto db = open_db(path, kOpenDim, storage::SyncMode::Off);
    for (std::uint64_t n = 1; n <= kReplayRecords; ++n) {
      checked(db->insert(vector_of(n, kOpenDim), small_payload(n)), "insert");
    }
  }  // dropped without close: the records wait in the log
  const OpenRow replay = measure_open(path, nodes + kReplayRecords);
  fmt::print("{:<24} {:>10.1f} {:>10.3f} {:>12.3f} {:>8.1f}\n", "100k records to replay", replay.bytes / 1048576.0,
             replay.open_seconds, replay.read_seconds, replay.open_seconds / replay.read_seconds);

  if (argc <= 2) std::filesystem::remove_all(dir);
  fmt::print(
      "\nratios: full/fsync {:.2f}, worst buffered/table {:.2f}, batch/table {:.2f}, commit/fsync {:.2f}, open/read {:.1f} "
      "(flushed) {:.1f} (replay)\n",
             full.engine_per_second / full.limit_per_second, worst_buffered,
             batch.engine_per_second / batch.limit_per_second, tx.engine_per_second / tx.limit_per_second,
             flushed.open_seconds / flushed.read_seconds, replay.open_seconds / replay.read_seconds);
  return 0;
}
