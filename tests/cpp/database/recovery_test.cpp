// Recovery and replay at open, and the faults of the log and the flush seen from the engine: a
// damaged log header is never cut, replay is idempotent, a failed append changes nothing, a failed
// flush in close leaves the database usable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "database/engine_test_support.hpp"
#include "database/replay.hpp"
#include "storage/fs/fault.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;
namespace wal = storage::wal;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> row_of(const storage::MemTable<float>& table, std::uint64_t id) {
  auto row = *table.vec_pool().get(table.id_to_slot().at(id));
  return {row.begin(), row.end()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A database with nodes, edges, payload and vector updates and a delete, none of it flushed.
void write_history(Database<float>& db) {
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(db.insert(vec({float(i), 1}), json::Value{{"i", i}}));
  ASSERT_TRUE(db.link(1, 2, "a", 0.5f));
  ASSERT_TRUE(db.link(1, 2, "b", 0.25f));
  ASSERT_TRUE(db.link(2, 3, "a", 1.0f));
  ASSERT_TRUE(db.link(1, 2, "a", 0.75f));  // reweights
  ASSERT_TRUE(db.unlink_label(1, 2, "b"));
  ASSERT_TRUE(db.update_payload(3, json::Value("three")));
  ASSERT_TRUE(db.update_vector(4, vec({9, 9})));
  ASSERT_TRUE(db.delete_node(5));
  ASSERT_TRUE(db.insert_with_id(5, vec({5, 5}), json::Value("again")));
  ASSERT_TRUE(db.link(5, 1, "back", 2.0f));
  ASSERT_TRUE(db.unlink(2, 3));
}

// Offsets at which the records of a version-2 log start, and its end.
std::vector<std::size_t> record_starts(const std::string& log) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 6; at + 4 <= log.size();) {
    starts.push_back(at);
    std::uint32_t length = 0;
    std::memcpy(&length, log.data() + at, 4);
    at += 8 + length;
  }
  starts.push_back(log.size());
  return starts;
}

// The names of the files that keep bytes cut from the log of `db` ("db.wal.cut-…"), in `names`.
std::vector<std::string> cut_files(const std::vector<std::string>& names, const std::string& db_name) {
  std::vector<std::string> cut;
  for (const std::string& name : names) {
    if (name.starts_with(db_name + ".wal.cut-")) cut.push_back(name);
  }
  return cut;
}

constexpr std::string_view kWalTarget = "dazevizer::storage::wal";

class RecoveryTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "db.idb"; }
  testing::TempDir dir_;
};

TEST_F(RecoveryTest, ReplayIsIdempotentAndAFlushLeavesNothingToReplay) {
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  Snapshot written;
  {
    auto db = open_ok(path(), config_of(2));
    write_history(*db);
    written = snapshot_of(*db);
  }
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Database<float>> db;
    const std::string out = captured_output([&] { db = open_ok(path(), config_of(2)); });
    EXPECT_NE(out.find("(Recovering 16 entries from WAL, truncated at offset"), std::string::npos) << out;
    EXPECT_TRUE(snapshot_of(*db) == written) << "round " << round;
    EXPECT_EQ(db->memtable()->table.next_id(), 6u);
  }
  {
    auto db = open_ok(path(), config_of(2));
    ASSERT_TRUE(db->insert(vec({0, 0}), 0));
    ASSERT_TRUE(db->flush());
  }
  std::unique_ptr<Database<float>> db;
  const std::string out = captured_output([&] { db = open_ok(path(), config_of(2)); });
  EXPECT_EQ(out.find("WAL"), std::string::npos) << out;
  EXPECT_EQ(stdfs::file_size(path() + ".wal"), 6u);
  EXPECT_EQ(db->node_count(), 6u);
}

