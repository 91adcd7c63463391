// The sign signatures a database keeps, against the ones signed afresh from its rows, through random
// writes (into new and freed slots), transactions, searches, flushes, reopens and log replays.
#include <gtest/gtest.h>

#include <random>

#include "database/engine_test_support.hpp"
#include "support/signatures.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
using testing::signed_afresh;

// Crosses a word of the signature, so that both words and the unused tail are compared.
constexpr std::uint64_t kSignatureDim = 70;

class SignatureUpkeep : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() { db_ = open_ok(path(), config_of(kSignatureDim, AccessMode::ReadWrite, SyncMode::Off)); }
  std::string path() const { return dir_ / "db.idb"; }
  const storage::MemTable<float>& table() const { return db_->memtable()->table; }

  // Random signs with some zeros, so a changed row almost always changes its signature.
  std::vector<float> random_row() {
    std::vector<float> row(kSignatureDim);
    for (float& x : row) x = static_cast<float>(static_cast<int>(random_() % 5) - 2);
    return row;
  }
  std::uint64_t random_live() {
    const auto ids = db_->all_node_ids();
    return ids[random_() % ids.size()];
  }

  void insert() {
    ASSERT_TRUE(db_->insert_with_id(next_id_++, random_row(), json::Value(nullptr)));
  }
  void remove() {
    if (db_->node_count() > 1) {
      ASSERT_TRUE(db_->delete_node(random_live()));
    }
  }
  void update() { ASSERT_TRUE(db_->update_vector(random_live(), random_row())); }
  // Every live row changed twice: more changes than signatures.
  void update_all_twice() {
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::uint64_t id : db_->all_node_ids()) ASSERT_TRUE(db_->update_vector(id, random_row()));
    }
  }
  void transaction() {
    TxBuilder<float> tx;
    const std::uint64_t doomed = random_live();
    tx.delete_node(doomed);
    tx.insert_with_id(next_id_++, random_row(), json::Value(nullptr));
    for (const std::uint64_t id : db_->all_node_ids()) {
      if (id != doomed && random_() % 8 == 0) tx.update_vector(id, random_row());
    }
    ASSERT_TRUE(db_->commit_ops(std::move(tx).take()));
  }
  void search() {
    const auto query = random_row();
    ASSERT_TRUE(db_->search_hybrid(std::nullopt, query, SearchConfig{}));
  }

  void expect_signed_afresh(const std::string& after) {
    ASSERT_FALSE(table().bq_signatures_stale()) << after;
    ASSERT_EQ(table().bq_signatures(), signed_afresh(table())) << after;
  }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
  std::mt19937_64 random_{57};
  std::uint64_t next_id_ = 1;
};

TEST_F(SignatureUpkeep, KeptSignaturesAreThoseSignedAfreshAfterEveryRefreshFlushAndReopen) {
  for (int i = 0; i < 200; ++i) insert();
  search();
  expect_signed_afresh("the first search");
  for (int step = 0; step < 160; ++step) {
    const std::string name = "step " + std::to_string(step);
    // A handful of writes, inserts landing in slots the deletes freed as often as in new ones.
    const int writes = 1 + static_cast<int>(random_() % 6);
    for (int w = 0; w < writes; ++w) {
      switch (random_() % 5) {
        case 0: insert(); break;
        case 1: remove(); break;
        case 2: update(); break;
        case 3: transaction(); break;
        default:
          remove();
          insert();
          break;
      }
    }
    if (step % 40 == 20) update_all_twice();
    switch (random_() % 8) {
      case 0:
        ASSERT_TRUE(db_->flush());
        expect_signed_afresh(name + ": flush");
        break;
      case 1:
        // The main file's signatures as a reopen loads them, before any search refreshes them.
        ASSERT_TRUE(db_->close());
        reopen();
        expect_signed_afresh(name + ": reopen");
        break;
      case 2:
        // Dropped without a close: the reopen replays the log over the main file's signatures.
        db_.reset();
        reopen();
        search();
        expect_signed_afresh(name + ": replay");
        break;
      default:
        search();
        expect_signed_afresh(name + ": search");
        break;
    }
  }
}

}  // namespace
}  // namespace dazevizer::database
