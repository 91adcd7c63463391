// Transactions: the id-counter and node rules across the operations of one list, the order of the
// refusals, that a refused or failed commit leaves the table and the log byte for byte as they were,
// and that a committed batch survives a crash whole or not at all.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "database/engine_test_support.hpp"
#include "hook/depth.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// Both paths resolve inside the fixture's FaultFs, so the log's bytes can be read and individual
// calls made to fail.
constexpr const char* kTxPath = "data/db.idb";
constexpr const char* kTxLog = "data/db.idb.wal";
// The largest 64-bit id, which the engine refuses to hand out.
constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A compact JSON string payload of exactly `size` bytes (the two quotes included).
json::Value payload_of_size(std::size_t size) { return json::Value(std::string(size - 2, 'p')); }

// Each test gets a fresh FaultFs, so no files are shared between tests.
class TransactionTest : public ::testing::Test {
 protected:
  // Nodes 1, 2 and 4 with an edge 1 -> 2; the id counter stands at 5.
  void SetUp() override {
    db_ = open();
    // Id 3 is deliberately skipped so that refusal rows can name a node that never existed.
    for (std::uint64_t id : {1, 2, 4}) ASSERT_TRUE(db_->insert_with_id(id, vec({float(id), 1}), json::Value{{"n", id}}));
    ASSERT_TRUE(db_->link(1, 2, "a", 0.5f));
  }
  std::unique_ptr<Database<float>> open(const DatabaseConfig& config = config_of(2)) {
    // Every open goes through fs_, so file faults and log reads apply to this database.
    return open_ok(kTxPath, config, fs_);
  }
  // Consumes the builder's operations through the rvalue take().
  Result<std::vector<std::uint64_t>> commit(TxBuilder<float>& tx) { return db_->commit_ops(std::move(tx).take()); }

  storage::fs::FaultFs fs_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(TransactionTest, InsertsTakeTheCounterAsEarlierOperationsLeaveItAndOnlyInsertsReturnIds) {
  // Trace: inserting 100 moves the counter to 101; the plain insert takes 101; link returns no id;
  // 50 is below the counter, so it stays at 102; the last insert takes 102; the counter ends at
  // 103.
  TxBuilder<float> tx;
  tx.insert_with_id(100, vec({1, 0}), json::Value("hundred"));
  tx.insert(vec({0, 1}), json::Value{{"x", 1.0}, {"big", 18446744073709551615u}});
  tx.link(100, 101, "next", 2.0f);
  tx.insert_with_id(50, vec({5, 5}), json::Value(nullptr));  // below the counter: it stays
  tx.insert(vec({1, 1}), json::Value(-3));
  ASSERT_EQ(tx.len(), 5u);
  auto ids = commit(tx);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{100, 101, 50, 102}));
  EXPECT_EQ(db_->memtable()->table.next_id(), 103u);
  // The values given are the values stored: an unsigned 64-bit number and a float stay what they were.
  EXPECT_EQ(db_->get_payload(101), (json::Value{{"x", 1.0}, {"big", 18446744073709551615u}}));
  // The 1.0 must come back as a float, not as an integer.
  EXPECT_TRUE((*db_->get_payload(101))->at("x").is_number_float());
  EXPECT_EQ(db_->get_edges(100).size(), 1u);
  // A plain insert after the commit continues from the counter the batch left behind.
  EXPECT_EQ(*db_->insert(vec({0, 0}), 0), 103u);
}

