// Opening: dimension checks, directories, the lock matrix within one process, the recovery rules
// of each access mode, the automatic-build switch and the expected-node reservation.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal/wal.hpp"
#include "support/forwarding_fs.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OpenTest : public ::testing::Test {
 protected:
  std::string db_path() const { return dir_ / "db.idb"; }

  // A flushed database with `n` nodes of dimension `dim`, closed.
  void make_flushed(std::uint64_t n, std::uint64_t dim = 2) {
    auto db = open_ok(db_path(), config_of(dim));
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(db->insert(std::vector<float>(dim, 1.0f + i), json::Value{{"n", i}}));
    }
    ASSERT_TRUE(db->close());
  }

  testing::TempDir dir_;
};

TEST_F(OpenTest, DimensionBoundsAreCheckedBeforeAnyFileIsTouched) {
  struct Row {
    std::uint64_t dim;
    const char* error;  // nullptr: opens
  };
  const Row rows[] = {
      {0, "Vector dimension must be at least 1"},
      {65537, "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"},
      {1ull << 62, "Vector dimension 4611686018427387904 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"},
      {65536, nullptr},
  };
  for (const Row& row : rows) {
    const std::string sub = dir_ / fmt::format("d{}", row.dim);
    const std::string path = sub + "/db.idb";
    auto db = Database<float>::open_with_config(path, config_of(row.dim));
    if (row.error == nullptr) {
      EXPECT_TRUE(db) << row.dim;
      continue;
    }
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), IlvarenError::invalid_input(row.error));
    EXPECT_FALSE(stdfs::exists(sub)) << "touched files for " << row.dim;
  }
}

TEST_F(OpenTest, ReadWriteOpenCreatesNestedDirectoriesAnEmptyLockFileAndAFreshLog) {
  const std::string path = dir_ / "a/b/c/db.idb";
  auto db = open_ok(path, config_of(4));
  ASSERT_TRUE(db);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a/b/c"));
  EXPECT_EQ(stdfs::file_size(path + ".lock"), 0u);
  EXPECT_EQ(read_file_bytes(path + ".wal"), std::string("IVWL\x02\x00", 6));
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(db->holds_lock_file());
}

TEST_F(OpenTest, AnExistingMainFileSuppliesTheDimension) {
  make_flushed(1, 3);
  auto db = open_ok(db_path(), config_of(1536));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dim(), 3u);
}

TEST_F(OpenTest, ReadOnlyOpensNeedTheMainFileAndTheLockFile) {
  auto missing_main = Database<float>::open_with_config(db_path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_FALSE(missing_main);
  EXPECT_EQ(missing_main.error(), IlvarenError::invalid_input("只读模式要求数据库文件已存在: " + db_path()));
  EXPECT_FALSE(stdfs::exists(db_path() + ".lock"));

  make_flushed(1);
  stdfs::remove(db_path() + ".lock");
  auto missing_lock = Database<float>::open_with_config(db_path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_FALSE(missing_lock);
  EXPECT_EQ(missing_lock.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing_lock.error().text(), "无法打开锁文件 (Cannot open the lock file): " + db_path() +
                                             ".lock: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(db_path() + ".lock"));  // never created by a reader
}

// Every file under `dir` (recursively, by relative name) with its bytes; a directory shows as "<dir>".
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    tree[stdfs::relative(entry.path(), dir)] = entry.is_directory() ? "<dir>" : read_file_bytes(entry.path());
  }
  return tree;
}

// An open that fails removes the files it created (its lock file, its log, the element-type record)
// before it lets its locks go, wherever it fails; a directory at the path is refused by name before
// any file is made.
TEST_F(OpenTest, ARefusedOpenLeavesNoFileItCreated) {
  struct Row {
    const char* what;
    std::function<void(const std::string& path)> prepare;
    std::function<Result<void>(const std::string& path)> open;
    ErrorKind kind;
    std::string text;  // "{}" stands for the database path; empty: not compared
  };
  auto open_as = [](auto element, DatabaseConfig config) {
    return [element, config](const std::string& path) -> Result<void> {
      using T = decltype(element);
      DAZEVIZER_TRY_VOID(Database<T>::open_with_config(path, config));
      return {};
    };
  };
  DatabaseConfig beyond_limit = config_of(2);
  beyond_limit.expected_nodes = 1000;
  beyond_limit.memory_limit_bytes = 1;
  const Row rows[] = {
      {"another element type",
       [](const std::string& path) {
         // The data files alone, copied without the log and the lock file.
         auto db = open_ok(path, config_of(2));
         ASSERT_TRUE(db->insert(vec({1, 2}), json::Value(1)));
         ASSERT_TRUE(db->close());
         stdfs::remove(path + ".wal");
         stdfs::remove(path + ".lock");
       },
       open_as(std::uint64_t{}, config_of(2)), ErrorKind::InvalidInput, ""},
      {"damaged main file", [](const std::string& path) { std::ofstream(path) << "not a database"; },
       open_as(float{}, config_of(2)), ErrorKind::CorruptedFile, ""},
      {"reservation beyond the memory limit", [](const std::string&) {}, open_as(float{}, beyond_limit),
       ErrorKind::CapacityRejected, ""},
      {"directory", [](const std::string& path) { stdfs::create_directory(path); }, open_as(float{}, config_of(2)),
       ErrorKind::InvalidInput, "数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {}"},
      {"directory, read-only", [](const std::string& path) { stdfs::create_directory(path); },
       open_as(float{}, config_of(2, AccessMode::ReadOnly)), ErrorKind::InvalidInput,
       "数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {}"},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const stdfs::path sub = dir_ / fmt::format("case{}", i++);
    stdfs::create_directory(sub);
    const std::string path = sub / "db.idb";
    row.prepare(path);
    const auto before = tree_of(sub);
    auto refused = row.open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), row.kind) << refused.error().display();
    if (!row.text.empty()) {
      EXPECT_EQ(refused.error().text(), fmt::format(fmt::runtime(row.text), path));
    }
    EXPECT_EQ(tree_of(sub), before);
  }
}

