// Migration to another dimension: the copy (zero vectors, payloads, live edges, ascending ids), the
// refusals that come before anything is written, and that a failed migration leaves no database behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "support/forwarding_fs.hpp"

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
    EXPECT_EQ(node->payload, source->get_payload(id)) << id;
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
    if (migrated.error().kind() == ErrorKind::DatabaseLocked) {
      // The lock was refused, so the lock file may be another open's by now: it stays.
      EXPECT_EQ(target_files(), std::vector<std::string>{"dst.idb.lock"}) << "call " << k;
      ASSERT_TRUE(fs_.unlink(std::string(kTarget) + ".lock"));
      continue;
    }
    EXPECT_EQ(target_files(), std::vector<std::string>{}) << "call " << k << ": " << migrated.error().display();
  }
  EXPECT_EQ(source->node_count(), 4u);
}

// The in-memory file system with a step run when a migration creates its target's lock file, just
// before or just after the file appears: another open of the target landing in that window.
class RacedLockFs final : public testing::ForwardingFs {
 public:
  RacedLockFs(storage::fs::FaultFs& inner, std::string lock, bool after_creation, std::function<void()> race)
      : ForwardingFs(inner), lock_(std::move(lock)), after_creation_(after_creation), race_(std::move(race)) {}

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    const bool raced = path == lock_ && mode == storage::fs::OpenMode::CreateExclusive;
    if (raced && !after_creation_) race_();
    auto file = inner().open(path, mode);
    if (raced && after_creation_) race_();
    return file;
  }

 private:
  std::string lock_;
  bool after_creation_;
  std::function<void()> race_;
};

TEST_F(MigrateTest, AWriterThatOpensTheTargetDuringTheMigrationKeepsEveryFileAndRecord) {
  for (const bool after_creation : {false, true}) {
    SCOPED_TRACE(after_creation ? "the writer locks the migration's new lock file" : "the writer makes the lock file");
    const std::string target = after_creation ? "data/late.idb" : "data/early.idb";
    std::unique_ptr<Database<float>> writer;
    RacedLockFs raced(fs_, target + ".lock", after_creation, [&] {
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

}  // namespace
}  // namespace dazevizer::database
