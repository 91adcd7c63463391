#include "hook/ffi.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "log.hpp"
#include "support/program_files.hpp"

namespace dazevizer {
namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Runs `actions` in a child process with a log receiver installed (the receiver is process-wide and
// permanent, so the test process itself stays without one) and expects each text `count` times in
// the events it printed to standard output.
template <class Actions>
void expect_logged(Actions actions, std::vector<std::pair<std::string, std::size_t>> expected) {
  EXPECT_EXIT(
      {
        log::ReceiverOptions options;
        options.filter = log::Filter::parse("info");
        options.color = false;
        log::install_receiver(std::move(options));
        ::testing::internal::CaptureStdout();
        actions();
        const std::string out = ::testing::internal::GetCapturedStdout();
        bool ok = true;
        for (const auto& [text, count] : expected) ok = ok && occurrences(out, text) == count;
        std::fprintf(stderr, "%s", out.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The hook libraries: one with both functions, one with neither, one with only rerank.
std::string fixture_full() { return testing::beside_this_program("libhook_fixture_full.so"); }
std::string fixture_none() { return testing::beside_this_program("libhook_fixture_none.so"); }
std::string fixture_rerank() { return testing::beside_this_program("libhook_fixture_rerank.so"); }

// Keeps the fixture loaded beside the hook and switches what its functions do.
class Fixture {
 public:
  explicit Fixture(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
    set_mode_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "fixture_set_mode"));
  }
  ~Fixture() { dlclose(handle_); }
  void mode(int m) const { set_mode_(m); }

 private:
  void* handle_;
  void (*set_mode_)(int);
};

std::unique_ptr<FfiHook> load(const std::string& path) {
  auto hook = FfiHook::load(path);
  EXPECT_TRUE(hook.has_value()) << (hook ? "" : hook.error().display());
  return hook ? std::move(*hook) : nullptr;
}

std::vector<SearchHit> hits_of(std::initializer_list<std::pair<std::uint64_t, float>> list) {
  std::vector<SearchHit> hits;
  for (auto [id, score] : list) hits.push_back(SearchHit{id, score, json::Value{{"id", id}}});
  return hits;
}

std::vector<std::uint64_t> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

SearchConfig config_with_top_k(std::size_t k) {
  SearchConfig config;
  config.top_k = k;
  return config;
}

// The library that exports both functions, loaded once through the hook and once to switch its mode.
class FullLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hook); }

  Fixture fixture{fixture_full()};
  std::unique_ptr<FfiHook> hook = load(fixture_full());
  HookContext ctx;
};

TEST_F(FullLibraryTest, RecallDropsZeroIdsAndNonFiniteScoresAndCapsAtTwiceTopK) {
  ASSERT_TRUE(hook->has_recall() && hook->has_rerank());
  const std::vector<float> query{0.25f, 0.5f, 0.75f};

  fixture.mode(0);
  auto hits = hook->on_custom_recall(query, config_with_top_k(5), ctx);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, 7u);
  EXPECT_EQ((*hits)[0].score, 0.5f);
  EXPECT_TRUE((*hits)[0].payload->is_null());

  fixture.mode(1);
  hits = hook->on_custom_recall(query, config_with_top_k(5), ctx);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(ids(*hits), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  fixture.mode(2);
  hits = hook->on_custom_recall(query, config_with_top_k(5), ctx);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());  // an empty answer still replaces the pipeline's recall

  fixture.mode(4);
  hits = hook->on_custom_recall(query, config_with_top_k(4), ctx);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, 3u);  // dim
  EXPECT_EQ((*hits)[0].score, 0.25f);
  EXPECT_EQ((*hits)[1].id, 4u);  // top_k
  EXPECT_EQ((*hits)[1].score, 0.75f);

  // With top_k 0 there is no room: whatever out_len claims, nothing is read.
  fixture.mode(0);
  hits = hook->on_custom_recall(query, config_with_top_k(0), ctx);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
}

