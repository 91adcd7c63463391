// Graph expansion: the seed hits of a search lend part of their score to the nodes they point to, in
// the manner of a personalised random walk with restart, with optional hub dampening, a bias gate
// and refractory fatigue (nodes at the top of one fatigue search take only a fraction of the mass
// meant for them in the next fatigue search that meets them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "node.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// Factor on a fatigued seed's seeded mass and on every transfer into a fatigued node.
inline constexpr float FATIGUE_PENALTY = 0.15f;
// Exponent of the target's in-degree under hub dampening.
inline constexpr float HUB_DAMPENING_EXPONENT = 0.55f;
// The number of leading results that may become fatigued.
inline constexpr std::size_t FATIGUE_TOP_N = 15;
// Edges with exactly this label always carry negative mass.
inline constexpr std::string_view kInhibitoryLabel = "inhibition";
// The most work one expansion may do, counted per step as one unit for every spreading node, every
// out-edge it examines and every seed its restart mass returns to. Far above any sensible depth, it
// ends walks that would otherwise run for ever (mass circling a cycle at a depth of 2^63).
inline constexpr std::uint64_t kExpansionWorkBudget = std::uint64_t{1} << 28;

// Spreads the seeds' scores for at most `depth` steps along the admissible out-edges (`labels`
// absent: every label; present: exactly those) and returns every touched live node with its
// accumulated score, best first (descending total order, NaN last), seeds included. `alpha` is the
// restart share (clamped to [0, 1]); `frontier_cap` keeps that many frontier nodes per step (0: all);
// `bias`, when non-empty, gates each transfer by the logistic of the scaled dot product with the
// target's vector. Depth 0 or no seeds: the seeds come back unchanged.
// With `fatigue` the function also reads and writes the table's fatigue levels (their own lock).
// The caller holds the table's read lock. Fails with InvalidInput naming expand_depth once a step
// passes kExpansionWorkBudget, whatever the depth asked for; a failed walk changes no fatigue level.
template <class T>
Result<std::vector<SearchHit>> expand_graph_with_labels(const storage::MemTable<T>& table, std::vector<SearchHit> seeds,
                                                std::uint64_t depth, bool hub_dampening,
                                                std::uint64_t frontier_cap, float alpha, bool fatigue,
                                                const std::optional<std::vector<float>>& bias,
                                                const std::optional<std::vector<std::string>>& labels);

extern template Result<std::vector<SearchHit>> expand_graph_with_labels<f16>(
    const storage::MemTable<f16>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, float, bool,
    const std::optional<std::vector<float>>&, const std::optional<std::vector<std::string>>&);
extern template Result<std::vector<SearchHit>> expand_graph_with_labels<float>(
    const storage::MemTable<float>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, float, bool,
    const std::optional<std::vector<float>>&, const std::optional<std::vector<std::string>>&);
extern template Result<std::vector<SearchHit>> expand_graph_with_labels<std::uint64_t>(
    const storage::MemTable<std::uint64_t>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, float,
    bool, const std::optional<std::vector<float>>&, const std::optional<std::vector<std::string>>&);

}  // namespace dazevizer::graph
