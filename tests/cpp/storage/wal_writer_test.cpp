#include <gtest/gtest.h>

#include "storage/wal_test_support.hpp"

namespace dazevizer::storage::wal_test {
namespace {

class WalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { make_data_dir(fs); }

  Wal open(SyncMode mode) {
    auto wal = Wal::open_with_sync(fs, kDb, mode);
    EXPECT_TRUE(wal.has_value());
    return std::move(*wal);
  }

  Entries recovered() {
    auto r = read_back(fs);
    EXPECT_TRUE(r.has_value());
    return r ? r->entries : Entries{};
  }

  fs::FaultFs fs;
};

TEST_F(WalWriterTest, OpeningWritesTheHeaderOnlyIntoAMissingOrEmptyLog) {
  { Wal wal = open(SyncMode::Normal); }
  // The new file and its header are forced: a power cut can leave neither a missing nor a torn log.
  fs.power_cut();
  EXPECT_EQ(fs.file_bytes(kLog), header());

  fs.set_file_bytes(kLog, "");
  { Wal wal = open(SyncMode::Full); }
  EXPECT_EQ(fs.file_bytes(kLog), header());

  // A non-empty log, with a header or without, is appended to as it is.
  for (const std::string& existing : {header() + record(wal::Delete{1}), record(wal::Delete{1})}) {
    fs.set_file_bytes(kLog, existing);
    Wal wal = open(SyncMode::Full);
    ASSERT_TRUE(wal.append<float>(wal::Delete{2}).has_value());
    EXPECT_EQ(fs.file_bytes(kLog), existing + record(wal::Delete{2}));
    EXPECT_EQ(recovered(), (Entries{wal::Delete{1}, wal::Delete{2}}));
  }
}

TEST_F(WalWriterTest, SyncModesDecideWhereAnAppendLands) {
  struct Case {
    SyncMode mode;
    bool in_file;
    bool durable;
  };
  const std::size_t with_record = 6 + record(wal::Delete{1}).size();
  for (const Case& c : {Case{SyncMode::Full, true, true}, Case{SyncMode::Normal, true, false},
                        Case{SyncMode::Off, false, false}}) {
    SCOPED_TRACE(sync_mode_name(c.mode));
    fs.set_file_bytes(kLog, "");
    Wal wal = open(c.mode);
    ASSERT_TRUE(wal.append<float>(wal::Delete{1}).has_value());
    EXPECT_EQ(log_size(fs), c.in_file ? with_record : 6);
    EXPECT_EQ(durable_log_size(fs), c.durable ? with_record : 6);
    wal.flush_writer();
    EXPECT_EQ(durable_log_size(fs), with_record);
  }
}

TEST_F(WalWriterTest, OffModeBuffersUntilTheBufferFillsOrTheWalIsDropped) {
  {
    Wal wal = open(SyncMode::Off);
    const std::string small = record(insert(1, 3000));
    ASSERT_TRUE(wal.append(insert(1, 3000)).has_value());
    ASSERT_TRUE(wal.append(insert(2, 3000)).has_value());
    EXPECT_EQ(log_size(fs), 6);
    // The third does not fit: the two buffered ones go out, it waits in the emptied buffer.
    ASSERT_TRUE(wal.append(insert(3, 3000)).has_value());
    EXPECT_EQ(log_size(fs), 6 + 2 * small.size());
    // A record as large as the buffer goes straight to the file after the buffered one.
    ASSERT_TRUE(wal.append(insert(4, 9000)).has_value());
    EXPECT_EQ(log_size(fs), 6 + 3 * small.size() + record(insert(4, 9000)).size());
    ASSERT_TRUE(wal.append(insert(5)).has_value());
  }
  EXPECT_EQ(recovered(), (Entries{insert(1, 3000), insert(2, 3000), insert(3, 3000), insert(4, 9000), insert(5)}));
  EXPECT_EQ(durable_log_size(fs), 6);  // dropping the Wal does not force
}

TEST_F(WalWriterTest, BatchIsOneRunWithOneSync) {
  Wal wal = open(SyncMode::Full);
  const auto calls = fs.call_count();
  ASSERT_TRUE(wal.append_batch(7, Entries{}).has_value());
  // One look at the log's name, one write, one sync, and the log's name asked again (no watch here).
  EXPECT_EQ(fs.call_count() - calls, 4u);
  EXPECT_EQ(fs.file_bytes(kLog), header() + record(wal::TxBegin{7}) + record(wal::TxCommit{7}));
  EXPECT_EQ(record(wal::TxBegin{7}).size(), 20u);

  const Entries ops = {insert(1), wal::Link{1, 2, "knows", 0.5f}, wal::Delete{3}};
  const auto before = fs.call_count();
  ASSERT_TRUE(wal.append_batch<float>(8, ops).has_value());
  EXPECT_EQ(fs.call_count() - before, 4u);
  EXPECT_EQ(fs.durable_file_bytes(kLog),
            header() + record(wal::TxBegin{7}) + record(wal::TxCommit{7}) + record(wal::TxBegin{8}) + records(ops) +
                record(wal::TxCommit{8}));
  EXPECT_EQ(recovered(), ops);
}

TEST_F(WalWriterTest, ClosedLogRefusesWritesAndLeavesTheFileAlone) {
  fs.set_file_bytes(kLog, header());
  Wal wal = Wal::closed(fs, kDb, SyncMode::Full);
  EXPECT_FALSE(wal.is_open());
  EXPECT_EQ(wal.path(), kLog);
  EXPECT_EQ(wal.append<float>(wal::Delete{1}).error().kind(), ErrorKind::WalClosed);
  EXPECT_EQ(wal.append_batch<float>(1, Entries{wal::Delete{1}}).error().kind(), ErrorKind::WalClosed);
  wal.flush_writer();
  EXPECT_EQ(fs.file_bytes(kLog), header());
}

TEST_F(WalWriterTest, ClearLeavesABareForcedHeader) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  ASSERT_TRUE(wal.append_batch<float>(2, Entries{insert(2)}).has_value());
  ASSERT_TRUE(wal.clear().has_value());
  EXPECT_EQ(fs.file_bytes(kLog), header());
  EXPECT_EQ(fs.durable_file_bytes(kLog), header());
  EXPECT_EQ(wal.sync_mode(), SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(3)).has_value());
  wal.flush_writer();
  EXPECT_EQ(recovered(), Entries{insert(3)});

  // A log deleted under the writer: clear makes a fresh one at its name, and the writer goes on.
  ASSERT_TRUE(fs.unlink(kLog).has_value());
  ASSERT_TRUE(wal.clear().has_value());
  EXPECT_EQ(fs.durable_file_bytes(kLog), header());
  ASSERT_TRUE(wal.append(insert(4)).has_value());
  wal.flush_writer();
  EXPECT_EQ(recovered(), Entries{insert(4)});

  // Another file at the log's name: clear fails, leaves that file alone, and the log stays closed.
  fs.set_file_bytes(kLog + std::string(".other"), "another file");
  ASSERT_TRUE(fs.rename(kLog + std::string(".other"), kLog).has_value());
  auto cleared = wal.clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind(), ErrorKind::Io);
  EXPECT_EQ(fs.file_bytes(kLog), "another file");
  EXPECT_EQ(wal.append(insert(5)).error().kind(), ErrorKind::WalClosed);
}

