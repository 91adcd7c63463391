// Many writers and readers on one database, then a close that waits for an operation in progress.
// (Run under ThreadSanitizer by hand; CI runs it under the address and undefined-behaviour checks.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;

TEST(Concurrency, WritersAndReadersThenCloseWaitsForTheOperationInProgress) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  auto db = open_ok(path, config_of(4));
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> inserted{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::uint64_t previous = 0;
      bool previous_live = false;
      // Every 11th insert, where n % 11 == 0, is deleted, and previous_live stops the next insert
      // from linking to the deleted node.
      for (std::uint64_t n = 0; !stop; ++n) {
        auto id = db->insert(std::vector<float>{float(w), float(n), 1, 1}, json::Value{{"w", w}, {"n", n}});
        ASSERT_TRUE(id);
        ASSERT_GT(*id, previous);  // ids are assigned in lock order, so one thread's only grow
        if (previous_live) {
          ASSERT_TRUE(db->link(*id, previous, "prev", 0.5f));
        }
        previous = *id;
        previous_live = n % 11 != 0;
        if (n % 7 == 0) {
          ASSERT_TRUE(db->update_payload(*id, json::Value("updated")));
        }
        if (!previous_live) {
          ASSERT_TRUE(db->delete_node(*id));
        }
        ++inserted;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        (void)db->node_count();
        const auto ids = db->all_node_ids();
        // get may find nothing, because a writer can delete an id after all_node_ids returned it.
        for (std::size_t i = 0; i < ids.size() && i < 32; ++i) {
          if (auto node = db->get(ids[i])) {
            ASSERT_EQ(node->vector.size(), 4u);
          }
          (void)db->get_incoming_edges(ids[i]);
        }
        ++reads;
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(inserted.load(), 0u);
  EXPECT_GT(reads.load(), 0u);

  // Holds an operation open, so the close below has to wait until it ends.
  auto running = db->enter_operation();
  ASSERT_TRUE(running);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ASSERT_TRUE(db->close());
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  // After 100 ms the closer must still be blocked on the open operation.
  EXPECT_FALSE(closed);
  // New writes are refused as soon as the close has begun, even though it has not yet finished.
  EXPECT_EQ(db->insert(std::vector<float>{1, 1, 1, 1}, 1).error(), IlvarenError::database_closed());
  { auto done = std::move(*running); }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(db->link(1, 2, "x", 1.0f).error(), IlvarenError::database_closed());
  // Reads still answer after close, and the count must match the id list.
  const std::uint64_t live = db->node_count();
  EXPECT_EQ(db->all_node_ids().size(), live);

  db.reset();
  auto reopened = open_ok(path, config_of(4));
  // After reopening, the node count is the same as before the close, so no node was lost.
  EXPECT_EQ(reopened->node_count(), live);
}

}  // namespace
}  // namespace dazevizer::database
