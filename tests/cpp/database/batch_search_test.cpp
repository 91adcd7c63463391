// Batch searches: the order of their checks, results equal to single searches whatever the
// parallelism, "first error wins" with no partial result, the lazily created pool, worker names, and
// a batch started from a hook on a batch worker.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "parallel.hpp"
#include "database/engine_test_support.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// Width of every stored row and of every query.
constexpr std::uint64_t kDim = 8;

// min_score is set to -1.0 and expand_depth to 1; top_k is the only value the tests vary.
SearchConfig top(std::size_t k) {
  SearchConfig config;
  config.top_k = k;
  config.min_score = -1.0f;
  config.expand_depth = 1;
  return config;
}

// Seeded, so each call with the same seed returns the same queries; SetUp's rows use seed 1 and
// the tests use other seeds.
std::vector<std::vector<float>> random_queries(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> queries(n, std::vector<float>(kDim));
  for (auto& q : queries) {
    for (float& x : q) x = normal(rng);
  }
  return queries;
}

std::vector<std::uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Turns a result into "ok" or its display text, so one EXPECT_EQ covers both success and each
// exact error message.
std::string error_of(const Result<std::vector<std::vector<SearchHit>>>& result) {
  return result ? "ok" : result.error().display();
}

// A hook that makes a query fail inside the pipeline (after the batch's own checks) by lengthening it
// when its first component is the marker.
class FailingHook final : public SearchHook {
 public:
  static constexpr float kMarker = 999.0f;
  void on_pre_search(std::vector<float>& query, SearchConfig&, HookContext&) override {
    // The extra component causes a kDim versus kDim+1 mismatch inside the search, after the
    // batch's own dimension checks have already passed.
    if (query[0] == kMarker) query.push_back(0.0f);
  }
};

class BatchSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores 300 rows with ids 1 to 300, each with payload n and linked to the previous row by a
    // "next" edge, forming one chain.
    db_ = open_ok(dir_ / "db.idb", config_of(kDim));
    std::uint64_t id = 1;
    for (const auto& row : random_queries(300, 1)) {
      ASSERT_TRUE(db_->insert_with_id(id, row, json::Value{{"n", id}}));
      if (id > 1) {
        ASSERT_TRUE(db_->link(id - 1, id, "next", 1.0f));
      }
      ++id;
    }
  }

  SearchHandle<float> handle_with(std::shared_ptr<SearchHook> hook) {
    return SearchHandle<float>(db_->memtable(), std::move(hook), db_->tarvik_builds(), db_->lifecycle(), 0);
  }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(BatchSearchTest, ResultIEqualsSingleSearchIForEveryParallelism) {
  const auto queries = random_queries(1000, 2);
  std::vector<std::vector<std::uint64_t>> singles;
  for (const auto& q : queries) {
    auto hits = db_->search_hybrid(std::nullopt, q, top(5));
    ASSERT_TRUE(hits);
    singles.push_back(ids_of(*hits));
  }
  // Goes from 0 up to the cap of 64, which the ordering test shows is the largest accepted value.
  for (std::uint64_t parallelism : {0, 1, 3, 4, 20, 64}) {
    auto batch = db_->search_batch(queries, top(5), parallelism);
    ASSERT_TRUE(batch) << parallelism << ": " << batch.error().display();
    ASSERT_EQ(batch->size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // Comparing by index shows that result i belongs to query i whatever the parallelism.
      ASSERT_EQ(ids_of((*batch)[i]), singles[i]) << "parallelism " << parallelism << " query " << i;
    }
  }
}

