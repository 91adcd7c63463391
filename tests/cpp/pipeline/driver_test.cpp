// The search pipeline driver: the order of its steps as the HookContext records them, the hooks'
// powers (abort, custom recall, replaced lists and queries) and the conversions of the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include "database/build_registry.hpp"
#include "database/pipeline/driver.hpp"
#include "hook/depth.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

// The largest 64-bit size, used below to check that the driver saturates every derived size
// instead of overflowing it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A hook whose operations run the test's functions (when set) and note which ran.
class ScriptedHook final : public SearchHook {
 public:
  // Runs before the driver checks the query and config, so edits made here are validated
  // afterwards (see QueryErrors).
  std::function<void(std::vector<float>&, SearchConfig&, HookContext&)> pre_search;
  // A returned list, even an empty one, takes the place of the built-in recall; nullopt leaves the
  // built-in recall to run.
  std::function<std::optional<std::vector<SearchHit>>(const std::vector<float>&)> custom_recall;
  std::function<void(std::vector<SearchHit>&)> post_recall;
  // A returned list takes the place of the expanded hits; nullopt keeps them.
  std::function<std::optional<std::vector<SearchHit>>(const std::vector<SearchHit>&)> rerank;
  // One entry per hook operation invoked, in call order; tests clear it between runs on the same
  // hook.
  std::vector<std::string> calls;
  // Runs parallel to calls: the hook::depth() seen at each call, which the tests expect to be 1
  // inside every hook.
  std::vector<std::size_t> depths;

  void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx) override {
    note("pre_search");
    if (pre_search) pre_search(query, config, ctx);
  }
  std::optional<std::vector<SearchHit>> on_custom_recall(const std::vector<float>& query, const SearchConfig&,
                                                         HookContext&) override {
    note("custom_recall");
    // With no function set, nullopt is returned, so an unscripted hook still lets the built-in
    // recall run.
    return custom_recall ? custom_recall(query) : std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>& seeds, HookContext&) override {
    note("post_recall");
    if (post_recall) post_recall(seeds);
  }
  void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override { note("pre_graph_expand"); }
  std::optional<std::vector<SearchHit>> on_rerank(const std::vector<SearchHit>& hits, HookContext&) override {
    note("rerank");
    return rerank ? rerank(hits) : std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>&, HookContext&) override { note("post_search"); }

 private:
  // Records before the scripted function runs, so a call is noted even when its function changes
  // nothing.
  void note(std::string name) {
    calls.push_back(std::move(name));
    depths.push_back(hook::depth());
  }
};

// Keeps the first member of each entry in order, so comparing the result checks both which entries
// were recorded and their order.
template <class Entries>
std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  return names;
}

// The shared handle wraps a LockedTable; tests reach the MemTable through its table member.
template <class T>
storage::TableHandle<T> table_handle(std::uint64_t dim) {
  return std::make_shared<storage::LockedTable<T>>(MemTable<T>(dim));
}

// Six nodes on two axes, linked 1 -> 5 -> 6 so graph expansion reaches nodes the recall did not.
class DriverTest : public ::testing::Test {
 protected:
  // Against the query {1,0,0}, cosine scores are about 1, 0.994 and 0.936 for nodes 1–3 and 0 for
  // nodes 4–6, so only nodes 1–3 rank by similarity.
  void SetUp() override {
    auto& table = table_->table;
    insert(table, 1, {1, 0, 0}, R"({"k":"a","text":"apple pie"})");
    insert(table, 2, {0.9f, 0.1f, 0}, R"({"k":"a"})");
    insert(table, 3, {0.8f, 0.3f, 0}, R"({"k":"b"})");
    insert(table, 4, {0, 1, 0}, R"({"k":"b"})");
    insert(table, 5, {0, 0, 1}, R"({"k":"b"})");
    insert(table, 6, {0, 0.1f, 1}, R"({"k":"a"})");
    // Node 1 reaches node 5 at depth 1 and node 6 at depth 2; nodes 5 and 6 score 0, so they can
    // only enter results by expansion.
    ASSERT_TRUE(table.link(1, 5, "rel", 1.0f));
    ASSERT_TRUE(table.link(5, 6, "rel", 1.0f));
    // Only node 1 has indexed text, so a hybrid search for "apple" yields exactly one sparse hit.
    table.mutable_text_index().add_text(1, "apple pie");
    // Rebuilt once, after all text is added and before any search runs.
    table.mutable_text_index().rebuild_runtime();
  }

