// The lock file's exclusion: the same matrix on the real file system (flock, per open description)
// and on FaultFs, which models it for the engine's fault tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/fs/fault.hpp"
#include "storage/lock_file.hpp"
#include "storage/wal/wal.hpp"
#include "support/stepped_open_fs.hpp"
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

// Whether `file` is the file now at `path`.
bool is_file_at(fs::FileSystem& fs, fs::File& file, const std::string& path) {
  auto held = file.stat();
  auto named = fs.stat(path);
  return held && named && held->links > 0 && held->device == named->device && held->inode == named->inode;
}

// An open W has opened the lock file that another open F created and locked, and has not yet locked
// it, when F fails and removes the files it created, as every failed open does: W's lock call then
// succeeds on a file no other open will ever see. W must end holding the lock of the file at the
// name, or be refused.
TEST_P(LockFileTest, AWriterWhoseLockFileWasRemovedBeforeItsLockTakesTheLockStepAgain) {
  const std::string lock = lock_path(db());
  struct Row {
    const char* what;
    bool migration_claims;  // M creates and locks a new lock file at the name after F's removal
    bool replaced_every_time;  // the lock file W opened is replaced at every attempt
    bool writer_holds;
  };
  const Row rows[] = {
      {"a failed open removed the lock file", false, false, true},
      {"a migration made a new lock file", true, false, false},
      {"the lock file is replaced at every attempt", false, true, false},
  };
  const std::string files[] = {wal_path(db()), lock};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fs::remove_durably(fs(), files));  // what the row before left
    std::optional<OpenLocks> failed_open = acquire_open_locks(fs(), db(), AccessMode::ReadWrite).value();
    ASSERT_TRUE(failed_open->created_lock_file && failed_open->created_log);
    std::optional<fs::File> migration;
    testing::SteppedOpenFs between(fs(), lock, testing::SteppedOpenFs::When::After, [&](fs::OpenMode) {
      if (failed_open) {
        ASSERT_TRUE(fs::remove_durably(fs(), files_created(db(), *failed_open)));
        failed_open.reset();
        if (row.migration_claims) migration = acquire_new_lock_file(fs(), db()).value();
      }
      if (row.replaced_every_time) {
        (void)fs().unlink(lock);
        ASSERT_TRUE(fs().open(lock, fs::OpenMode::CreateExclusive));
      }
    });

    auto writer = acquire_open_locks(between, db(), AccessMode::ReadWrite);
    ASSERT_EQ(writer.has_value(), row.writer_holds) << (writer ? "" : writer.error().display());
    if (writer) {
      EXPECT_TRUE(is_file_at(fs(), writer->lock_file, lock));
      auto reader = acquire_open_locks(fs(), db(), AccessMode::ReadOnly);
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind(), ErrorKind::DatabaseLocked) << reader.error().display();
    } else {
      EXPECT_EQ(writer.error(), IlvarenError::database_locked("Database '" + db() +
                                                              "' is already opened with an incompatible access mode"));
      EXPECT_FALSE(fs().stat(wal_path(db())));
    }
    if (migration) {
      EXPECT_TRUE(is_file_at(fs(), *migration, lock));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFileSystems, LockFileTest,
                         ::testing::Values(FsCase{"posix", true}, FsCase{"fault", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dazevizer::storage
