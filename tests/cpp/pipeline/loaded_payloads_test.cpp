// Nodes loaded from the main file carry no payload signature until a search meets them: no answer may
// depend on whether, or by which search, a node was signed, and the signature it gets is the one its
// write would have given it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/build_registry.hpp"
#include "database/pipeline/auto_build.hpp"
#include "database/pipeline/driver.hpp"
#include "database/pipeline/recall.hpp"
#include "parallel.hpp"
#include "payload_json.hpp"
#include "pipeline/pipeline_test_support.hpp"

namespace dazevizer::database::pipeline::test::loaded_payloads {
namespace {

constexpr std::uint64_t kDim = kShortRowMaxDim + 8;  // rows the index ranks
constexpr std::uint64_t kNodes = 3000;

// Spellings the text signer settles and spellings it leaves to the parser (names out of order or
// repeated, an escaped name, a surrogate pair), and payloads that are not objects.
std::string payload_text(std::uint64_t id) {
  const std::uint64_t k = id % 7;
  switch (id % 6) {
    case 0: return fmt::format(R"({{"c":"c{}","tags":["t{}","any"]}})", k, k);
    case 1: return fmt::format(R"( {{ "tags" : ["t{}"], "c" : "c{}" }} )", k, k);
    case 2: return fmt::format(R"({{"c":"c{}","c":"c{}","tags":["t{}"]}})", k + 1, k, k);
    case 3: return fmt::format(R"({{"\u0063":"c{}","e":"\ud83d\ude00","tags":[["t{}"]]}})", k, k);
    case 4: return fmt::format(R"({{"c":"c{}","n":{}.5e1,"tags":"t{}"}})", k, k, k);
    default: return id % 12 == 5 ? "null" : "7";
  }
}

std::vector<float> row_of(std::uint64_t id) {
  std::mt19937 rng(static_cast<std::uint32_t>(id));
  std::normal_distribution<float> normal;
  std::vector<float> row(kDim);
  for (float& x : row) x = normal(rng);
  return row;
}

void index_table(storage::LockedTable<float>& locked) {
  TarvikBuildSnapshot snapshot = take_build_snapshot(locked.table);
  const std::uint64_t key = snapshot.key;
  auto tarvik = build_from_snapshot(std::move(snapshot));
  ASSERT_TRUE(tarvik);
  ASSERT_TRUE(install_if_unchanged(locked, std::move(*tarvik), key));
}

// payload_text's fields, then as many numbers as it takes to set every bit of the signature.
std::string saturated_text(std::uint64_t id) {
  const std::uint64_t k = id % 7;
  std::string text = fmt::format(R"({{"c":"c{}","tags":["t{}","any")", k, k);
  std::uint64_t signature = payload_signature(**json::read(text + "]}"));
  for (std::uint64_t n = id * 1000; signature != ~std::uint64_t{0}; ++n) {
    text += fmt::format(",{}", n);
    signature |= payload_leaf_bit("tags", json::Value(n));
  }
  return text + "]}";
}

using PayloadOf = std::string (*)(std::uint64_t);

// Every node written, so every slot has the signature of its write.
storage::TableHandle<float> written_table(PayloadOf payload_of = payload_text) {
  auto handle = std::make_shared<storage::LockedTable<float>>(MemTable<float>(kDim));
  for (std::uint64_t id = 1; id <= kNodes; ++id) insert(handle->table, id, row_of(id), payload_of(id));
  index_table(*handle);
  return handle;
}

// The same nodes as a load assembles them: every slot unsigned.
storage::TableHandle<float> loaded_table(PayloadOf payload_of = payload_text) {
  auto handle = std::make_shared<storage::LockedTable<float>>(MemTable<float>(kDim, kNodes + 1));
  storage::VecPool<float> rows(kDim);
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    handle->table.adopt_slot(id, std::nullopt, *storage::PayloadEntry::from_raw(payload_of(id)));
    rows.push(row_of(id));
  }
  handle->table.adopt_rows(std::move(rows));
  index_table(*handle);
  return handle;
}

struct Search {
  std::string filter;
  bool exact;
};

// Equality, $all, both together, and a filter without a must-have mask; on both routes.
std::vector<Search> searches() {
  std::vector<Search> all;
  for (const char* filter : {R"({"c": "c3"})", R"({"tags": {"$all": ["t3"]}})",
                             R"({"c": "c3", "tags": {"$all": ["t3", "any"]}})", R"({"c": {"$in": ["c2", "c3"]}})"}) {
    for (const bool exact : {true, false}) all.push_back({filter, exact});
  }
  return all;
}

std::vector<SearchHit> run(const storage::TableHandle<float>& table, const Search& search, std::size_t top_k = 40) {
  SearchConfig config = config_with(top_k, 10 * top_k);
  config.payload_filter = parse_filter(search.filter);
  config.force_brute_force = search.exact;
  HookContext ctx;
  const std::vector<float> query = row_of(kNodes + 1);
  auto out = execute_pipeline_with_limit<float>(table, new_build_registry(), 0, std::make_shared<NoopHook>(),
                                                std::nullopt, query, config, ctx, PipelineLists::kFinalHits);
  EXPECT_TRUE(out) << search.filter;
  return out ? out->hits : std::vector<SearchHit>{};
}

void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, const Search& search) {
  EXPECT_EQ(ids_of(got), ids_of(want)) << search.filter << (search.exact ? " exact" : " index");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, want[i].score) << search.filter;
}