TEST(Replay, EachEntryIsAppliedOnlyWhereItStillMakesSense) {
  storage::MemTable<float> table(2);
  auto apply = [&](storage::WalEntry<float> e) { replay_entry(table, std::move(e)); };
  apply(wal::Insert<float>{1, {1, 1}, R"({"a":1})"});
  apply(wal::Insert<float>{2, {2, 2}, "not json"});
  apply(wal::Insert<float>{40, {1, 2, 3}, "null"});  // wrong length: skipped, next id still raised
  apply(wal::Insert<float>{0, {1, 1}, "null"});      // id 0: skipped
  apply(wal::Link{1, 9, "x", 1.0f});                 // missing target: skipped
  apply(wal::Link{9, 1, "x", 1.0f});                 // missing source: skipped
  apply(wal::Link{1, 2, "x", 1.0f});
  apply(wal::Unlink{9, 1});                          // missing source: skipped
  apply(wal::UpdatePayload{9, "1"});                 // missing: skipped
  apply(wal::UpdateVector<float>{1, {1, 2, 3}});     // wrong length: dropped
  apply(wal::Delete{9});                             // missing: skipped
  EXPECT_EQ(table.payloads().size(), 2u);
  EXPECT_TRUE(table.payloads().at(2).get().is_null());
  EXPECT_EQ(table.next_id(), 41u);
  const storage::EdgeRange edges = table.edges_from(1);
  EXPECT_EQ(std::vector<Edge>(edges.begin(), edges.end()), std::vector<Edge>{(Edge{"x", 2, 1.0f})});
  EXPECT_EQ(row_of(table, 1), vec({1, 1}));

  apply(wal::Unlink{1, 99});  // applied whenever the source is live
  apply(wal::Unlink{1, 2});
  EXPECT_TRUE(table.edges_from(1).empty());
  apply(wal::Insert<float>{std::numeric_limits<std::uint64_t>::max(), {1, 1}, "null"});
  EXPECT_EQ(table.next_id(), 41u);  // id + 1 wraps to 0: the counter stays
}

TEST(Replay, InsertDeleteReinsertEndsWithTheReinsertedNodeWhetherAppliedOnceOrTwice) {
  const std::vector<storage::WalEntry<float>> log{
      wal::Insert<float>{7, {1, 1}, R"("first")"}, wal::Delete{7}, wal::Insert<float>{7, {2, 2}, R"("second")"}};
  storage::MemTable<float> table(2);
  for (int round = 0; round < 2; ++round) {
    for (auto e : log) replay_entry(table, std::move(e));
    ASSERT_TRUE(table.contains(7));
    EXPECT_EQ(table.payloads().at(7).get(), json::Value("second"));
    EXPECT_EQ(row_of(table, 7), vec({2, 2}));
  }
}

TEST_F(RecoveryTest, ADamagedLogHeaderFailsTheOpenAndLeavesTheLogByteIdentical) {
  {
    auto db = open_ok(path(), config_of(2));
    ASSERT_TRUE(db->insert(vec({1, 2}), json::Value("kept")));
  }
  const std::string good = read_bytes(path() + ".wal");
  struct Row {
    const char* what;
    std::string bytes;
    bool opens;
  };
  std::string foreign_magic = good;
  foreign_magic[0] = 'X';
  std::string wrong_version = good;
  wrong_version[4] = 7;
  const Row rows[] = {
      {"foreign magic", foreign_magic, false},
      {"unknown version", wrong_version, false},
      {"garbage", std::string(100, '\x5a'), false},
      {"torn header creation", "IVW", true},  // a header cut short while being created holds nothing
  };
  for (const Row& row : rows) {
    write_bytes(path() + ".wal", row.bytes);
    auto db = Database<float>::open_with_config(path(), config_of(2));
    EXPECT_EQ(db.has_value(), row.opens) << row.what;
    if (!row.opens) {
      EXPECT_TRUE(db.error().kind() == ErrorKind::CorruptedFile || db.error().kind() == ErrorKind::UnsupportedWalVersion)
          << row.what << ": " << db.error().display();
      EXPECT_EQ(read_bytes(path() + ".wal"), row.bytes) << row.what;
    }
  }
  write_bytes(path() + ".wal", good);
  auto db = open_ok(path(), config_of(2));
  EXPECT_EQ(db->get_payload(1), json::Value("kept"));
}

