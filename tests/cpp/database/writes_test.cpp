// Single writes: the order of refusals (read-only, lifecycle, hook depth, arguments, table), the
// validation texts, the payload rules, and that a refused write leaves the log as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>

#include "database/engine_test_support.hpp"
#include "hook/depth.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;

// The exact error every write, flush and close returns while a hook::DepthGuard is alive on this
// thread. The tests compare whole errors, so this text must match the one the database builds
// character for character.
const IlvarenError kHookReentry = IlvarenError::invalid_input("Hook 在检索读锁内禁止重入同一线程的数据库写操作");

// Lets inserts fit the Result<void> shape of the other writes: the returned id is dropped, and an
// error is passed on unchanged.
Result<void> as_void(const Result<std::uint64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The name must equal the operation name the database puts into its read-only refusal, because
// ReadOnlyRefusalComesBeforeEveryOtherCheck compares against IlvarenError::read_only(name).
struct NamedWrite {
  const char* name;
  std::function<Result<void>(Database<float>&)> run;
};

// Every write, with arguments that are wrong for an empty table (the refusals tested come first).
std::vector<NamedWrite> all_writes() {
  // Captured by value ([=]) in the lambdas, so each closure keeps its own copy after all_writes
  // returns.
  const json::Value payload{{"k", 1}};
  return {
      {"insert", [=](Database<float>& db) { return as_void(db.insert(vec({1}), payload)); }},
      {"insert_with_id", [=](Database<float>& db) { return db.insert_with_id(0, vec({1, 2, 3}), payload); }},
      {"link", [](Database<float>& db) { return db.link(1, 2, "l", 1.0f); }},
      {"delete", [](Database<float>& db) { return db.delete_node(1); }},
      {"unlink", [](Database<float>& db) { return db.unlink(1, 2); }},
      {"unlink_label", [](Database<float>& db) { return db.unlink_label(1, 2, "l"); }},
      {"update_payload", [=](Database<float>& db) { return db.update_payload(1, payload); }},
      {"update_vector", [](Database<float>& db) { return db.update_vector(1, vec({1})); }},
      {"patch_payload",
       [](Database<float>& db) { return db.patch_payload(1, [](const json::Value& v) -> Result<json::Value> { return v; }); }},
      {"flush", [](Database<float>& db) { return db.flush(); }},
      {"compact", [](Database<float>& db) { return db.compact(); }},
      {"publish_generation_manifest",
       [](Database<float>& db) -> Result<void> {
         // Only the error of the publish result is kept, so the call fits the same void-returning
         // shape as the other writes.
         if (auto published = db.publish_generation_manifest("g"); !published) return fail(published.error());
         return {};
       }},
  };
}

// Each test starts with a fresh read-write database of dimension 2 in its own temporary directory.
// log_size reads the .wal file's size from disk, and the tests use it to prove that a refused
// write appended nothing.
class WritesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(path(), config_of(2)); }
  std::string path() const { return dir_ / "db.idb"; }
  std::uint64_t log_size() const { return stdfs::file_size(path() + ".wal"); }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// The insert and close come first so that the files exist and the read-only open succeeds. The
