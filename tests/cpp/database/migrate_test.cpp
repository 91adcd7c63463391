// Migration to another dimension: the copy (zero vectors, payloads, live edges, ascending ids), the
// refusals that come before anything is written, and that a failed migration leaves no database behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "support/stepped_open_fs.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

constexpr const char* kSource = "data/src.idb";
constexpr const char* kTarget = "data/dst.idb";

class MigrateTest : public ::testing::Test {
 protected:
  // Nodes 1, 2, 3 and 5 (4 was deleted with its edges), edges among them in a known order.
  void SetUp() override {
    auto db = open_ok(kSource, config_of(2), fs_);
    for (std::uint64_t id : {5, 1, 2, 3, 4}) {
      ASSERT_TRUE(db->insert_with_id(id, vec({float(id), 1}), json::Value{{"id", id}, {"tags", {"a", id}}}));
    }
    ASSERT_TRUE(db->link(1, 3, "later", 0.25f));
    ASSERT_TRUE(db->link(1, 2, "first", 0.5f));
    ASSERT_TRUE(db->link(1, 4, "gone", 1.0f));
    ASSERT_TRUE(db->link(5, 1, "", -2.0f));
    ASSERT_TRUE(db->delete_node(4));
    ASSERT_TRUE(db->flush());
  }
  std::vector<std::string> target_files() const {
    std::vector<std::string> files;
    for (const auto& name : fs_.list_dir("data")) {
      if (name.starts_with("dst.idb")) files.push_back(name);
    }
    return files;
  }

  storage::fs::FaultFs fs_;
};

TEST_F(MigrateTest, CopiesNodesWithZeroVectorsPayloadsAndLiveEdgesFromAReadOnlySource) {
  auto source = open_ok(kSource, config_of(2, AccessMode::ReadOnly), fs_);
  Result<std::vector<std::uint64_t>> ids;
  const bool visible = engine_events_visible();
  const std::string out = captured_output([&] { ids = source->migrate_to(kTarget, 3); });
  ASSERT_TRUE(ids) << ids.error().display();
  if (visible) {
    EXPECT_NE(out.find("维度迁移完成: 2 → 3，共迁移 4 个节点 (Dimension migration done: 2 → 3, 4 nodes migrated)"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 2, 3, 5}));

  auto target = open_ok(kTarget, config_of(3), fs_);
  EXPECT_EQ(target->dim(), 3u);
  EXPECT_EQ(*fs_.file_bytes(std::string(kTarget) + ".wal"), std::string("IVWL\x02\x00", 6));  // flushed
  for (std::uint64_t id : *ids) {
    const auto node = target->get(id);
    ASSERT_TRUE(node) << id;
    EXPECT_EQ(node->vector, std::vector<float>(3, 0.0f)) << id;
    EXPECT_EQ(*node->payload, source->get_payload(id)) << id;
    EXPECT_EQ(node->edges, source->get_edges(id)) << id;
  }
  EXPECT_EQ(target->node_count(), 4u);
  ASSERT_EQ(target->get_edges(1).size(), 2u);
  EXPECT_EQ(target->get_edges(1)[0].label, "later");
  EXPECT_EQ(target->memtable()->table.next_id(), 6u);
}