// A vector file that lost its last row (its flush marker no longer matches) keeps every other row:
// the repair zeroes only the row the file lacks, and the close writes the repaired state back.
TEST_F(RecoveryTest, AVectorFileOneRowShortKeepsEveryWholeRow) {
  constexpr std::uint64_t kNodes = 1000;
  {
    auto db = open_ok(path(), config_of(2));
    for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(db->insert(vec({float(i), 1}), json::Value(i)));
    ASSERT_TRUE(db->close());
  }
  const std::string vectors = read_bytes(path() + ".vec");
  ASSERT_EQ(vectors.size(), kNodes * 2 * sizeof(float));
  write_bytes(path() + ".vec", vectors.substr(0, vectors.size() - 2 * sizeof(float)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "repairing open" : "reopened after the repair");
    auto db = open_ok(path(), config_of(2));
    ASSERT_EQ(db->node_count(), kNodes);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 1; i <= kNodes; ++i) kept += db->get(i)->vector == vec({float(i), 1}) ? 1 : 0;
    EXPECT_EQ(kept, kNodes - 1);
    EXPECT_EQ(db->get(kNodes)->vector, vec({0, 0}));
    ASSERT_TRUE(db->close());
  }
}

// A damaged record in the middle of the log ends the recovery there; every byte cut from the log,
// the intact records after the damage included, is kept in a new file beside it.
TEST_F(RecoveryTest, ADamagedRecordKeepsEveryByteAfterItInACutFile) {
  {
    auto db = open_ok(path(), config_of(2));
    for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(db->insert_with_id(i, vec({float(i), 1}), json::Value(i)));
  }
  const std::string written = read_bytes(path() + ".wal");
  const std::vector<std::size_t> starts = record_starts(written);
  ASSERT_EQ(starts.size(), 6u);
  std::string damaged = written;
  damaged[starts[2] + 6] ^= 0x40;  // inside the third record's body: its checksum fails
  write_bytes(path() + ".wal", damaged);

  std::unique_ptr<Database<float>> db;
  const std::string events =
      dazevizer::testing::log_output(kWalTarget, log::Level::Warn, [&] { db = open_ok(path(), config_of(2)); });
  EXPECT_EQ(db->all_node_ids().size(), 2u);
  EXPECT_EQ(read_bytes(path() + ".wal"), written.substr(0, starts[2]));
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  const std::vector<std::string> cut = cut_files(names, "db.idb");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(read_bytes(dir_ / cut[0]), damaged.substr(starts[2]));
  EXPECT_TRUE(dazevizer::testing::contains(
      events, fmt::format("cut {} bytes, kept as they were in {}", damaged.size() - starts[2], dir_ / cut[0])))
      << events;
}

