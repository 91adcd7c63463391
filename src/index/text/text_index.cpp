#include "index/text/text_index.hpp"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_set.h>

#include "index/text/lowercase.hpp"
#include "index/text/tokenizer.hpp"
#include "numeric.hpp"

namespace dazevizer::index {

namespace {

// What one entry of each map adds to the estimate.
std::uint64_t keyword_bytes(const TextIndex::KeywordMap::value_type& entry) noexcept {
  return entry.first.capacity() + 8 * entry.second.capacity();
}

std::uint64_t posting_bytes(const TextIndex::PostingMap::value_type& entry) noexcept {
  return entry.first.capacity() + 16 * map_capacity(entry.second);
}

std::uint64_t doc_len_bytes(const TextIndex::DocLenMap& doc_len) noexcept { return 16 * map_capacity(doc_len); }

}  // namespace

TextIndex TextIndex::from_stored(KeywordMap keywords, PostingMap postings, DocLenMap doc_len) {
  TextIndex index;
  index.keywords_ = std::move(keywords);
  index.postings_ = std::move(postings);
  index.doc_len_ = std::move(doc_len);
  for (const auto& entry : index.keywords_) index.estimated_bytes_ += keyword_bytes(entry);
  for (const auto& entry : index.postings_) index.estimated_bytes_ += posting_bytes(entry);
  index.estimated_bytes_ += doc_len_bytes(index.doc_len_);
  index.rebuild_runtime();
  return index;
}

// The estimate's updates below subtract an entry's old figure and add its new one; unsigned
// wrap-around keeps the total exact.
void TextIndex::add_keyword(std::uint64_t id, std::string_view keyword) {
  const auto [entry, inserted] = keywords_.try_emplace(to_lower(keyword));
  const std::uint64_t before = inserted ? 0 : keyword_bytes(*entry);
  entry->second.push_back(id);
  estimated_bytes_ += keyword_bytes(*entry) - before;
}

void TextIndex::add_text(std::uint64_t id, std::string_view text) {
  const std::vector<std::string> terms = tokenize(text);
  if (terms.empty()) return;
  absl::flat_hash_map<std::string_view, std::uint64_t> counts;
  for (const auto& term : terms) ++counts[term];
  const std::uint64_t lengths_before = doc_len_bytes(doc_len_);
  doc_len_[id] = terms.size();
  estimated_bytes_ += doc_len_bytes(doc_len_) - lengths_before;
  for (const auto& [term, count] : counts) {
    const auto [entry, inserted] = postings_.try_emplace(absl::string_view(term.data(), term.size()));
    const std::uint64_t before = inserted ? 0 : posting_bytes(*entry);
    entry->second[id] = count;
    estimated_bytes_ += posting_bytes(*entry) - before;
  }
}

void TextIndex::rebuild_runtime() {
  std::vector<std::string> patterns;
  patterns.reserve(keywords_.size());
  // An empty keyword would match at every position; it is kept in storage but never matched.
  for (const auto& [keyword, ids] : keywords_) {
    if (!keyword.empty()) patterns.push_back(keyword);
  }
  if (!patterns.empty()) {
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (auto matcher = KeywordMatcher::build(patterns)) {
      automaton_ = std::make_shared<const KeywordMatcher>(std::move(*matcher));
      patterns_ = std::move(patterns);
    }
  }
  doc_count_ = doc_len_.size();
  std::uint64_t total = 0;
  for (const auto& [id, length] : doc_len_) total += length;
  avg_doc_len_ = doc_count_ == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(doc_count_);
}

ScoreMap TextIndex::search_ac(std::string_view query) const {
  ScoreMap scores;
  if (!automaton_) return scores;
  automaton_->for_each_match(to_lower(query), [&](const KeywordMatch& m) {
    const auto it = keywords_.find(patterns_[m.pattern]);
    if (it == keywords_.end()) return;
    for (const std::uint64_t id : it->second) scores[id] += 1.0f;
  });
  return scores;
}

ScoreMap TextIndex::search_bm25(std::string_view query, float k1, float b) const {
  ScoreMap scores;
  if (doc_count_ == 0) return scores;
  const std::vector<std::string> terms = tokenize(query);
  // Distinct terms in order of first occurrence, so the sums are added in a fixed order.
  absl::flat_hash_set<std::string_view> seen;
  std::vector<const PostingMap::mapped_type*> lists;
  std::size_t listed = 0;
  for (const auto& term : terms) {
    if (!seen.insert(term).second) continue;
    const auto posting = postings_.find(term);
    if (posting == postings_.end()) continue;
    lists.push_back(&posting->second);
    listed += posting->second.size();
  }
  scores.reserve(std::min(listed, doc_len_.size()));
  const float n = static_cast<float>(doc_count_);
  const float avgdl = avg_doc_len_;
  for (const auto* nodes : lists) {
    const float df = static_cast<float>(nodes->size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [id, count] : *nodes) {
      const auto len = doc_len_.find(id);
      const float dl = len == doc_len_.end() ? 0.0f : static_cast<float>(len->second);
      const float tf = static_cast<float>(count);
      scores[id] += ((k1 + 1.0f) * tf) / (((dl * b) / avgdl + (1.0f - b)) * k1 + tf) * idf;
    }
  }
  return scores;
}

}  // namespace dazevizer::index