  // The query is taken by value because hooks may rewrite it; the fixture's hook and ctx_ are
  // passed, so ctx_ collects every entry the run records.
  Result<PipelineOutput> search(std::vector<float> query, const SearchConfig& config,
                                std::optional<std::string_view> text = std::nullopt) {
    return execute_pipeline_with_limit<float>(table_, builds_, 0, hook_, text, query, config, ctx_);
  }

  // Dimension 3 matches the rows inserted in SetUp.
  storage::TableHandle<float> table_ = table_handle<float>(3);
  BuildRegistryHandle builds_ = new_build_registry();
  std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
  HookContext ctx_;
};

// One timing per step, hook steps included, in the order the driver runs them.
const std::vector<std::string> kBuiltInTimings = {"hook_pre_search",       "hook_custom_recall", "vector_recall",
                                                  "hook_post_recall",      "hook_pre_graph_expand",
                                                  "graph_expand",          "hook_rerank",        "hook_post_search"};
// Index 1 is the sparse count and index 3 the rerank count; the tests read both by position.
const std::vector<std::string> kCounts = {"dense_recall", "sparse_recall", "fused_recall", "rerank"};
// Tests read indices 2 (node count), 3 (index route) and 5 (ef_search) by position.
const std::vector<std::string> kBuiltInObservations = {"estimated_heap_bytes",     "mmap_vector_bytes",
                                                       "node_count",               "vector_route_tarvik",
                                                       "vector_recall_candidates", "tarvik_ef_search"};

// The hybrid and advanced flags change how recall works but neither adds nor removes a recorded
// entry.
TEST_F(DriverTest, ContextEntriesFollowTheStepsForDefaultHybridAndAdvancedSearches) {
  SearchConfig plain = config_with(2);
  plain.expand_depth = 1;
  SearchConfig hybrid = plain;
  hybrid.enable_text_hybrid_search = true;
  hybrid.text_boost = 1.0f;
  SearchConfig advanced = plain;
  advanced.enable_advanced_pipeline = true;
  advanced.enable_sparse_residual = true;
  advanced.enable_dpp = true;
  advanced.dpp_quality_weight = 1.0f;
  struct Case {
    const char* name;
    SearchConfig config;
    std::optional<std::string_view> text;
    std::size_t sparse;
  };
  const Case cases[] = {{"default", plain, std::nullopt, 0}, {"hybrid", hybrid, "apple", 1}, {"advanced", advanced, std::nullopt, 0}};
  for (const Case& c : cases) {
    // Entries and calls only append, so each case starts from a fresh context and hook record.
    ctx_ = HookContext{};
    hook_->calls.clear();
    hook_->depths.clear();
    auto out = search({1, 0, 0}, c.config, c.text);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(names_of(ctx_.timings), kBuiltInTimings) << c.name;
    EXPECT_EQ(names_of(ctx_.counts), kCounts) << c.name;
    EXPECT_EQ(names_of(ctx_.observations), kBuiltInObservations) << c.name;
    // The hybrid case searches the text "apple" and finds node 1; the other cases have no text and
    // record 0.
    EXPECT_EQ(ctx_.counts[1].second, c.sparse) << c.name;
    EXPECT_EQ(ctx_.observations[2].second, 6u) << c.name;          // node_count
    EXPECT_EQ(ctx_.observations[3].second, 0u) << c.name;          // no index: exact route
    // With top_k 2, 8 x 2 = 16 is below 64, so the candidate count is 64 and ef_search is 8 x 64 =
    // 512.
    EXPECT_EQ(ctx_.observations[5].second, 8u * 64u) << c.name;    // 8 x max(8 top_k, 64)
    EXPECT_EQ(hook_->calls, (std::vector<std::string>{"pre_search", "custom_recall", "post_recall",
                                                      "pre_graph_expand", "rerank", "post_search"}))
        << c.name;
    // Expansion at depth 1 adds node 5, but the final list is still cut to top_k 2.
    EXPECT_EQ(out->hits.size(), 2u) << c.name;
  }
  // Every hook ran with the thread's depth raised, and it was restored afterwards.
  EXPECT_EQ(hook_->depths, std::vector<std::size_t>(6, 1));
  EXPECT_EQ(hook::depth(), 0u);
}

