// Diversification: the final top_k hits chosen by greedy MAP selection of a determinantal point
// process whose kernel is quality(score) x cosine x quality(score), with incremental Cholesky rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "node.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database::pipeline {

// Indices into the candidates in order of selection, at most k: all of them in order when k >= n.
// The selection ends early when the chosen candidate's gain falls below 1e-10, or when no candidate
// is left whose gain can be compared. 32-bit float arithmetic; Cholesky rows are made as needed.
std::vector<std::size_t> dpp_greedy(std::span<const std::vector<float>> vectors, std::span<const float> scores,
                                    std::size_t k, float weight);

// The diversified final list, in score order (NaN last, stable), from the first 3 * top_k hits whose
// node has a stored vector; nothing when at most top_k of them have one. Reads the table under the
// caller's read lock; cannot fail.
template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const storage::MemTable<T>& table, std::uint64_t top_k,
                                                std::span<const SearchHit> hits, float quality_weight);

}  // namespace dazevizer::database::pipeline