TEST_F(WalWriterTest, AClearWhoseHeaderWriteFailsLeavesAnEmptyLogThatOpensAgain) {
  // Calls of clear: open, truncate, write (the header tears here)...
  for (const std::size_t torn : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(torn);
    Wal wal = open(SyncMode::Full);
    ASSERT_TRUE(wal.append(insert(1)).has_value());
    fs.fail_call(4, torn);
    ASSERT_FALSE(wal.clear().has_value());
    EXPECT_EQ(fs.file_bytes(kLog), "");
    EXPECT_FALSE(needs_recovery(fs, kDb).value());
    Wal again = open(SyncMode::Full);
    ASSERT_TRUE(again.append(insert(2)).has_value());
    EXPECT_EQ(recovered(), Entries{insert(2)});
  }
}

TEST_F(WalWriterTest, ForceMakesBufferedRecordsDurable) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  ASSERT_TRUE(wal.force().has_value());
  EXPECT_EQ(fs.durable_file_bytes(kLog), header() + record(insert(1)));
  EXPECT_TRUE(Wal::closed(fs, kDb, SyncMode::Full).force().has_value());
}

// After a failed fsync the kernel may have dropped the write-back of the acknowledged records, so a
// later fsync that succeeds proves nothing: the writer closes and never vouches for them again.
TEST_F(WalWriterTest, AFailedForceClosesTheWriterAndEveryLaterForceFails) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  fs.fail_call(3);  // the look at the log's name and the write go through, the sync fails
  auto forced = wal.force();
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(wal.is_open());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = wal.force();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ErrorKind::WalClosed);
  }
  EXPECT_EQ(wal.append(insert(2)).error().kind(), ErrorKind::WalClosed);
  fs.power_cut();
  EXPECT_EQ(recovered(), Entries{});
}