TEST_F(OpenTest, TwoOpensInOneProcessExcludeEachOtherAsTwoProcessesDo) {
  make_flushed(2);
  ASSERT_TRUE(storage::snapshot::write_manifest(storage::fs::posix(), db_path(), "g1", "f32", 2, 2));
  struct Row {
    AccessMode held;
    AccessMode requested;
    bool allowed;
  };
  const Row rows[] = {
      {AccessMode::ReadWrite, AccessMode::ReadWrite, false}, {AccessMode::ReadWrite, AccessMode::ReadOnly, false},
      {AccessMode::ReadWrite, AccessMode::Immutable, true},  {AccessMode::ReadOnly, AccessMode::ReadWrite, false},
      {AccessMode::ReadOnly, AccessMode::ReadOnly, true},    {AccessMode::ReadOnly, AccessMode::Immutable, true},
      {AccessMode::Immutable, AccessMode::ReadWrite, true},  {AccessMode::Immutable, AccessMode::ReadOnly, true},
      {AccessMode::Immutable, AccessMode::Immutable, true},
  };
  const IlvarenError locked =
      IlvarenError::database_locked("Database '" + db_path() + "' is already opened with an incompatible access mode");
  for (const Row& row : rows) {
    auto held = open_ok(db_path(), config_of(2, row.held));
    ASSERT_TRUE(held);
    auto requested = Database<float>::open_with_config(db_path(), config_of(2, row.requested));
    EXPECT_EQ(requested.has_value(), row.allowed) << int(row.held) << " then " << int(row.requested);
    if (!requested) {
      EXPECT_EQ(requested.error(), locked);
    }
  }
}

TEST_F(OpenTest, TheLockIsReleasedOnCloseAndOnDestruction) {
  auto first = open_ok(db_path(), config_of(2));
  ASSERT_TRUE(first->close());
  EXPECT_FALSE(first->holds_lock_file());
  auto second = open_ok(db_path(), config_of(2));  // `first` still exists, closed
  ASSERT_TRUE(second);
  second.reset();
  EXPECT_TRUE(open_ok(db_path(), config_of(2)));
}