// A log shorter than the header (one a power cut tore while it was being written), or no longer
// than it without the magic, can hold no record: a read-write open keeps its bytes in a cut file,
// starts the log afresh and warns naming both files; a read-only open still refuses it. A whole
// header of another version, and longer logs, keep the reader's rules.
TEST_F(RecoveryTest, ALogTooShortForARecordIsStartedAfreshAndItsBytesKept) {
  {
    auto db = open_ok(path(), config_of(2));
    ASSERT_TRUE(db->insert(vec({1, 2}), json::Value("kept")));
    ASSERT_TRUE(db->close());
  }
  const std::string log_path = path() + ".wal";
  const std::string header("IVWL\x02\x00", 6);
  const std::string rows[] = {
      std::string("IVWL\x02", 5), "IVWL", "IVW", "IV", std::string(6, '\0'), "IVWM\x02x",
  };
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(fmt::format("{:?}", bytes));
    write_bytes(log_path, bytes);
    auto reader = Database<float>::open_with_config(path(), config_of(2, AccessMode::ReadOnly));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ErrorKind::RecoveryRequired);

    std::unique_ptr<Database<float>> db;
    const std::string events =
        dazevizer::testing::log_output(kWalTarget, log::Level::Warn, [&] { db = open_ok(path(), config_of(2)); });
    ASSERT_TRUE(db);
    EXPECT_EQ(db->get_payload(1), json::Value("kept"));
    EXPECT_EQ(read_bytes(log_path), header);
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    const std::vector<std::string> cut = cut_files(names, "db.idb");
    ASSERT_EQ(cut.size(), 1u);
    const std::string cut_path = dir_ / cut[0];
    EXPECT_EQ(read_bytes(cut_path), bytes);
    EXPECT_TRUE(dazevizer::testing::contains(
        events, fmt::format("(WAL {} of {} bytes can hold no record and was started afresh; its bytes are kept in {})",
                            log_path, bytes.size(), cut_path)))
        << events;
    ASSERT_TRUE(db->insert_with_id(2, vec({3, 4}), json::Value("after")));
    db.reset();
    EXPECT_EQ(open_ok(path(), config_of(2))->get_payload(2), json::Value("after"));
    stdfs::remove(cut_path);
  }
}

// A whole header of another version is another format's log, not a torn one: the open refuses it
// naming the log and the versions, and keeps it as it is.
TEST_F(RecoveryTest, AWholeHeaderOfAnotherVersionIsRefusedAndKept) {
  {
    auto db = open_ok(path(), config_of(2));
    ASSERT_TRUE(db->close());
  }
  const std::string log_path = path() + ".wal";
  for (const std::uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    const std::string bytes = std::string("IVWL", 4) + char(version) + '\0';
    write_bytes(log_path, bytes);
    for (const AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
      auto refused = Database<float>::open_with_config(path(), config_of(2, mode));
      ASSERT_FALSE(refused);
      if (mode == AccessMode::ReadOnly) {
        EXPECT_EQ(refused.error().kind(), ErrorKind::RecoveryRequired);
        continue;
      }
      EXPECT_EQ(refused.error(), IlvarenError::unsupported_wal_version(version, 2, log_path));
      EXPECT_EQ(refused.error().display(),
                fmt::format("不支持的 WAL 版本 (Unsupported WAL version): 发现 {}，当前支持 2: {}", version, log_path));
    }
    EXPECT_EQ(read_bytes(log_path), bytes);
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    EXPECT_TRUE(cut_files(names, "db.idb").empty());
  }
}

class FaultTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "data/db.idb";
  std::unique_ptr<Database<float>> open(SyncMode sync = SyncMode::Full) {
    return open_ok(kPath, config_of(2, AccessMode::ReadWrite, sync), fs_);
  }
  storage::fs::FaultFs fs_;
};

TEST_F(FaultTest, AWriteWhoseLogAppendFailsIsAbsentAndLaterWritesSurvive) {
  auto db = open();
  ASSERT_TRUE(db->insert(vec({1, 1}), json::Value("one")));
  const std::string log_before = *fs_.file_bytes("data/db.idb.wal");
  struct Row {
    const char* what;
    std::function<Result<void>()> run;
  };
  const Row rows[] = {
      {"insert", [&] { return db->insert_with_id(2, vec({2, 2}), json::Value("lost")); }},
      {"link", [&] { return db->link(1, 1, "self", 1.0f); }},
      {"update_payload", [&] { return db->update_payload(1, json::Value("lost")); }},
      {"delete", [&] { return db->delete_node(1); }},
  };
  for (const Row& row : rows) {
    fs_.fail_call(1, /*torn_prefix=*/5);  // the disk fills in the middle of the record
    auto failed = row.run();
    ASSERT_FALSE(failed) << row.what;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io) << row.what;
    EXPECT_EQ(*fs_.file_bytes("data/db.idb.wal"), log_before) << row.what;
  }
  const Snapshot unchanged = snapshot_of(*db);
  ASSERT_EQ(unchanged.ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(db->get_payload(1), json::Value("one"));
  EXPECT_TRUE(db->get_edges(1).empty());

  ASSERT_TRUE(db->insert_with_id(3, vec({3, 3}), json::Value("three")));
  fs_.power_cut();  // every acknowledged write was forced ("full")
  db.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->all_node_ids().size(), 2u);
  EXPECT_EQ(reopened->get_payload(3), json::Value("three"));
  EXPECT_FALSE(reopened->contains(2));
}

