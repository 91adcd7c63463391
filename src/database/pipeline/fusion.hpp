// Keyword recall and reciprocal-rank fusion: the sparse ranking of a search's query text, and the
// fused score map that merges it with the dense ranking of the vector recall.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "grow_safe_hash.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

// (node id, score) pairs, best first, each id once.
using RankedList = std::vector<std::pair<std::uint64_t, float>>;
// Node id -> fused score; iteration order is not defined.
using FusedScores = GrowSafeHashMap<std::uint64_t, float>;

// The keyword ranking of `text`: keyword-match counts plus BM25 per node, highest first (IEEE total
// order; equal scores by smaller id), cut to the candidate count. Empty without a text or when
// enable_text_hybrid_search is off. Reads the table under the caller's read lock; cannot fail.
RankedList recall_text_ranked(const storage::MemTableBase& table, const SearchConfig& config,
                              std::optional<std::string_view> text);

// Empties `fused` and fills it: without a sparse list, the dense pairs with their own scores; else
// 60 / (r + 61) per dense rank r plus max(text_boost, 0) * 60 / (r + 61) per sparse rank r, in
// 32-bit floats. Cannot fail.
void fuse_rankings_rrf(FusedScores& fused, std::span<const std::pair<std::uint64_t, float>> dense,
                       std::span<const std::pair<std::uint64_t, float>> sparse, float text_boost);

}  // namespace dazevizer::database::pipeline
