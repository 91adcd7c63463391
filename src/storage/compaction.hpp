// Background compaction: a thread that, every `interval_secs` seconds, refreshes the memory table's
// sign signatures, saves the table with the flush's save and then clears the write-ahead log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"
#include "storage/fs/fs.hpp"
#include "storage/shared.hpp"

namespace dazevizer::storage {

inline constexpr std::string_view kCompactionTarget = "dazevizer::storage::compaction";

// Owns one running compaction thread; destroying it (or stop()) asks the thread to end and joins it.
// A stop request is seen within one 200 ms sleep step while waiting, or after a running cycle ends.
// Not thread-safe: one owner (the engine's compaction slot).
class CompactionThread {
 public:
  // Starts the thread. The first cycle runs one full interval later. `fs` must outlive the thread.
  // Errors: Io when the operating system refuses to start a thread.
  template <class T>
  static Result<CompactionThread> spawn(fs::FileSystem& fs, std::string db_path, TableHandle<T> table, WalHandle wal,
                                std::uint64_t interval_secs, bool single_file);

  CompactionThread(CompactionThread&&) noexcept = default;
  CompactionThread& operator=(CompactionThread&& other) noexcept;
  CompactionThread(const CompactionThread&) = delete;
  CompactionThread& operator=(const CompactionThread&) = delete;
  ~CompactionThread() { stop(); }

  // Sets the stop flag and waits for the thread to end. Idempotent.
  void stop() noexcept;
  bool running() const noexcept { return handle_.joinable(); }

 private:
  CompactionThread(std::shared_ptr<std::atomic<bool>> stop_flag, std::thread handle)
      : stop_flag_(std::move(stop_flag)), handle_(std::move(handle)) {}

  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread handle_;
};

// The 200 ms sleep steps that make up one interval of `interval_secs` seconds (five per second). An
// interval too long to count saturates at the largest count, which is never reached in practice.
std::uint64_t compaction_sleep_steps(std::uint64_t interval_secs) noexcept;

// One compaction cycle, as the thread runs it: signatures under one hold of the write lock, then the
// save and, only after it succeeded, the log clear under a second hold, taken once the threads that
// met the first hold have had their turn (200 ms at most). Failures are logged, never
// returned; an exception from inside the cycle is caught and logged so the thread survives it.
template <class T>
void run_compaction_cycle(fs::FileSystem& fs, const std::string& db_path, LockedTable<T>& table, LockedWal& wal,
                          bool single_file) noexcept;

}  // namespace dazevizer::storage
