// The flush sequence and the background compaction built on it: one cycle saves the table and only
// then clears the log; the thread waits in short steps so a stop is seen quickly, and survives failed
// and throwing cycles.
#include "storage/compaction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "storage/file_format_test_support.hpp"
#include "storage/flush.hpp"
#include "storage/wal/reader.hpp"
#include "support/forwarding_fs.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

constexpr std::string_view kLogPath = "data/db.idb.wal";
constexpr std::size_t kBareLogSize = 6;

struct Fixture {
  FaultFs fs;
  TableHandle<float> table;
  WalHandle wal;

  Fixture() {
    make_data_dir(fs);
    table = std::make_shared<LockedTable<float>>(sample_table<float>());
    auto opened = Wal::open_with_sync(fs, kDb, SyncMode::Full);
    EXPECT_TRUE(opened.has_value());
    wal = std::make_shared<LockedWal>(std::move(*opened));
    EXPECT_TRUE(wal->wal.append<float>(wal::Delete{5}).has_value());
  }

  std::size_t log_size() const { return fs.file_bytes(std::string(kLogPath)).value_or("").size(); }
};

TEST(CompactionTest, ACycleSavesTheTableThenClearsTheLog) {
  Fixture f;
  f.table->table.mark_bq_dirty();
  auto events = file_format_events([&] { run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false); });
  EXPECT_FALSE(f.table->table.bq_dirty());
  EXPECT_EQ(f.table->table.bq_signatures().size(), f.table->table.vec_pool().slot_count());
  EXPECT_EQ(f.log_size(), kBareLogSize);
  EXPECT_EQ(image(load_ok<float>(f.fs)), image(f.table->table));
  EXPECT_TRUE(contains(events, "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): data/db.idb"));
  EXPECT_TRUE(contains(events, "自动压实完成 (Auto-compaction completed): data/db.idb"));
}

TEST(CompactionTest, AFailedSaveLeavesTheLogAndIsLoggedAsAnError) {
  Fixture f;
  ASSERT_TRUE(f.fs.mkdir(kDb).has_value());  // the main file's name is taken by a directory
  const std::size_t logged = f.log_size();
  auto events = file_format_events([&] { run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false); });
  EXPECT_EQ(f.log_size(), logged);
  EXPECT_TRUE(f.wal->wal.is_open());
  EXPECT_TRUE(contains(events, "自动压实失败 (Auto-compaction failed): data/db.idb: I/O 错误 (I/O error): "));
  EXPECT_FALSE(contains(events, "自动压实完成")) << events;
}

TEST(CompactionTest, PoisonedLocksAreTakenOverWithAWarning) {
  Fixture f;
  try {
    auto guard = f.table->lock.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  try {
    auto guard = f.wal->lock.lock();
    throw std::runtime_error("logger failed");
  } catch (const std::runtime_error&) {
  }
  auto events = file_format_events([&] { run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false); });
  EXPECT_EQ(f.log_size(), kBareLogSize);
  EXPECT_TRUE(contains(events, "Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, recovering)"));
  EXPECT_TRUE(contains(events, "Compaction 线程：MemTable 互斥锁中毒，正在恢复 (Compaction thread: MemTable mutex poisoned, recovering)"));
  EXPECT_TRUE(contains(events, "Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)"));
}

// The shared flush sequence reports which step failed: a failed save leaves the log as it was, a
// failed clear comes after the files were saved.
TEST(FlushSequenceTest, ReportsTheStepThatFailed) {
  constexpr PoisonWarning kWarning{"dazevizer::storage", "unused"};
  std::uint64_t calls = 0;
  {
    Fixture f;
    const std::uint64_t before = f.fs.call_count();
    ASSERT_TRUE(save_and_clear_log(f.fs, kDb, f.table->table, *f.wal, false, kWarning).has_value());
    calls = f.fs.call_count() - before;
    EXPECT_EQ(f.log_size(), kBareLogSize);
    EXPECT_EQ(image(load_ok<float>(f.fs)), image(f.table->table));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.fs.mkdir(kDb).has_value());  // the main file's name is taken by a directory
    const std::size_t logged = f.log_size();
    const auto flushed = save_and_clear_log(f.fs, kDb, f.table->table, *f.wal, false, kWarning);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().step, FlushFailure::Step::Save);
    EXPECT_EQ(f.log_size(), logged);
    EXPECT_TRUE(f.wal->wal.is_open());
  }
  {
    Fixture f;
    // The clear makes the last four calls of the sequence: a look at the log's name, truncate, header, sync.
    f.fs.fail_call(calls - 2);
    const auto flushed = save_and_clear_log(f.fs, kDb, f.table->table, *f.wal, false, kWarning);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().step, FlushFailure::Step::ClearLog);
    EXPECT_EQ(image(load_ok<float>(f.fs)), image(f.table->table));
  }
}

// Delegates to a FaultFs and throws from rename, as a broken invariant deep inside a save would.
class ThrowingRenameFs final : public testing::ForwardingFs {
 public:
  explicit ThrowingRenameFs(FaultFs& inner) : ForwardingFs(inner) {}
  Result<void> rename(const std::string&, const std::string&) override { throw InvariantViolation("rename broke"); }
};

TEST(CompactionTest, AnExceptionInsideACycleIsLoggedAndSurvived) {
  Fixture f;
  ThrowingRenameFs throwing(f.fs);
  const std::size_t logged = f.log_size();
  auto events = file_format_events([&] { run_compaction_cycle(throwing, kDb, *f.table, *f.wal, false); });
  EXPECT_EQ(f.log_size(), logged);
  EXPECT_TRUE(contains(events, "自动压实失败 (Auto-compaction failed): data/db.idb: rename broke"));
  // The locks were released on the way out and the next cycle works.
  run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false);
  EXPECT_EQ(f.log_size(), kBareLogSize);
}

