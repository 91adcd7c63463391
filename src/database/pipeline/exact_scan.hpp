// The exact scan: every stored vector scored against one query on the shared data-parallel pool, the
// best hits in score order. It is the recall of a search without an index or with force_brute_force,
// and the fallback of the index route. Also the two eligibility tests the whole pipeline shares.
//
// Everything here reads the memory table under the read lock its caller holds, and never fails.
#pragma once

#include <absl/functional/function_ref.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "filter/filter.hpp"
#include "index/exact/exact.hpp"
#include "node.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

using storage::MemTable;
using storage::MemTableBase;

// The candidate count of a recall: max(recall_k, top_k) when recall_k is set, else max(8 * top_k, 64),
// saturating. A truncation length only: allocations take it capped by the node count.
std::uint64_t candidate_count(const SearchConfig& config) noexcept;

// Starts the memory reads of the payload lookup that eligible_node_id makes for `slot` (none for a
// slot the mask rejects), so that the lookups of neighbouring candidates overlap instead of queueing.
// A hint: changes nothing.
template <class T>
void prefetch_payload_lookup(const MemTable<T>& table, std::uint64_t mask, std::uint64_t slot);

// The reads eligible_node_id makes for a candidate, started in three steps over successive calls so
// that each step finds what the one before asked for already in cache: a call starts the reads of the
// slot's id and tag, the payload lookup (prefetch_payload_lookup) of the slot heard of kStepCalls
// calls before, and the reads of the payload's text of the slot heard of 2 * kStepCalls calls before.
// For a caller that hears of its candidates one at a time, more than 2 * kStepCalls ahead of testing
// them with a filter (the vector index's re-rank). Hints only: they change nothing.
template <class T>
class PayloadWarmer {
 public:
  static constexpr std::size_t kStepCalls = 3;

  PayloadWarmer(const MemTable<T>& table, std::uint64_t mask) noexcept : table_(table), mask_(mask) {}
  void operator()(std::uint64_t slot) noexcept;

 private:
  static constexpr std::size_t kRing = 8;  // a power of two above 2 * kStepCalls
  static constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};

  // The slot heard of `back` calls before this one, or kNoSlot.
  std::uint64_t heard_before(std::size_t back) const noexcept {
    return calls_ < back ? kNoSlot : ring_[(calls_ - back) % kRing];
  }
  static_assert(kRing > 2 * kStepCalls && (kRing & (kRing - 1)) == 0);

  const MemTable<T>& table_;
  std::uint64_t mask_;
  std::array<std::uint64_t, kRing> ring_{};
  std::size_t calls_ = 0;
};

// The node id of a slot that may enter a result: a live slot, whose payload signature holds every
// bit of `mask`, whose node's payload the filter accepts. A slot whose payload has no signature yet
// (loaded from the main file) gets it here when `mask` is not 0 (MemTable::sign_loaded_payload).
// Without a filter the payload is not looked up: the table keeps one for every live slot.
template <class T>
std::optional<std::uint64_t> eligible_node_id(const MemTable<T>& table, const std::optional<Filter>& filter,
                                              std::uint64_t mask, std::uint64_t slot);

// Signs now the slots of `candidates` still tagged unhashed (MemTable::sign_loaded_payload), on the
// pool's threads, when there are enough of them to share and more than one thread to share them;
// otherwise leaves them to eligible_node_id, which signs each as it meets it. For a caller about to
// test every one of `candidates` with a non-zero `mask`. Where every tag is signed it only reads the
// tags. Changes no answer.
template <class T>
void sign_loaded_candidates(const MemTable<T>& table, std::uint64_t mask, std::span<const std::uint64_t> candidates);

// Whether node `id` exists and its payload satisfies the filter (every node passes without one).
bool matches_payload_filter(const MemTableBase& table, const std::optional<Filter>& filter, std::uint64_t id);

// The parallel part of the scan: of the hits {id, score, null payload} of every slot of the runs that
// `eligible` maps to a node id and whose similarity to the query is at least min_score (NaN never is),
// the first `count` in score order, equal scores in slot order, whatever the thread count. Each chunk
// of the range keeps at most `count` hits, so memory follows `count`, not the rows that pass, and
// `eligible` is asked only about a row whose score would be kept. `eligible_first` only changes the
// cost: eligibility is then tested before a row is read (for a selective test); `warm` is then called
// for each slot a little before its test (a hint: it changes no result).
template <VectorElement T>
std::vector<SearchHit> search_filter_map(std::span<const index::exact::RowRun<T>> runs, std::uint64_t dim,
                                         std::span<const T> query, float min_score, std::uint64_t count,
                                         bool eligible_first,
                                         absl::FunctionRef<std::optional<std::uint64_t>(std::uint64_t)> eligible,
                                         absl::FunctionRef<void(std::uint64_t)> warm);

// Keeps the first `count` hits in score order (higher first, NaN last); equal scores keep their order.
void sort_and_truncate(std::vector<SearchHit>& hits, std::uint64_t count);

// The whole scan: must-have mask, parallel scoring of every slot, sort, cut to the candidate count.
// The rows are read where the pool keeps them, so writes that landed before the caller's read lock
// are always seen. A query of another length is scored over the shorter length.
template <class T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& table, const SearchConfig& config,
                                            std::span<const T> query);

}  // namespace dazevizer::database::pipeline
