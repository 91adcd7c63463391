// The lock file's exclusion: the same matrix on the real file system (flock, per open description)
// and on FaultFs, which models it for the engine's fault tests.
#include <gtest/gtest.h>

#include <memory>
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

INSTANTIATE_TEST_SUITE_P(BothFileSystems, LockFileTest,
                         ::testing::Values(FsCase{"posix", true}, FsCase{"fault", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dazevizer::storage
