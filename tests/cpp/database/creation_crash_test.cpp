// A power cut at any call of a new database's early life: its creation, its first open (the lock
// files, the log's header, the element-type record), its first writes and its first flush. Whatever
// call the power takes, and however much of what was not forced reaches the disk, the log never
// shows on disk without its whole header and the next open succeeds with every write made durable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "storage/wal/format.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

constexpr const char* kPath = "data/db.idb";
constexpr const char* kLog = "data/db.idb.wal";
constexpr std::uint64_t kWrites = 4;
// The flush comes after this many writes.
constexpr std::uint64_t kFlushAfter = 2;

struct Written {
  std::uint64_t acknowledged = 0;  // writes reported as done: nodes 1 to this
  std::uint64_t durable = 0;       // how many of them a forced log or a flush has made durable
};

// Creates the database and inserts nodes 1, 2, ... until a call fails (the power went).
Written create_and_write(storage::fs::FaultFs& fs, SyncMode mode) {
  Written run;
  auto db = Database<float>::open_with_config(kPath, config_of(2, AccessMode::ReadWrite, mode), fs);
  if (!db) return run;
  for (std::uint64_t id = 1; id <= kWrites; ++id) {
    if (!(*db)->insert_with_id(id, vec({float(id), 1}), json::Value(id))) return run;
    run.acknowledged = id;
    if (mode == SyncMode::Full) run.durable = id;
    if (id == kFlushAfter) {
      if (!(*db)->flush()) return run;
      run.durable = id;
    }
  }
  return run;
}

TEST(CreationCrashTest, APowerCutAnywhereLeavesADatabaseThatOpensWithEveryDurableWrite) {
  const std::string header(reinterpret_cast<const char*>(storage::wal_format::kHeader.data()),
                           storage::wal_format::kHeaderSize);
  for (const SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    for (const std::size_t kept : {0, 1, 5, 64}) {
      std::uint64_t cuts = 0;
      for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("sync mode {}, power cut at call {} keeping {} unsynced bytes",
                                 storage::sync_mode_name(mode), k, kept));
        storage::fs::FaultFs fs;
        fs.power_cut_at_call(k);
        const Written run = create_and_write(fs, mode);
        const bool struck = fs.is_powered_off();
        fs.reboot(kept);
        if (const auto log = fs.file_bytes(kLog)) {
          EXPECT_TRUE(log->starts_with(header)) << fmt::format("{:?}", *log);
        }
        auto reopened = Database<float>::open_with_config(kPath, config_of(2), fs);
        ASSERT_TRUE(reopened) << reopened.error().display();
        std::vector<std::uint64_t> ids = (*reopened)->all_node_ids();
        std::sort(ids.begin(), ids.end());
        // Whole writes in order: the durable ones, and at most the one in flight after the others.
        std::vector<std::uint64_t> prefix(ids.size());
        std::iota(prefix.begin(), prefix.end(), std::uint64_t{1});
        EXPECT_EQ(ids, prefix);
        EXPECT_GE(ids.size(), run.durable);
        EXPECT_LE(ids.size(), std::min(run.acknowledged + 1, kWrites));
        if (!struck) {
          EXPECT_EQ(ids.size(), kWrites);
          break;
        }
        ++cuts;
      }
      EXPECT_GT(cuts, 20u);  // the sweep reached past the first open
    }
  }
}

// Whichever call of a new database's first open fails, the open either succeeds or leaves no file
// behind (a later open, or a migration to the path, would take one for a database), and the next
// open succeeds.
TEST(CreationCrashTest, AFirstOpenThatFailsAtAnyCallLeavesNoFile) {
  std::uint64_t failed = 0;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(fmt::format("failure at call {}", k));
    storage::fs::FaultFs fs;
    fs.fail_call(k);
    bool struck = false;
    {
      auto opened = Database<float>::open_with_config(kPath, config_of(2), fs);
      struck = fs.call_count() >= k;
      if (!opened) {
        EXPECT_EQ(fs.list_dir("data"), std::vector<std::string>{});
        ++failed;
      }
    }
    auto reopened = Database<float>::open_with_config(kPath, config_of(2), fs);
    ASSERT_TRUE(reopened) << reopened.error().display();
    if (!struck) break;
  }
  EXPECT_GT(failed, 10u);
}

}  // namespace
}  // namespace dazevizer::database