TEST(LoadedPayloadsTest, AnswersDoNotDependOnWhichNodesAreSigned) {
  const auto written = written_table();
  const auto loaded = loaded_table();
  const auto& tags = loaded->table.slot_tags();
  for (const Search& search : searches()) {
    const auto want = run(written, search);
    ASSERT_FALSE(want.empty()) << search.filter;
    // The first time on a table signed only by earlier searches, then again.
    expect_same_hits(run(loaded, search), want, search);
    expect_same_hits(run(loaded, search), want, search);
    const bool masked = parse_filter(search.filter).extract_must_have_mask() != 0;
    std::uint64_t unhashed = 0;
    for (std::uint64_t slot = 0; slot < kNodes; ++slot) {
      if (!loaded->table.payload_signed(slot)) {
        ++unhashed;
      } else {
        EXPECT_EQ(tags[slot], written->table.slot_tags()[slot]) << payload_text(slot + 1);
      }
    }
    // The exact scan meets every node.
    if (search.exact && masked) {
      EXPECT_EQ(unhashed, 0u) << search.filter;
    }
  }
}

TEST(LoadedPayloadsTest, OnlySearchesWithAMustHaveMaskSignAndTheIndexRouteSignsOnlyWhatItVisits) {
  for (const Search& search : searches()) {
    const auto loaded = loaded_table();
    ASSERT_FALSE(run(loaded, search, 5).empty());
    std::uint64_t unhashed = 0;
    for (std::uint64_t slot = 0; slot < kNodes; ++slot) unhashed += loaded->table.payload_signed(slot) ? 0 : 1;
    if (parse_filter(search.filter).extract_must_have_mask() == 0) {
      EXPECT_EQ(unhashed, kNodes) << search.filter;
    } else if (search.exact) {
      EXPECT_EQ(unhashed, 0u) << search.filter;
    } else {
      EXPECT_GT(unhashed, 0u) << search.filter;
      EXPECT_LT(unhashed, kNodes) << search.filter;
    }
  }
}

// A payload whose every signature bit is set (a list of a few hundred values) is signed by its write,
// or by the first search that meets it after a load, and never again: its signature is no sign that
// it was never made.
TEST(LoadedPayloadsTest, PayloadsWithEverySignatureBitSetAreSignedOnce) {
  const auto written = written_table(saturated_text);
  const auto loaded = loaded_table(saturated_text);
  for (const Search& search : searches()) {
    if (parse_filter(search.filter).extract_must_have_mask() == 0) continue;
    const auto want = run(written, search);
    ASSERT_FALSE(want.empty()) << search.filter;
    const std::uint64_t signed_before = loaded->table.payload_signings();
    expect_same_hits(run(loaded, search), want, search);
    const std::uint64_t signed_first = loaded->table.payload_signings();
    expect_same_hits(run(written, search), want, search);
    expect_same_hits(run(loaded, search), want, search);
    EXPECT_EQ(written->table.payload_signings(), 0u) << search.filter;
    EXPECT_EQ(loaded->table.payload_signings(), signed_first) << search.filter;
    if (search.exact) {
      EXPECT_EQ(signed_first, kNodes) << search.filter;  // the exact scan meets every node
    } else {
      EXPECT_GE(signed_first, signed_before) << search.filter;
    }
  }
  for (std::uint64_t slot = 0; slot < kNodes; ++slot) {
    EXPECT_EQ(written->table.slot_tags()[slot], ~std::uint64_t{0}) << slot;
    EXPECT_EQ(loaded->table.slot_tags()[slot], ~std::uint64_t{0}) << slot;
    EXPECT_TRUE(loaded->table.payload_signed(slot)) << slot;
  }
}

// A first index search signs its hundreds of candidates together on the pool's threads, or one by one
// as it tests them on a single thread: the same answers and the same slots signed, each as its write
// signed it.
TEST(LoadedPayloadsTest, FirstIndexSearchSignsTheSameCandidatesOnOneThreadOrMany) {
  const auto written = written_table();
  for (const Search& search : searches()) {
    if (search.exact) continue;
    const auto want = run(written, search, 5);
    std::vector<std::vector<std::uint64_t>> tags_after;
    for (const std::size_t threads : {1, 4}) {
      // Built on one thread, so that both indexes, and both searches' candidates, are the same.
      const auto loaded = [] {
        const parallel::ThreadCap one(1);
        return loaded_table();
      }();
      {
        const parallel::ThreadCap cap(threads);
        expect_same_hits(run(loaded, search, 5), want, search);
      }
      tags_after.push_back(loaded->table.slot_tags());
    }
    EXPECT_EQ(tags_after[0], tags_after[1]) << search.filter;
    for (std::uint64_t slot = 0; slot < kNodes; ++slot) {
      if (tags_after[1][slot] != storage::kUnhashedPayloadTag) {
        EXPECT_EQ(tags_after[1][slot], written->table.slot_tags()[slot]) << payload_text(slot + 1);
      }
    }
  }
}

// Searches on several threads meet the same unsigned nodes at once: each may sign a node another is
// signing or reading.
TEST(LoadedPayloadsTest, ConcurrentFirstSearchesGiveTheAnswersOfSignedNodes) {
  const auto written = written_table();
  std::vector<std::vector<SearchHit>> want;
  for (const Search& search : searches()) want.push_back(run(written, search));
  for (int round = 0; round < 3; ++round) {
    const auto loaded = loaded_table();
    const std::size_t threads = 2 * searches().size();
    std::vector<std::vector<SearchHit>> got(threads);
    std::latch start(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = run(loaded, searches()[t % searches().size()]);
      });
    }
    workers.clear();
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t s = t % searches().size();
      expect_same_hits(got[t], want[s], searches()[s]);
    }
    for (std::uint64_t slot = 0; slot < kNodes; ++slot) {
      EXPECT_EQ(loaded->table.slot_tags()[slot], written->table.slot_tags()[slot]) << payload_text(slot + 1);
    }
  }
}

}  // namespace
}  // namespace dazevizer::database::pipeline::test::loaded_payloads