TEST_F(OpenTest, ReadOnlyAndImmutableOpensRefuseALogThatHoldsRecords) {
  make_flushed(1);
  ASSERT_TRUE(storage::snapshot::write_manifest(storage::fs::posix(), db_path(), "g1", "f32", 2, 1));
  {
    auto writer = open_ok(db_path(), config_of(2));
    ASSERT_TRUE(writer->insert(vec({1, 2}), json::Value("late")));
  }  // destroyed without a flush: the record stays in the log
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    auto refused = Database<float>::open_with_config(db_path(), config_of(2, mode));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IlvarenError::recovery_required(db_path() + ".wal"));
  }
  auto writer = open_ok(db_path(), config_of(2));
  ASSERT_TRUE(writer->close());  // flushes and resets the log
  EXPECT_TRUE(open_ok(db_path(), config_of(2, AccessMode::ReadOnly)));
}

TEST_F(OpenTest, ALogHoldingOnlyAnUncommittedTransactionIsCutToItsHeader) {
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  {
    auto wal = storage::Wal::open_with_sync(storage::fs::posix(), db_path(), SyncMode::Full);
    ASSERT_TRUE(wal);
    std::vector<storage::WalEntry<float>> entries{storage::wal::Insert<float>{5, {1, 2}, "null"}};
    ASSERT_TRUE(wal->append_batch<float>(9, entries));
  }
  // Drop the commit record: the transaction is now incomplete.
  const std::string log = read_file_bytes(db_path() + ".wal");
  stdfs::resize_file(db_path() + ".wal", log.size() - 1);
  std::unique_ptr<Database<float>> db;
  const std::string out = captured_output([&] { db = open_ok(db_path(), config_of(2)); });
  ASSERT_TRUE(db);
  EXPECT_NE(out.find("已清除损坏/未提交的 WAL 数据，回退至偏移 6 (Cleared corrupt/uncommitted WAL, truncated to 6)"),
            std::string::npos)
      << out;
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(stdfs::file_size(db_path() + ".wal"), 6u);

  db.reset();
  const std::string quiet = captured_output([&] { db = open_ok(db_path(), config_of(2)); });
  EXPECT_EQ(quiet.find("WAL"), std::string::npos) << quiet;  // a bare header needs no recovery
}

TEST_F(OpenTest, AutomaticBuildSwitchFollowsModeAndPolicy) {
  make_flushed(1);
  struct Row {
    AccessMode mode;
    bool configured;
    MissingIndexPolicy policy;
    bool expected;
  };
  const Row rows[] = {
      {AccessMode::ReadWrite, true, MissingIndexPolicy::Fallback, true},
      {AccessMode::ReadWrite, false, MissingIndexPolicy::BuildInMemory, false},
      {AccessMode::ReadOnly, true, MissingIndexPolicy::Fallback, false},
      {AccessMode::ReadOnly, true, MissingIndexPolicy::BuildInMemory, true},
      {AccessMode::ReadOnly, false, MissingIndexPolicy::BuildInMemory, false},
  };
  for (const Row& row : rows) {
    DatabaseConfig config = config_of(2, row.mode);
    config.auto_build_tarvik = row.configured;
    config.missing_index_policy = row.policy;
    auto db = open_ok(db_path(), config);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->memtable()->table.auto_build_tarvik(), row.expected) << int(row.mode) << int(row.policy);
  }
}

TEST_F(OpenTest, ExpectedNodesAreReservedWithinTheMemoryLimit) {
  std::uint64_t estimate = 0;
  std::uint64_t current = 0;
  {
    auto probe = open_ok(dir_ / "probe.idb", config_of(4));
    estimate = *probe->memtable()->table.estimate_reserve_bytes(100);
    current = probe->memtable()->table.estimated_memory_bytes();
  }
  DatabaseConfig config = config_of(4);
  config.expected_nodes = 100;
  config.memory_limit_bytes = estimate + current - 1;
  auto over = Database<float>::open_with_config(dir_ / "over.idb", config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), IlvarenError::capacity_rejected(100, estimate, current, estimate + current - 1));
  config.memory_limit_bytes = estimate + current;
  EXPECT_TRUE(open_ok(dir_ / "exact.idb", config));  // equal to the limit passes

  // A table already over its limit opens without the option, and not with it (even 0 more nodes).
  make_flushed(3);
  DatabaseConfig tight = config_of(2);
  tight.memory_limit_bytes = 1;
  EXPECT_TRUE(open_ok(db_path(), tight));
  tight.expected_nodes = 0;
  auto rejected = Database<float>::open_with_config(db_path(), tight);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ErrorKind::CapacityRejected);
  EXPECT_EQ(rejected.error().number(0), 0u);
}