TEST_F(MigrateTest, RefusesTheSourceItselfAndTargetsHoldingDataBeforeWritingAnything) {
  auto source = open_ok(kSource, config_of(2), fs_);
  fs_.set_file_bytes("data/main_only.idb", "not a database");
  fs_.set_file_bytes("data/log_only.idb.wal", "IVWL");
  // Stray files a failed migration used to delete, and the vector file a successful one replaced.
  for (const char* stray : {"data/t1.db.vec", "data/t2.db.flush_ok", "data/t3.db.tmp", "data/t4.db.vec.tmp",
                            "data/t5.db.lock", "data/t6.db.text.meta.tmp", "data/t7.db.manifest.json"}) {
    fs_.set_file_bytes(stray, "stray");
  }
  struct Row {
    std::string target;
    std::uint64_t dim;
    const char* message_part;
  };
  const Row rows[] = {
      {kSource, 4, "(Migration target is the source database itself)"},
      {"./data//src.idb", 4, "(Migration target is the source database itself)"},
      {"data/main_only.idb", 4, "(Migration target already holds database files): data/main_only.idb"},
      {"data/log_only.idb", 4, "(Migration target already holds database files): data/log_only.idb.wal"},
      {"data/t1.db", 4, "(Migration target already holds database files): data/t1.db.vec"},
      {"data/t2.db", 0, "(Migration target already holds database files): data/t2.db.flush_ok"},
      {"data/t3.db", 4, "(Migration target already holds database files): data/t3.db.tmp"},
      {"data/t4.db", 4, "(Migration target already holds database files): data/t4.db.vec.tmp"},
      {"data/t5.db", 4, "(Migration target already holds database files): data/t5.db.lock"},
      {"data/t6.db", 4, "(Migration target already holds database files): data/t6.db.text.meta.tmp"},
      {"data/t7.db", 4, "(Migration target already holds database files): data/t7.db.manifest.json"},
      // Names the source uses, whether its files exist yet or not.
      {"data/src.idb.tmp", 4, "(Migration target file is a file of the source database): data/src.idb.tmp"},
      {"data/src.idb.tarvik", 4, "(Migration target file is a file of the source database): data/src.idb.tarvik"},
      {"data/./src.idb.vec", 4, "(Migration target file is a file of the source database): data/./src.idb.vec"},
      {"data/t8.db/", 4, "(Database path is a directory, not a file): data/t8.db/"},
      {"data/new/.", 4, "(Database path is a directory, not a file): data/new/."},
      {"data/..", 4, "(Database path is a directory, not a file): data/.."},
      {"", 4, "数据库路径不能为空 (Database path must not be empty)"},
      {std::string("data/t\0.db", 11), 4, "数据库路径不能包含 NUL 字节 (Database path must not contain a NUL byte)"},
      {kTarget, 0, "Vector dimension must be at least 1"},
  };
  const auto listing = fs_.list_dir("data");
  for (const Row& row : rows) {
    auto refused = source->migrate_to(row.target, row.dim);
    ASSERT_FALSE(refused) << row.target;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << row.target;
    EXPECT_NE(refused.error().display().find(row.message_part), std::string::npos) << refused.error().display();
    EXPECT_EQ(fs_.list_dir("data"), listing) << row.target;
  }
  EXPECT_EQ(*fs_.file_bytes("data/main_only.idb"), "not a database");
  EXPECT_EQ(*fs_.file_bytes("data/t4.db.vec.tmp"), "stray");
  EXPECT_EQ(source->node_count(), 4u);
}

TEST_F(MigrateTest, AFailureAtAnyFileSystemCallLeavesNoTargetDatabase) {
  auto source = open_ok(kSource, config_of(2), fs_);
  for (std::uint64_t k = 1;; ++k) {
    const std::uint64_t calls_before = fs_.call_count();
    fs_.fail_call(k);
    auto migrated = source->migrate_to(kTarget, 4);
    if (fs_.call_count() - calls_before < k) {
      ASSERT_TRUE(migrated) << migrated.error().display();
      EXPECT_GT(k, 5u);
      break;
    }
    if (migrated) {
      // The fault hit a call whose failure is not an error (removal of a stale file): the copy is whole.
      auto target = open_ok(kTarget, config_of(4), fs_);
      EXPECT_EQ(target->node_count(), 4u) << "call " << k;
      target.reset();
      for (const auto& name : target_files()) ASSERT_TRUE(fs_.unlink("data/" + name));
      continue;
    }
    if (migrated.error().kind() == ErrorKind::DatabaseLocked && fs_.exists(std::string(kTarget) + ".lock")) {
      // The lock file's lock was refused, so the file may be another open's by now: it stays.
      EXPECT_EQ(target_files(), std::vector<std::string>{"dst.idb.lock"}) << "call " << k;
      ASSERT_TRUE(fs_.unlink(std::string(kTarget) + ".lock"));
      continue;
    }
    EXPECT_EQ(target_files(), std::vector<std::string>{}) << "call " << k << ": " << migrated.error().display();
  }
  EXPECT_EQ(source->node_count(), 4u);
}

