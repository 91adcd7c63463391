// The text index: keywords attached to nodes, found in a query by a multi-pattern matcher, and one
// indexed text per node, scored against a query with BM25. Both are supplied by the application;
// nothing is derived from payloads, and nothing is ever removed.
//
// The stored part (keywords, postings, document lengths) changes with every add; the runtime part
// (the matcher, its pattern list and the document statistics) only with rebuild_runtime.
// Not synchronised: the owner's lock guards it (writes exclusive, searches shared). The matcher is
// immutable and shared by reference count, so a rebuild never disturbs a reader of an older copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "grow_safe_hash.hpp"
#include "index/text/matcher.hpp"

namespace dazevizer::index {

// Node id → score.
using ScoreMap = GrowSafeHashMap<std::uint64_t, float>;

class TextIndex {
 public:
  // Keyword (lower-cased) → node ids in the order they were added, duplicates kept.
  using KeywordMap = GrowSafeHashMap<std::string, std::vector<std::uint64_t>>;
  // Node id → how often a term occurs in the node's indexed text.
  using NodeCounts = GrowSafeHashMap<std::uint64_t, std::uint64_t>;
  // Term → its node counts.
  using PostingMap = GrowSafeHashMap<std::string, NodeCounts>;
  // Node id → number of terms of its indexed text, duplicates counted.
  using DocLenMap = GrowSafeHashMap<std::uint64_t, std::uint64_t>;

  // An empty index: no matcher, no statistics.
  TextIndex() = default;
  // An index over stored maps (as read from the sidecar), with its runtime part rebuilt.
  static TextIndex from_stored(KeywordMap keywords, PostingMap postings, DocLenMap doc_len);

  // Lists `id` under the lower-cased keyword (not trimmed or split; adding twice lists it twice).
  // Searchable after the next rebuild_runtime. Throws std::bad_alloc with the index unchanged.
  void add_keyword(std::uint64_t id, std::string_view keyword);
  // Indexes the terms of `text` for `id`, replacing the node's length and the counts of the terms
  // the text holds. A text without terms changes nothing. Throws std::bad_alloc with the index
  // unchanged: everything the add needs is allocated before the index changes.
  void add_text(std::uint64_t id, std::string_view text);
  // Rebuilds the matcher over the current keywords (empty ones left out) and the document
  // statistics. Keeps the previous matcher when the keyword set is too large to build.
  void rebuild_runtime();

  // Each node's count of keyword occurrences in the lower-cased query, leftmost-longest and
  // non-overlapping, counted once per listing. Empty before the first rebuild with keywords.
  ScoreMap search_ac(std::string_view query) const;
  // BM25 over the query's distinct terms, in 32-bit floats, with the statistics of the last rebuild
  // and the current postings. Empty when the last rebuild saw no documents.
  ScoreMap search_bm25(std::string_view query, float k1, float b) const;

  // Estimated heap bytes of the stored maps: per keyword its text's capacity and 8 per slot of its id
  // list, per term its text's capacity and 16 per entry its node map holds before growing, 16 per
  // entry the length map holds before growing. Kept by every add, so reading it costs O(1).
  std::uint64_t estimated_bytes() const noexcept { return estimated_bytes_; }

  bool holds_nothing() const noexcept { return keywords_.empty() && postings_.empty(); }
  const KeywordMap& keywords() const noexcept { return keywords_; }
  const PostingMap& postings() const noexcept { return postings_; }
  const DocLenMap& doc_len() const noexcept { return doc_len_; }
  // The keywords at the last successful rebuild, longest first; position = matcher pattern number.
  const std::vector<std::string>& patterns() const noexcept { return patterns_; }
  bool has_matcher() const noexcept { return automaton_ != nullptr; }
  std::uint64_t doc_count() const noexcept { return doc_count_; }
  float avg_doc_len() const noexcept { return avg_doc_len_; }

 private:
  // A text's terms with their number of occurrences.
  using TermCounts = GrowSafeHashMap<std::string_view, std::uint64_t>;
  using NewTerm = std::pair<std::string, NodeCounts>;
  // Grows every map add_text inserts into to take its inserts, and builds the entries of the terms
  // the index does not hold yet (each with room for one node), without changing what it holds.
  std::vector<NewTerm> make_room_for_text(const TermCounts& counts);

  std::shared_ptr<const KeywordMatcher> automaton_;
  std::vector<std::string> patterns_;
  KeywordMap keywords_;
  PostingMap postings_;
  DocLenMap doc_len_;
  std::uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;
  std::uint64_t estimated_bytes_ = 0;
};

}  // namespace dazevizer::index
