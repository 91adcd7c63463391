#include "storage/compaction.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "log.hpp"
#include "storage/flush.hpp"

namespace dazevizer::storage {

namespace {

constexpr auto kSleepStep = std::chrono::milliseconds(200);
// The longest a cycle holds its save back for the threads that met its signature refresh: long enough
// for a handful of host threads to get their interpreter lock back in turn.
constexpr auto kWaitersLetInLimit = std::chrono::milliseconds(200);

constexpr PoisonWarning kTablePoisonedAtRefresh{
    kCompactionTarget, "Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, recovering)"};
constexpr PoisonWarning kTablePoisonedAtSave{
    kCompactionTarget, "Compaction 线程：MemTable 互斥锁中毒，正在恢复 (Compaction thread: MemTable mutex poisoned, recovering)"};
constexpr PoisonWarning kLogPoisoned{kCompactionTarget,
                                     "Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)"};

template <class T>
void refresh_signatures(LockedTable<T>& shared) {
  auto guard = shared.write(kTablePoisonedAtRefresh);
  shared.table.refresh_bq_signatures();
}

template <class T>
void save_and_clear(fs::FileSystem& fs, const std::string& db_path, LockedTable<T>& shared, LockedWal& wal,
                    bool single_file) {
  auto table_guard = shared.write(kTablePoisonedAtSave);
  log::info(kCompactionTarget, "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): {}",
            db_path);
  auto flushed = save_and_clear_log(fs, db_path, shared.table, wal, single_file, kLogPoisoned);
  if (!flushed && flushed.error().step != FlushFailure::Step::ClearLog) {
    log::error(kCompactionTarget, "自动压实失败 (Auto-compaction failed): {}: {}", db_path,
               flushed.error().error.display());
    return;
  }
  if (!flushed) {
    // The data are durable in the saved files already; a log that cannot be reset stays closed and
    // every later write fails with WalClosed until the database is opened again.
    log::error(kCompactionTarget, "自动压实后清空 WAL 失败 (Clearing the WAL after auto-compaction failed): {}: {}",
               db_path, flushed.error().error.display());
    return;
  }
  log::debug(kCompactionTarget, "自动压实完成 (Auto-compaction completed): {}", db_path);
}

constexpr std::uint64_t kStepsPerSecond = 1000 / kSleepStep.count();
static_assert(kStepsPerSecond * kSleepStep.count() == 1000, "a second is a whole number of sleep steps");

// Waits one interval in sleep steps; false when the stop flag was seen. The steps are counted, not
// converted to a duration, so no interval can overflow into a short or negative wait.
bool wait_interval(const std::atomic<bool>& stop, std::uint64_t interval_secs) {
  const std::uint64_t steps = compaction_sleep_steps(interval_secs);
  for (std::uint64_t step = 0; step < steps; ++step) {
    if (stop.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(kSleepStep);
  }
  return !stop.load(std::memory_order_acquire);
}

}  // namespace

std::uint64_t compaction_sleep_steps(std::uint64_t interval_secs) noexcept {
  std::uint64_t steps = 0;
  if (__builtin_mul_overflow(interval_secs, kStepsPerSecond, &steps)) return UINT64_MAX;
  return steps;
}

template <class T>
void run_compaction_cycle(fs::FileSystem& fs, const std::string& db_path, LockedTable<T>& table, LockedWal& wal,
                          bool single_file) noexcept {
  // An exception escaping the thread would end the process; a failed cycle is survived instead.
  try {
    refresh_signatures(table);
    table.lock.let_waiters_in(kWaitersLetInLimit);
    save_and_clear(fs, db_path, table, wal, single_file);
  } catch (const std::exception& e) {
    log::error(kCompactionTarget, "自动压实失败 (Auto-compaction failed): {}: {}", db_path, e.what());
  } catch (...) {
    log::error(kCompactionTarget, "自动压实失败 (Auto-compaction failed): {}: unknown exception", db_path);
  }
}

template <class T>
Result<CompactionThread> CompactionThread::spawn(fs::FileSystem& fs, std::string db_path, TableHandle<T> table,
                                                 WalHandle wal, std::uint64_t interval_secs, bool single_file) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread handle([&fs, db_path = std::move(db_path), table = std::move(table), wal = std::move(wal),
                        interval_secs, single_file, stop] {
      while (wait_interval(*stop, interval_secs)) run_compaction_cycle(fs, db_path, *table, *wal, single_file);
    });
    return CompactionThread(std::move(stop), std::move(handle));
  } catch (const std::system_error& e) {
    const int os_errno = e.code().value();
    return fail(IlvarenError::io(
        fmt::format("无法启动压缩线程 (Cannot start the compaction thread): {} (os error {})", std::strerror(os_errno), os_errno),
        os_errno));
  }
}

CompactionThread& CompactionThread::operator=(CompactionThread&& other) noexcept {
  if (this != &other) {
    stop();
    stop_flag_ = std::move(other.stop_flag_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void CompactionThread::stop() noexcept {
  if (stop_flag_) stop_flag_->store(true, std::memory_order_release);
  if (handle_.joinable()) handle_.join();
}

#define DAZEVIZER_COMPACTION_INSTANTIATE(T)                                                                        \
  template Result<CompactionThread> CompactionThread::spawn<T>(fs::FileSystem&, std::string, TableHandle<T>,       \
                                                               WalHandle, std::uint64_t, bool);                   \
  template void run_compaction_cycle<T>(fs::FileSystem&, const std::string&, LockedTable<T>&, LockedWal&, bool) noexcept;

DAZEVIZER_COMPACTION_INSTANTIATE(f16)
DAZEVIZER_COMPACTION_INSTANTIATE(float)
DAZEVIZER_COMPACTION_INSTANTIATE(std::uint64_t)

#undef DAZEVIZER_COMPACTION_INSTANTIATE

}  // namespace dazevizer::storage
