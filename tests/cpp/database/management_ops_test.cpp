// The management operations (settings, text and property indexes, compaction): which of the
// read-only refusal, the lifecycle and the hook-depth refusal each takes, and in what order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/engine_test_support.hpp"
#include "hook/depth.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// These are the expected errors. They are compared with the results by value, so the texts are
// checked as well as the kinds.
const IlvarenError kHookDepth = IlvarenError::invalid_input("Hook 在检索读锁内禁止重入同一线程的数据库写操作");
const IlvarenError kClosed = IlvarenError::database_closed();
const IlvarenError kZeroReserve = IlvarenError::invalid_input("reserve_nodes 的 additional 必须大于 0");
const IlvarenError kZeroInterval = IlvarenError::invalid_input("自动压缩间隔必须大于 0 秒");

// nullopt: the operation works.
using Outcome = std::optional<IlvarenError>;
const Outcome kWorks = std::nullopt;

// One operation with its expected outcome in each of three situations: a read-only handle, a
// closed handle, and a call made inside a hook.
struct FlagsCase {
  const char* label;
  std::function<Result<void>(Database<float>&)> run;
  Outcome read_only;
  Outcome after_close;
  Outcome inside_hook;
};

// Adapts operations that return nothing to Result<void> so they fit the table; such an operation
// always counts as working.
Result<void> works(const std::function<void()>& body) {
  body();
  return {};
}

IlvarenError read_only(const char* name) { return IlvarenError::read_only(name); }

// Rows expecting kClosed after close are operations that register with the lifecycle. Rows
// expecting kWorks or an argument error after close run without registering.
std::vector<FlagsCase> flags_table() {
  return {
      {"index_text", [](auto& db) { return db.index_text(1, "hello world"); }, read_only("index_text"), kClosed,
       kHookDepth},
      {"index_keyword", [](auto& db) { return db.index_keyword(1, "hello"); }, read_only("index_keyword"), kClosed,
       kHookDepth},
      {"build_text_index", [](auto& db) { return db.build_text_index(); }, read_only("build_text_index"), kClosed,
       kHookDepth},
      {"create_index", [](auto& db) { return db.create_index("k"); }, read_only("create_index"), kClosed, kHookDepth},
      {"drop_index", [](auto& db) { return db.drop_index("k"); }, read_only("drop_index"), kClosed, kHookDepth},
      {"reserve_nodes(1)", [](auto& db) { return db.reserve_nodes(1); }, read_only("reserve_nodes"), kWorks,
       kHookDepth},
      // Not registered: the argument check is what a closed handle reports; inside a hook the
      // refusal comes before it.
      {"reserve_nodes(0)", [](auto& db) { return db.reserve_nodes(0); }, read_only("reserve_nodes"), kZeroReserve,
       kHookDepth},
      {"set_auto_build_tarvik(false)", [](auto& db) { return db.set_auto_build_tarvik(false); },
       read_only("set_auto_build_tarvik"), kWorks, kHookDepth},
      {"set_auto_build_tarvik(true)", [](auto& db) { return db.set_auto_build_tarvik(true); },
       read_only("set_auto_build_tarvik"), kWorks, kHookDepth},
      {"set_sync_mode", [](auto& db) { return db.set_sync_mode(SyncMode::Full); }, read_only("set_sync_mode"), kWorks,
       kWorks},
      {"set_memory_limit", [](auto& db) { return works([&] { db.set_memory_limit(1 << 30); }); }, kWorks, kWorks,
       kWorks},
      {"estimated_memory", [](auto& db) { return works([&] { (void)db.estimated_memory(); }); }, kWorks, kWorks,
       kWorks},
      {"set_hook", [](auto& db) { return works([&] { db.set_hook(std::make_shared<NoopHook>()); }); }, kWorks, kWorks,
       kWorks},
      {"clear_hook", [](auto& db) { return works([&] { db.clear_hook(); }); }, kWorks, kWorks, kWorks},
      // Registered but not refused inside a hook.
      {"enable_auto_compaction(3600)", [](auto& db) { return db.enable_auto_compaction(3600); },
       read_only("enable_auto_compaction"), kClosed, kWorks},
      {"enable_auto_compaction(0)", [](auto& db) { return db.enable_auto_compaction(0); },
       read_only("enable_auto_compaction"), kClosed, kZeroInterval},
      {"disable_auto_compaction", [](auto& db) { return works([&] { db.disable_auto_compaction(); }); }, kWorks,
       kWorks, kWorks},
  };
}