// An abort is not an error: the result is a success with three empty lists, and nothing after the
// pre_search step is timed, counted, observed or called.
TEST_F(DriverTest, AbortInPreSearchEndsTheSearchWithNothing) {
  hook_->pre_search = [](std::vector<float>&, SearchConfig&, HookContext& ctx) { ctx.aborted = true; };
  auto out = search({1, 0, 0}, config_with(3));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->hits.empty() && out->semantic_hits.empty() && out->graph_hits.empty());
  EXPECT_EQ(names_of(ctx_.timings), std::vector<std::string>{"hook_pre_search"});
  EXPECT_TRUE(ctx_.counts.empty());
  EXPECT_TRUE(ctx_.observations.empty());
  EXPECT_EQ(hook_->calls, std::vector<std::string>{"pre_search"});
}

// The hook sees the config after adjustment: top_k 0 becomes 1, and the recall count becomes max(8
// x 1, 64) = 64.
TEST_F(DriverTest, TopKZeroSearchesForOneHit) {
  SearchConfig seen;
  hook_->pre_search = [&](std::vector<float>&, SearchConfig& config, HookContext&) { seen = config; };
  auto out = search({1, 0, 0}, config_with(0));
  ASSERT_TRUE(out);
  EXPECT_EQ(seen.top_k, 1u);
  EXPECT_EQ(seen.recall_k, 64u);
  EXPECT_EQ(seen.rerank_k, 32u);
  // The single hit is node 1, which matches the query exactly.
  EXPECT_EQ(ids_of(out->hits), std::vector<std::uint64_t>{1});
}

// Every size is set to its maximum and the frontier is unbounded, so with only six nodes both the
// recall and the final list hold all of them.
TEST_F(DriverTest, LargestSizesReturnEverything) {
  SearchConfig config = config_with(kMax, kMax);
  config.rerank_k = kMax;
  config.expand_depth = 2;
  config.expand_max_frontier = kMax;
  auto out = search({1, 0, 0}, config);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->hits.size(), 6u);
  EXPECT_EQ(out->semantic_hits.size(), 6u);
}

// An empty seed list ends the search after post_recall. No expansion, rerank or post_search runs,
// and no rerank count is recorded.
TEST_F(DriverTest, EmptyCustomRecallReplacesTheBuiltInRecall) {
  hook_->custom_recall = [](const std::vector<float>&) { return std::vector<SearchHit>{}; };
  auto out = search({1, 0, 0}, config_with(3));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->hits.empty() && out->semantic_hits.empty() && out->graph_hits.empty());
  EXPECT_EQ(names_of(ctx_.timings), (std::vector<std::string>{"hook_pre_search", "hook_custom_recall", "hook_post_recall"}));
  EXPECT_EQ(names_of(ctx_.counts), (std::vector<std::string>{"dense_recall", "sparse_recall", "fused_recall"}));
  EXPECT_EQ(ctx_.counts[0].second + ctx_.counts[1].second + ctx_.counts[2].second, 0u);
  EXPECT_EQ(hook_->calls.back(), "post_recall");
}

// Node 4's two 0.3 entries sum to 0.6, which passes the 0.55 floor, while node 3's single 0.5 does
// not. If the floor were applied per entry, neither node would survive.
TEST_F(DriverTest, CustomRecallScoresOfOneIdAddUpBeforeMinScore) {
  hook_->custom_recall = [](const std::vector<float>&) {
    return std::vector<SearchHit>{{4, 0.3f, nullptr}, {4, 0.3f, nullptr}, {3, 0.5f, nullptr}};
  };
  auto out = search({1, 0, 0}, config_with(3, 0, 0.55f));
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(out->hits), std::vector<std::uint64_t>{4});
  EXPECT_FLOAT_EQ(out->hits[0].score, 0.6f);
  // The payload comes from the table even though the hook's hits carried none.
  EXPECT_EQ(*out->hits[0].payload, J(R"({"k":"b"})"));
}

