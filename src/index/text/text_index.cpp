#include "index/text/text_index.hpp"

#include <algorithm>
#include <cmath>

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

absl::string_view map_key(std::string_view text) noexcept { return {text.data(), text.size()}; }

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
// A new keyword's entry, with its list, is made before the map takes it; a listed one grows its
// list, which a failed push_back leaves as it was.
void TextIndex::add_keyword(std::uint64_t id, std::string_view keyword) {
  std::string key = to_lower(keyword);
  if (const auto entry = keywords_.find(key); entry != keywords_.end()) {
    const std::uint64_t before = keyword_bytes(*entry);
    entry->second.push_back(id);
    estimated_bytes_ += keyword_bytes(*entry) - before;
    return;
  }
  std::vector<std::uint64_t> ids{id};
  keywords_.reserve(keywords_.size() + 1);
  const auto entry = keywords_.try_emplace(std::move(key), std::move(ids)).first;
  estimated_bytes_ += keyword_bytes(*entry);
}

void TextIndex::add_text(std::uint64_t id, std::string_view text) {
  const std::vector<std::string> terms = tokenize(text);
  if (terms.empty()) return;
  TermCounts counts;
  for (const auto& term : terms) ++counts[term];
  std::vector<NewTerm> new_terms = make_room_for_text(counts);
  // Every insert below has its room: none allocates, so none can fail.
  doc_len_[id] = terms.size();
  for (auto& [term, nodes] : new_terms) {
    estimated_bytes_ += posting_bytes(*postings_.try_emplace(std::move(term), std::move(nodes)).first);
  }
  for (const auto& [term, count] : counts) postings_.find(map_key(term))->second[id] = count;
}

// The maps grow here as their inserts would grow them (an insert makes room for one more, whether
// or not its key is new), the estimate following each growth; a later failure leaves them larger
// but holding what they held.
std::vector<TextIndex::NewTerm> TextIndex::make_room_for_text(const TermCounts& counts) {
  for (const auto& [term, count] : counts) {
    const auto entry = postings_.find(map_key(term));
    if (entry == postings_.end()) continue;
    const std::uint64_t before = posting_bytes(*entry);
    entry->second.reserve(entry->second.size() + 1);
    estimated_bytes_ += posting_bytes(*entry) - before;
  }
  std::vector<NewTerm> new_terms;
  new_terms.reserve(counts.size());
  for (const auto& [term, count] : counts) {
    if (postings_.contains(map_key(term))) continue;
    NodeCounts nodes;
    nodes.reserve(1);
    new_terms.emplace_back(std::string(term), std::move(nodes));
  }
  postings_.reserve(postings_.size() + new_terms.size());
  const std::uint64_t lengths_before = doc_len_bytes(doc_len_);
  doc_len_.reserve(doc_len_.size() + 1);
  estimated_bytes_ += doc_len_bytes(doc_len_) - lengths_before;
  return new_terms;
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
  GrowSafeHashSet<std::string_view> seen;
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