// With no expected error the call must succeed. Otherwise it must fail with an error equal to the
// expected one, kind and text alike.
void expect_outcome(const Result<void>& result, const Outcome& expected, const std::string& where) {
  if (!expected) {
    EXPECT_TRUE(result.has_value()) << where << ": " << result.error().display();
  } else {
    ASSERT_FALSE(result.has_value()) << where;
    EXPECT_EQ(result.error(), *expected) << where << ": " << result.error().display();
  }
}

class ManagementFlagsTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "db.idb"; }
  testing::TempDir dir_;
};

TEST_F(ManagementFlagsTest, EveryOperationOnAReadOnlyHandle) {
  {
    auto writer = open_ok(path(), config_of(2));
    ASSERT_TRUE(writer->insert(vec({1, 2}), json::Value{{"k", 1}}));
    ASSERT_TRUE(writer->close());
  }
  // The reader opens only after the writer has closed, so it sees a file holding one node.
  auto reader = open_ok(path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  // Read-only comes first, so it is what a hook on a read-only handle reports too.
  hook::DepthGuard inside_hook;
  // Every row's read-only outcome is checked with the hook depth raised. Operations refused inside
  // a hook must therefore report read-only first, and settings that work on a reader must also
  // work inside a hook.
  for (const auto& c : flags_table()) expect_outcome(c.run(*reader), c.read_only, c.label);
}

TEST_F(ManagementFlagsTest, EveryOperationAfterClose) {
  auto db = open_ok(path(), config_of(2));
  ASSERT_TRUE(db->insert(vec({1, 2}), json::Value{{"k", 1}}));
  ASSERT_TRUE(db->close());
  // Every row is run on a handle that is already closed; the expected errors show which operations
  // are refused once it is closed.
  for (const auto& c : flags_table()) expect_outcome(c.run(*db), c.after_close, c.label);
}

TEST_F(ManagementFlagsTest, EveryOperationInsideAHook) {
  auto db = open_ok(path(), config_of(2));
  ASSERT_TRUE(db->insert(vec({1, 2}), json::Value{{"k", 1}}));
  {
    // While this guard lives, the calls below run with the hook depth raised, as a call made from
    // inside a hook would.
    hook::DepthGuard inside_hook;
    for (const auto& c : flags_table()) expect_outcome(c.run(*db), c.inside_hook, c.label);
  }
  // The refused operations left node 1's payload as it was, and the handle still closes normally
  // once the guard has ended.
  EXPECT_EQ(db->get_payload(1), (json::Value{{"k", 1}}));
  EXPECT_TRUE(db->close());
}

}  // namespace
}  // namespace dazevizer::database

namespace dazevizer::database {
namespace {

using namespace engine_test;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(dir_ / "db.idb", config_of(2)); }
  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(SettingsTest, ReservationsAreCheckedAgainstTheLimitInclusively) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value{{"k", 1}}));
  constexpr std::uint64_t kMore = 1000;
  const std::uint64_t current = db_->estimated_memory();
  // requested is the table's estimate for 1000 more nodes. A reservation is refused when current
  // plus requested exceeds the limit.
  const std::uint64_t requested = db_->memtable()->table.estimate_reserve_bytes(kMore).value();
  ASSERT_GT(requested, 0u);

  // With the limit one byte below current plus requested, the reservation is refused. The error
  // carries the node count, the requested bytes, the current bytes and the limit, and nothing is
  // reserved.
  db_->set_memory_limit(requested + current - 1);
  auto refused = db_->reserve_nodes(kMore);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IlvarenError::capacity_rejected(kMore, requested, current, requested + current - 1));
  EXPECT_EQ(db_->estimated_memory(), current);  // nothing reserved

  db_->set_memory_limit(requested + current);  // a sum equal to the limit passes
  EXPECT_TRUE(db_->reserve_nodes(kMore));
  db_->set_memory_limit(0);  // no limit: anything the allocator can give
  EXPECT_TRUE(db_->reserve_nodes(kMore * 10));
  EXPECT_EQ(db_->memory_limit_bytes(), 0u);
}