TEST_F(MigrateTest, AWriterThatOpensTheTargetDuringTheMigrationKeepsEveryFileAndRecord) {
  for (const bool after_creation : {false, true}) {
    SCOPED_TRACE(after_creation ? "the writer locks the migration's new lock file" : "the writer makes the lock file");
    const std::string target = after_creation ? "data/late.idb" : "data/early.idb";
    std::unique_ptr<Database<float>> writer;
    // Another open of the target lands just before or just after the migration creates its lock file.
    using When = testing::SteppedOpenFs::When;
    testing::SteppedOpenFs raced(fs_, target + ".lock", after_creation ? When::After : When::Before,
                                 [&](storage::fs::OpenMode mode) {
                                   if (mode != storage::fs::OpenMode::CreateExclusive) return;
                                   writer = open_ok(target, config_of(2, AccessMode::ReadWrite, SyncMode::Full), fs_);
                                   ASSERT_TRUE(writer->insert_with_id(9, vec({1, 2}), json::Value("acknowledged")));
                                 });
    auto source = open_ok(kSource, config_of(2), raced);

    auto migrated = source->migrate_to(target, 2);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), after_creation ? ErrorKind::DatabaseLocked : ErrorKind::InvalidInput)
        << migrated.error().display();
    EXPECT_TRUE(fs_.exists(target + ".lock"));
    EXPECT_TRUE(fs_.exists(target + ".wal"));

    writer.reset();  // dropped without a flush: the record lives in the log alone
    auto reopened = open_ok(target, config_of(2), fs_);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->get_payload(9), json::Value("acknowledged"));
  }
}

// A failed migration removes every file it made, also when one removal fails: here a directory
// appears at the target's main file name while the migration writes, so its flush leaves it there
// (the writer never put a file at that name) and its clean-up cannot remove the name. The error names that name.
TEST_F(MigrateTest, AFailedMigrationRemovesEveryFileItMadeAndNamesOneItCouldNotRemove) {
  const std::string target = kTarget;
  testing::SteppedOpenFs planted(fs_, target + ".tmp", testing::SteppedOpenFs::When::Before,
                                 [&](storage::fs::OpenMode) { (void)fs_.mkdir(target); });
  auto source = open_ok(kSource, config_of(2), planted);
  auto migrated = source->migrate_to(target, 3);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind(), ErrorKind::Io);
  EXPECT_EQ(migrated.error().os_errno(), EISDIR);
  EXPECT_TRUE(migrated.error().text().starts_with("无法删除文件 (Cannot remove the file): " + target + ": "))
      << migrated.error().display();
  EXPECT_NE(migrated.error().text().find("; 迁移失败的原因 (The migration failed because): I/O 错误 (I/O error): "
                                         "文件在数据库打开期间被删除或替换 (The file was removed or replaced while "
                                         "the database was open): " +
                                         target),
            std::string::npos)
      << migrated.error().display();
  EXPECT_EQ(target_files(), std::vector<std::string>{"dst.idb"});  // the directory alone
}

// Stops the thread that runs into it until the test lets it go. Both waits have a deadline, so that
// a test whose interleaving goes wrong fails instead of hanging.
class Gate {
 public:
  // On the thread to stop.
  void stop_here() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kDeadline, [&] { return released_; });
  }
  // True once a thread stopped here.
  bool wait_stopped() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return stopped_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static constexpr std::chrono::seconds kDeadline{20};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool released_ = false;
};

template <class T>
T result_within_deadline(std::future<T>& future) {
  EXPECT_EQ(future.wait_for(Gate::kDeadline), std::future_status::ready);
  return future.get();
}

