// The engine's search entries: access-mode and lifecycle checks, what each entry returns, the exact
// search's checks, clearing the fatigue state, search handles, and searches nested in hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "database/engine_test_support.hpp"
#include "hook/depth.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// The full display text a read-only reader's fatigue search is refused with; the test compares it
// whole, so any change to the engine's wording fails it.
const std::string kReaderFatigue =
    "无效输入 (Invalid input): ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue";
// The refusal text that each write, fatigue search and state clear receives when called from
// inside a hook; the reentrant-hook test expects it three times in a row.
const std::string kHookDepthText = "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作";

// Builds a config whose hit count is set by top_k alone, with min_score lowered to -1.0f.
SearchConfig top_config(std::size_t k) {
  SearchConfig config;
  config.top_k = k;
  config.min_score = -1.0f;
  return config;
}

// Runs `body` on another thread and fails the whole test program when it has not finished within
// `limit`: a deadlock must not hang the suite.
void within(std::chrono::seconds limit, std::function<void()> body) {
  // The packaged_task carries the body's completion and any exception into the future, so the
  // waiting thread can observe both.
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  // Detached rather than joined: a body stuck in a deadlock must not also block the thread that is
  // timing it.
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: the call did not finish within " << limit.count() << " s";
    // _Exit ends the process at once with no unwinding or static destruction, because the stuck
    // thread may still hold locks that a normal shutdown would wait on.
    std::_Exit(1);
  }
  // get() rethrows on this thread any exception the body threw.
  done.get();
}

class SearchEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A two-dimensional database with nodes 1 to 4 at vectors (1, id), payloads {"n": id}, and a
    // single edge 1 -> 4 labelled "rel".
    db_ = open_ok(path_, config_of(2));
    for (std::uint64_t id = 1; id <= 4; ++id) {
      ASSERT_TRUE(db_->insert_with_id(id, vec({1.0f, float(id)}), json::Value{{"n", id}}));
    }
    ASSERT_TRUE(db_->link(1, 4, "rel", 1.0f));
  }
  testing::TempDir dir_;
  std::string path_ = dir_ / "db.idb";
  std::unique_ptr<Database<float>> db_;
};

TEST_F(SearchEntriesTest, EachEntryReturnsItsShareOfThePipelineOutput) {
  SearchConfig config = top_config(1);
  // An expand depth of 1 lets the pipeline follow node 1's edge to node 4.
  config.expand_depth = 1;
  auto hits = db_->search_hybrid(std::nullopt, vec({1, 1}), config);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  auto grouped = db_->search_grouped(vec({1, 1}), config);
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->semantic_hits.size(), 1u);
  EXPECT_EQ(grouped->semantic_hits[0].id, 1u);  // the nearest, before node 1's edge lends node 4 its score
  EXPECT_TRUE(grouped->graph_hits.empty());     // every node was a seed
  auto with_context = db_->search_with_context(vec({1, 1}), config);
  ASSERT_TRUE(with_context);
  EXPECT_EQ(with_context->hits.size(), 1u);
  ASSERT_FALSE(with_context->context.timings.empty());
  // Timings are listed in pipeline order, so the pre-search hook stage comes first.
  EXPECT_EQ(with_context->context.timings.front().first, "hook_pre_search");
  auto wrong = db_->search_hybrid(std::nullopt, vec({1}), config);
  ASSERT_FALSE(wrong);
  // The expected dimension is given first: the database holds 2, the query has 1.
  EXPECT_EQ(wrong.error().display(), IlvarenError::dimension_mismatch(2, 1).display());
}

TEST_F(SearchEntriesTest, ExactSearchChecksLengthBeforeTopK) {
  auto wrong_length = db_->search_exact(vec({1}), 0);
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().display(), IlvarenError::dimension_mismatch(2, 1).display());
  auto zero = db_->search_exact(vec({1, 1}), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0");
  // The query (1, 4) equals node 4's vector exactly, so node 4 ranks first.
  auto best = db_->search_exact(vec({1, 4}), 2);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->size(), 2u);
  EXPECT_EQ((*best)[0].id, 4u);
  EXPECT_EQ(*(*best)[0].payload, (json::Value{{"n", 4}}));
}

TEST_F(SearchEntriesTest, FatigueSearchesNeedAWritableHandleAndClosedDatabasesRefuseSearches) {
  SearchConfig fatigue = top_config(2);
  fatigue.enable_refractory_fatigue = true;
  // On the writable handle a fatigue search is allowed.
  EXPECT_TRUE(db_->search_hybrid(std::nullopt, vec({1, 1}), fatigue));
  ASSERT_TRUE(db_->close());
  auto reader = open_ok(path_, config_of(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->close());
  // The fatigue check comes before the lifecycle, so it wins even after close.
  auto refused = reader->search_hybrid(std::nullopt, vec({1, 1}), fatigue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kReaderFatigue);
  auto closed = reader->search_hybrid(std::nullopt, vec({1, 1}), top_config(2));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), IlvarenError::database_closed().display());
  // The exact search is refused after close as well.
  EXPECT_FALSE(reader->search_exact(vec({1, 1}), 1));
  EXPECT_TRUE(reader->clear_search_state());  // allowed in every mode and after close
}

