// Hit lists a hook makes up (scripting languages hand back whatever their code produced): NaN and
// infinite scores, id 0, ids of no node and repeated ids must pass every later stage (expansion,
// fatigue, the payload filter, diversification, the cut) without undefined behaviour (the sanitizer
// build runs these), and every stage that orders hits must put NaN last.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/build_registry.hpp"
#include "database/pipeline/driver.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Node 0 is never stored, 99 does not exist, 2 comes twice.
std::vector<SearchHit> made_up_hits() {
  return {{2, kNaN, nullptr}, {0, 0.9f, nullptr}, {99, 0.8f, nullptr}, {3, kInf, nullptr},
          {2, 0.7f, nullptr}, {1, -kInf, nullptr}, {4, kNaN, nullptr}, {5, 0.6f, nullptr}};
}

// Replaces the recalled seeds and, when asked, the re-ranked list with made-up hits.
class MadeUpHitsHook final : public SearchHook {
 public:
  explicit MadeUpHitsHook(bool rerank) : rerank_(rerank) {}
  void on_post_recall(std::vector<SearchHit>& seeds, HookContext&) override { seeds = made_up_hits(); }
  std::optional<std::vector<SearchHit>> on_rerank(const std::vector<SearchHit>&, HookContext&) override {
    if (!rerank_) return std::nullopt;
    return made_up_hits();
  }

 private:
  bool rerank_;
};

class HookValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& table = table_->table;
    for (std::uint64_t id = 1; id <= 6; ++id) {
      const float x = static_cast<float>(id);
      insert(table, id, {x, 1.0f, 0.5f * x}, id % 2 == 0 ? R"({"k":"even"})" : R"({"k":"odd"})");
    }
    ASSERT_TRUE(table.link(1, 6, "rel", 1.0f));
    ASSERT_TRUE(table.link(2, 6, "rel", 0.5f));
  }

  std::vector<SearchHit> search(bool rerank, const SearchConfig& config) {
    HookContext ctx;
    auto hook = std::make_shared<MadeUpHitsHook>(rerank);
    const std::vector<float> query{1.0f, 1.0f, 0.0f};
    auto out = execute_pipeline_with_limit<float>(table_, builds_, 0, hook, std::nullopt, query, config, ctx);
    EXPECT_TRUE(out.has_value());
    return out ? out->hits : std::vector<SearchHit>{};
  }

  storage::TableHandle<float> table_ = std::make_shared<storage::LockedTable<float>>(MemTable<float>(3));
  BuildRegistryHandle builds_ = new_build_registry();
};

// No number after a NaN: NaN is last in every ordered list.
bool nan_last(const std::vector<SearchHit>& hits) {
  bool seen_nan = false;
  for (const SearchHit& hit : hits) {
    if (std::isnan(hit.score)) {
      seen_nan = true;
    } else if (seen_nan) {
      return false;
    }
  }
  return true;
}

struct StageCase {
  const char* name;
  bool expand;
  bool fatigue;
  bool dpp;
  bool filter;
};

// Stages that order the hits; the payload filter is behind the expansion here.
const StageCase kOrderingStages[] = {
    {"expansion", true, false, false, false},
    {"expansion with fatigue", true, true, false, false},
    {"diversification", false, false, true, false},
    {"payload filter", true, false, false, true},
};

SearchConfig config_for(const StageCase& c) {
  SearchConfig config = config_with(3);
  config.expand_depth = c.expand ? 2 : 0;
  config.enable_refractory_fatigue = c.fatigue;
  config.enable_advanced_pipeline = c.dpp;
  config.enable_dpp = c.dpp;
  if (c.filter) config.payload_filter = parse_filter(R"({"k":"even"})");
  return config;
}

TEST_F(HookValuesTest, MadeUpSeedsComeOutAsKnownNodesRankedWithNaNLast) {
  for (const StageCase& c : kOrderingStages) {
    SCOPED_TRACE(c.name);
    const auto hits = search(false, config_for(c));
    ASSERT_FALSE(hits.empty());
    EXPECT_TRUE(nan_last(hits));
    for (const SearchHit& hit : hits) EXPECT_TRUE(hit.id >= 1 && hit.id <= 6) << "id " << hit.id;
    if (c.expand) {
      auto ids = ids_of(hits);
      std::ranges::sort(ids);
      EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end()) << "the expansion gives each node once";
    }
  }
}

TEST_F(HookValuesTest, WithoutExpansionTheSeedsOfExistingNodesKeepTheHooksOrderAndRepeats) {
  const auto hits = search(false, config_for({"cut only", false, false, false, false}));
  EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{2, 3, 2}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_TRUE(std::isnan(hits[0].score));
}

TEST_F(HookValuesTest, MadeUpRerankListsPassTheLaterStages) {
  for (const StageCase& c : kOrderingStages) {
    SCOPED_TRACE(c.name);
    const auto hits = search(true, config_for(c));
    EXPECT_LE(hits.size(), 3u);
    if (c.dpp) {
      EXPECT_TRUE(nan_last(hits));
    }
    if (c.filter) {
      for (const SearchHit& hit : hits) EXPECT_EQ(hit.id % 2, 0u) << "id " << hit.id;
    }
  }
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test