TEST_F(TransactionTest, ADeletedNodeMayBeInsertedAgainAndEdgesMayStartAtNodesOfTheSameList) {
  TxBuilder<float> tx;
  // The delete frees id 2 so the same list can insert it again. The plain insert takes 5, and the
  // link, payload update and vector update that follow act on node 5, which exists only because of
  // that insert.
  tx.delete_node(2);
  tx.insert_with_id(2, vec({7, 7}), json::Value("again"));
  tx.insert(vec({3, 3}), json::Value("new"));
  tx.link(5, 1, "from-new", 1.5f);
  tx.unlink(1, 999);  // a missing target is no error and removes nothing
  tx.unlink_label(4, 1, "none");
  tx.update_payload(5, json::Value("renamed"));
  tx.update_vector(5, vec({9, 9}));
  auto ids = commit(tx);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(db_->get_payload(2), json::Value("again"));
  EXPECT_EQ(db_->get(2)->vector, vec({7, 7}));
  // Deleting 2 removed its edges, and re-inserting 2 does not bring the old edge back.
  EXPECT_TRUE(db_->get_edges(1).empty());  // the delete took the old 1 -> 2
  EXPECT_EQ(db_->get_payload(5), json::Value("renamed"));
  EXPECT_EQ(db_->get(5)->vector, vec({9, 9}));
  ASSERT_EQ(db_->get_edges(5).size(), 1u);

  // Replay of the logged batch rebuilds the same state.
  const Snapshot committed = snapshot_of(*db_);
  // Dropped without close, so the reopen must replay the logged batch.
  db_.reset();
  db_ = open();
  EXPECT_TRUE(snapshot_of(*db_) == committed);
}

TEST_F(TransactionTest, EveryRefusalNamesItsCauseAndLeavesTableAndLogAsTheyWere) {
  using Build = std::function<void(TxBuilder<float>&)>;
  // Wraps a row so that its operation follows a delete of 4 and a re-insert of 4 in the same list;
  // each such row is then refused as shown.
  const auto after_delete_and_reinsert = [](Build op) -> Build {
    return [op](TxBuilder<float>& tx) {
      tx.delete_node(4);
      tx.insert_with_id(4, vec({4, 4}), json::Value("back"));
      op(tx);
    };
  };
  struct Row {
    const char* what;
    Build build;
    IlvarenError expected;
  };
  const std::string long_label(kMaxLabelBytes + 1, 'l');
  // Each row runs after a valid insert that takes id 5. So in the first row the plain insert takes
  // 6 and the explicit 5 collides with it. In the last-id rows the counter reaches the last id and
  // the next insert is refused. With both ends of a link missing, the source is named first.
  const Row rows[] = {
      {"id of an earlier insert", [](auto& tx) { tx.insert(vec({1, 1}), 1); tx.insert_with_id(5, vec({1, 1}), 2); },
       IlvarenError::node_already_exists(5)},
      {"live id", [](auto& tx) { tx.insert_with_id(2, vec({1, 1}), 1); }, IlvarenError::node_already_exists(2)},
      {"id 0", [](auto& tx) { tx.insert_with_id(0, vec({1, 1}), 1); },
       IlvarenError::invalid_input("节点 ID 0 为内部保留值")},
      {"last id", [](auto& tx) { tx.insert_with_id(kLastId, vec({1, 1}), 1); },
       IlvarenError::invalid_input("节点 ID 空间已耗尽")},
      {"insert after the last id", [](auto& tx) { tx.insert_with_id(kLastId - 1, vec({1, 1}), 1); tx.insert(vec({1, 1}), 2); },
       IlvarenError::invalid_input("节点 ID 空间已耗尽")},
      {"short vector", [](auto& tx) { tx.insert(vec({1}), 1); }, IlvarenError::dimension_mismatch(2, 1)},
      {"NaN vector", [&](auto& tx) { tx.insert_with_id(9, vec({1, kNaN}), 1); },
       IlvarenError::invalid_vector("向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)")},
      {"infinite update", [](auto& tx) { tx.update_vector(1, vec({INFINITY, 0})); },
       IlvarenError::invalid_vector("向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)")},
      {"link to a missing node", [](auto& tx) { tx.link(1, 3, "x", 1.0f); }, IlvarenError::node_not_found(3)},
      {"link from a missing node first", [](auto& tx) { tx.link(8, 9, "x", 1.0f); }, IlvarenError::node_not_found(8)},
      {"NaN weight", [](auto& tx) { tx.link(1, 2, "x", kNaN); },
       IlvarenError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)")},
      {"label too long", [&](auto& tx) { tx.link(1, 2, long_label, 1.0f); },
       IlvarenError::invalid_input("边标签过长：65536 字节，上限 65535 字节 (Edge label too long: 65536 bytes, limit 65535)")},
      {"unlink from a missing node", [](auto& tx) { tx.unlink(3, 1); }, IlvarenError::node_not_found(3)},
      {"payload one byte too large", [](auto& tx) { tx.update_payload(1, payload_of_size(kMaxPayloadBytes + 1)); },
       IlvarenError::payload_too_large(kMaxPayloadBytes + 1, kMaxPayloadBytes)},
      {"second insert of a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.insert_with_id(4, vec({1, 1}), 1); }),
       IlvarenError::node_already_exists(4)},
      {"link from a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.link(4, 1, "x", 1.0f); }),
       IlvarenError::node_not_found(4)},
      {"link to a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.link(1, 4, "x", 1.0f); }),
       IlvarenError::node_not_found(4)},
      {"delete a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.delete_node(4); }),
       IlvarenError::node_not_found(4)},
      {"unlink a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.unlink(4, 1); }),
       IlvarenError::node_not_found(4)},
      {"unlink_label a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.unlink_label(4, 1, "a"); }),
       IlvarenError::node_not_found(4)},
      {"update_payload a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.update_payload(4, 1); }),
       IlvarenError::node_not_found(4)},
      {"update_vector a re-inserted id", after_delete_and_reinsert([](auto& tx) { tx.update_vector(4, vec({1, 1})); }),
       IlvarenError::node_not_found(4)},
  };
  // The baseline is taken once; every refusal must leave the table, the log bytes and the counter
  // exactly at it.
  const Snapshot before = snapshot_of(*db_);
  const std::string log_before = *fs_.file_bytes(kTxLog);
  for (const Row& row : rows) {
    TxBuilder<float> tx;
    tx.insert(vec({1, 2}), json::Value("valid first"));
    row.build(tx);
    auto refused = commit(tx);
    ASSERT_FALSE(refused) << row.what;
    EXPECT_EQ(refused.error(), row.expected) << row.what << ": " << refused.error().display();
    EXPECT_EQ(*fs_.file_bytes(kTxLog), log_before) << row.what;
    EXPECT_TRUE(snapshot_of(*db_) == before) << row.what;
    // Still 5, even though the list's valid first insert would have moved the counter to 6.
    EXPECT_EQ(db_->memtable()->table.next_id(), 5u) << row.what;
  }
  TxBuilder<float> at_limit;
  // A payload of exactly kMaxPayloadBytes is accepted, so the limit is inclusive.
  at_limit.update_payload(1, payload_of_size(kMaxPayloadBytes));
  EXPECT_TRUE(commit(at_limit));
}

