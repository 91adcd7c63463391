/*
 * Ranks caller-named anchor nodes against a query. The arguments are checked first; then the
 * anchors are sorted and deduplicated, each one that has both a vector and a payload is scored
 * with VectorType<T>::similarity, and the hits are ordered by ranks_before, with ascending id
 * breaking ties, before being cut to top_k.
 */
#include "graph/ranking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "graph/score_order.hpp"
#include "vector/vector.hpp"

namespace dazevizer::graph {

template <class T>
Result<std::vector<SearchHit>> rank_within(const storage::MemTable<T>& table, std::span<const T> query,
                                           std::span<const std::uint64_t> anchor_ids, std::uint64_t top_k,
                                           std::uint64_t max_anchor_nodes) {
  if (query.size() != table.dim()) return fail(IlvarenError::dimension_mismatch(table.dim(), query.size()));
  if (top_k == 0 || max_anchor_nodes == 0) {
    return fail(IlvarenError::invalid_input("GraphFirst top_k 和 max_anchor_nodes 必须大于 0"));
  }
  if (anchor_ids.empty()) return std::vector<SearchHit>{};
  // Sorting followed by std::unique removes repeats, so anchors {7, 3, 7} become {3, 7} and the
  // budget check below counts 2, not 3.
  std::vector<std::uint64_t> anchors(anchor_ids.begin(), anchor_ids.end());
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  // The budget applies to distinct ids and fails the whole call rather than truncating the list.
  if (anchors.size() > max_anchor_nodes) {
    return fail(IlvarenError::query_execution(
        fmt::format("GraphFirst anchor 数量 {} 超过预算 {}", anchors.size(), max_anchor_nodes)));
  }

  std::vector<SearchHit> hits;
  hits.reserve(anchors.size());
  for (const std::uint64_t id : anchors) {
    const std::optional<std::span<const T>> vector = table.vector_of(id);
    // An anchor with no vector or no payload is skipped without an error, so unknown ids simply
    // yield no hit.
    if (!vector) continue;
    const storage::PayloadEntry* payload = table.payload_of(id);
    if (payload == nullptr) continue;
    const float score = VectorType<T>::similarity(query, *vector);
    // Only the floating-point element types drop non-finite scores; for std::uint64_t the check is
    // compiled out.
    if constexpr (!std::is_same_v<T, std::uint64_t>) {
      if (!std::isfinite(score)) continue;
    }
    hits.push_back(SearchHit{id, score, payload->get()});
  }
  // When neither score ranks before the other, ascending id decides, so the cut at top_k is the
  // same from run to run.
  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (ranks_before(a.score, b.score)) return true;
    if (ranks_before(b.score, a.score)) return false;
    return a.id < b.id;
  });
  // Truncation comes after the full sort, so the kept hits are the best ones.
  if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
  return hits;
}

template Result<std::vector<SearchHit>> rank_within<f16>(const storage::MemTable<f16>&, std::span<const f16>,
                                                         std::span<const std::uint64_t>, std::uint64_t,
                                                         std::uint64_t);
template Result<std::vector<SearchHit>> rank_within<float>(const storage::MemTable<float>&, std::span<const float>,
                                                           std::span<const std::uint64_t>, std::uint64_t,
                                                           std::uint64_t);
template Result<std::vector<SearchHit>> rank_within<std::uint64_t>(const storage::MemTable<std::uint64_t>&,
                                                                   std::span<const std::uint64_t>,
                                                                   std::span<const std::uint64_t>, std::uint64_t,
                                                                   std::uint64_t);

}  // namespace dazevizer::graph
