// The sparse residual shadow query: how much of the query the fused candidates' vectors explain
// (a LASSO code by FISTA); when the unexplained part is large, a second dense recall with it as the
// query, whose hits gain a bonus in the fused score map.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "database/pipeline/fusion.hpp"
#include "search_config.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

// The dictionary holds the atoms of at most this many candidates, those of highest fused score (ties
// by smaller id): the Gram matrix is m x m floats and each of the 80 iterations costs m^2.
inline constexpr std::size_t kMaxResidualAtoms = 1024;
inline constexpr int kFistaIterations = 80;

struct SparseCode {
  std::vector<float> coefficients;  // one per atom
  std::vector<float> residual;      // query - reconstruction, the query's length
  float residual_norm = 0.0f;
};

// Minimises 0.5 * ||y - A^T x||^2 + lambda * ||x||_1 by 80 FISTA iterations in 32-bit floats. Needs at
// least one atom; dot products run over the shorter length. Cannot fail.
SparseCode fista_solve(std::span<const float> query, std::span<const std::vector<float>> atoms, float lambda);

// fista_solve for vectors whose Gram sums may pass the float range (unsigned 64-bit values near 2^64):
// the query and atoms scaled by one power of two 2^-k, and lambda by 2^-2k, give the same
// coefficients and a residual and norm 2^-k times the true ones, which are scaled back. Bit for bit
// fista_solve's answer wherever its sums stay finite and nothing scaled becomes subnormal (elements
// of 1 and more, as converted integers, and a lambda of 2^-96 or more).
SparseCode fista_solve_in_range(std::vector<float> query, std::vector<std::vector<float>> atoms, float lambda);

// When enable_advanced_pipeline and enable_sparse_residual are set and the map is not empty: codes
// the query over the stored vectors of the fused candidates that pass the payload filter, and when
// the residual norm exceeds fista_threshold, logs a debug event, runs the vector recall with the
// residual (top_k = recall_k = rerank_k, min_score -1) and adds 30 / (r + 61) to the map entry of
// the hit at rank r. Reads the table under the caller's read lock; cannot fail.
template <class T>
void recall_residual(const storage::MemTable<T>& table, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused);

}  // namespace dazevizer::database::pipeline
