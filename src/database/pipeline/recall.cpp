#include "database/pipeline/recall.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "database/pipeline/exact_scan.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "parallel.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database::pipeline {

template <class T>
RankedList exact_ranked(const storage::MemTable<T>& table, const SearchConfig& config, std::span<const T> query) {
  RankedList ranked;
  for (const auto& hit : brute_force_pipeline(table, config, query)) ranked.emplace_back(hit.id, hit.score);
  return ranked;
}

template <class T>
RankedList tarvik_pipeline(const storage::MemTable<T>& table, const index::Tarvik& tarvik, const SearchConfig& config,
                           std::span<const T> query) {
  const auto& filter = config.payload_filter;
  const std::uint64_t mask = filter ? filter->extract_must_have_mask() : 0;
  const std::uint64_t k = candidate_count(config);
  RankedList kept;
  if (tarvik.node_count() != 0) {
    // A 32-bit float query is searched as it is; a binary16 one is converted once.
    std::vector<float> converted;
    std::span<const float> query_f32;
    if constexpr (std::is_same_v<T, float>) {
      query_f32 = query;
    } else {
      converted.resize(query.size());
      VectorType<T>::to_f32(query, converted);
      query_f32 = converted;
    }
    // Eligibility (signature, then payload filter) before a candidate's vector is read and converted.
    auto candidate = [&](std::uint64_t slot, std::vector<float>& buffer) -> std::span<const float> {
      if (!eligible_node_id(table, filter, mask, slot)) return {};
      const auto row = table.vec_pool().get(slot);
      if (!row) return {};
      if constexpr (std::is_same_v<T, float>) {
        return *row;  // read in place: no write moves a row while the search holds the read lock
      } else {
        buffer.resize(row->size());
        VectorType<T>::to_f32(*row, buffer);
        return buffer;
      }
    };
    PayloadWarmer<T> warmer(table, mask);
    auto warm = [&](std::uint64_t slot) { warmer(slot); };
    std::vector<index::TarvikHit> hits;
    // Candidates the open left unsigned (texts only the parser reads) are signed at once, over the pool.
    // On one thread the re-rank signs each as it tests it, its reads started ahead: nothing to gain.
    if (mask != 0 && parallel::concurrency() > 1) {
      auto sign = [&](std::span<const std::uint64_t> slots) { sign_loaded_candidates(table, mask, slots); };
      tarvik.search(query_f32, k, candidate, warm, sign, hits);
    } else if (filter) {
      tarvik.search(query_f32, k, candidate, warm, hits);
    } else {
      // Without a filter a candidate's one table read is its slot's id: a hint per candidate costs
      // more than it saves.
      tarvik.search(query_f32, k, candidate, hits);
    }
    // Every hit passed eligible_node_id, so it is a live node with a payload: only a filter needs
    // the payload lookup again.
    for (const auto& hit : hits) {
      if (hit.score >= config.min_score && (!filter || matches_payload_filter(table, filter, hit.id))) {
        kept.emplace_back(hit.id, hit.score);
      }
    }
    std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return score_before(a.second, b.second); });
    if (kept.size() > k) kept.resize(static_cast<std::size_t>(k));
  }
  if (filter && kept.size() < config.top_k) {
    log::debug(kPipelineLogTarget, "{} returned={} requested={}", kTarvikFallbackMessage, kept.size(), config.top_k);
    return exact_ranked(table, config, query);
  }
  return kept;
}

template <class T>
void recall_vector_ranked(const storage::MemTable<T>& table, const SearchConfig& config,
                          std::type_identity_t<std::optional<std::span<const T>>> query, RankedList& out) {
  if (!query) return;
  RankedList ranked;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    ranked = exact_ranked(table, config, *query);  // the index never ranks u64 rows (index_ranks_rows)
  } else {
    ranked = uses_tarvik(table, config) ? tarvik_pipeline(table, *table.tarvik_index(), config, *query)
                                        : exact_ranked(table, config, *query);
  }
  out.insert(out.end(), ranked.begin(), ranked.end());
}

#define DAZEVIZER_RECALL(T)                                                                                      \
  template RankedList exact_ranked(const storage::MemTable<T>&, const SearchConfig&, std::span<const T>);       \
  template void recall_vector_ranked(const storage::MemTable<T>&, const SearchConfig&,                          \
                                     std::optional<std::span<const T>>, RankedList&);
DAZEVIZER_RECALL(f16)
DAZEVIZER_RECALL(float)
DAZEVIZER_RECALL(std::uint64_t)
#undef DAZEVIZER_RECALL
template RankedList tarvik_pipeline(const storage::MemTable<f16>&, const index::Tarvik&, const SearchConfig&,
                                    std::span<const f16>);
template RankedList tarvik_pipeline(const storage::MemTable<float>&, const index::Tarvik&, const SearchConfig&,
                                    std::span<const float>);

}  // namespace dazevizer::database::pipeline
