#include "database/pipeline/fusion.hpp"

#include <algorithm>
#include <bit>

#include "database/pipeline/exact_scan.hpp"

namespace dazevizer::database::pipeline {
namespace {

// The IEEE 754 total order as a signed integer key: -0 below +0, NaNs at the ends by sign.
std::int32_t total_order_key(float x) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// The reciprocal-rank term for rank r: weight / ((r + 60) + 1), the rank taken as a float first.
float rank_term(float weight, std::size_t rank) noexcept {
  return weight / ((static_cast<float>(rank) + 60.0f) + 1.0f);
}

}  // namespace

RankedList recall_text_ranked(const storage::MemTableBase& table, const SearchConfig& config,
                              std::optional<std::string_view> text) {
  if (!text || !config.enable_text_hybrid_search) return {};
  const auto& index = table.text_index();
  FusedScores scores;
  for (const auto& [id, score] : index.search_ac(*text)) scores[id] += score;
  for (const auto& [id, score] : index.search_bm25(*text, config.bm25_k1, config.bm25_b)) scores[id] += score;
  RankedList ranked(scores.begin(), scores.end());
  // Equal scores would otherwise follow the hash map's seeded order: break ties by id.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.second);
    const auto kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  const std::uint64_t cut = candidate_count(config);
  if (ranked.size() > cut) ranked.resize(static_cast<std::size_t>(cut));
  return ranked;
}

void fuse_rankings_rrf(FusedScores& fused, std::span<const std::pair<std::uint64_t, float>> dense,
                       std::span<const std::pair<std::uint64_t, float>> sparse, float text_boost) {
  fused.clear();
  if (sparse.empty()) {
    for (const auto& [id, score] : dense) fused[id] = score;
    return;
  }
  const float sparse_weight = text_boost > 0.0f ? text_boost * 60.0f : 0.0f;
  for (std::size_t r = 0; r < dense.size(); ++r) fused[dense[r].first] += rank_term(60.0f, r);
  for (std::size_t r = 0; r < sparse.size(); ++r) fused[sparse[r].first] += rank_term(sparse_weight, r);
}

}  // namespace dazevizer::database::pipeline
