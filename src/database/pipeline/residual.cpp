/*
 * Codes the query over the stored vectors of the strongest fused candidates and, when too much of
 * it is left unexplained, recalls again with what is left. recall_residual orders the fused map by
 * score and builds a dictionary of at most kMaxResidualAtoms float atoms from candidates that pass
 * the payload filter. It solves for the code with fista_solve, or with fista_solve_in_range for
 * u64 rows, whose Gram sums may leave the float range. A residual norm above fista_threshold is
 * converted back to the element type and sent through recall_vector_ranked, and the ranks of that
 * recall add bonuses to the same fused map the caller holds.
 */
#include "database/pipeline/residual.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <string>

#include "database/pipeline/exact_scan.hpp"
#include "database/pipeline/recall.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "vector/scaling.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database::pipeline {
namespace {

// Plain decimal, no exponent, the fewest digits that read back as the same float (1 for 1.0).
std::string plain_decimal(float x) {
  std::array<char, 64> buffer{};
  // to_chars with a format and no precision writes the shortest form that reads back as the same
  // float.
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::fixed).ptr;
  return std::string(buffer.data(), end);
}

// The fused candidates in descending score order (ties by id), so the cap keeps the strongest.
std::vector<std::uint64_t> ids_by_fused_score(const FusedScores& fused) {
  std::vector<std::pair<std::uint64_t, float>> ranked(fused.begin(), fused.end());
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    // Two scores where neither comes before the other fall to the id, so the order, and which
    // atoms the cap keeps, do not depend on the hash map's iteration order.
    if (score_before(a.second, b.second)) return true;
    if (score_before(b.second, a.second)) return false;
    return a.first < b.first;
  });
  std::vector<std::uint64_t> ids;
  ids.reserve(ranked.size());
  for (const auto& entry : ranked) ids.push_back(entry.first);
  return ids;
}

template <class T>
std::vector<std::vector<float>> build_dictionary(const storage::MemTable<T>& table, const SearchConfig& config,
                                                 const FusedScores& fused) {
  std::vector<std::vector<float>> atoms;
  for (std::uint64_t id : ids_by_fused_score(fused)) {
    // The cap counts only atoms actually kept, so skipped candidates below let lower-scored ones
    // in.
    if (atoms.size() == kMaxResidualAtoms) break;
    // A candidate that fails the filter, is no longer mapped to a slot, or has no row in the pool
    // is skipped.
    if (!matches_payload_filter(table, config.payload_filter, id)) continue;
    auto slot = table.id_to_slot().find(id);
    if (slot == table.id_to_slot().end()) continue;
    auto row = table.vec_pool().get(slot->second);
    if (!row) continue;
    std::vector<float> atom(row->size());
    VectorType<T>::to_f32(*row, atom);
    atoms.push_back(std::move(atom));
  }
  return atoms;
}

}  // namespace

SparseCode fista_solve(std::span<const float> query, std::span<const std::vector<float>> atoms, float lambda) {
  const std::size_t m = atoms.size();
  const std::size_t d = query.size();
  // The Gram matrix is symmetric: only i <= j is computed and then mirrored. For m = 1024 that is
  // 524,800 dot products.
  std::vector<float> gram(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i; j < m; ++j) gram[i * m + j] = gram[j * m + i] = dot(atoms[i], atoms[j]);
  }
  std::vector<float> corr(m);
  // These are the query's correlations with the atoms; the gradient below is G z - corr.
  for (std::size_t j = 0; j < m; ++j) corr[j] = dot(query, atoms[j]);
  // The largest absolute row sum of G bounds its largest eigenvalue, so a step of 1 / lipschitz
  // keeps the iteration from diverging. For example, two orthogonal unit atoms give G = I,
  // lipschitz 1 and step 1.
  float lipschitz = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    float row_sum = 0.0f;
    for (std::size_t j = 0; j < m; ++j) row_sum += std::fabs(gram[i * m + j]);
    if (row_sum > lipschitz) lipschitz = row_sum;  // a NaN sum never becomes the bound
  }
  SparseCode code;
  code.coefficients.assign(m, 0.0f);
  // Atoms that are all (near) zero explain nothing: the code stays zero and the residual is the
  // whole query.
  if (lipschitz < 1e-10f) {
    code.residual.assign(query.begin(), query.end());
    code.residual_norm = std::sqrt(dot(query, query));
    return code;
  }
  const float step = 1.0f / lipschitz;
  const float theta = lambda * step;
  std::vector<float> previous(m, 0.0f), z(m, 0.0f), x(m, 0.0f);
  float t = 1.0f;
  for (int iteration = 0; iteration < kFistaIterations; ++iteration) {
    for (std::size_t i = 0; i < m; ++i) {
      const float gradient = dot(std::span<const float>(gram).subspan(i * m, m), z) - corr[i];
      const float h = z[i] - step * gradient;
      // This is the soft threshold. With theta 0.2, h = 0.5 gives 0.3 and h = -0.1 gives 0. A NaN
      // h fails the comparison and gives 0.
      x[i] = theta < std::fabs(h) ? std::copysign(std::fabs(h) - theta, h) : 0.0f;
    }
    // The momentum starts at 0: t = 1 gives next_t ≈ 1.618, so the first pass is a plain ISTA
    // step.
    const float next_t = (std::sqrt((t * 4.0f) * t + 1.0f) + 1.0f) * 0.5f;
    const float momentum = (t - 1.0f) / next_t;
    for (std::size_t i = 0; i < m; ++i) z[i] = x[i] + momentum * (x[i] - previous[i]);
    previous = x;
    t = next_t;
  }
  // The coefficients are the last thresholded x, not the extrapolated z.
  code.coefficients = x;
  std::vector<float> reconstruction(d, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    // Coefficients of magnitude at most 1e-10, and NaN ones, add nothing to the reconstruction.
    if (!(std::fabs(x[i]) > 1e-10f)) continue;
    const std::size_t n = std::min(d, atoms[i].size());
    for (std::size_t e = 0; e < n; ++e) reconstruction[e] += x[i] * atoms[i][e];
  }
  code.residual.resize(d);
  for (std::size_t e = 0; e < d; ++e) code.residual[e] = query[e] - reconstruction[e];
  code.residual_norm = std::sqrt(dot(code.residual, code.residual));
  return code;
}