// A link or a commit of links whose record cannot be written leaves the edge lists as they were: the
// empty lists its room put in place for nodes without one go again, and the links after it work.
TEST_F(TransactionTest, ALinkWhoseRecordFailsLeavesNoEmptyListBehind) {
  // Collects the ids that have an outgoing-edge list and the ids that have an incoming entry.
  const auto lists = [&] {
    const storage::MemTable<float>& table = db_->memtable()->table;
    std::set<std::uint64_t> from, into;
    for (const auto& [id, list] : table.out_edges()) from.insert(id);
    for (const auto& [id, list] : table.incoming()) into.insert(id);
    return std::pair(from, into);
  };
  const auto before = lists();
  // Fails the next file-system call without writing any bytes of it.
  const auto fail_next_write = [&] { fs_.fail_call(1, /*torn_prefix=*/0); };
  fail_next_write();
  // Node 4 has no outgoing list and node 1 no incoming one, so the link must remove whatever it
  // set up for them when its record cannot be written.
  EXPECT_FALSE(db_->link(4, 1, "b", 1.0f));
  EXPECT_EQ(lists(), before);
  TxBuilder<float> tx;
  tx.link(4, 1, "b", 1.0f);
  tx.link(2, 4, "b", 1.0f);
  tx.link(1, 4, "c", 1.0f);
  fail_next_write();
  EXPECT_FALSE(commit(tx));
  EXPECT_EQ(lists(), before);
  // After both failures the same link succeeds and is the only incoming edge of node 1, so nothing
  // was left half-applied.
  ASSERT_TRUE(db_->link(4, 1, "b", 1.0f));
  EXPECT_EQ(db_->get_incoming_edges(1).size(), 1u);
}