TEST_F(SearchEntriesTest, ClearSearchStateForgetsEveryFatigueLevel) {
  SearchConfig fatigue = top_config(4);
  fatigue.enable_refractory_fatigue = true;
  fatigue.expand_depth = 1;
  // With top 4 and one expansion step, every node can be returned, so the fatigue levels of the
  // returned nodes rise above zero.
  ASSERT_TRUE(db_->search_hybrid(std::nullopt, vec({1, 1}), fatigue));
  auto fatigued = [&] {
    std::size_t n = 0;
    // Sums the fatigue levels of all four nodes; zero means every level was cleared.
    for (std::uint64_t id = 1; id <= 4; ++id) n += db_->memtable()->table.get_fatigue(id);
    return n;
  };
  EXPECT_GT(fatigued(), 0u);
  ASSERT_TRUE(db_->clear_search_state());
  EXPECT_EQ(fatigued(), 0u);
}

TEST_F(SearchEntriesTest, AHandleKeepsItsHookAndCountsAsAnOperation) {
  SearchHandle<float> handle = db_->search_handle();
  // The handle shares the database's hook and memtable pointers rather than holding copies.
  EXPECT_EQ(handle.hook(), db_->hook());
  EXPECT_EQ(handle.memtable(), db_->memtable());
  // The returned guard keeps an operation open until it is destroyed.
  auto operation = handle.enter_operation();
  ASSERT_TRUE(operation);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(db_->close());
    closed = true;
  });
  // The closer gets 100 ms to reach close; it is still blocked because the operation is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);  // close waits for the handle's operation
  { auto ended = std::move(*operation); }
  closer.join();
  EXPECT_TRUE(closed);
  // Once the database is closed, the handle cannot start new operations.
  EXPECT_FALSE(handle.enter_operation());
}

// A hook that calls back into its own database from inside a search.
class ReentrantHook final : public SearchHook {
 public:
  // Holds a reference, so the database must outlive the hook.
  explicit ReentrantHook(Database<float>& db) : db_(db) {}
  std::vector<std::string> outcomes;

  void on_post_recall(std::vector<SearchHit>&, HookContext&) override {
    // Inside the nested search the depth is 2; returning early there stops unbounded recursion and
    // keeps the nested call from adding outcomes of its own.
    if (hook::depth() > 1) return;  // the nested search runs this hook too
    // Each attempt is recorded as a short string or its error text, so the test can compare the
    // whole sequence at once.
    outcomes.push_back(db_.get(2) ? "get" : "get missing");
    auto exact = db_.search_exact(vec({1, 1}), 2);
    outcomes.push_back(exact ? "exact " + std::to_string(exact->size()) : exact.error().display());
    auto nested = db_.search_hybrid(std::nullopt, vec({1, 1}), top_config(2));
    outcomes.push_back(nested ? "search " + std::to_string(nested->size()) : nested.error().display());
    SearchConfig fatigue = top_config(2);
    fatigue.enable_refractory_fatigue = true;
    auto fatigue_search = db_.search_hybrid(std::nullopt, vec({1, 1}), fatigue);
    outcomes.push_back(fatigue_search ? "fatigue search ran" : fatigue_search.error().display());
    auto cleared = db_.clear_search_state();
    outcomes.push_back(cleared ? "cleared" : cleared.error().display());
    auto inserted = db_.insert(vec({3, 3}), json::Value::object());
    outcomes.push_back(inserted ? "inserted" : inserted.error().display());
  }

 private:
  Database<float>& db_;
};

TEST_F(SearchEntriesTest, HooksMayReadAndSearchTheirDatabaseButNotWriteIt) {
  auto hook = std::make_shared<ReentrantHook>(*db_);
  db_->set_hook(hook);
  SearchConfig fatigue = top_config(2);
  fatigue.enable_refractory_fatigue = true;
  // The outer search is a fatigue search: its thread holds the fatigue lock while the hook runs.
  within(std::chrono::seconds(60), [&] { EXPECT_TRUE(db_->search_hybrid(std::nullopt, vec({1, 1}), fatigue)); });
  db_->clear_hook();
  EXPECT_EQ(hook->outcomes,
            (std::vector<std::string>{"get", "exact 2", "search 2", kHookDepthText, kHookDepthText, kHookDepthText}));
  // Still 4 nodes: the refused insert added nothing.
  EXPECT_EQ(db_->node_count(), 4u);
  // The hook depth is back to zero once the outer search has returned.
  EXPECT_EQ(hook::depth(), 0u);
}

}  // namespace
}  // namespace dazevizer::database
