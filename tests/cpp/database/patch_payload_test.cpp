// The engine's step of a payload patch: the merge runs on the current payload under the same hold
// of the write lock as the store, so concurrent patches never lose an update; refusals come in order
// and leave the log and the table as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;

class PatchPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(path(), config_of(2)); }
  std::string path() const { return dir_ / "db.idb"; }
  std::uint64_t log_size() const { return stdfs::file_size(path() + ".wal"); }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// Adds one to the member `field` of an object payload.
PayloadMerge increment(const std::string& field) {
  return [field](const json::Value& current) -> Result<json::Value> {
    json::Value merged = current;
    merged[field] = merged.value(field, 0) + 1;
    return merged;
  };
}

TEST_F(PatchPayloadTest, ConcurrentPatchesNeverLoseAnUpdate) {
  ASSERT_TRUE(db_->insert_with_id(1, vec({1, 2}), json::Value::object()));
  constexpr int kThreads = 4;
  constexpr int kPatches = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Two threads patch the shared counter, two their own fields: each patch sees the other's result.
    const std::string field = t < 2 ? "shared" : "own" + std::to_string(t);
    threads.emplace_back([&, field] {
      for (int i = 0; i < kPatches; ++i) ASSERT_TRUE(db_->patch_payload(1, increment(field)));
    });
  }
  for (auto& thread : threads) thread.join();
  const json::Value expected{{"shared", 2 * kPatches}, {"own2", kPatches}, {"own3", kPatches}};
  EXPECT_EQ(db_->get_payload(1), expected);

  // Every patch was logged: replay gives the same payload.
  db_.reset();
  db_ = open_ok(path(), config_of(2));
  EXPECT_EQ(db_->get_payload(1), expected);
}

TEST_F(PatchPayloadTest, RefusalsComeInOrderAndChangeNothing) {
  const json::Value stored{{"a", 1}};
  ASSERT_TRUE(db_->insert_with_id(1, vec({1, 2}), stored));
  const IlvarenError merge_error = IlvarenError::invalid_input("Payload 不是 JSON 对象");
  const auto refuse = [&](const json::Value&) -> Result<json::Value> { return fail(merge_error); };
  const auto too_large = [](const json::Value&) -> Result<json::Value> {
    return json::Value(std::string(kMaxPayloadBytes, 'x'));  // its quotes make the text two bytes too long
  };
  bool merge_called = false;
  const auto spy = [&](const json::Value& current) -> Result<json::Value> {
    merge_called = true;
    return current;
  };
  struct Case {
    const char* name;
    std::uint64_t id;
    PayloadMerge merge;
    IlvarenError expected;
  };
  const Case cases[] = {
      {"missing node, before the merge runs", 2, spy, IlvarenError::node_not_found(2)},
      {"the merge's own error", 1, refuse, merge_error},
      {"merged text over the limit", 1, too_large, IlvarenError::payload_too_large(kMaxPayloadBytes + 2, kMaxPayloadBytes)},
  };
  const std::uint64_t before = log_size();
  for (const Case& c : cases) {
    auto refused = db_->patch_payload(c.id, c.merge);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
  EXPECT_FALSE(merge_called);
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(db_->get_payload(1), stored);

  // A merge that changes nothing still writes its record.
  ASSERT_TRUE(db_->patch_payload(1, spy));
  EXPECT_TRUE(merge_called);
  EXPECT_GT(log_size(), before);
  EXPECT_EQ(db_->get_payload(1), stored);
}

}  // namespace
}  // namespace dazevizer::database