TEST_F(FaultTest, ACloseWhoseFlushFailsReopensTheDatabaseAndASecondCloseSucceeds) {
  auto db = open(SyncMode::Normal);
  ASSERT_TRUE(db->insert(vec({1, 1}), json::Value("one")));
  fs_.fail_call(3);
  auto failed = db->close();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(db->holds_lock_file());
  ASSERT_TRUE(db->insert(vec({2, 2}), json::Value("two")));  // open again
  ASSERT_TRUE(db->close());
  EXPECT_FALSE(db->holds_lock_file());
  fs_.power_cut();
  db.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->node_count(), 2u);
}

// Whichever call of a recovering open fails, and wherever the power goes during it, the bytes the
// recovery cuts are still in the log or whole in a cut file beside it: the cut never comes first.
TEST(RecoveryFaults, CutBytesAreInTheLogOrInACutFileWhateverCallFails) {
  constexpr const char* kPath = "data/db.idb";
  const std::string log_path = std::string(kPath) + ".wal";
  std::map<std::string, std::string> files;
  {
    storage::fs::FaultFs fs;
    {
      auto db = open_ok(kPath, config_of(2), fs);
      for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(db->insert_with_id(i, vec({float(i), 1}), json::Value(i)));
    }
    for (const std::string& name : fs.list_dir("data")) files[name] = *fs.file_bytes("data/" + name);
  }
  std::string& log = files.at("db.idb.wal");
  const std::vector<std::size_t> starts = record_starts(log);
  log[starts[1] + 6] ^= 0x40;  // the second record fails its checksum
  const std::string committed = log.substr(0, starts[1]);
  const std::string tail = log.substr(starts[1]);

  // The log is whole, or cut with its tail in a cut file; every cut file holds exactly the tail.
  auto expect_nothing_lost = [&](const storage::fs::FaultFs& fs, const std::string& when) {
    SCOPED_TRACE(when);
    const std::string now = fs.file_bytes(log_path).value_or("<absent>");
    const std::vector<std::string> cut = cut_files(fs.list_dir("data"), "db.idb");
    for (const std::string& name : cut) EXPECT_EQ(fs.file_bytes("data/" + name), tail) << name;
    if (now != log) {
      EXPECT_EQ(now, committed);
      EXPECT_FALSE(cut.empty());
    }
  };
  for (const bool power_cut : {false, true}) {
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} at call {}", power_cut ? "power cut" : "failure", k));
      storage::fs::FaultFs fs;
      for (const auto& [name, bytes] : files) fs.set_file_bytes("data/" + name, bytes);
      if (power_cut) {
        fs.power_cut_at_call(k);
      } else {
        fs.fail_call(k);
      }
      bool struck = false;
      {
        auto opened = Database<float>::open_with_config(kPath, config_of(2), fs);
        struck = fs.call_count() >= k;
        // After a power cut only what reached stable storage counts.
        if (!power_cut) expect_nothing_lost(fs, "after the open");
      }
      fs.power_cut();
      expect_nothing_lost(fs, "after a power cut");
      auto reopened = open_ok(kPath, config_of(2), fs);
      ASSERT_TRUE(reopened);
      EXPECT_EQ(reopened->all_node_ids(), std::vector<std::uint64_t>{1});
      if (!struck) break;
    }
  }
}

}  // namespace
}  // namespace dazevizer::database
