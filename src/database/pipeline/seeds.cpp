/*
 * Builds the seed hits of a search from its fused score map: entries are filtered by min_score, by
 * the node still having a payload entry and by the payload filter, then sorted best first with
 * ties broken by id and cut to seed_count(config). Payloads are copied only for the kept seeds,
 * and only in kCopied mode.
 */
#include "database/pipeline/seeds.hpp"

#include <algorithm>
#include <span>

#include "database/pipeline/exact_scan.hpp"
#include "numeric.hpp"

namespace dazevizer::database::pipeline {

std::uint64_t seed_count(const SearchConfig& config) noexcept {
  const std::uint64_t top_k = config.top_k;
  // Example: top_k 5 with rerank_k 0 gives max(20, 32) = 32; rerank_k 10 gives 10, and rerank_k 3
  // is raised to top_k, 5.
  const std::uint64_t rerank = config.rerank_k != 0 ? std::max<std::uint64_t>(config.rerank_k, top_k)
                                                    : std::max<std::uint64_t>(saturating_mul(4, top_k), 32);
  return std::min(candidate_count(config), rerank);
}

void aggregate_seeds(const storage::MemTableBase& table, const SearchConfig& config, FusedScores fused,
                     std::vector<SearchHit>& out, SeedPayloads payloads) {
  struct Qualified {
    std::uint64_t id;
    float score;
    const storage::PayloadEntry* entry;
  };
  std::vector<Qualified> qualified;
  qualified.reserve(fused.size());
  for (const auto& [id, score] : fused) {
    // Written as a negated >= so that a NaN score, which compares false with everything, is
    // dropped.
    if (!(score >= config.min_score)) continue;
    const storage::PayloadEntry* entry = table.payload_of(id);
    // A null entry means the id is not a live node in the table, so it yields no seed.
    if (entry == nullptr) continue;
    if (config.payload_filter && !config.payload_filter->matches(entry->get())) continue;
    qualified.push_back({id, score, entry});
  }
  // Equal scores would otherwise follow the hash map's order, which changes with where the map lives, so
  // the same search could answer differently from call to call: break ties by id.
  std::ranges::sort(qualified, [](const Qualified& a, const Qualified& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.id < b.id;
  });
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(seed_count(config), qualified.size()));
  out.reserve(out.size() + keep);
  for (const Qualified& seed : std::span(qualified).first(keep)) {
    out.push_back(SearchHit{seed.id, seed.score,
                            payloads == SeedPayloads::kCopied ? json::OwnedValue(seed.entry->get()) : nullptr});
  }
}

}  // namespace dazevizer::database::pipeline
