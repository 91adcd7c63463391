/*
 * Picks a diverse subset of the leading hits. apply_dpp gathers up to three times top_k candidates
 * that still have rows, and dpp_greedy chooses top_k of them, trading score against cosine
 * similarity. The choice is then re-sorted by score. Nothing is returned when too few candidates
 * remain for the choice to drop any.
 */
#include "database/pipeline/diversify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "vector/scaling.hpp"

namespace dazevizer::database::pipeline {
namespace {

std::vector<float> unit(std::span<const float> v) {
  // The 1e-10 floor stops a zero vector from dividing by zero; it stays all zeros, so its
  // similarity to every row is 0.
  const float scale = 1.0f / std::max(std::sqrt(dot(v, v)), 1e-10f);
  std::vector<float> u(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) u[i] = v[i] * scale;
  return u;
}

// The first unselected index of strictly greatest gain; nothing when no gain exceeds minus infinity.
std::optional<std::size_t> best_gain(std::span<const float> gains, std::span<const char> selected) {
  std::optional<std::size_t> best;
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < gains.size(); ++i) {
    // Strict > keeps the lowest index among ties, and a NaN gain never wins.
    if (!selected[i] && gains[i] > top) {
      best = i;
      top = gains[i];
    }
  }
  return best;
}

}  // namespace

std::vector<std::size_t> dpp_greedy(std::span<const std::vector<float>> vectors, std::span<const float> scores,
                                    std::size_t k, float weight) {
  const std::size_t n = vectors.size();
  std::vector<std::size_t> selection;
  // With k at least n every index is taken, in input order, with no scoring.
  if (k >= n) {
    for (std::size_t i = 0; i < n; ++i) selection.push_back(i);
    return selection;
  }
  std::vector<std::vector<float>> units;
  units.reserve(n);
  for (const auto& v : vectors) units.push_back(unit(v));
  std::vector<float> quality(n), gains(n);
  for (std::size_t i = 0; i < n; ++i) {
    // NaN and non-positive scores become 1e-10 before the power, so every quality is positive.
    const float score = std::isnan(scores[i]) ? 1e-10f : scores[i];
    quality[i] = std::pow(std::max(score, 1e-10f), weight);
    // Each gain starts as the kernel's diagonal, quality squared, plus 1e-8 so that none is
    // exactly zero.
    gains[i] = quality[i] * quality[i] + 1e-8f;
  }
  std::vector<char> selected(n, 0);
  std::vector<std::vector<float>> rows;  // one per completed round, made when the round runs
  selection.reserve(k);
  for (std::size_t round = 0; round < k; ++round) {
    const auto chosen = best_gain(gains, selected);
    if (!chosen) break;
    const std::size_t j = *chosen;
    selection.push_back(j);
    selected[j] = 1;
    // The last round needs no update, and a gain below 1e-10 would make 1/sqrt(gain) blow up.
    if (round + 1 == k || gains[j] < 1e-10f) break;
    std::vector<float> e(n);
    // The kernel entry is quality_j × cosine × quality_i. Subtracting the earlier rows' products
    // is an incremental Cholesky step, so each gain becomes what remains of i after the choices so
    // far.
    for (std::size_t i = 0; i < n; ++i) e[i] = (dot(units[j], units[i]) * quality[j]) * quality[i];
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < n; ++i) e[i] -= row[i] * row[j];
    }
    const float scale = 1.0f / std::sqrt(gains[j]);
    for (std::size_t i = 0; i < n; ++i) {
      e[i] *= scale;
      // Clamped at 0 because rounding can drive it slightly negative; the chosen j drops to about
      // 0.
      gains[i] = std::max(0.0f, gains[i] - e[i] * e[i]);
    }
    rows.push_back(std::move(e));
  }
  return selection;
}

template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const storage::MemTable<T>& table, std::uint64_t top_k,
                                                std::span<const SearchHit> hits, float quality_weight) {
  // Three times top_k, saturating, capped at the hit count: top_k 5 with 40 hits gives 15.
  const std::uint64_t pool = std::min<std::uint64_t>(saturating_mul(3, top_k), hits.size());
  if (pool == 0) return std::nullopt;
  std::vector<const SearchHit*> candidates;
  std::vector<std::vector<float>> vectors;
  std::vector<float> scores;
  for (std::uint64_t i = 0; i < pool; ++i) {
    auto slot = table.id_to_slot().find(hits[i].id);
    if (slot == table.id_to_slot().end()) continue;
    auto row = table.vec_pool().get(slot->second);
    if (!row) continue;
    std::vector<float> v(row->size());
    vector::to_f32_for_cosine<T>(*row, v);  // only its direction counts
    candidates.push_back(&hits[i]);
    vectors.push_back(std::move(v));
    scores.push_back(hits[i].score);
  }
  // When no more than top_k candidates survive, selection could drop none, so nothing is returned.
  if (candidates.size() <= top_k) return std::nullopt;
  std::vector<SearchHit> chosen;
  for (std::size_t i : dpp_greedy(vectors, scores, static_cast<std::size_t>(top_k), quality_weight)) {
    chosen.push_back(*candidates[i]);
  }
  std::ranges::stable_sort(chosen, [](const SearchHit& a, const SearchHit& b) { return score_before(a.score, b.score); });
  return chosen;
}

template std::optional<std::vector<SearchHit>> apply_dpp(const storage::MemTable<f16>&, std::uint64_t,
                                                         std::span<const SearchHit>, float);
template std::optional<std::vector<SearchHit>> apply_dpp(const storage::MemTable<float>&, std::uint64_t,
                                                         std::span<const SearchHit>, float);
template std::optional<std::vector<SearchHit>> apply_dpp(const storage::MemTable<std::uint64_t>&, std::uint64_t,
                                                         std::span<const SearchHit>, float);

}  // namespace dazevizer::database::pipeline
