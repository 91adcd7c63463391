/*
 * Checks three parts of the hook layer. HookContext keeps every recorded timing, count and
 * observation as its own entry, in call order. The default SearchHook callbacks, reached through a
 * NoopHook, leave the query, config, hits and context unchanged. DepthGuard raises a depth that
 * belongs to one thread, and refuse_inside_hook reads that depth.
 */
#include "hook/hook.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "hook/depth.hpp"

namespace dazevizer {
namespace {

TEST(HookContextTest, RecordsEveryEntryInOrderWithoutMerging) {
  HookContext ctx;
  EXPECT_TRUE(ctx.custom_data.is_null());
  EXPECT_FALSE(ctx.aborted);
  ctx.record_timing("x", HookDuration{1, 2});
  ctx.record_timing("y", HookDuration::from(std::chrono::nanoseconds(3'000'000'007)));
  ctx.record_timing("x", HookDuration{0, 5});
  ctx.record_count("n", 4);
  // The same count name recorded twice still gives two entries, so counts.size() is 2.
  ctx.record_count("n", 4);
  ctx.record_observation("node_count", 9);
  ASSERT_EQ(ctx.timings.size(), 3u);
  EXPECT_EQ(ctx.timings[0], (std::pair<std::string, HookDuration>{"x", {1, 2}}));
  EXPECT_EQ(ctx.timings[1], (std::pair<std::string, HookDuration>{"y", {3, 7}}));
  EXPECT_EQ(ctx.timings[2], (std::pair<std::string, HookDuration>{"x", {0, 5}}));
  EXPECT_EQ(ctx.counts.size(), 2u);
  EXPECT_EQ(ctx.observations.back().second, 9u);
}

TEST(SearchHookTest, DefaultsLeaveEverythingAsItIs) {
  NoopHook hook;
  // Every callback below goes through the base-class reference, the way a caller holding a
  // SearchHook would invoke it.
  SearchHook& base = hook;
  HookContext ctx;
  std::vector<float> query{1.0f, 2.0f};
  SearchConfig config;
  config.top_k = 3;
  std::vector<SearchHit> hits{{1, 0.5f, nullptr}, {2, 0.25f, nullptr}};
  base.on_pre_search(query, config, ctx);
  // An empty optional is the answer of both on_custom_recall and on_rerank here.
  EXPECT_FALSE(base.on_custom_recall(query, config, ctx).has_value());
  base.on_post_recall(hits, ctx);
  base.on_pre_graph_expand(hits, ctx);
  EXPECT_FALSE(base.on_rerank(hits, ctx).has_value());
  base.on_post_search(hits, ctx);
  EXPECT_EQ(query, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(config.top_k, 3u);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].id, 2u);
  EXPECT_FALSE(ctx.aborted);
  EXPECT_TRUE(ctx.timings.empty());
}

TEST(HookDepthTest, GuardsRaiseTheDepthOfTheirThreadOnly) {
  EXPECT_EQ(hook::depth(), 0u);
  // At depth zero refuse_inside_hook returns a value; it yields an error only while a guard is
  // alive on this thread.
  EXPECT_TRUE(hook::refuse_inside_hook().has_value());
  {
    hook::DepthGuard outer;
    hook::DepthGuard inner;
    EXPECT_EQ(hook::depth(), 2u);
    auto refused = hook::refuse_inside_hook();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    // The message text is pinned exactly, so any change to it must be made here as well.
    EXPECT_EQ(refused.error().text(), "Hook 在检索读锁内禁止重入同一线程的数据库写操作");
    // 99 is a sentinel, so the check fails if the thread never writes the value.
    std::size_t other_thread_depth = 99;
    // The new thread reads 0 while this thread holds two guards, so the depth is per thread.
    std::thread([&] { other_thread_depth = hook::depth(); }).join();
    EXPECT_EQ(other_thread_depth, 0u);
  }
  EXPECT_EQ(hook::depth(), 0u);
  // The guard must also drop the depth during stack unwinding, so a hook that throws leaves the
  // thread back at depth 0.
  try {
    hook::DepthGuard guard;
    throw std::runtime_error("hook failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(hook::depth(), 0u);
}

}  // namespace
}  // namespace dazevizer
