// Seed aggregation: the fused score map of a search turned into its seed hits, the best-scoring
// existing nodes that pass min_score and the payload filter, each with its stored payload.
#pragma once

#include <cstdint>
#include <vector>

#include "database/pipeline/fusion.hpp"
#include "node.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

// The number of seeds kept: min(candidate count, max(rerank_k, top_k) or max(4 top_k, 32) when
// rerank_k is 0), saturating; rerank_k itself on a sanitised configuration.
std::uint64_t seed_count(const SearchConfig& config) noexcept;

// Whether each seed carries a copy of its stored payload, or null for a caller that attaches the
// payloads of the few hits it returns once nothing can look at the seeds any more.
enum class SeedPayloads { kCopied, kDeferred };

// Appends to `out` a hit {stored payload, id, fused score} for every entry of `fused` whose score is at
// least min_score (NaN never is), whose node exists and whose payload passes the filter; then sorts
// them by score (higher first, NaN equal to all, stable) and keeps the first seed_count(config).
// Only the kept seeds' payloads are copied (none when deferred). Consumes the map. Reads the table
// under the caller's read lock; cannot fail.
void aggregate_seeds(const storage::MemTableBase& table, const SearchConfig& config, FusedScores fused,
                     std::vector<SearchHit>& out, SeedPayloads payloads = SeedPayloads::kCopied);

}  // namespace dazevizer::database::pipeline
