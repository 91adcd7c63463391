// Text index speed on a generated corpus of 100k documents: keyword matching throughput (MB/s) of
// the matcher alone and of search_ac, and BM25 query latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console.hpp"
#include "index/text/matcher.hpp"
#include "index/text/text_index.hpp"

namespace {

using dazevizer::index::KeywordMatcher;
using dazevizer::index::TextIndex;

constexpr std::size_t kDocuments = 100'000;
constexpr std::size_t kVocabulary = 30'000;

// Generates all benchmark text from one fixed-seed generator, so every run sees the same corpus.
class Corpus {
 public:
  Corpus() : rng_(2026) {
    // The vocabulary must come first because text() draws from it. Documents, keywords and queries
    // then consume the same generator in turn, so reordering these loops changes every string.
    for (std::size_t i = 0; i < kVocabulary; ++i) vocabulary_.push_back(make_word());
    for (std::size_t i = 0; i < kDocuments; ++i) documents_.push_back(text(20, 80));
    for (std::size_t i = 0; i < 10'000; ++i) keywords_.push_back(text(1, 3));
    for (std::size_t i = 0; i < 1'000; ++i) queries_.push_back(text(2, 6));
    // About 1 MiB of documents, mixed case, as the keyword-matching haystack.
    for (std::size_t i = 0; haystack_.size() < (std::size_t{1} << 20); ++i) {
      // Documents are appended in order until the haystack reaches 1,048,576 bytes; every third
      // one is uppercased so matching sees mixed case.
      std::string doc = documents_[i];
      if (i % 3 == 0) std::transform(doc.begin(), doc.end(), doc.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
      haystack_ += doc + ". ";
    }
  }

  // Zipf-like draws over the vocabulary, so a few words are very common.
  std::string text(int min_words, int max_words) {
    std::string out;
    const int words = std::uniform_int_distribution<int>(min_words, max_words)(rng_);
    for (int w = 0; w < words; ++w) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // u^2.5 skews draws toward low indices: u < 0.158 gives u^2.5 < 0.01, so about 16% of words
      // come from the first 300 of the 30,000. The min keeps the index in range.
      const auto pick = std::min(static_cast<std::size_t>(std::pow(u, 2.5) * kVocabulary), kVocabulary - 1);
      if (w > 0) out += ' ';
      out += vocabulary_[pick];
    }
    return out;
  }

  const std::vector<std::string>& documents() const { return documents_; }
  const std::vector<std::string>& keywords() const { return keywords_; }
  const std::vector<std::string>& queries() const { return queries_; }
  const std::string& haystack() const { return haystack_; }

 private:
  std::string make_word() {
    static constexpr const char* kCjk[] = {"数据", "检索", "向量", "图谱", "索引", "東京", "한국"};
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng_);
    // One draw in 20 yields a two-part CJK word chosen by the current vocabulary size, so these
    // words repeat over only 49 combinations.
    if (kind == 0) return std::string(kCjk[vocabulary_.size() % 7]) + kCjk[(vocabulary_.size() / 7) % 7];
    std::string w(std::uniform_int_distribution<int>(3, 10)(rng_), 'a');
    for (auto& c : w) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng_));
    return w;
  }

  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
  std::vector<std::string> documents_;
  std::vector<std::string> keywords_;
  std::vector<std::string> queries_;
  std::string haystack_;
};

// Built once on first use and shared by all benchmarks, so the build cost falls before any timed
// loop.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

const TextIndex& indexed_corpus() {
  // Document ids start at 1. Keywords attach round-robin to those ids, so with 10,000 keywords,
  // keyword i goes to document i + 1. rebuild_runtime runs once, after all additions.
  static const TextIndex index = [] {
    TextIndex t;
    const auto& docs = corpus().documents();
    for (std::size_t i = 0; i < docs.size(); ++i) t.add_text(i + 1, docs[i]);
    const auto& kws = corpus().keywords();
    for (std::size_t i = 0; i < kws.size(); ++i) t.add_keyword(i % docs.size() + 1, kws[i]);
    t.rebuild_runtime();
    return t;
  }();
  return index;
}

// Argument: the number of keywords.
void BM_MatcherScan(benchmark::State& state) {
  const auto& all = corpus().keywords();
  // Uses the first range(0) keywords, so the 100, 1,000 and 10,000 runs share prefixes of one
  // list.
  const std::vector<std::string> patterns(all.begin(), all.begin() + state.range(0));
  const auto matcher = KeywordMatcher::build(patterns);
  const std::string& text = corpus().haystack();
  std::size_t matches = 0;
  for (auto _ : state) {
    matcher->for_each_match(text, [&](const auto&) { ++matches; });
    benchmark::DoNotOptimize(matches);
  }
  // Each iteration scans the whole haystack, which lets the library report throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} states, {:.1f} MiB", matcher->state_count(),
                             static_cast<double>(matcher->memory_bytes()) / (1 << 20)));
  // matches accumulates over all iterations; dividing by iterations gives matches per pass, then
  // by the haystack size in KiB.
  state.counters["matches/KiB"] = static_cast<double>(matches) / static_cast<double>(state.iterations()) /
                                  (static_cast<double>(text.size()) / 1024.0);
}

void BM_BuildMatcher(benchmark::State& state) {
  const auto& keywords = corpus().keywords();
  for (auto _ : state) benchmark::DoNotOptimize(KeywordMatcher::build(keywords));
}

void BM_SearchAc(benchmark::State& state) {
  const TextIndex& index = indexed_corpus();
  const std::string& text = corpus().haystack();
  for (auto _ : state) benchmark::DoNotOptimize(index.search_ac(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Keyword recall for one short query text, as a search runs it.
void BM_SearchAcQuery(benchmark::State& state) {
  const TextIndex& index = indexed_corpus();
  const auto& queries = corpus().queries();
  std::size_t q = 0;
  // Cycles through the 1,000 queries so successive iterations do not repeat one query.
  for (auto _ : state) benchmark::DoNotOptimize(index.search_ac(queries[q++ % queries.size()]));
}

void BM_Bm25Query(benchmark::State& state) {
  const TextIndex& index = indexed_corpus();
  const auto& queries = corpus().queries();
  std::size_t q = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto scores = index.search_bm25(queries[q++ % queries.size()], 1.2f, 0.75f);
    hits += scores.size();
    benchmark::DoNotOptimize(scores);
  }
  // hits sums result counts over all iterations; dividing gives the mean number of scored
  // documents per query.
  state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_IndexCorpus(benchmark::State& state) {
  const auto& docs = corpus().documents();
  for (auto _ : state) {
    TextIndex t;
    for (std::size_t i = 0; i < docs.size(); ++i) t.add_text(i + 1, docs[i]);
    t.rebuild_runtime();
    benchmark::DoNotOptimize(t.doc_count());
  }
  // kIsRate divides the document total by elapsed time, giving documents indexed per second.
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * docs.size()),
                                                benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MatcherScan)->ArgName("keywords")->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAcQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bm25Query)->Unit(benchmark::kMicrosecond);
// Iterations(1) because each iteration builds the full 100,000-document index from scratch.
BENCHMARK(BM_IndexCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);
int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
