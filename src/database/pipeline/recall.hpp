// The vector recall route: the dense ranking of one query, through the Tarvik index with an exact
// re-rank, or through the exact scan; a filtered index search that keeps too few hits falls back to
// the exact scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "database/pipeline/fusion.hpp"
#include "index/tarvik/tarvik.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

// Target of the search pipeline's log events.
inline constexpr std::string_view kPipelineLogTarget = "dazevizer::database::pipeline";
// The debug event of the filtered index route's fallback (followed by its returned/requested figures).
inline constexpr std::string_view kTarvikFallbackMessage =
    "Tarvik 过滤结果不足，回退精确扫描 (Insufficient filtered Tarvik results, falling back to exact scan)";

// Float rows of at most this many dimensions are scanned exactly, index or not.
inline constexpr std::uint64_t kShortRowMaxDim = 16;

// Whether the index can rank rows of this element type and dimension as the exact scan does. Its walk
// compares two bits per element: a float row of at most 16 elements gets a code of at most 32 bits,
// which many rows share on any table the index is built for, and a walk meets them all at one distance.
// A u64 row's code and re-rank read each word as one number, while the exact similarity counts equal
// bits, so no length of code is ranked alike. Such rows are scanned: a search costs what search_exact
// does, which grows with the row count where the index's walk would not.
template <class T>
constexpr bool index_ranks_rows(std::uint64_t dim) noexcept {
  return !std::is_same_v<T, std::uint64_t> && dim > kShortRowMaxDim;
}

// Whether the route will take the index: force_brute_force is off, the table has an index, and the
// index ranks its rows (index_ranks_rows).
template <class T>
bool uses_tarvik(const storage::MemTable<T>& table, const SearchConfig& config) noexcept {
  return !config.force_brute_force && table.tarvik_index().has_value() && index_ranks_rows<T>(table.dim());
}

// Appends the dense ranking of `query` to `out`, best first, at most candidate_count(config) pairs;
// nothing without a query. The query has the table's dimension. Reads the table under the caller's
// read lock; cannot fail.
template <class T>
void recall_vector_ranked(const storage::MemTable<T>& table, const SearchConfig& config,
                          std::type_identity_t<std::optional<std::span<const T>>> query, RankedList& out);

// The index path, k being candidate_count(config): code walk, exact re-rank of at most 8k candidates
// (16k for an indicator query, which walks twice and re-ranks both walks' candidates; never more than
// the index holds), min_score and payload filter on at most 2k of them, the best k; when a payload
// filter leaves fewer than top_k pairs, one debug event and the exact scan's ranking instead.
template <class T>
RankedList tarvik_pipeline(const storage::MemTable<T>& table, const index::Tarvik& tarvik, const SearchConfig& config,
                           std::span<const T> query);

// The exact path: the exact scan's hits as (id, score) pairs.
template <class T>
RankedList exact_ranked(const storage::MemTable<T>& table, const SearchConfig& config, std::span<const T> query);

}  // namespace dazevizer::database::pipeline