TEST_F(OpenTest, ReadOnlyHandlesHaveALogThatRefusesAppends) {
  make_flushed(1);
  auto db = open_ok(db_path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_TRUE(db);
  auto refused = db->wal()->wal.append(storage::WalEntry<float>(storage::wal::Delete{1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WalClosed);
}

// A path whose last component is empty, "." or ".." names a directory: every access mode refuses it
// as it refuses a directory, before any directory is made.
TEST_F(OpenTest, APathEndingInADirectoryComponentIsRefusedAsADirectoryBeforeAnythingIsMade) {
  for (const char* name : {"t.db/", "new/t.db/", "new/t.db//", "new/.", "new/..", "."}) {
    const std::string path = dir_ / name;
    for (const AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
      SCOPED_TRACE(fmt::format("{} {}", name, int(mode)));
      auto refused = Database<float>::open_with_config(path, config_of(2, mode));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), IlvarenError::invalid_input(fmt::format(
                                     "数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {}", path)));
      EXPECT_TRUE(stdfs::is_empty(dir_.path()));
    }
  }
}

// A file system whose permission bits refuse every open and every new directory of one name (or
// of the names that begin with a text ending in "-"), as a directory at mode 0555 or a file at mode
// 0000 do for anyone but the superuser.
class RefusingFs final : public testing::ForwardingFs {
 public:
  RefusingFs(storage::fs::FileSystem& inner, std::string refused) : ForwardingFs(inner), refused_(std::move(refused)) {}

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    if (refuses(path)) return fail(IlvarenError::io_errno(EACCES));
    return inner().open(path, mode);
  }
  Result<void> mkdir(const std::string& path) override {
    if (refuses(path)) return fail(IlvarenError::io_errno(EACCES));
    return inner().mkdir(path);
  }

 private:
  bool refuses(const std::string& path) const {
    return path == refused_ || (refused_.ends_with('-') && path.starts_with(refused_));
  }

  std::string refused_;
};

// A read-write open that the system refuses a file or directory names it: a directory it would make
// for a new database, the main file and the vector file it reads, the element-type record it would
// write, the copy of a torn log's bytes it would keep, and the temporary files its close would write.
TEST(OpenPermissions, AFileOrDirectoryTheSystemRefusesIsNamed) {
  constexpr const char* kPath = "data/db.idb";
  struct Row {
    const char* what;
    std::function<void(storage::fs::FaultFs&)> prepare;
    std::string refused;  // the name whose use the system refuses
    std::string path = kPath;
    bool at_close = false;
  };
  auto flushed = [](storage::fs::FaultFs& fs) {
    auto db = open_ok(kPath, config_of(2), fs);
    ASSERT_TRUE(db->insert(vec({1, 2}), json::Value("kept")));
    ASSERT_TRUE(db->close());
  };
  const Row rows[] = {
      {"a directory of a new database", [](storage::fs::FaultFs&) {}, "data/new", "data/new/db.idb"},
      {"the main file", flushed, kPath},
      {"the vector file", flushed, std::string(kPath) + ".vec"},
      {"the element-type record",
       [&](storage::fs::FaultFs& fs) {
         flushed(fs);
         ASSERT_TRUE(fs.unlink(std::string(kPath) + ".dtype"));
       },
       std::string(kPath) + ".dtype.tmp"},
      {"the copy of a torn log",
       [&](storage::fs::FaultFs& fs) {
         flushed(fs);
         fs.set_file_bytes(std::string(kPath) + ".wal", "IVW");
       },
       std::string(kPath) + ".wal.cut-"},
      {"the main file's temporary at close", flushed, std::string(kPath) + ".tmp", kPath, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    storage::fs::FaultFs fs;
    row.prepare(fs);
    RefusingFs refusing(fs, row.refused);
    auto opened = Database<float>::open_with_config(row.path, config_of(2), refusing);
    // A close with nothing new to save writes nothing.
    if (opened && row.at_close) {
      ASSERT_TRUE((*opened)->insert(vec({3, 4}), json::Value("new")));
    }
    Result<void> failed = opened ? (*opened)->close() : Result<void>(fail(opened.error()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(opened.has_value(), row.at_close);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().os_errno(), EACCES);
    EXPECT_NE(failed.error().text().find(": " + row.refused), std::string::npos) << failed.error().display();
  }
}

}  // namespace
}  // namespace dazevizer::database
