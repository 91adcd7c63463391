#include "database/pipeline/seeds.hpp"

#include <algorithm>

#include "database/pipeline/exact_scan.hpp"
#include "numeric.hpp"

namespace dazevizer::database::pipeline {

std::uint64_t seed_count(const SearchConfig& config) noexcept {
  const std::uint64_t top_k = config.top_k;
  const std::uint64_t rerank = config.rerank_k != 0 ? std::max<std::uint64_t>(config.rerank_k, top_k)
                                                    : std::max<std::uint64_t>(saturating_mul(4, top_k), 32);
  return std::min(candidate_count(config), rerank);
}

void aggregate_seeds(const storage::MemTableBase& table, const SearchConfig& config, FusedScores fused,
                     std::vector<SearchHit>& out) {
  const std::size_t first = out.size();
  for (const auto& [id, score] : fused) {
    if (!(score >= config.min_score)) continue;
    const auto entry = table.payloads().find(id);
    if (entry == table.payloads().end()) continue;
    const json::Value& payload = entry->second.get();
    if (config.payload_filter && !config.payload_filter->matches(payload)) continue;
    out.push_back(SearchHit{id, score, payload});
  }
  const auto seeds = out.begin() + static_cast<std::ptrdiff_t>(first);
  std::stable_sort(seeds, out.end(), [](const SearchHit& a, const SearchHit& b) { return score_before(a.score, b.score); });
  const std::uint64_t keep = std::min<std::uint64_t>(seed_count(config), out.size() - first);
  out.resize(first + static_cast<std::size_t>(keep));
}

}  // namespace dazevizer::database::pipeline
