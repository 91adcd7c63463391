// The engine's memory estimate, read in O(1) from the table's running figures, equals the walk of
// every structure it counts through writes, transactions, text indexing, replay after reopen, flushes,
// compaction and reads that parse stored payloads.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "database/engine_test_support.hpp"
#include "database/locks.hpp"
#include "support/memory_walk.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// Fixture holding a temporary directory, a generator seeded with 7 so every run draws the same
// steps, and one open database of dimension kDim; the helpers draw random rows, payloads and live
// ids from that generator.
class MemoryEstimateTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDim = 4;

  // The old handle is reset before the new open on the same path, so the two are never open at
  // once.
  void reopen() {
    db_.reset();
    db_ = open_ok(dir_ / "db.idb", config_of(kDim));
    ASSERT_NE(db_, nullptr);
  }

  // Holding the memtable's read lock makes the running figure and the walk see the same table
  // state; `after` names the step in a failure.
  void expect_walk_equal(std::string_view after) {
    auto& locked = *db_->memtable();
    auto guard = read_or_recover(locked.lock);
    EXPECT_EQ(locked.table.estimated_memory_bytes(), testing::walked_memory_bytes(locked.table)) << after;
  }

  // `n` must be nonzero, since it is the modulus.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // With no nodes left this returns 1, which may be absent, so callers ignore the result of calls
  // that take its id.
  std::uint64_t some_live() {
    const auto ids = db_->all_node_ids();
    return ids.empty() ? 1 : ids[pick(ids.size())];
  }
  // Four components to match kDim; the first is 1 to 9.
  std::vector<float> some_row() {
    return {static_cast<float>(pick(9)) + 1, static_cast<float>(pick(9)), -1, static_cast<float>(pick(5))};
  }
  // The string runs from 0 to 119 characters, so payload sizes vary.
  json::Value some_payload() { return json::Value{{"n", pick(40)}, {"s", std::string(pick(120), 'w')}}; }

  // Random writes through the engine, checked after each.
  void random_writes(std::uint64_t steps) {
    for (std::uint64_t i = 0; i < steps; ++i) {
      // Values 0 and 1 both insert, so inserts come twice as often as each other kind; 8 falls to
      // the default.
      switch (pick(9)) {
        case 0:
        case 1:
          ASSERT_TRUE(db_->insert(some_row(), some_payload()));
          break;
        case 2:
          (void)db_->update_payload(some_live(), some_payload());
          break;
        case 3:
          (void)db_->delete_node(some_live());
          break;
        case 4:
          (void)db_->link(some_live(), some_live(), std::string(1 + pick(3), 'e'), 1.0f);
          break;
        case 5:
          (void)db_->unlink(some_live(), some_live());
          break;
        case 6:
          (void)db_->unlink_label(some_live(), some_live(), std::string(1 + pick(3), 'e'));
          break;
        case 7:
          ASSERT_TRUE(db_->index_text(some_live(), pick(2) ? "alpha beta gamma" : "an-unusually-long-term delta"));
          ASSERT_TRUE(db_->index_keyword(some_live(), pick(2) ? "kw" : "a-keyword-too-long-for-inline-storage"));
          break;
        default:
          (void)db_->update_vector(some_live(), some_row());
          break;
      }
      // Checking after every step ties a mismatch to the step that caused it.
      expect_walk_equal("write step " + std::to_string(i));
    }
  }

  testing::TempDir dir_;
  std::mt19937_64 rng_{7};
  // Declared after dir_, so dir_ is constructed first and its path exists for this open.
  std::unique_ptr<Database<float>> db_ = open_ok(dir_ / "db.idb", config_of(kDim));
};

TEST_F(MemoryEstimateTest, EqualsTheWalkThroughEveryKindOfChange) {
  random_writes(300);

  TxBuilder<float> tx;
  tx.insert(some_row(), some_payload());
  tx.insert(some_row(), some_payload());
  ASSERT_TRUE(db_->commit_ops(std::move(tx).take()));
  expect_walk_equal("a transaction");

  reopen();  // replays the log
  expect_walk_equal("replay after reopen");

  ASSERT_TRUE(db_->flush());
  reopen();  // payloads come back as unparsed text
  expect_walk_equal("reopen after a flush");
  // Only every third id is read, so parsed and unparsed payloads both stay in the table for the
  // next check.
  for (const std::uint64_t id : db_->all_node_ids()) {
    if (id % 3 == 0) {
      ASSERT_TRUE(db_->get_payload(id).has_value());
    }
  }
  expect_walk_equal("reads that parse");
  ASSERT_TRUE(db_->create_index("n"));
  expect_walk_equal("a property index over every payload");

  random_writes(100);
  ASSERT_TRUE(db_->compact());
  expect_walk_equal("compaction");
  random_writes(100);
}

}  // namespace
}  // namespace dazevizer::database