TEST_F(BatchSearchTest, ChecksComeInOrderBeforeAnySearch) {
  SearchConfig fatigue = top(5);
  fatigue.enable_refractory_fatigue = true;
  SearchConfig zero = top(0);
  const auto good = random_queries(4, 3);
  auto short_last = good;
  short_last.back().pop_back();
  auto nan_last = good;
  nan_last.back()[2] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> none;
  struct Case {
    const char* name;
    const std::vector<std::vector<float>>& queries;
    SearchConfig config;
    std::uint64_t parallelism;
    std::string error;
  };
  // The cases follow the order of the checks. Fatigue is refused before top_k is looked at, top_k
  // 0 fails even with no queries, and 65 fails on the parallelism cap. A short or NaN last query
  // fails before any search.
  const Case cases[] = {
      {"fatigue", none, fatigue, 0, "无效输入 (Invalid input): 批量并行查询不支持 enable_refractory_fatigue"},
      {"top_k 0 on an empty batch", none, zero, 0, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"},
      {"65", good, top(5), 65, "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"},
      {"empty", none, top(5), 0, "ok"},
      {"short last query", short_last, top(5), 2, IlvarenError::dimension_mismatch(kDim, kDim - 1).display()},
      {"NaN in last query", nan_last, top(5), 2,
       "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
      {"64", good, top(5), 64, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(db_->search_batch(c.queries, c.config, c.parallelism)), c.error) << c.name;
  auto empty = db_->search_batch(none, top(5), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(BatchSearchTest, AFailingQueryInALaterChunkFailsTheWholeBatch) {
  // 13 queries, parallelism 4: the first on the caller, the rest taken a few at a time; query 10 is late.
  auto queries = random_queries(13, 4);
  queries[10][0] = FailingHook::kMarker;
  auto batch = handle_with(std::make_shared<FailingHook>()).search_batch(queries, top(5), 4);
  ASSERT_FALSE(batch);
  // The batch returns only the mismatch error from the late chunk and no partial hits.
  EXPECT_EQ(batch.error().display(), IlvarenError::dimension_mismatch(kDim, kDim + 1).display());
}

TEST_F(BatchSearchTest, ClosedDatabasesRefuseEvenEmptyBatches) {
  ASSERT_TRUE(db_->close());
  const std::vector<std::vector<float>> none;
  // Being closed is checked before an empty batch is allowed to succeed.
  EXPECT_EQ(error_of(db_->search_batch(none, top(5), 0)), IlvarenError::database_closed().display());
}

TEST_F(BatchSearchTest, AFailingFirstQueryFailsTheBatchInAFreshProcessAndTheNextBatchAnswers) {
  // The threadsafe style re-runs the test binary for the child, so the child's batches start with
  // no worker pool yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose workers do not exist yet
  auto queries = random_queries(5, 5);
  queries[0][0] = FailingHook::kMarker;
  EXPECT_EXIT(
      {
        auto batch = handle_with(std::make_shared<FailingHook>()).search_batch(queries, top(5), 2);
        const bool single_ok = handle_with(std::make_shared<NoopHook>()).search_batch(std::span(queries).subspan(1, 1), top(5), 2).has_value();
        std::_Exit(!batch && single_ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Records the OS names of the threads its searches run on, and may start a nested batch.
class ThreadNamingHook final : public SearchHook {
 public:
  std::function<void()> nested;
  std::mutex mutex;
  std::set<std::string> names;
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {
    // 16 bytes holds the longest Linux thread name plus its terminating NUL.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const bool on_worker = std::string_view(name).starts_with("dazevizer-q-");
    {
      std::unique_lock lock(mutex);
      names.insert(name);
      if (on_worker) {
        worker_ran = true;
        worker_named.notify_all();
      } else if (caller_calls++ > 0) {
        // Past the first query (which runs before the pool), the caller's chunk waits for a worker to
        // take one: with few processors the caller could otherwise run every chunk itself.
        worker_named.wait_for(lock, std::chrono::seconds(20), [&] { return worker_ran; });
      }
    }
    // Runs outside the lock, so the nested batch never holds the hook's mutex while it searches.
    if (nested) nested();
  }

 private:
  std::condition_variable worker_named;
  bool worker_ran = false;
  int caller_calls = 0;
};

TEST_F(BatchSearchTest, WorkersCarryTheirNamesAndANestedBatchOnAWorkerCompletes) {
  if (parallel::processors() < 2) GTEST_SKIP() << "one processor: no workers besides the caller";
  auto hook = std::make_shared<ThreadNamingHook>();
  const auto queries = random_queries(64, 6);
  const auto inner = random_queries(16, 7);
  SearchHandle<float> plain = handle_with(std::make_shared<NoopHook>());
  std::atomic<int> nested_ok{0};
  hook->nested = [&] {
    // Starts a whole batch from within a search, which may be running on a pool worker.
    auto result = plain.search_batch(inner, top(3), 4);
    if (result && result->size() == inner.size()) ++nested_ok;
  };
  // Runs on a separate thread so that a deadlock shows up as a timeout here.
  auto run = std::async(std::launch::async, [&] { return handle_with(hook).search_batch(queries, top(3), 8); });
  if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "nested batch did not finish";
    // A hung batch cannot be joined, and destroying the future would block, so the process exits
    // instead.
    std::_Exit(1);
  }
  auto batch = run.get();
  ASSERT_TRUE(batch) << batch.error().display();
  // Each of the 64 outer queries runs one nested batch, and every one of them must succeed.
  EXPECT_EQ(nested_ok.load(), 64);
  bool worker_seen = false;
  for (const auto& name : hook->names) worker_seen |= name.starts_with("dazevizer-q-");
  EXPECT_TRUE(worker_seen);
}

}  // namespace
}  // namespace dazevizer::database