TEST_F(WalWriterTest, SyncModeChangeTakesEffectAtTheNextAppend) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  EXPECT_EQ(log_size(fs), 6);
  wal.set_sync_mode(SyncMode::Full);
  ASSERT_TRUE(wal.append(insert(2)).has_value());
  EXPECT_EQ(fs.durable_file_bytes(kLog), header() + record(insert(1)) + record(insert(2)));
}

TEST_F(WalWriterTest, RefusedEntriesWriteNothing) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  const Entry bad = wal::Link{1, 2, "\xff", 1.0f};
  EXPECT_EQ(wal.append(bad).error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(wal.append_batch<float>(5, Entries{insert(2), bad}).error().kind(), ErrorKind::Serialization);
  wal.flush_writer();
  EXPECT_EQ(fs.file_bytes(kLog), header() + record(insert(1)));
}

TEST_F(WalWriterTest, FailedWriteIsCutAwayAndBufferedRecordsAreKept) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  ASSERT_TRUE(wal.append(insert(2)).has_value());
  wal.set_sync_mode(SyncMode::Full);
  // After the look at the log's name, the write of the buffered records tears after 10 bytes.
  fs.fail_call(2, 10);
  EXPECT_EQ(wal.append(insert(3)).error().kind(), ErrorKind::Io);
  EXPECT_EQ(fs.file_bytes(kLog), header());
  EXPECT_TRUE(wal.is_open());
  ASSERT_TRUE(wal.append(insert(5)).has_value());
  EXPECT_EQ(fs.durable_file_bytes(kLog), header() + record(insert(1)) + record(insert(2)) + record(insert(5)));
}

TEST_F(WalWriterTest, AFailedSyncCutsTheFailedRecordsAwayAndClosesTheWriter) {
  Wal wal = open(SyncMode::Off);
  ASSERT_TRUE(wal.append(insert(1)).has_value());
  wal.set_sync_mode(SyncMode::Full);
  // The sync fails after the buffered record and the batch reached the file.
  fs.fail_call(4);
  EXPECT_EQ(wal.append_batch<float>(9, Entries{insert(4)}).error().kind(), ErrorKind::Io);
  EXPECT_EQ(recovered(), Entries{insert(1)});  // a reopen without a power cut never replays the batch
  EXPECT_FALSE(wal.is_open());
  EXPECT_EQ(wal.force().error().kind(), ErrorKind::WalClosed);
  EXPECT_EQ(wal.append(insert(5)).error().kind(), ErrorKind::WalClosed);
  fs.power_cut();
  EXPECT_EQ(recovered(), Entries{});
}

