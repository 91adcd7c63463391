// Exact top-k: the k stored vectors most similar to a query, by the element type's own similarity
// over every slot, best first. Each piece of the parallel scan keeps its best candidates in a bounded
// heap of at most k entries; the pieces' heaps are merged pairwise as they join.
//
// Candidate order is strict and total: the higher score (`score_before`) first, then the smaller id.
// Ids are unique, so the result never depends on how the slot range was split or on thread count.
#pragma once

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "node.hpp"
#include "numeric.hpp"
#include "vector/vector.hpp"

namespace dazevizer::index::exact {

struct Candidate {
  std::uint64_t id = 0;
  float score = 0.0f;
};

// Whether a ranks before b: higher score, then smaller id.
inline bool better(const Candidate& a, const Candidate& b) noexcept { return ScoreThenIdBefore{}(a, b); }

// Offers one candidate to a bounded heap whose root is its worst member; the heap keeps the k best.
void insert_candidate(std::vector<Candidate>& heap, std::uint64_t id, std::size_t k, float score);

// The least rows a chunk of a parallel scan takes, each row costing what scoring `row_cost` elements
// does: whole blocks of `block_rows` that cost about what waking a worker does, so that a small table
// is shared among few threads instead of waking every one.
std::uint64_t chunk_rows(std::uint64_t row_cost, std::uint64_t block_rows) noexcept;

// One contiguous stretch of stored rows: slots first_slot .. first_slot + rows.size() / dim - 1.
template <class T>
struct RowRun {
  std::uint64_t first_slot = 0;
  std::span<const T> rows;
};

// The runs from the first one that holds a slot at or after `slot` (runs are ascending).
template <class T>
std::span<const RowRun<T>> runs_from(std::span<const RowRun<T>> runs, std::uint64_t dim, std::uint64_t slot) {
  auto it = std::ranges::partition_point(
      runs, [&](const RowRun<T>& run) { return run.first_slot + run.rows.size() / dim <= slot; });
  return runs.subspan(static_cast<std::size_t>(it - runs.begin()));
}

// What the scan reads. Runs are ascending and disjoint; a slot outside every run has no vector.
// `has_node(id)` says whether a node still exists; it is called concurrently from the scan's workers.
template <class T>
struct ScanInput {
  std::uint64_t dim = 0;
  std::span<const std::uint64_t> slot_ids;  // node id per slot, 0 for a free slot
  std::span<const RowRun<T>> runs;
  absl::FunctionRef<bool(std::uint64_t)> has_node;
};

// The k best candidates of every slot with a live node, a vector and a finite score, best first.
// The query has `dim` elements. Runs on the engine's worker threads. Cannot fail.
template <VectorElement T>
std::vector<Candidate> top_candidates(const ScanInput<T>& input, std::span<const T> query, std::size_t k);

// The runs of a vector pool: its mapped rows and its in-memory rows, each read where it lives, so the
// scan always sees the current vectors (never a merged copy that a write may have made stale). A
// stretch whose rows are not where the pool's layout says becomes one run per slot.
template <class Pool, class T>
std::vector<RowRun<T>> pool_runs(const Pool& pool, std::uint64_t slot_limit) {
  std::vector<RowRun<T>> runs;
  const std::uint64_t dim = pool.dim();
  auto add_stretch = [&](std::uint64_t first, std::uint64_t end) {
    if (first >= end) return;
    auto head = pool.get(first);
    auto tail = pool.get(end - 1);
    if (head && tail && tail->data() == head->data() + (end - 1 - first) * dim) {
      runs.push_back({first, std::span<const T>(head->data(), (end - first) * dim)});
      return;
    }
    for (std::uint64_t s = first; s < end; ++s) {
      if (auto row = pool.get(s)) runs.push_back({s, *row});
    }
  };
  const std::uint64_t end = std::min(slot_limit, pool.slot_count());
  const std::uint64_t split = std::min(pool.base_count(), end);
  add_stretch(0, split);
  add_stretch(split, end);
  return runs;
}

// The exact top-k search over a memory table whose read lock the caller holds: the `top_k` nodes
// most similar to `query`, best first, each with a copy of its payload.
// Errors, in this order: DimensionMismatch when the query's length is not the table's dimension;
// InvalidInput when top_k is 0. top_k above the node count returns every node.
template <template <class> class Table, VectorElement T>
Result<std::vector<SearchHit>> search(const Table<T>& table, std::type_identity_t<std::span<const T>> query,
                                      std::uint64_t top_k) {
  if (query.size() != table.dim()) return fail(IlvarenError::dimension_mismatch(table.dim(), query.size()));
  if (top_k == 0) return fail(IlvarenError::invalid_input("search_exact 的 top_k 必须大于 0"));
  const auto& slot_ids = table.slot_ids();
  std::vector<SearchHit> hits;
  if (slot_ids.empty()) return hits;
  const auto runs = pool_runs<std::remove_cvref_t<decltype(table.vec_pool())>, T>(table.vec_pool(), slot_ids.size());
  auto has_node = [&](std::uint64_t id) { return table.payload_of(id) != nullptr; };
  const ScanInput<T> input{table.dim(), slot_ids, runs, has_node};
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, slot_ids.size()));
  const auto best = top_candidates(input, query, k);
  hits.reserve(best.size());
  for (const auto& c : best) {
    if (const auto* entry = table.payload_of(c.id)) hits.push_back({c.id, c.score, entry->get()});
  }
  return hits;
}

}  // namespace dazevizer::index::exact