SparseCode fista_solve_in_range(std::vector<float> query, std::vector<std::vector<float>> atoms, float lambda) {
  float largest = vector::largest_magnitude(query);
  for (const auto& atom : atoms) largest = std::max(largest, vector::largest_magnitude(atom));
  // A row of the Gram matrix sums the products of every atom with one atom.
  const int shift = vector::overflow_shift(largest, saturating_mul(query.size(), atoms.size()));
  if (shift == 0) return fista_solve(query, atoms, lambda);
  vector::scale_by_power_of_two(query, -shift);
  for (auto& atom : atoms) vector::scale_by_power_of_two(atom, -shift);
  // Scaling y and A by 2^-k scales the squared term by 2^-2k, so lambda is scaled the same way and
  // x keeps its value. For example, a shift of 3 divides the inputs by 8 and lambda by 64.
  SparseCode code = fista_solve(query, atoms, std::ldexp(lambda, -2 * shift));
  // Only the residual and its norm carry the scale; the coefficients are returned as solved.
  vector::scale_by_power_of_two(code.residual, shift);
  code.residual_norm = std::ldexp(code.residual_norm, shift);
  return code;
}

template <class T>
void recall_residual(const storage::MemTable<T>& table, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused) {
  // A fused map that is empty has no candidates to build atoms from.
  if (!config.enable_advanced_pipeline || !config.enable_sparse_residual || fused.empty()) return;
  auto atoms = build_dictionary(table, config, fused);
  if (atoms.empty()) return;
  std::vector<float> query_f32(query.size());
  VectorType<T>::to_f32(query, query_f32);
  SparseCode code;
  if constexpr (std::same_as<T, std::uint64_t>) {
    code = fista_solve_in_range(std::move(query_f32), std::move(atoms), config.fista_lambda);
  } else {
    code = fista_solve(query_f32, atoms, config.fista_lambda);
  }
  // The negated comparison keeps a NaN norm, or one equal to the threshold, from starting the
  // shadow query.
  if (!(code.residual_norm > config.fista_threshold)) return;
  log::debug(kPipelineLogTarget, "FISTA 残差较高 (FISTA residual high) ({} > {})，触发影子查询 (shadow query triggered)",
             plain_decimal(code.residual_norm), plain_decimal(config.fista_threshold));
  std::vector<T> shadow_query(code.residual.size());
  VectorType<T>::from_f32(code.residual, shadow_query);
  // The copy keeps the original filter and flags; with top_k and recall_k both set to rerank_k,
  // the shadow recall's candidate count is rerank_k.
  SearchConfig shadow = config;
  shadow.top_k = config.rerank_k;
  shadow.recall_k = config.rerank_k;
  shadow.min_score = -1.0f;
  RankedList shadow_hits;
  recall_vector_ranked(table, shadow, std::optional<std::span<const T>>(shadow_query), shadow_hits);
  for (std::size_t r = 0; r < shadow_hits.size(); ++r) {
    // The bonus is half the dense weight of fuse_rankings_rrf at the same rank: rank 0 adds 30 /
    // 61 ≈ 0.49.
    fused[shadow_hits[r].first] += 30.0f / (static_cast<float>(r) + 61.0f);
  }
}

template void recall_residual(const storage::MemTable<f16>&, const SearchConfig&, std::span<const f16>, FusedScores&);
template void recall_residual(const storage::MemTable<float>&, const SearchConfig&, std::span<const float>,
                              FusedScores&);
template void recall_residual(const storage::MemTable<std::uint64_t>&, const SearchConfig&,
                              std::span<const std::uint64_t>, FusedScores&);

}  // namespace dazevizer::database::pipeline