// The hook swaps in unknown node 99 and node 2 with a forged payload; the result keeps only node
// 2, with its stored payload.
TEST_F(DriverTest, PayloadRefreshDropsUnknownSeedsAndRestoresForgedPayloads) {
  hook_->post_recall = [](std::vector<SearchHit>& seeds) {
    seeds = {{99, 2.0f, J(R"({"k":"x"})")}, {2, 1.5f, J(R"({"forged":true})")}};
  };
  auto out = search({1, 0, 0}, config_with(3));
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(out->semantic_hits), std::vector<std::uint64_t>{2});
  EXPECT_EQ(*out->semantic_hits[0].payload, J(R"({"k":"a"})"));
}

// semantic_hits is cut to top_k 1, yet the rerank count of 6 shows that expansion started from all
// the seeds.
TEST_F(DriverTest, SemanticHitsAreCutButExpansionGetsEverySeedAndTheFilterBindsGraphHits) {
  SearchConfig config = config_with(1);
  config.expand_depth = 2;
  auto out = search({1, 0, 0}, config);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->semantic_hits.size(), 1u);
  EXPECT_EQ(ctx_.counts[3].second, 6u);  // every node came back from the expansion
  // Node 5 is reached through the graph only by node 1's edge; with the filter it is in no list.
  hook_->custom_recall = [](const std::vector<float>&) { return std::vector<SearchHit>{{1, 1.0f, nullptr}}; };
  // Seeded with node 1 alone: node 1 (k a) is a seed, node 5 (k b) fails the filter, and node 6 (k
  // a), reached at depth 2, is the only graph hit.
  config = config_with(5);
  config.expand_depth = 2;
  config.payload_filter = parse_filter(R"({"k":"a"})");
  out = search({1, 0, 0}, config);
  ASSERT_TRUE(out);
  auto hit_ids = ids_of(out->hits);
  std::ranges::sort(hit_ids);
  EXPECT_EQ(hit_ids, (std::vector<std::uint64_t>{1, 6}));
  EXPECT_EQ(ids_of(out->graph_hits), std::vector<std::uint64_t>{6});
}

// Without an observing hook the driver copies payloads only into the lists it returns; they must be
// the same lists, payloads included, as when a hook sees every stage. A caller of the final hits
// alone gets those hits and no other list.
TEST_F(DriverTest, UnhookedSearchesReturnTheHookedListsWithTheirPayloads) {
  // Compares ids, exact score bits and payload values; it dereferences every payload, so none may
  // be null.
  const auto same = [](const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
    return std::ranges::equal(a, b, [](const SearchHit& x, const SearchHit& y) {
      return x.id == y.id && x.score == y.score && *x.payload == *y.payload;
    });
  };
  // Depth 0 checks the lists with no expansion; depth 2 adds graph hits from nodes 5 and 6.
  for (const std::uint64_t depth : {0, 2}) {
    SearchConfig config = config_with(2);
    config.expand_depth = depth;
    auto hooked = search({1, 0, 0}, config);
    ASSERT_TRUE(hooked);
    ASSERT_FALSE(hooked->hits.empty());
    // A null hook and a NoopHook are both unhooked runs, and each must give the hooked results.
    const std::shared_ptr<SearchHook> none, stock = std::make_shared<NoopHook>();
    for (const std::shared_ptr<SearchHook>& unhooked : {none, stock}) {
      HookContext ctx;
      std::vector<float> query{1, 0, 0};
      auto out = execute_pipeline_with_limit<float>(table_, builds_, 0, unhooked, std::nullopt, query, config, ctx);
      ASSERT_TRUE(out);
      EXPECT_TRUE(same(out->hits, hooked->hits)) << "depth " << depth;
      EXPECT_TRUE(same(out->semantic_hits, hooked->semantic_hits)) << "depth " << depth;
      EXPECT_TRUE(same(out->graph_hits, hooked->graph_hits)) << "depth " << depth;
      // Payloads must be filled in even though no hook saw any stage.
      for (const SearchHit& hit : out->hits) EXPECT_FALSE(hit.payload->is_null()) << hit.id;
      HookContext final_ctx;
      // Asking for the final hits alone yields the same hits, with the semantic and graph lists
      // left empty.
      auto final_only = execute_pipeline_with_limit<float>(table_, builds_, 0, unhooked, std::nullopt, query, config,
                                                           final_ctx, PipelineLists::kFinalHits);
      ASSERT_TRUE(final_only);
      EXPECT_TRUE(same(final_only->hits, hooked->hits)) << "depth " << depth;
      EXPECT_TRUE(final_only->semantic_hits.empty() && final_only->graph_hits.empty());
    }
  }
}

