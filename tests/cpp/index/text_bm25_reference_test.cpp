// BM25 rankings against a reference written straight from the formula in double precision, over
// a generated corpus with repeated terms, re-indexed documents and mixed scripts.
#include "index/text/text_index.hpp"
#include "index/text/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dazevizer::index {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kTolerance = 1e-4;  // relative, plus the same absolute floor

// The index's semantics kept naively: a node stays listed under every term any of its texts held,
// with the count from the latest text that held it, and its length from its latest text.
class ReferenceBm25 {
 public:
  void add_text(std::uint64_t id, const std::string& text) {
    const auto terms = tokenize(text);
    if (terms.empty()) return;
    std::map<std::string, int> counts;
    for (const auto& t : terms) ++counts[t];
    length_[id] = static_cast<double>(terms.size());
    for (const auto& [t, c] : counts) tf_[t][id] = c;
  }

  std::map<std::uint64_t, double> score(const std::string& query) const {
    double total = 0;
    for (const auto& [id, len] : length_) total += len;
    const double n = static_cast<double>(length_.size());
    const double avgdl = total / n;
    std::map<std::uint64_t, double> scores;
    const auto terms = tokenize(query);
    for (const auto& term : std::set<std::string>(terms.begin(), terms.end())) {
      const auto it = tf_.find(term);
      if (it == tf_.end()) continue;
      const double df = static_cast<double>(it->second.size());
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      for (const auto& [id, tf] : it->second) {
        const double dl = length_.at(id);
        scores[id] += idf * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * dl / avgdl));
      }
    }
    return scores;
  }

 private:
  std::map<std::string, std::map<std::uint64_t, int>> tf_;
  std::map<std::uint64_t, double> length_;
};

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 400; ++i) vocabulary_.push_back(word(i));
    for (const char* cjk : {"数据库", "检索", "向量", "東京タワー", "한국어", "图数据"}) vocabulary_.push_back(cjk);
  }

  // Zipf-like draws: a few terms are in most documents, most terms in few.
  std::string text(int min_words, int max_words) {
    std::string out;
    const int words = std::uniform_int_distribution<int>(min_words, max_words)(rng_);
    for (int w = 0; w < words; ++w) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      const auto pick = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
      out += (w == 0 ? "" : (w % 7 == 0 ? ", " : " ")) + vocabulary_[std::min(pick, vocabulary_.size() - 1)];
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  static std::string word(int n) {
    std::string s;
    int i = n;
    do {
      s += static_cast<char>('a' + i % 26);
      i /= 26;
    } while (i > 0);
    return s + (n % 3 == 0 ? "" : "9");
  }

  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
};

bool close(double a, double b) { return std::abs(a - b) <= kTolerance * std::max(1.0, std::abs(b)); }

TEST(TextBm25ReferenceTest, ScoresAndRankingsAgreeWithTheFormula) {
  Corpus corpus(7);
  TextIndex index;
  ReferenceBm25 reference;
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    const std::string text = corpus.text(1, 40);
    index.add_text(id, text);
    reference.add_text(id, text);
  }
  for (int i = 0; i < 300; ++i) {  // re-index some documents
    const auto id = std::uniform_int_distribution<std::uint64_t>(1, 3000)(corpus.rng());
    const std::string text = corpus.text(1, 10);
    index.add_text(id, text);
    reference.add_text(id, text);
  }
  index.rebuild_runtime();

  for (int q = 0; q < 60; ++q) {
    const std::string query = corpus.text(1, 6);
    const ScoreMap got = index.search_bm25(query, static_cast<float>(kK1), static_cast<float>(kB));
    const auto want = reference.score(query);
    ASSERT_EQ(got.size(), want.size()) << query;
    for (const auto& [id, score] : want) {
      ASSERT_TRUE(got.contains(id)) << query << " id " << id;
      ASSERT_TRUE(close(got.at(id), score)) << query << " id " << id << ": " << got.at(id) << " vs " << score;
    }
    // Wherever the reference separates two nodes by more than the tolerance, the order agrees.
    std::vector<std::pair<double, std::uint64_t>> ranked;
    for (const auto& [id, score] : want) ranked.emplace_back(score, id);
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    for (std::size_t i = 0; i + 1 < ranked.size(); ++i) {
      const auto& [hi_score, hi] = ranked[i];
      for (std::size_t j = i + 1; j < ranked.size() && j < i + 20; ++j) {
        const auto& [lo_score, lo] = ranked[j];
        if (close(hi_score, lo_score)) continue;
        ASSERT_GT(got.at(hi), got.at(lo)) << query << ": " << hi << " vs " << lo;
      }
    }
  }
}

}  // namespace
}  // namespace dazevizer::index
