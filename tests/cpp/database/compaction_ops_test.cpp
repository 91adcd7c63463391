// The background compaction thread of a database: one at most, replaced on enable, stopped by
// disable and by close (also by a close racing an enable), an empty slot when the operating system
// refuses the new thread, and no acknowledged write lost while it saves under running writers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;

// The handles the database itself holds; a running compaction thread holds one more of the table.
constexpr long kTableHoldersWithoutThread = 1;
constexpr long kTableHoldersWithThread = 2;

class CompactionOpsTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "db.idb"; }
  testing::TempDir dir_;
};

TEST_F(CompactionOpsTest, EnablingReplacesTheThreadAndDisablingStopsIt) {
  auto db = open_ok(path(), config_of(2));
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithoutThread);
  db->disable_auto_compaction();  // none runs: nothing to do
  ASSERT_TRUE(db->enable_auto_compaction());
  ASSERT_TRUE(db->enable_auto_compaction(3600));
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithThread);
  // A refused interval leaves the running thread alone.
  EXPECT_EQ(db->enable_auto_compaction(0).error(), IlvarenError::invalid_input("自动压缩间隔必须大于 0 秒"));
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithThread);
  db->disable_auto_compaction();
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithoutThread);
  ASSERT_TRUE(db->enable_auto_compaction(3600));
  ASSERT_TRUE(db->close());
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithoutThread);
}

// Makes the operating system refuse new threads of this process while it lives: the real user
// becomes an unprivileged one (kept as the saved user, so it can come back) under a process limit
// of 0. active() is false where that cannot be arranged.
class ThreadStartsRefused {
 public:
  ThreadStartsRefused() {
    if (::getuid() != 0 || ::getrlimit(RLIMIT_NPROC, &saved_) != 0) return;
    if (::setresuid(kNobody, kNobody, 0) != 0) return;
    switched_ = true;
    const rlimit none{0, saved_.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return;
    limited_ = true;
    try {
      std::thread probe([] {});
      probe.join();
    } catch (const std::system_error&) {
      active_ = true;
    }
  }
  ~ThreadStartsRefused() {
    if (limited_) ::setrlimit(RLIMIT_NPROC, &saved_);
    if (switched_ && ::setresuid(0, 0, 0) != 0) std::abort();
  }
  ThreadStartsRefused(const ThreadStartsRefused&) = delete;
  ThreadStartsRefused& operator=(const ThreadStartsRefused&) = delete;
  bool active() const noexcept { return active_; }

 private:
  static constexpr uid_t kNobody = 65534;
  rlimit saved_{};
  bool switched_ = false;
  bool limited_ = false;
  bool active_ = false;
};

TEST_F(CompactionOpsTest, ARefusedThreadLeavesTheSlotEmptyAndReportsIo) {
  auto db = open_ok(path(), config_of(2));
  ASSERT_TRUE(db->insert(vec({1, 2}), json::Value(1)));
  ASSERT_TRUE(db->enable_auto_compaction(3600));
  Result<void> enabled;
  {
    ThreadStartsRefused refused;
    if (!refused.active()) GTEST_SKIP() << "cannot make the system refuse a thread here (needs root)";
    enabled = db->enable_auto_compaction(1);
  }
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(enabled.error().text().starts_with("无法启动压缩线程 (Cannot start the compaction thread): "))
      << enabled.error().display();
  // The previous thread was stopped and no handle claims one.
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithoutThread);
  ASSERT_TRUE(db->enable_auto_compaction(3600));
  EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithThread);
  ASSERT_TRUE(db->close());
  EXPECT_EQ(db->node_count(), 1u);
}

TEST_F(CompactionOpsTest, CloseRacingEnableNeverLeavesAThreadRunning) {
  std::mt19937 random(17);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto db = open_ok(path(), config_of(2));
    ASSERT_TRUE(db);
    std::atomic<bool> go{false};
    std::thread enabler([&] {
      while (!go.load()) std::this_thread::yield();
      while (true) {
        auto enabled = db->enable_auto_compaction(3600);
        if (!enabled) {
          EXPECT_EQ(enabled.error(), IlvarenError::database_closed());
          return;
        }
      }
    });
    const auto delay = std::chrono::microseconds(random() % 3000);
    go.store(true);
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(db->close());
    enabler.join();
    EXPECT_EQ(db->memtable().use_count(), kTableHoldersWithoutThread);
  }
}

TEST_F(CompactionOpsTest, EveryAcknowledgedWriteSurvivesCompactionsUnderFourWriters) {
  auto db = open_ok(path(), config_of(4));
  ASSERT_TRUE(db->enable_auto_compaction(1));
  constexpr int kWriters = 4;
  // The writers go on until compactions have saved twice and they have written a while after that.
  constexpr std::size_t kWritesAfterTheSave = 200;
  std::atomic<bool> stop{false};
  std::mutex acknowledged_mutex;
  std::map<std::uint64_t, json::Value> acknowledged;  // id → its last acknowledged payload
  const auto acknowledged_count = [&] {
    const std::lock_guard lock(acknowledged_mutex);
    return acknowledged.size();
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::uint64_t previous = 0;
      for (std::uint64_t i = 0; !stop; ++i) {
        const float x = static_cast<float>(w * 1'000'000 + i);
        json::Value payload{{"writer", w}, {"i", i}};
        auto id = db->insert(vec({x, 1, 2, 3}), payload);
        ASSERT_TRUE(id) << id.error().display();
        if (previous != 0) {
          ASSERT_TRUE(db->link(previous, *id, "next", 1.0f));
          payload["linked"] = true;
          ASSERT_TRUE(db->update_payload(*id, payload));
        }
        {
          std::lock_guard lock(acknowledged_mutex);
          acknowledged[*id] = payload;
        }
        previous = *id;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // A save renames a new main file into place: two saves, so the writes span a whole cycle.
  const auto saved = [&] {
    std::error_code ignored;
    return stdfs::last_write_time(path(), ignored);
  };
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto wait_for_a_save_after = [&](stdfs::file_time_type before) {
    while (saved() == before && std::chrono::steady_clock::now() < hang_guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for_a_save_after(saved());
  wait_for_a_save_after(saved());
  const std::size_t acknowledged_at_the_save = acknowledged_count();
  while (acknowledged_count() < acknowledged_at_the_save + kWriters * kWritesAfterTheSave &&
         std::chrono::steady_clock::now() < hang_guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(stdfs::exists(path())) << "no compaction ran while the writers did";
  // No close and no flush: what the compactions saved plus what the log still holds must be everything.
  db.reset();

  auto reopened = open_ok(path(), config_of(4));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->node_count(), acknowledged.size());
  for (const auto& [id, payload] : acknowledged) {
    auto node = reopened->get(id);
    ASSERT_TRUE(node) << id;
    EXPECT_EQ(*node->payload, payload) << id;
    const bool linked = payload.contains("linked");
    EXPECT_EQ(reopened->get_incoming_edges(id).size(), linked ? 1u : 0u) << id;
  }
}

}  // namespace
}  // namespace dazevizer::database