TEST_F(DriverTest, RerankListReplacesTheExpandedHits) {
  hook_->rerank = [](const std::vector<SearchHit>&) { return std::vector<SearchHit>{{4, 9.0f, J("{}")}}; };
  auto out = search({1, 0, 0}, config_with(3));
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(out->hits), std::vector<std::uint64_t>{4});
  EXPECT_TRUE(out->graph_hits.empty());  // node 4 was a seed
}

// The caller's query is checked before the hooks run; the hook's query and config are checked
// again afterwards, with messages that name the hook.
TEST_F(DriverTest, QueryErrors) {
  struct Case {
    const char* name;
    std::vector<float> query;
    std::function<void(std::vector<float>&, SearchConfig&, HookContext&)> pre_search;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"caller length", {1, 0}, nullptr, IlvarenError::dimension_mismatch(3, 2).display()},
      {"caller NaN", {1, nan, 0}, nullptr,
       "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
      {"hook length", {1, 0, 0}, [](auto& q, auto&, auto&) { q.push_back(1); },
       IlvarenError::dimension_mismatch(3, 4).display()},
      {"hook infinity", {1, 0, 0}, [](auto& q, auto&, auto&) { q[0] = std::numeric_limits<float>::infinity(); },
       "非法向量 (Invalid vector): Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)"},
      {"hook config", {1, 0, 0}, [nan](auto&, SearchConfig& c, auto&) { c.bm25_k1 = nan; },
       "无效输入 (Invalid input): 检索配置 bm25_k1 必须是有限数值 (Search config bm25_k1 must be finite)"},
  };
  for (const Case& c : cases) {
    hook_->pre_search = c.pre_search;
    // Every case uses a query of dimension 3 or less against a table of dimension 3, so the
    // hook-length case fails only because of its appended element.
    auto out = search(c.query, config_with(3));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.message) << c.name;
  }
  // Even when the search fails, the hook depth is restored.
  EXPECT_EQ(hook::depth(), 0u);
}

// The value 1e6 is finite as an f32 but above the f16 maximum of 65504, so converting the changed
// query back to f16 overflows and the query is refused.
TEST(DriverConversions, HalfFloatHookQueryThatOverflowsIsRefused) {
  auto table = table_handle<f16>(2);
  const f16 row[] = {f16_from_f32(1.0f), f16_from_f32(0.0f)};
  ASSERT_TRUE(table->table.insert_with_id(1, row, J("{}")));
  auto hook = std::make_shared<ScriptedHook>();
  hook->pre_search = [](std::vector<float>& q, SearchConfig&, HookContext&) { q[0] = 1e6f; };  // finite as f32
  HookContext ctx;
  // The stored row is passed directly as the f16 query.
  auto out = execute_pipeline_with_limit<f16>(table, new_build_registry(), 0, hook, std::nullopt, row, config_with(1), ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "非法向量 (Invalid vector): Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)");
}

