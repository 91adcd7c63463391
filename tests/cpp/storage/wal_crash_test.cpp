// Crash safety of the log: a fault or a power cut at every file-system call of a workload, and
// every way of cutting or damaging the tail of a log.
#include <gtest/gtest.h>

#include <optional>

#include "storage/wal_test_support.hpp"

namespace dazevizer::storage::wal_test {
namespace {

// One append (a single entry) or one batch.
struct Step {
  SyncMode mode;
  bool batch;
  std::uint64_t tx_id;
  Entries entries;
};

// Single appends and batches of every shape: small, larger than the buffer, empty, a run of
// records that overflows the buffer together, one so large that it goes out in several writes.
std::vector<Step> workload(const std::vector<SyncMode>& modes) {
  std::vector<Step> steps = {
      {SyncMode::Full, false, 0, {insert(1)}},
      {SyncMode::Full, true, 101, {insert(2), wal::Link{2, 1, "knows", 0.5f}, wal::UpdatePayload{1, R"({"v":2})"}}},
      {SyncMode::Full, false, 0, {insert(3, 9000)}},
      {SyncMode::Full, true, 102, {}},
      {SyncMode::Full, false, 0, {wal::UnlinkLabel{2, 1, "knows"}}},
      {SyncMode::Full, true, 103, {insert(4, 4000), insert(5, 4000), wal::UpdateVector<float>{4, {1.0f, 2.0f}}}},
      {SyncMode::Full, false, 0, {wal::Delete{2}}},
      {SyncMode::Full, true, 104, {wal::Unlink{1, 3}}},
      {SyncMode::Full, true, 105, {insert(9, 300'000), insert(10, 300'000), insert(11, 300'000)}},
      {SyncMode::Full, false, 0, {insert(6)}},
      {SyncMode::Full, false, 0, {insert(7, 5000)}},
      {SyncMode::Full, false, 0, {insert(8, 5000)}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].mode = modes[i % modes.size()];
  return steps;
}

struct Workload {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Workload> workloads() {
  using enum SyncMode;
  return {
      {"full", workload({Full})},
      {"normal", workload({Normal})},
      {"off", workload({Off})},
      {"mixed", workload({Off, Off, Normal, Off, Full, Off, Off, Full, Off, Normal, Off})},
  };
}

struct Outcome {
  std::vector<Entries> acked;        // the units reported as written, in order
  std::size_t forced = 0;            // how many of them a "full" sync has forced
  std::optional<Entries> first_failed;  // the unit of the first failure
  std::uint64_t calls_at_close = 0;  // calls made before the Wal was dropped
};

// With `may_close`, any failure may leave the writer closed (a power cut also stops the cut-back of
// a failed write); otherwise the one injected failure is Io, and once the writer is closed every
// later write fails with WalClosed.
Outcome run(fs::FaultFs& fs, const std::vector<Step>& steps, bool may_close) {
  Outcome out;
  std::optional<Wal> wal;
  if (auto opened = Wal::open_with_sync(fs, kDb, steps.front().mode)) wal.emplace(std::move(*opened));
  for (const auto& step : steps) {
    if (!wal) break;
    wal->set_sync_mode(step.mode);
    const bool closed_before = !wal->is_open();
    auto r = step.batch ? wal->append_batch<float>(step.tx_id, step.entries) : wal->append(step.entries.front());
    if (r) {
      out.acked.push_back(step.entries);
      if (step.mode == SyncMode::Full) out.forced = out.acked.size();
    } else if (!out.first_failed) {
      out.first_failed = step.entries;
    }
    if (!r && !may_close && !closed_before) {
      // The injected Io; it closes the writer only when it struck an fsync, which may have dropped
      // the write-back of acknowledged records: force() must then refuse to vouch for them.
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      if (!wal->is_open()) {
        auto forced = wal->force();
        EXPECT_TRUE(!forced && forced.error().kind() == ErrorKind::WalClosed);
      }
    }
    if (closed_before) {
      EXPECT_TRUE(!r && r.error().kind() == ErrorKind::WalClosed);
    }
  }
  out.calls_at_close = fs.call_count();
  return out;
}

// The recovered entries are the first m of `units`, whole, for some m >= at_least.
void expect_unit_prefix(const Entries& recovered, const std::vector<Entries>& units, std::size_t at_least) {
  Entries prefix;
  for (std::size_t m = 0; m <= units.size(); ++m) {
    if (m > 0) prefix.insert(prefix.end(), units[m - 1].begin(), units[m - 1].end());
    if (m >= at_least && prefix == recovered) return;
  }
  ADD_FAILURE() << "recovered " << ::testing::PrintToString(recovered) << "\nis not a prefix of at least " << at_least
                << " of the units " << ::testing::PrintToString(units);
}

constexpr std::size_t kTornPrefixes[] = {0, 5, 3000};

// The number of calls the workload makes when nothing fails.
std::uint64_t calls_of(const std::vector<Step>& steps) {
  fs::FaultFs fs;
  make_data_dir(fs);
  const auto base = fs.call_count();
  const Outcome o = run(fs, steps, false);
  EXPECT_EQ(o.acked.size(), steps.size());
  return fs.call_count() - base;
}

TEST(WalCrashTest, FailingAnyCallLosesNothingAcknowledgedAndKeepsNothingFailed) {
  for (const auto& w : workloads()) {
    const std::uint64_t calls = calls_of(w.steps);
    for (std::uint64_t k = 1; k <= calls; ++k) {
     for (std::size_t torn : kTornPrefixes) {
      SCOPED_TRACE(::testing::Message() << w.name << " workload, failing call " << k << " torn after " << torn);
      fs::FaultFs fs;
      make_data_dir(fs);
      const auto base = fs.call_count();
      fs.fail_call(k, torn);
      const Outcome o = run(fs, w.steps, false);
      const bool hit_at_close = o.calls_at_close - base < k;
      auto got = read_back(fs);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      // Without a power cut every acknowledged unit is in the file, unless the fault struck the
      // final write-out of records that "off" had only buffered.
      expect_unit_prefix(got->entries, o.acked, hit_at_close ? o.forced : o.acked.size());
      // A failed write leaves no partial record behind.
      EXPECT_EQ(got->committed_end, log_size(fs));
      // Nor does it come back after a power cut, whatever part of the unforced tail survives.
      fs.power_cut(kTornPrefixes[k % std::size(kTornPrefixes)]);
      auto after_cut = read_back(fs);
      ASSERT_TRUE(after_cut.has_value()) << after_cut.error().display();
      expect_unit_prefix(after_cut->entries, o.acked, o.forced);
     }
    }
  }
}

TEST(WalCrashTest, PowerCutAtAnyCallKeepsEveryForcedUnitAndTheLogStaysAppendable) {
  for (const auto& w : workloads()) {
    const std::uint64_t calls = calls_of(w.steps);
    for (std::uint64_t k = 1; k <= calls + 1; ++k) {
     for (std::size_t kept : kTornPrefixes) {
      SCOPED_TRACE(::testing::Message() << w.name << " workload, power cut at call " << k << " keeping " << kept
                                      << " unforced bytes");
      fs::FaultFs fs;
      make_data_dir(fs);
      fs.power_cut_at_call(k);
      const Outcome o = run(fs, w.steps, true);
      fs.reboot(kept);
      auto got = read_back(fs);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      // The unit in flight when the power went may or may not have reached the disk: nobody saw
      // its outcome. Every forced unit is there.
      std::vector<Entries> possible = o.acked;
      if (o.first_failed) possible.push_back(*o.first_failed);
      expect_unit_prefix(got->entries, possible, o.forced);

      // What the engine does at the next open: cut at the committed end, force, append again.
      if (fs.exists(kLog)) {
        auto file = fs.open(kLog, fs::OpenMode::ReadWrite);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->truncate(got->committed_end).has_value());
        ASSERT_TRUE(file->sync().has_value());
      }
      {
        auto wal = Wal::open_with_sync(fs, kDb, SyncMode::Full);
        ASSERT_TRUE(wal.has_value());
        ASSERT_TRUE(wal->append<float>(wal::Delete{999}).has_value());
      }
      fs.power_cut();
      auto again = read_back(fs);
      ASSERT_TRUE(again.has_value());
      Entries expected = got->entries;
      expected.push_back(wal::Delete{999});
      EXPECT_EQ(again->entries, expected);
     }
    }
  }
}

// Clearing is cut short at every call: the log is then either what it was or a bare header,
// never a torn header that would block the next open.
TEST(WalCrashTest, PowerCutWhileClearingLeavesTheOldLogOrAnEmptyOne) {
  const Entries old = {insert(1), wal::Delete{2}};
  for (std::uint64_t k = 1; k <= 8; ++k) {
    for (std::size_t kept : kTornPrefixes) {
      SCOPED_TRACE(::testing::Message() << "power cut at call " << k << " keeping " << kept);
      fs::FaultFs fs;
      make_data_dir(fs);
      fs.set_file_bytes(kLog, header() + records(old));
      auto wal = Wal::open_with_sync(fs, kDb, SyncMode::Full);
      ASSERT_TRUE(wal.has_value());
      fs.power_cut_at_call(k);
      const bool cleared = wal->clear().has_value();
      fs.reboot(kept);
      auto got = read_back(fs);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      if (cleared) {
        EXPECT_EQ(got->entries, Entries{});
      } else {
        EXPECT_TRUE(got->entries == old || got->entries.empty());
      }
    }
  }
}

// A log of committed units, each remembered with the offsets of its records.
struct Unit {
  Entries entries;
  std::vector<std::size_t> record_starts;
  std::size_t end = 0;
};

struct LogImage {
  std::string bytes;
  std::vector<Unit> units;
};

LogImage sample_log() {
  const std::vector<std::pair<std::optional<std::uint64_t>, Entries>> plan = {
      {std::nullopt, {insert(1)}},
      {7, {insert(2), wal::Link{2, 1, "knows", 0.5f}}},
      {std::nullopt, {wal::Delete{9}}},
      {8, {insert(3, 600), wal::UpdateVector<float>{3, {1.0f, 2.0f, 3.0f}}}},
      {std::nullopt, {insert(4, 300)}},
      {9, {}},
      {std::nullopt, {wal::UnlinkLabel{1, 2, "knows"}}},
  };
  LogImage log{header(), {}};
  auto add = [&](Unit& unit, const Entry& e) {
    unit.record_starts.push_back(log.bytes.size());
    log.bytes += record(e);
  };
  for (const auto& [tx, entries] : plan) {
    Unit unit{entries, {}, 0};
    if (tx) add(unit, wal::TxBegin{*tx});
    for (const auto& e : entries) add(unit, e);
    if (tx) add(unit, wal::TxCommit{*tx});
    unit.end = log.bytes.size();
    log.units.push_back(std::move(unit));
  }
  return log;
}

// The entries and the end of the units that lie wholly before `offset`.
std::pair<Entries, std::size_t> committed_before(const LogImage& log, std::size_t offset) {
  Entries entries;
  std::size_t end = wal_format::kHeaderSize;
  for (const auto& unit : log.units) {
    if (unit.end > offset) break;
    entries.insert(entries.end(), unit.entries.begin(), unit.entries.end());
    end = unit.end;
  }
  return {entries, end};
}

void expect_recovers(const std::string& bytes, const std::pair<Entries, std::size_t>& expected) {
  fs::FaultFs fs;
  make_data_dir(fs);
  fs.set_file_bytes(kLog, bytes);
  auto got = read_back(fs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->entries, expected.first);
  EXPECT_EQ(got->committed_end, expected.second);
}

TEST(WalCrashTest, CutAtEveryByteOfTheTailRecoversTheCommittedPrefix) {
  const LogImage log = sample_log();
  for (std::size_t cut = log.units[2].record_starts.front(); cut <= log.bytes.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    expect_recovers(log.bytes.substr(0, cut), committed_before(log, cut));
  }
}

TEST(WalCrashTest, DamageToAnyByteOfTheTailStopsBeforeTheDamagedRecord) {
  ::testing::internal::CaptureStdout();  // one error event per damaged copy
  const LogImage log = sample_log();
  std::vector<std::size_t> starts;
  for (const auto& unit : log.units) starts.insert(starts.end(), unit.record_starts.begin(), unit.record_starts.end());
  for (std::size_t at = log.units[2].record_starts.front(); at < log.bytes.size(); ++at) {
    const std::size_t record_start = *std::prev(std::upper_bound(starts.begin(), starts.end(), at));
    for (unsigned mask : {0x01u, 0x80u, 0xffu}) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " xor " << mask);
      std::string damaged = log.bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      expect_recovers(damaged, committed_before(log, record_start));
    }
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace dazevizer::storage::wal_test