TEST_F(SettingsTest, SettersReachTheLogTheTableAndTheHookSlot) {
  ASSERT_TRUE(db_->set_sync_mode(SyncMode::Off));
  EXPECT_EQ(db_->wal()->wal.sync_mode(), SyncMode::Off);
  ASSERT_TRUE(db_->set_sync_mode(SyncMode::Full));
  EXPECT_EQ(db_->wal()->wal.sync_mode(), SyncMode::Full);

  ASSERT_TRUE(db_->set_auto_build_tarvik(false));
  EXPECT_FALSE(db_->memtable()->table.auto_build_tarvik());
  ASSERT_TRUE(db_->set_auto_build_tarvik(true));
  EXPECT_TRUE(db_->memtable()->table.auto_build_tarvik());

  // The hook installed at open is kept, to show that clear_hook installs a new hook instead of
  // restoring this one.
  const auto opened_with = db_->hook();
  auto mine = std::make_shared<NoopHook>();
  db_->set_hook(mine);
  EXPECT_EQ(db_->hook(), mine);
  // There are two owners: this test and the database's hook slot.
  EXPECT_EQ(mine.use_count(), 2);
  db_->clear_hook();
  EXPECT_EQ(mine.use_count(), 1);  // the replaced hook is released
  EXPECT_NE(db_->hook(), mine);
  EXPECT_NE(db_->hook(), opened_with);
  // clear_hook leaves a fresh NoopHook in the slot, and set_hook(nullptr) also leaves a non-null
  // hook there.
  EXPECT_NE(std::dynamic_pointer_cast<NoopHook>(db_->hook()), nullptr);
  db_->set_hook(nullptr);
  EXPECT_NE(db_->hook(), nullptr);
}

TEST_F(SettingsTest, ASyncModeChangeLeavesTheBufferAndGovernsTheNextAppend) {
  const auto log_size = [&] { return std::filesystem::file_size(dir_ / "db.idb.wal"); };
  // Under sync mode Off, the insert's record stays in the write buffer, so the log file keeps its
  // size.
  ASSERT_TRUE(db_->set_sync_mode(SyncMode::Off));
  const auto empty = log_size();
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value(1)));
  EXPECT_EQ(log_size(), empty);  // held in the buffer
  ASSERT_TRUE(db_->set_sync_mode(SyncMode::Full));
  EXPECT_EQ(log_size(), empty);  // the change itself writes nothing out
  // The next append, made under Full, grows the file. After the handle is dropped and reopened,
  // both nodes are present.
  ASSERT_TRUE(db_->insert(vec({3, 4}), json::Value(2)));
  const auto both = log_size();
  EXPECT_GT(both, empty);
  db_.reset();
  db_ = open_ok(dir_ / "db.idb", config_of(2));
  EXPECT_EQ(db_->node_count(), 2u);
}

TEST_F(SettingsTest, TheMemoryLimitIsReadAfreshByEveryInsert) {
  const std::string main_file = dir_ / "db.idb";
  db_->set_memory_limit(1);  // every estimate is above it: each insert flushes
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value(1)));
  // The main file exists because the insert flushed the table.
  EXPECT_TRUE(std::filesystem::exists(main_file));
  const auto flushed_log = std::filesystem::file_size(main_file + ".wal");
  db_->set_memory_limit(0);  // no limit: the log keeps the next insert
  ASSERT_TRUE(db_->insert(vec({3, 4}), json::Value(2)));
  // With limit 0 the next insert stays in the log, so the log grows past its size after the flush.
  EXPECT_GT(std::filesystem::file_size(main_file + ".wal"), flushed_log);
}

}  // namespace
}  // namespace dazevizer::database