// A failed open F of a new path creates and locks its lock file; a writer W opens that file; F fails
// after its lock step and removes the files it created; then W takes its lock. W must end on the lock
// file at the name. With a migration M that finds the path free after F and claims it before W takes
// its lock, W must be refused: W and M never both write the database.
TEST_F(MigrateTest, AWriterWhoseLockFileAFailedOpenRemovedNeverWritesBesideAnotherOpen) {
  using When = testing::SteppedOpenFs::When;
  for (const bool with_migration : {false, true}) {
    SCOPED_TRACE(with_migration ? "a migration claims the path" : "no other open");
    const std::string target = with_migration ? "data/raced_by_migration.idb" : "data/raced.idb";
    const std::string lock = target + ".lock";
    Gate failing_open_at_its_log;
    Gate migration_at_its_log;
    // F stops at its log, holding the lock file; M likewise, once it holds the target's lock file.
    testing::SteppedOpenFs failing_fs(fs_, target + ".wal", When::Before,
                                      [&](storage::fs::OpenMode) { failing_open_at_its_log.stop_here(); });
    testing::SteppedOpenFs migration_fs(fs_, target + ".wal", When::Before,
                                        [&](storage::fs::OpenMode) { migration_at_its_log.stop_here(); });
    auto source = open_ok(kSource, config_of(2, AccessMode::ReadOnly), migration_fs);
    DatabaseConfig beyond_limit = config_of(2);
    beyond_limit.expected_nodes = 1'000'000;
    beyond_limit.memory_limit_bytes = 1;
    auto failing_open = std::async(std::launch::async, [&] {
      return Database<float>::open_with_config(target, beyond_limit, failing_fs);
    });
    std::future<Result<std::vector<std::uint64_t>>> migration;
    // Lets both threads go when the test leaves, a failed assertion included, before they are waited for.
    struct LetGo {
      Gate& failing_open;
      Gate& migration;
      ~LetGo() {
        failing_open.release();
        migration.release();
      }
    } const let_go{failing_open_at_its_log, migration_at_its_log};
    ASSERT_TRUE(failing_open_at_its_log.wait_stopped());

    // W has opened F's lock file and not yet locked it.
    bool first_open = true;
    testing::SteppedOpenFs writer_fs(fs_, lock, When::After, [&](storage::fs::OpenMode) {
      if (!std::exchange(first_open, false)) return;
      failing_open_at_its_log.release();
      auto failed = result_within_deadline(failing_open);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), ErrorKind::CapacityRejected);
      EXPECT_FALSE(fs_.exists(lock));
      if (!with_migration) return;
      migration = std::async(std::launch::async, [&] { return source->migrate_to(target, 3); });
      EXPECT_TRUE(migration_at_its_log.wait_stopped());
    });
    auto writer = Database<float>::open_with_config(target, config_of(2, AccessMode::ReadWrite, SyncMode::Full),
                                                    writer_fs);
    if (with_migration) {
      ASSERT_FALSE(writer);
      EXPECT_EQ(writer.error().kind(), ErrorKind::DatabaseLocked) << writer.error().display();
      migration_at_its_log.release();
      auto ids = result_within_deadline(migration);
      ASSERT_TRUE(ids) << ids.error().display();
      EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 2, 3, 5}));
      EXPECT_EQ(open_ok(target, config_of(3), fs_)->node_count(), 4u);
      continue;
    }
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_TRUE(fs_.exists(lock));
    ASSERT_TRUE((*writer)->insert_with_id(9, vec({1, 2}), json::Value("acknowledged")));
    auto second = Database<float>::open_with_config(target, config_of(2), fs_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::DatabaseLocked);
    writer->reset();
    EXPECT_EQ(open_ok(target, config_of(2), fs_)->get_payload(9), json::Value("acknowledged"));
  }
}

}  // namespace
}  // namespace dazevizer::database
