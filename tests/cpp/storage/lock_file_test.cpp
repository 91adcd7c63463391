// The lock file's exclusion: the same matrix on the real file system (flock, per open description)
// and on FaultFs, which models it for the engine's fault tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/fs/fault.hpp"
#include "storage/lock_file.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage {
namespace {

using file_format::AccessMode;

struct FsCase {
  const char* name;
  bool real;
};

class LockFileTest : public ::testing::TestWithParam<FsCase> {
 protected:
  fs::FileSystem& fs() { return GetParam().real ? fs::posix() : fault_; }
  std::string db() { return GetParam().real ? dir_ / "db.idb" : "db.idb"; }

  testing::TempDir dir_;
  fs::FaultFs fault_;
};

TEST_P(LockFileTest, ExclusiveAndSharedLocksFollowTheMatrix) {
  struct Row {
    AccessMode held;
    AccessMode requested;
    bool allowed;
  };
  const Row rows[] = {
      {AccessMode::ReadWrite, AccessMode::ReadWrite, false},
      {AccessMode::ReadWrite, AccessMode::ReadOnly, false},
      {AccessMode::ReadOnly, AccessMode::ReadWrite, false},
      {AccessMode::ReadOnly, AccessMode::ReadOnly, true},
  };
  ASSERT_TRUE(acquire_lock_file(fs(), db(), AccessMode::ReadWrite));  // creates it; released at once
  for (const Row& row : rows) {
    auto held = acquire_lock_file(fs(), db(), row.held);
    ASSERT_TRUE(held) << held.error().display();
    auto requested = acquire_lock_file(fs(), db(), row.requested);
    EXPECT_EQ(requested.has_value(), row.allowed) << int(row.held) << " vs " << int(row.requested);
    if (!requested) {
      EXPECT_EQ(requested.error(), IlvarenError::database_locked("Database '" + db() +
                                                                 "' is already opened with an incompatible access mode"));
    }
  }
}

TEST_P(LockFileTest, ClosingTheDescriptorReleasesTheLock) {
  auto writer = acquire_lock_file(fs(), db(), AccessMode::ReadWrite);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(acquire_lock_file(fs(), db(), AccessMode::ReadOnly));
  ASSERT_TRUE(writer->close());
  EXPECT_TRUE(acquire_lock_file(fs(), db(), AccessMode::ReadWrite));
}

TEST_P(LockFileTest, ReadOnlyNeverCreatesTheLockFile) {
  auto missing = acquire_lock_file(fs(), db(), AccessMode::ReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_not_found(missing.error()));
  EXPECT_FALSE(fs().stat(lock_path(db())));
  ASSERT_TRUE(acquire_lock_file(fs(), db(), AccessMode::ReadWrite));
  auto stat = fs().stat(lock_path(db()));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 0u);
}

// The log carries the lock too: with the lock file removed under an open database (a new one is
// then created by the next writer), a second writer is still refused; a reader keeps the lock file's
// error for a missing lock file.
TEST_P(LockFileTest, ALockFileRemovedUnderAnOpenDatabaseLetsNoSecondWriterIn) {
  const IlvarenError locked =
      IlvarenError::database_locked("Database '" + db() + "' is already opened with an incompatible access mode");
  struct Row {
    AccessMode held;
    AccessMode requested;
    std::optional<IlvarenError> error;  // nullopt: a missing lock file (Io, ENOENT)
  };
  const Row rows[] = {
      {AccessMode::ReadWrite, AccessMode::ReadWrite, locked},
      {AccessMode::ReadOnly, AccessMode::ReadWrite, locked},
      {AccessMode::ReadWrite, AccessMode::ReadOnly, std::nullopt},
  };
  ASSERT_TRUE(acquire_open_locks(fs(), db(), AccessMode::ReadWrite));  // creates both; released at once
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.held) * 10 + int(row.requested));
    {
      auto held = acquire_open_locks(fs(), db(), row.held);
      ASSERT_TRUE(held) << held.error().display();
      EXPECT_TRUE(held->log.has_value());
      ASSERT_TRUE(fs().unlink(lock_path(db())));
      auto requested = acquire_open_locks(fs(), db(), row.requested);
      ASSERT_FALSE(requested);
      if (row.error) {
        EXPECT_EQ(requested.error(), *row.error);
      } else {
        EXPECT_TRUE(fs::is_not_found(requested.error())) << requested.error().display();
      }
    }
    EXPECT_TRUE(acquire_open_locks(fs(), db(), AccessMode::ReadWrite));  // recreates the lock file
  }
}

TEST_P(LockFileTest, AReaderOfADatabaseWithoutALogTakesOnlyTheLockFile) {
  ASSERT_TRUE(acquire_lock_file(fs(), db(), AccessMode::ReadWrite));
  auto reader = acquire_open_locks(fs(), db(), AccessMode::ReadOnly);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_FALSE(reader->log.has_value());
  EXPECT_FALSE(fs().stat(db() + ".wal"));
}

INSTANTIATE_TEST_SUITE_P(BothFileSystems, LockFileTest,
                         ::testing::Values(FsCase{"posix", true}, FsCase{"fault", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dazevizer::storage