// live DepthGuard shows that read-only outranks the hook refusal for every write.
TEST_F(WritesTest, ReadOnlyRefusalComesBeforeEveryOtherCheck) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value(1)));
  ASSERT_TRUE(db_->close());
  auto reader = open_ok(path(), config_of(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  hook::DepthGuard inside_hook;  // even inside a hook, read-only is what is reported
  for (const auto& write : all_writes()) {
    auto refused = write.run(*reader);
    ASSERT_FALSE(refused) << write.name;
    EXPECT_EQ(refused.error(), IlvarenError::read_only(write.name));
  }
}

// Inside the guard, every write, flush_inner and close are all refused with the hook error, while
// get and node_count still answer. The unchanged log size shows nothing was appended. The final
// insert succeeds after the guard ends, which shows the refused close did not close the database.
TEST_F(WritesTest, InsideAHookEveryWriteFlushAndCloseIsRefusedWhileReadsWork) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value(1)));
  const std::uint64_t before = log_size();
  {
    hook::DepthGuard inside_hook;
    for (const auto& write : all_writes()) {
      auto refused = write.run(*db_);
      ASSERT_FALSE(refused) << write.name;
      EXPECT_EQ(refused.error(), kHookReentry) << write.name;
    }
    EXPECT_EQ(db_->flush_inner().error(), kHookReentry);
    EXPECT_EQ(db_->close().error(), kHookReentry);
    EXPECT_TRUE(db_->get(1).has_value());
    EXPECT_EQ(db_->node_count(), 1u);
  }
  EXPECT_EQ(log_size(), before);
  EXPECT_TRUE(db_->insert(vec({3, 4}), json::Value(2)));  // still open
}

// A second close also reports closed, and so does enter_operation. Reads still answer from the
// in-memory table after the close.
TEST_F(WritesTest, AfterCloseWritesReportClosedAndReadsStillAnswer) {
  ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value("kept")));
  ASSERT_TRUE(db_->close());
  {
    hook::DepthGuard inside_hook;  // closed wins over the hook refusal
    for (const auto& write : all_writes()) {
      auto refused = write.run(*db_);
      ASSERT_FALSE(refused) << write.name;
      EXPECT_EQ(refused.error(), IlvarenError::database_closed()) << write.name;
    }
  }
  EXPECT_EQ(db_->close().error(), IlvarenError::database_closed());
  EXPECT_EQ(db_->get_payload(1), json::Value("kept"));
  EXPECT_EQ(db_->enter_operation().error(), IlvarenError::database_closed());
}

// The rows pin the order of the checks. A link with two missing ends reports the source, 7. A link
// to missing node 8 with an infinite weight reports node 8, so the ends are checked before the
// weight. update_vector on missing id 9 with one element reports a dimension mismatch, so the
// length is checked before existence. After all the rows, the log is unchanged and only node 1
// remains.
TEST_F(WritesTest, ValidationFailuresReportInOrderAndLeaveTheLogUnchanged) {
  ASSERT_TRUE(db_->insert_with_id(1, vec({1, 2}), json::Value(1)));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    std::function<Result<void>()> run;
    IlvarenError expected;
  };
  const std::string nan_text = "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert rejected)";
  const Row rows[] = {
      {"insert wrong length", [&] { return as_void(db_->insert(vec({1}), 1)); },
       IlvarenError::dimension_mismatch(2, 1)},
      {"insert nan", [&] { return as_void(db_->insert(vec({nan, 1}), 1)); },
       IlvarenError::invalid_vector(nan_text)},
      {"id 0", [&] { return db_->insert_with_id(0, vec({1}), 1); }, IlvarenError::invalid_input("节点 ID 0 为内部保留值")},
      {"existing id", [&] { return db_->insert_with_id(1, vec({1}), 1); }, IlvarenError::node_already_exists(1)},
      {"largest id", [&] { return db_->insert_with_id(std::numeric_limits<std::uint64_t>::max(), vec({1, 2}), 1); },
       IlvarenError::invalid_input("节点 ID 空间已耗尽")},
      {"link both missing", [&] { return db_->link(7, 8, "l", 1.0f); }, IlvarenError::node_not_found(7)},
      {"link bad weight and missing end", [&] { return db_->link(1, 8, "l", inf); }, IlvarenError::node_not_found(8)},
      {"link bad weight", [&] { return db_->link(1, 1, "l", nan); },
       IlvarenError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)")},
      {"delete missing", [&] { return db_->delete_node(9); }, IlvarenError::node_not_found(9)},
      {"unlink missing source", [&] { return db_->unlink(9, 1); }, IlvarenError::node_not_found(9)},
      {"unlink_label missing source", [&] { return db_->unlink_label(9, 1, "l"); }, IlvarenError::node_not_found(9)},
      {"update_payload missing", [&] { return db_->update_payload(9, 1); }, IlvarenError::node_not_found(9)},
      {"update_vector missing, wrong length", [&] { return db_->update_vector(9, vec({1})); },
       IlvarenError::dimension_mismatch(2, 1)},
      {"update_vector inf", [&] { return db_->update_vector(1, vec({inf, 0})); }, IlvarenError::invalid_vector(nan_text)},
      {"update_vector missing", [&] { return db_->update_vector(9, vec({1, 2})); }, IlvarenError::node_not_found(9)},
  };
  const std::uint64_t before = log_size();
  for (const Row& row : rows) {
    auto refused = row.run();
    ASSERT_FALSE(refused) << row.what;
    EXPECT_EQ(refused.error(), row.expected) << row.what << ": " << refused.error().display();
  }
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(db_->node_count(), 1u);
}