// A record acknowledged in "normal" mode sits unforced in the file, one in "off" mode in the buffer;
// a failed append whose cut-back fails too closes the writer and may take either with it.
TEST_F(WalWriterTest, WriterClosesWhenAFailedWriteCannotBeCutAway) {
  for (const SyncMode acked_mode : {SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE(sync_mode_name(acked_mode));
    fs.set_file_bytes(kLog, "");
    Wal wal = open(acked_mode);
    ASSERT_TRUE(wal.append(insert(1)).has_value());
    wal.set_sync_mode(SyncMode::Full);
    const std::size_t cut_to = log_size(fs);
    fs.power_cut_at_call(2);  // at the write, after the look at the log's name
    const std::string out = captured_output([&] { EXPECT_EQ(wal.append(insert(2)).error().kind(), ErrorKind::Io); });
    EXPECT_FALSE(wal.is_open());
    const std::string event = "WAL 回滚失败，写入器已关闭 (Failed to cut the WAL back to offset " + std::to_string(cut_to);
    EXPECT_NE(out.find(event), std::string::npos) << out;
    fs.reboot();
    EXPECT_EQ(wal.append(insert(3)).error().kind(), ErrorKind::WalClosed);
    // A flush must not take the log as covering insert(1): force refuses until the log is reopened.
    EXPECT_EQ(wal.force().error().kind(), ErrorKind::WalClosed);
    EXPECT_EQ(recovered(), Entries{});
  }
}

// A log or data file removed or replaced behind the writer: nothing more is acknowledged or forced,
// the error names the file, and nothing reaches the file the writer still holds. (A record that stays
// in the "off" buffer is checked when the buffer goes out: see the watched-names tests.)
TEST_F(WalWriterTest, NothingIsAcknowledgedOnceAFileLostItsName) {
  const std::string vec = std::string(kDb) + ".vec";
  struct Case {
    const char* name;
    std::string file;
    bool replaced;
  };
  for (const SyncMode mode : {SyncMode::Normal, SyncMode::Full}) {
    for (const Case& c : {Case{"log removed", kLog, false}, Case{"log replaced", kLog, true},
                          Case{"main file removed", kDb, false}, Case{"vector file replaced", vec, true}}) {
      SCOPED_TRACE(std::string(sync_mode_name(mode)) + ", " + c.name);
      fs.set_file_bytes(kLog, "");
      fs.set_file_bytes(kDb, "main");
      fs.set_file_bytes(vec, "vectors");
      Wal wal = open(mode);
      wal.hold_data_files(HeldDataFiles::hold(fs, kDb));
      ASSERT_TRUE(wal.append(insert(1)).has_value());
      if (c.replaced) {
        fs.set_file_bytes(c.file + ".new", "other");
        ASSERT_TRUE(fs.rename(c.file + ".new", c.file).has_value());
      } else {
        ASSERT_TRUE(fs.unlink(c.file).has_value());
      }
      const std::string lost = "I/O 错误 (I/O error): 文件在数据库打开期间被删除或替换 (The file was removed or replaced while "
                               "the database was open): " + c.file;
      EXPECT_EQ(wal.append(insert(2)).error().display(), lost);
      EXPECT_EQ(wal.append_batch<float>(3, Entries{insert(3)}).error().display(), lost);
      EXPECT_EQ(wal.force().error().display(), lost);
      EXPECT_TRUE(wal.is_open());
      // Held afresh (a flush saved the files anew), the writer goes on.
      if (c.file != kLog) {
        fs.set_file_bytes(c.file, "saved");
        wal.hold_data_files(HeldDataFiles::hold(fs, kDb));
        ASSERT_TRUE(wal.append(insert(4)).has_value());
        ASSERT_TRUE(wal.force().has_value());
        EXPECT_EQ(recovered(), (Entries{insert(1), insert(4)}));
      }
    }
  }
}

// Dropping the writer still writes out what it acknowledged, whatever became of a data file's name.
TEST_F(WalWriterTest, ADroppedWriterWritesOutWhatItAcknowledgedAfterADataFileLostItsName) {
  fs.set_file_bytes(kDb, "main");
  {
    Wal wal = open(SyncMode::Off);
    wal.hold_data_files(HeldDataFiles::hold(fs, kDb));
    ASSERT_TRUE(wal.append(insert(1)).has_value());
    ASSERT_TRUE(fs.unlink(kDb).has_value());
    wal.flush_writer();
  }
  EXPECT_EQ(fs.durable_file_bytes(kLog), header() + record(insert(1)));
}

TEST(WalSyncModeTest, NamesRoundTrip) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    EXPECT_EQ(parse_sync_mode(sync_mode_name(mode)), mode);
  }
  EXPECT_EQ(parse_sync_mode("FULL"), std::nullopt);
  EXPECT_EQ(wal_path("data/db.idb"), "data/db.idb.wal");
}

}  // namespace
}  // namespace dazevizer::storage::wal_test