TEST_F(FullLibraryTest, RerankPairsScoresWithHitsByPosition) {
  const auto three = hits_of({{1, 0.3f}, {2, 0.2f}, {3, 0.1f}});

  struct Case {
    int mode;
    std::vector<std::uint64_t> ids;
    std::vector<float> scores;
  };
  const Case cases[] = {
      {10, {2, 3, 1}, {0.9f, 0.5f, 0.1f}},      // sorted by the new scores
      {11, {1, 2, 3}, {0.25f, 0.25f, 0.25f}},  // ties keep their order
      {12, {1, 3}, {0.3f, 0.1f}},              // id 0 drops the second hit
      {13, {1, 2, 3}, {0.3f, 0.2f, 0.1f}},     // swapped ids do not swap hits
      {14, {}, {}},                             // every hit dropped
      {16, {3}, {0.1f}},                        // NaN and -inf drop their hits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fixture.mode(c.mode);
    auto reranked = hook->on_rerank(three, ctx);
    ASSERT_TRUE(reranked.has_value());
    EXPECT_EQ(ids(*reranked), c.ids);
    for (std::size_t i = 0; i < reranked->size(); ++i) {
      EXPECT_EQ((*reranked)[i].score, c.scores[i]);
      EXPECT_EQ((*(*reranked)[i].payload)["id"], (*reranked)[i].id);  // each hit keeps its own payload
    }
  }

  fixture.mode(17);
  auto none = hook->on_rerank({}, ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(FullLibraryTest, FailureCodesAreLoggedAndGiveNoAnswer) {
  const std::vector<float> query{1.0f};

  const auto fail_everything = [&] {
    fixture.mode(3);
    EXPECT_FALSE(hook->on_custom_recall(query, config_with_top_k(5), ctx).has_value());
    fixture.mode(15);
    EXPECT_FALSE(hook->on_rerank(hits_of({{1, 1.0f}}), ctx).has_value());
    // A buffer of 2 x top_k records that cannot exist is no answer either, never an overflowed allocation.
    fixture.mode(0);
    EXPECT_FALSE(hook->on_custom_recall(query, config_with_top_k(std::numeric_limits<std::size_t>::max()), ctx));
    EXPECT_FALSE(hook->on_custom_recall(query, config_with_top_k(std::size_t{1} << 62), ctx));
  };
  fail_everything();
  expect_logged(fail_everything,
                {{"warning dazevizer::hook: FFI recall 函数返回错误码 (FFI recall returned error code): -1\n", 1},
                 {"warning dazevizer::hook: FFI rerank 函数返回错误码 (FFI rerank returned error code): -1\n", 1},
                 {"warning dazevizer::hook: FFI recall 输出缓冲区无法分配", 2}});
}

TEST(FfiHookTest, MissingFunctionsKeepTheDefaults) {
  auto none = load(fixture_none());
  auto rerank_only = load(fixture_rerank());
  ASSERT_TRUE(none && rerank_only);
  expect_logged([] {
    load(fixture_none());
    load(fixture_rerank());
  },
                {{std::string("info dazevizer::hook: 已加载外置 Hook 模块 (FFI Hook loaded): ") + fixture_none() +
                      " (recall=false, rerank=false)\n",
                  1},
                 {std::string("(FFI Hook loaded): ") + fixture_rerank() + " (recall=false, rerank=true)\n", 1}});

  HookContext ctx;
  EXPECT_FALSE(none->on_custom_recall({1.0f}, config_with_top_k(5), ctx).has_value());
  EXPECT_FALSE(none->on_rerank(hits_of({{1, 1.0f}}), ctx).has_value());
  EXPECT_FALSE(rerank_only->has_recall());
  EXPECT_FALSE(rerank_only->on_custom_recall({1.0f}, config_with_top_k(5), ctx).has_value());
  EXPECT_TRUE(rerank_only->on_rerank(hits_of({{1, 1.0f}}), ctx).has_value());
}

TEST(FfiHookTest, LoadFailuresCarryTheLoadersText) {
  const std::string missing = "/nonexistent/dir/libnohook.so";
  auto hook = FfiHook::load(missing);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().kind(), ErrorKind::HookLoad);
  EXPECT_EQ(hook.error().text(), "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" + missing + "': " +
                                     missing + ": cannot open shared object file: No such file or directory");

  const std::string with_nul("lib\0x.so", 8);
  hook = FfiHook::load(with_nul);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().text(), "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" + with_nul +
                                     "': could not create a C string from bytes");

  // The loader's text tells an embedded NUL in a terminated path apart.
  const std::string nul_and_terminated("lib\0x.so\0", 9);
  hook = FfiHook::load(nul_and_terminated);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().text(), "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" + nul_and_terminated +
                                     "': could not create a C string from bytes with trailing null");

  // One final NUL is part of a C string already and is accepted.
  EXPECT_TRUE(FfiHook::load(fixture_full() + '\0').has_value());
}

}  // namespace
}  // namespace dazevizer