TEST_F(WritesTest, PayloadLimitIsOnTheCompactTextInclusive) {
  // A JSON string of n-2 characters compacts to n bytes, counting its two quotes. A value sized at
  // kMaxPayloadBytes is accepted, and one byte more is refused with payload_too_large(limit+1,
  // limit).
  auto payload_of_size = [](std::size_t bytes) { return json::Value(std::string(bytes - 2, 'p')); };
  EXPECT_TRUE(db_->insert(vec({1, 2}), payload_of_size(kMaxPayloadBytes)));
  auto refused = db_->insert(vec({1, 2}), payload_of_size(kMaxPayloadBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IlvarenError::payload_too_large(kMaxPayloadBytes + 1, kMaxPayloadBytes));
  // Whitespace is not measured: a value whose pretty text is longer still passes on its compact text.
  json::Value object{{"k", std::string(kMaxPayloadBytes - 8, 'p')}};  // {"k":"..."} is exactly the limit
  // Node 1 exists because the first accepted insert got the first assigned id.
  EXPECT_TRUE(db_->update_payload(1, object));
}

TEST_F(WritesTest, PayloadsNestedPastTheSharedLimitAreRefusedAndTheDeepestAllowedOneReadsBack) {
  // nested(d) wraps the number 1 in d single-element arrays. update_payload on id 1, which does
  // not exist in this fresh table, still reports InvalidInput rather than a missing node, so the
  // depth check comes first.
  auto nested = [](std::size_t depth) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::Value::array({std::move(v)});
    return v;
  };
  const std::uint64_t before = log_size();
  auto refused = db_->insert(vec({1, 2}), nested(json::kMaxNestingDepth + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(db_->update_payload(1, nested(json::kMaxNestingDepth + 1)).error().kind(), ErrorKind::InvalidInput);

  auto id = db_->insert(vec({1, 2}), nested(json::kMaxNestingDepth));
  ASSERT_TRUE(id);
  // Dropping the database without a close leaves the node only in the log. The reopen must
  // therefore parse a payload at the maximum depth back out of a log record.
  db_.reset();  // no flush: the node comes back through replay
  auto reopened = open_ok(path(), config_of(2));
  EXPECT_EQ(reopened->get_payload(*id), nested(json::kMaxNestingDepth));
}

// After ids 1 to 4 and an explicit 100, the next assigned id is 101, not 5. Deleting 100 lets
// insert_with_id reuse it with a new vector.
TEST_F(WritesTest, AssignedIdsFollowTheLargestGivenId) {
  for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(db_->insert(vec({1, 2}), i));
  ASSERT_TRUE(db_->insert_with_id(100, vec({1, 2}), 100));
  EXPECT_EQ(db_->insert(vec({1, 2}), 0), 101u);
  ASSERT_TRUE(db_->delete_node(100));
  EXPECT_TRUE(db_->insert_with_id(100, vec({5, 6}), "again"));
  EXPECT_EQ(db_->get(100)->vector, vec({5, 6}));
}

// Only the source has to exist. Unlinks toward a missing target succeed and still append records,
// so the log grows.
TEST_F(WritesTest, UnlinkOfAMissingTargetSucceedsAndIsLogged) {
  ASSERT_TRUE(db_->insert_with_id(1, vec({1, 2}), 1));
  const std::uint64_t before = log_size();
  EXPECT_TRUE(db_->unlink(1, 99));
  EXPECT_TRUE(db_->unlink_label(1, 99, "x"));
  EXPECT_GT(log_size(), before);
}

// A write guard unwound by an exception leaves the lock poisoned. The next insert and get each
// recover it once, printing one write warning and one read warning.
TEST_F(WritesTest, APoisonedTableLockIsTakenOverByWritesAndReadsWithTheirWarnings) {
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  try {
    auto guard = db_->memtable()->lock.write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  const std::string out = captured_output([&] {
    ASSERT_TRUE(db_->insert(vec({1, 2}), json::Value(1)));
    EXPECT_TRUE(db_->get(1).has_value());
  });
  EXPECT_EQ(count_of(out, "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)"), 1u) << out;
  EXPECT_EQ(count_of(out, "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)"), 1u) << out;
}

// Infinity in f16 and NaN in float are both refused as InvalidVector. uint64 elements have no
// non-finite values, so even the largest value is accepted.
TEST(WriteElementTypes, NonFiniteElementsAreRefusedOnFloatTypesOnly) {
  testing::TempDir dir;
  auto half = open_ok<f16>(dir / "h.idb", config_of(1));
  auto single = open_ok<float>(dir / "f.idb", config_of(1));
  auto bits = open_ok<std::uint64_t>(dir / "u.idb", config_of(1));
  const std::vector<f16> half_inf{f16_from_f32(std::numeric_limits<float>::infinity())};
  EXPECT_EQ(half->insert(half_inf, 1).error().kind(), ErrorKind::InvalidVector);
  EXPECT_EQ(single->insert(vec({std::nanf("")}), 1).error().kind(), ErrorKind::InvalidVector);
  const std::vector<std::uint64_t> any{std::numeric_limits<std::uint64_t>::max()};
  EXPECT_TRUE(bits->insert(any, 1));
}

// A limit of 1 byte puts every insert over it, so each of the two inserts auto-flushes. The
// message shows both sizes rounded down to 0MB. Each flush resets the log to its 6-byte empty size
// and writes the data file.
TEST_F(WritesTest, MemoryPressureFlushesEveryInsertOverTheLimit) {
  if (!engine_events_visible()) GTEST_SKIP() << "another log receiver is installed";
  db_.reset();
  DatabaseConfig config = config_of(2);
  config.memory_limit_bytes = 1;
  db_ = open_ok(path(), config);
  const std::string out = captured_output([&] {
    ASSERT_TRUE(db_->insert(vec({1, 2}), 1));
    ASSERT_TRUE(db_->insert(vec({3, 4}), 2));
  });
  EXPECT_EQ(count_of(out, "(Memory pressure: 0MB > limit 0MB, auto-flushing)"), 2u) << out;
  EXPECT_EQ(log_size(), 6u);  // each flush reset the log
  EXPECT_TRUE(stdfs::exists(path()));
  // insert_with_id checks too; other writes do not.
  const std::string more = captured_output([&] {
    // insert_with_id triggers the one expected auto-flush here; the link that follows does not
    // check memory.
    ASSERT_TRUE(db_->insert_with_id(10, vec({1, 2}), 1));
    ASSERT_TRUE(db_->link(1, 2, "l", 1.0f));
  });
  EXPECT_EQ(count_of(more, "auto-flushing"), 1u) << more;
}

}  // namespace
}  // namespace dazevizer::database