// The places a node's edges keep: its outgoing list's, its targets' incoming lists' (edges, then
// sources) and its label's pairs.
std::array<std::size_t, 4> room_of_edges_from(const storage::MemTableBase& table, std::uint64_t src,
                                              std::string_view label) {
  // Slot 0 is the source's outgoing-list room, slots 1 and 2 are summed over the edges' targets,
  // and slot 3 is the label's pair room.
  std::array<std::size_t, 4> room{table.out_edges().at(src).room(), 0, 0,
                                  table.label_index().pair_room(*table.label_index().find(label))};
  for (const Edge& edge : table.edges_from(src)) {
    const storage::Incoming& into = table.incoming().at(edge.target_id);
    room[1] += into.edge_room();
    room[2] += into.source_room();
  }
  return room;
}

// A commit that links the same pairs over and over, one of them an edge already there, keeps the room
// of the edges it adds, as a commit that links each pair once does: whether each pair comes twice, three
// times or very many, in rounds over the pairs or each pair's in a run.
TEST_F(TransactionTest, LinksRepeatedInOneCommitKeepOnlyTheRoomOfTheEdgesTheyAdd) {
  // Node 1 is the source and nodes 2 to 11 are the ten targets; the edge 1 -> 2 exists before the
  // commit.
  constexpr std::uint64_t kTargets = 10;
  const auto committed = [&](const std::string& path, std::size_t repeats, bool in_runs) {
    auto db = open_ok(path, config_of(2), fs_);
    for (std::uint64_t id = 1; id <= kTargets + 1; ++id) EXPECT_TRUE(db->insert_with_id(id, vec({1, 1}), json::Value()));
    EXPECT_TRUE(db->link(1, 2, "a", 0.5f));
    TxBuilder<float> tx;
    for (std::size_t i = 0; i < repeats * kTargets; ++i) {
      // For example, with 2 repeats a run orders the pairs 0, 0, 1, 1, ... and a round orders them
      // 0, 1, ..., 9, 0, 1, ...
      const std::size_t pair = in_runs ? i / repeats : i % kTargets;
      tx.link(1, 2 + pair, "a", 1.0f);
    }
    EXPECT_TRUE(db->commit_ops(std::move(tx).take()));
    const storage::MemTable<float>& table = db->memtable()->table;
    // Repeated links of a pair do not add edges: exactly ten remain.
    EXPECT_EQ(table.edges_from(1).size(), kTargets);
    return room_of_edges_from(table, 1, "a");
  };
  // The baseline links each pair once; every repeated variant is compared against it.
  const auto once = committed("data/once.idb", 1, false);
  for (const std::size_t repeats : {2, 3, 10'000}) {
    for (const bool in_runs : {false, true}) {
      const std::string name = std::to_string(repeats) + (in_runs ? " in runs" : " in rounds");
      SCOPED_TRACE(name);
      const auto repeated = committed("data/" + name + ".idb", repeats, in_runs);
      for (std::size_t i = 0; i < once.size(); ++i) {
        // The repeated room may exceed the single-link room by at most 10%: with once at 20, up to
        // 22 passes.
        EXPECT_LE(10 * repeated[i], 11 * once[i]) << "measure " << i << ": " << repeated[i] << " against " << once[i];
      }
    }
  }
}

TEST_F(TransactionTest, TheMemoryLimitIsCheckedBeforeThePayloadSize) {
  db_.reset();
  DatabaseConfig limited = config_of(2);
  // A one-byte limit that any insert exceeds.
  limited.memory_limit_bytes = 1;
  db_ = open(limited);
  const std::string log_before = *fs_.file_bytes(kTxLog);
  TxBuilder<float> tx;
  tx.insert(vec({1, 1}), payload_of_size(kMaxPayloadBytes + 1));
  auto refused = commit(tx);
  ASSERT_FALSE(refused);
  // CapacityRejected rather than payload_too_large shows that the memory limit is checked first.
  EXPECT_EQ(refused.error().kind(), ErrorKind::CapacityRejected) << refused.error().display();
  EXPECT_EQ(*fs_.file_bytes(kTxLog), log_before);
  EXPECT_EQ(db_->node_count(), 3u);
}

TEST_F(TransactionTest, RegistrationComesBeforeTheReadOnlyCheckAndHooksMayNotCommit) {
  TxBuilder<float> one;
  one.insert(vec({1, 1}), 1);
  {
    // The guard makes this thread count as inside a hook, so the commit is refused before any
    // other check.
    hook::DepthGuard inside_hook;
    auto refused = db_->commit_ops(one.ops());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IlvarenError::invalid_input("Hook 在检索读锁内禁止重入同一线程的数据库写操作"));
  }
  ASSERT_TRUE(db_->close());
  // After close the lifecycle error wins.
  EXPECT_EQ(db_->commit_ops(one.ops()).error().kind(), ErrorKind::DatabaseClosed);
  db_.reset();

  auto read_only = open(config_of(2, AccessMode::ReadOnly));
  // Even an empty batch insert gets the read-only error, so that check comes before the
  // empty-input shortcut; after close it gives way to DatabaseClosed.
  EXPECT_EQ(read_only->commit_ops(one.ops()).error(), IlvarenError::read_only("transaction commit"));
  EXPECT_EQ(read_only->batch_insert({}, {}).error(), IlvarenError::read_only("transaction commit"));
  ASSERT_TRUE(read_only->close());
  EXPECT_EQ(read_only->commit_ops(one.ops()).error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(TransactionTest, EmptyListsAndBatchInsertsWriteNothingOrEverything) {
  const std::string log_before = *fs_.file_bytes(kTxLog);
  // Empty inputs return empty id lists and write no log bytes.
  EXPECT_EQ(*db_->commit_ops({}), std::vector<std::uint64_t>{});
  EXPECT_EQ(*db_->batch_insert({}, {}), std::vector<std::uint64_t>{});
  EXPECT_EQ(*fs_.file_bytes(kTxLog), log_before);
  EXPECT_EQ(db_->batch_insert({vec({1, 1})}, {}).error(),
            IlvarenError::invalid_input("vectors and payloads must have the same length"));
  EXPECT_EQ(db_->batch_insert_with_ids({7}, {vec({1, 1})}, {1, 2}).error(),
            IlvarenError::invalid_input("ids, vectors and payloads must have the same length"));

  EXPECT_EQ(*db_->batch_insert({vec({1, 1}), vec({2, 2})}, {json::Value("a"), json::Value("b")}),
            (std::vector<std::uint64_t>{5, 6}));
  // Ids come back in the order given, and the counter moves to the largest id plus one: 21.
  EXPECT_EQ(*db_->batch_insert_with_ids({20, 10}, {vec({1, 1}), vec({2, 2})}, {1, 2}),
            (std::vector<std::uint64_t>{20, 10}));
  EXPECT_EQ(db_->memtable()->table.next_id(), 21u);
  // A duplicate inside one batch refuses the whole batch, so 30 is not stored.
  auto duplicate = db_->batch_insert_with_ids({30, 30}, {vec({1, 1}), vec({2, 2})}, {1, 2});
  EXPECT_EQ(duplicate.error(), IlvarenError::node_already_exists(30));
  EXPECT_FALSE(db_->contains(30));
}

TEST_F(TransactionTest, TheTarvikIndexIsCaughtUpOnceAfterTheBatch) {
  {
    // The write lock is held only inside this block, so the batch insert below can take it.
    auto guard = db_->memtable()->lock.write();
    db_->memtable()->table.rebuild_tarvik();
    ASSERT_TRUE(db_->memtable()->table.tarvik_index());
  }
  std::vector<std::vector<float>> vectors;
  std::vector<json::Value> payloads;
  for (int i = 0; i < 40; ++i) {
    vectors.push_back(vec({float(i), 1}));
    payloads.emplace_back(i);
  }
  ASSERT_TRUE(db_->batch_insert(std::move(vectors), std::move(payloads)));
  // Forty inserts into a three-node index degrade it far past a quarter: one rebuild over every live node.
  const auto& index = db_->memtable()->table.tarvik_index();
  ASSERT_TRUE(index);
  // 43 nodes with no pending changes means a single rebuild over all live nodes.
  EXPECT_EQ(index->node_count(), 43u);
  EXPECT_EQ(index->change_count(), 0u);
}

TEST(TransactionElementTypes, HalfFloatsAreCheckedWidenedIntegersNeverButWeightsAlways) {
  storage::fs::FaultFs fs;
  auto halves = open_ok<f16>(kTxPath, config_of(2), fs);
  TxBuilder<f16> inf_half;
  // Half floats are checked, so infinity is refused.
  inf_half.insert(std::vector<f16>{f16_from_f32(1.0f), f16_from_f32(INFINITY)}, 1);
  EXPECT_EQ(halves->commit_ops(std::move(inf_half).take()).error().kind(), ErrorKind::InvalidVector);
  halves.reset();

  auto words = open_ok<std::uint64_t>("data/u64.idb", config_of(2), fs);
  TxBuilder<std::uint64_t> tx;
  // Integer elements are stored unchecked, whatever their bits.
  tx.insert(std::vector<std::uint64_t>{kLastId, 0x7FF8000000000000u}, json::Value("all ones, NaN bits"));
  auto ids = words->commit_ops(tx.ops());
  ASSERT_TRUE(ids) << ids.error().display();
  // The same builder still holds its insert; adding a link with a NaN weight refuses the whole
  // list, so the node count stays at 1.
  tx.link(1, 1, "self", kNaN);
  EXPECT_EQ(words->commit_ops(std::move(tx).take()).error(),
            IlvarenError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)"));
  EXPECT_EQ(words->node_count(), 1u);
}

TEST(TransactionId, IsWallClockNanosecondsWrappingAndZeroBeforeTheEpoch) {
  // Times before the epoch give 0.
  EXPECT_EQ(transaction_id_from({.tv_sec = -1, .tv_nsec = 999'999'999}), 0u);
  EXPECT_EQ(transaction_id_from({.tv_sec = 0, .tv_nsec = 0}), 0u);
  EXPECT_EQ(transaction_id_from({.tv_sec = 1, .tv_nsec = 2}), 1'000'000'002u);
  const std::uint64_t big = std::uint64_t{1} << 62;
  // The unsigned product wraps modulo 2^64.
  EXPECT_EQ(transaction_id_from({.tv_sec = static_cast<std::time_t>(big), .tv_nsec = 7}), big * 1'000'000'000u + 7);
  const std::uint64_t before = transaction_id_from({.tv_sec = std::time(nullptr), .tv_nsec = 0});
  // Relies on the wall clock not stepping back between the two reads.
  EXPECT_GE(transaction_id_now(), before);
}

// A committed batch of 1,000 inserts under "full", with a fault or a power cut at each of its
// file-system calls in turn: after reopen the database holds all 1,000 nodes or none. The rows are
// wide enough for the log to write the batch in several pieces.
class TransactionCrashTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBatch = 1000;
  static constexpr std::uint64_t kDim = 384;

  std::unique_ptr<Database<float>> open() {
    // SyncMode::Full; fs_ is dereferenced on each open, so reset_files can swap in a fresh file
    // system.
    return open_ok(kTxPath, config_of(kDim, AccessMode::ReadWrite, SyncMode::Full), *fs_);
  }
  static Result<std::vector<std::uint64_t>> commit_batch(Database<float>& db) {
    std::vector<std::vector<float>> vectors;
    std::vector<json::Value> payloads;
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      vectors.push_back(std::vector<float>(kDim, float(i)));
      payloads.emplace_back(json::Value{{"i", i}});
    }
    return db.batch_insert(std::move(vectors), std::move(payloads));
  }
  // The nodes after reopen, besides the one written before the batch.
  std::uint64_t batch_nodes_after_reopen() {
    auto db = open();
    EXPECT_TRUE(db->contains(1));
    return db->node_count() - 1;
  }
  void reset_files() {
    // A fresh FaultFs starts with no files; one insert written before the batch gets id 1.
    fs_ = std::make_unique<storage::fs::FaultFs>();
    auto db = open();
    ASSERT_TRUE(db->insert(std::vector<float>(kDim, 0.5f), json::Value("before")));
  }

  std::unique_ptr<storage::fs::FaultFs> fs_ = std::make_unique<storage::fs::FaultFs>();
};

TEST_F(TransactionCrashTest, AFailedCallLeavesTheLogAndTheTableAsTheyWere) {
  // The k-th call made after calls_before fails with a torn prefix of 100 bytes, for k = 1, 2, ...
  // until the batch finishes without reaching call k.
  for (std::uint64_t k = 1;; ++k) {
    reset_files();
    auto db = open();
    const std::string log_before = *fs_->file_bytes(kTxLog);
    const std::uint64_t calls_before = fs_->call_count();
    fs_->fail_call(k, /*torn_prefix=*/100);
    auto committed = commit_batch(*db);
    const bool fault_struck = fs_->call_count() - calls_before >= k;
    if (!fault_struck) {
      ASSERT_TRUE(committed) << committed.error().display();
      db.reset();
      fs_->power_cut();
      EXPECT_EQ(batch_nodes_after_reopen(), kBatch);
      // The loop ends only after every call of a successful batch has been failed in turn.
      EXPECT_GT(k, 3u);  // two pieces and the force
      break;
    }
    // A fault can strike a call after which the commit still succeeds; in that case all 1,001
    // nodes are live.
    if (committed) {
      EXPECT_EQ(db->node_count(), kBatch + 1) << "call " << k;
    } else {
      EXPECT_EQ(committed.error().kind(), ErrorKind::Io) << "call " << k;
      EXPECT_EQ(*fs_->file_bytes(kTxLog), log_before) << "call " << k;
      EXPECT_EQ(db->node_count(), 1u) << "call " << k;
    }
    db.reset();
    // The power cut keeps only synced data, so the reopen must show all of the batch when it
    // reported success and none when it did not.
    fs_->power_cut();
    const std::uint64_t survivors = batch_nodes_after_reopen();
    EXPECT_TRUE(survivors == (committed ? kBatch : 0)) << "call " << k << ": " << survivors;
  }
}

TEST_F(TransactionCrashTest, APowerCutAtAnyCallLeavesAllOrNone) {
  // The reboot keeps 0 bytes or 1,500,000 bytes of unsynced tail; the latter is less than the
  // batch's 1,536,000 bytes of vectors alone (1,000 × 384 × 4).
  for (std::size_t tail_kept : {std::size_t{0}, std::size_t{1'500'000}}) {
    for (std::uint64_t k = 1;; ++k) {
      reset_files();
      auto db = open();
      fs_->power_cut_at_call(k);
      auto committed = commit_batch(*db);
      const bool struck = fs_->is_powered_off();
      db.reset();
      fs_->reboot(tail_kept);  // a torn tail of the batch may reach the disk
      const std::uint64_t survivors = batch_nodes_after_reopen();
      if (committed) {
        EXPECT_EQ(survivors, kBatch) << "call " << k;
      } else {
        // An uncommitted batch may still be whole on disk if the cut came after it became durable
        // but before the commit returned.
        EXPECT_TRUE(survivors == 0 || survivors == kBatch) << "call " << k << ": " << survivors;
      }
      // Power never went off, so the batch needed fewer than k calls and every cut point has been
      // tried.
      if (!struck) {
        EXPECT_GT(k, 1u);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace dazevizer::database