TEST(CompactionTest, TheThreadCompactsAfterItsIntervalAndStopsWhileWaiting) {
  Fixture f;
  {
    auto idle = CompactionThread::spawn<float>(f.fs, kDb, f.table, f.wal, 3600, false).value();
    EXPECT_TRUE(idle.running());
    idle.stop();  // seen within one sleep step, long before the first cycle
    EXPECT_FALSE(idle.running());
  }
  EXPECT_FALSE(f.fs.exists(kDb));
  EXPECT_GT(f.log_size(), kBareLogSize);

  auto thread = CompactionThread::spawn<float>(f.fs, kDb, f.table, f.wal, 1, false).value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.log_size() != kBareLogSize && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(f.log_size(), kBareLogSize);
  EXPECT_TRUE(f.fs.exists(kDb));
  thread.stop();
  EXPECT_FALSE(thread.running());
}

// The wait is counted in 200 ms steps; an interval too long to count means "never" in practice,
// not a wrapped-around short or negative wait that would compact back to back.
TEST(CompactionTest, IntervalsBecomeSleepStepsWithoutOverflow) {
  struct Case {
    std::uint64_t interval_secs;
    std::uint64_t steps;
  };
  const Case cases[] = {
      {0, 0},
      {1, 5},
      {std::uint64_t{1} << 61, (std::uint64_t{1} << 63) + (std::uint64_t{1} << 61)},
      {std::uint64_t{1} << 62, UINT64_MAX},
      {UINT64_MAX / 5, UINT64_MAX / 5 * 5},
      {UINT64_MAX / 5 + 1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_sleep_steps(c.interval_secs), c.steps) << c.interval_secs;
  }
}

TEST(CompactionTest, AHugeIntervalNeverCompactsAndStillStopsPromptly) {
  for (const std::uint64_t interval : {std::uint64_t{1} << 62, UINT64_MAX}) {
    SCOPED_TRACE(interval);
    Fixture f;
    auto thread = CompactionThread::spawn<float>(f.fs, kDb, f.table, f.wal, interval, false).value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    thread.stop();
    EXPECT_FALSE(f.fs.exists(kDb));
    EXPECT_GT(f.log_size(), kBareLogSize);
  }
}

// A waiter that gives its host lock up while it waits, and gets it back only a while after the lock
// it waits for is free (an interpreter whose other threads run meanwhile).
class SlowHostObserver final : public WaitObserver {
 public:
  void before_wait() noexcept override { waiting = true; }
  void after_wait() noexcept override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  std::atomic<bool> waiting{false};
};

// A thread that met the cycle's signature refresh reads the table before the save holds it: the
// save's hold would otherwise keep it waiting for a whole save on a large table.
TEST(CompactionTest, AReaderThatMetTheRefreshGoesBeforeTheSave) {
  Fixture f;
  f.table->table.mark_bq_dirty();
  SlowHostObserver observer;
  std::atomic<bool> saved_before_the_read{true};
  std::atomic<bool> cycle_started{false};
  std::thread reader;
  std::thread cycle;
  {
    auto held = f.table->lock.write();
    reader = std::thread([&] {
      ScopedWaitObserver scope(&observer);
      auto read = f.table->lock.read();
      saved_before_the_read = f.fs.exists(kDb);
    });
    while (!observer.waiting) std::this_thread::yield();
    cycle = std::thread([&] {
      cycle_started = true;
      run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false);
    });
    while (!cycle_started) std::this_thread::yield();
  }
  reader.join();
  cycle.join();
  EXPECT_FALSE(saved_before_the_read);
  EXPECT_TRUE(f.fs.exists(kDb));
}

// A log whose fsync failed may have lost acknowledged records: the cycle saves nothing and keeps it.
TEST(CompactionTest, ACycleWhoseLogWasClosedByAFaultSavesNothing) {
  Fixture f;
  f.fs.fail_call(3);  // a "full" append: the look at the log's name and the write go through, the sync fails
  ASSERT_FALSE(f.wal->wal.append<float>(wal::Delete{6}).has_value());
  ASSERT_FALSE(f.wal->wal.is_open());
  const std::size_t logged = f.log_size();
  auto events = file_format_events([&] { run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false); });
  EXPECT_FALSE(f.fs.exists(kDb));
  EXPECT_EQ(f.fs.list_dir("data"), std::vector<std::string>{"db.idb.wal"});
  EXPECT_EQ(f.log_size(), logged);
  EXPECT_TRUE(contains(events, "自动压实失败 (Auto-compaction failed): data/db.idb: "));
}

// A clean table whose log holds only records that changed nothing, the log removed under the writer: the
// cycle, which refuses what a name lost, starts no fresh log at the name, and the writer stays refused.
TEST(CompactionTest, ACycleOverALogRemovedUnderTheWriterStartsNoFreshOne) {
  Fixture f;
  f.table->table.mark_saved();
  ASSERT_TRUE(f.fs.unlink(std::string(kLogPath)).has_value());
  auto events = file_format_events([&] { run_compaction_cycle(f.fs, kDb, *f.table, *f.wal, false); });
  EXPECT_FALSE(f.fs.exists(std::string(kLogPath)));
  EXPECT_TRUE(f.wal->wal.is_open());
  EXPECT_FALSE(f.wal->wal.check_names().has_value());
  EXPECT_TRUE(contains(events, "自动压实失败 (Auto-compaction failed): data/db.idb: I/O 错误 (I/O error): "));
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