// A 64-bit query reaches the hooks as 32-bit floats (2^24 + 1 shows as 2^24), but the recall searches
// with the caller's own elements unless the hook changed the query; a changed query is converted back
// (truncated, saturated).
TEST(DriverConversions, U64QueryKeepsItsElementsUnlessTheHookChangesIt) {
  // Scores are 64 minus the number of differing bits. 2^24+1 against 2^24 differs in one bit (63),
  // 3 differs in three bits (61), and 2^64−1 differs in 63 bits (1).
  struct Case {
    const char* name;
    std::function<void(std::vector<float>&)> pre_search;
    float score;  // the one stored node 2^24 against what the recall searched with
  };
  const std::vector<Case> cases = {
      {"hook only reads", [](std::vector<float>&) {}, 63.0f},  // 2^24 + 1: one bit differs
      {"hook writes the same query back", [](std::vector<float>& q) { q = std::vector<float>(q); }, 63.0f},
      {"hook changes the query", [](std::vector<float>& q) { q[0] = 3.7f; }, 61.0f},  // 3: two more bits
      {"hook query saturates", [](std::vector<float>& q) { q[0] = 1e30f; }, 1.0f},      // 2^64 - 1
  };
  // A one-element table, so a score compares a single 64-bit word.
  auto table = table_handle<std::uint64_t>(1);
  const std::uint64_t stored[] = {16777216};
  ASSERT_TRUE(table->table.insert_with_id(1, stored, J("{}")));
  const std::uint64_t query[] = {16777217};
  for (const Case& c : cases) {
    std::vector<float> seen;
    auto hook = std::make_shared<ScriptedHook>();
    // The copy is taken before the case's edit, so every case records what the driver handed in.
    hook->pre_search = [&](std::vector<float>& q, SearchConfig&, HookContext&) {
      seen = q;
      c.pre_search(q);
    };
    HookContext ctx;
    auto out = execute_pipeline_with_limit<std::uint64_t>(table, new_build_registry(), 0, hook, std::nullopt, query,
                                                          config_with(1), ctx);
    ASSERT_TRUE(out) << c.name;
    // 2^24+1 has no exact f32 form and rounds to 2^24 on the way to the hooks.
    EXPECT_EQ(seen, std::vector<float>{16777216.0f}) << c.name;
    ASSERT_EQ(out->hits.size(), 1u) << c.name;
    EXPECT_EQ(out->hits[0].score, c.score) << c.name;
  }
}

// Random 64-bit codes, most above 2^24: with no hook or a hook that leaves the query alone, the
// pipeline ranks and scores every node as the exact similarity does.
TEST(DriverConversions, U64SearchScoresAsTheExactSimilarity) {
  // With 300 nodes and 8 words each, a perfect match scores 64 x 8 = 512.
  constexpr std::uint64_t kDim = 8;
  constexpr std::uint64_t kNodes = 300;
  auto table = table_handle<std::uint64_t>(kDim);
  // The fixed seed makes the rows the same on every run.
  std::mt19937_64 random(20240611);
  std::vector<std::vector<std::uint64_t>> rows;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    std::vector<std::uint64_t> row(kDim);
    for (std::uint64_t& word : row) word = random();
    ASSERT_TRUE(table->table.insert_with_id(id, row, J("{}")));
    rows.push_back(std::move(row));
  }
  // The query is node 42's own row, so node 42 scores the maximum.
  const std::vector<std::uint64_t> query = rows[41];
  // Every node by score, highest first, equal scores by id: the order the comparison below uses.
  std::vector<std::pair<float, std::uint64_t>> expected;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    expected.emplace_back(VectorType<std::uint64_t>::similarity(query, rows[id - 1]), id);
  }
  const auto by_score_then_id = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  std::ranges::sort(expected, by_score_then_id);
  // Recall, rerank and top_k all equal the node count, so every node must appear in the final
  // list.
  SearchConfig config = config_with(kNodes, kNodes);
  config.rerank_k = kNodes;
  auto observer = std::make_shared<ScriptedHook>();
  // This function leaves the query alone, so the recall must still use the caller's 64-bit
  // elements and not their rounded floats.
  observer->pre_search = [](std::vector<float>&, SearchConfig&, HookContext&) {};
  for (const std::shared_ptr<SearchHook>& hook : {std::shared_ptr<SearchHook>(std::make_shared<NoopHook>()),
                                                  std::shared_ptr<SearchHook>(observer)}) {
    HookContext ctx;
    auto out = execute_pipeline_with_limit<std::uint64_t>(table, new_build_registry(), 0, hook, std::nullopt, query,
                                                          config, ctx);
    ASSERT_TRUE(out);
    std::vector<std::pair<float, std::uint64_t>> got;
    for (const SearchHit& hit : out->hits) got.emplace_back(hit.score, hit.id);
    // The pipeline's order is checked only by score; ties may come in any order, so both lists are
    // sorted by score and id before comparing.
    EXPECT_TRUE(std::ranges::is_sorted(got, [](const auto& a, const auto& b) { return a.first > b.first; }));
    std::ranges::sort(got, by_score_then_id);
    EXPECT_EQ(got, expected);
    // Node 42 against itself: all 64 bits agree in each of 8 words, giving 512.
    EXPECT_EQ(out->hits.front().score, 64.0f * kDim);
  }
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
