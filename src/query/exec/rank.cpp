/*
 * Collapses matched rows to one row per anchor node, scores each anchor's stored vector against
 * the query vector, and returns the best top_k rows. Rows are grouped in an ordered map keyed by
 * anchor id. Per anchor it keeps the row whose binding key compares smallest, so the choice does
 * not depend on input order. After the anchor budget check, each anchor's vector is looked up in
 * the table and scored. The list is sorted by score descending in float total order, ties by
 * ascending anchor, then cut to top_k.
 */
#include "query/exec/rank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string_view>

#include "query/search_scoring.hpp"
#include "vector/vector.hpp"

namespace dazevizer::query {

namespace {

// The row's bound ids in byte order of their variable names.
template <class T>
std::vector<std::uint64_t> binding_key(const QueryRow<T>& row) {
  std::vector<std::pair<std::string_view, std::uint64_t>> named;
  named.reserve(row.size());
  for (const auto& [name, view] : row) named.emplace_back(name, view->id);
  // Sorting by name makes the key independent of the order in which the row yields its bindings,
  // so rows with the same bindings give equal keys.
  std::ranges::sort(named, {}, &std::pair<std::string_view, std::uint64_t>::first);
  std::vector<std::uint64_t> key;
  key.reserve(named.size());
  for (const auto& entry : named) key.push_back(entry.second);
  return key;
}

// IEEE 754 total order of floats as a signed integer: +0 above -0.
std::int32_t total_order_key(float score) {
  const auto bits = std::bit_cast<std::int32_t>(score);
  // Negative floats get their magnitude bits flipped so larger magnitudes sort lower: -0.0 (bits
  // 0x80000000) becomes -1, just below +0.0 at 0, and -1.0 lands below -0.5.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// One ranking candidate; the anchor is kept beside the score so equal scores still sort
// deterministically.
template <class T>
struct Ranked {
  float score;
  std::uint64_t anchor;
  QueryRow<T> row;
};

}  // namespace

template <class T>
Result<QueryRows<T>> apply_graph_first_rank(QueryRows<T> rows, const RankClause& rank,
                                            const storage::MemTable<T>& table) {
  const std::vector<T> query = convert_query_vector<T>(rank.vector);
  // The dimension is checked before any row is read, so a mismatch is reported even when the RANK
  // variable is also unbound.
  if (query.size() != table.dim()) return std::unexpected(IlvarenError::dimension_mismatch(table.dim(), query.size()));
  // The ordered map iterates in ascending anchor id; each value holds the smallest binding key
  // seen so far and its row.
  std::map<std::uint64_t, std::pair<std::vector<std::uint64_t>, QueryRow<T>>> anchors;
  for (auto& row : rows) {
    const auto bound = row.find(rank.var);
    if (bound == row.end()) {
      return std::unexpected(IlvarenError::query_execution(fmt::format("RANK 变量 {} 未在 MATCH 中绑定", rank.var)));
    }
    const std::uint64_t anchor = bound->second->id;
    auto key = binding_key(row);
    // try_emplace moves `key` only when it inserts, so on an existing anchor `key` is still intact
    // for the comparison below; the empty placeholder row is replaced at once.
    auto [it, inserted] = anchors.try_emplace(anchor, std::move(key), QueryRow<T>());
    if (inserted) {
      it->second.second = std::move(row);
    } else if (key < it->second.first) {
      it->second = {std::move(key), std::move(row)};
    }
  }
  // Checked after deduplication, so the budget counts distinct anchors, not rows, and it fails
  // before any vector lookup.
  if (anchors.size() > kRankAnchorBudget) {
    return std::unexpected(
        IlvarenError::query_execution(fmt::format("GraphFirst anchor 数量超过预算 {}", kRankAnchorBudget)));
  }
  std::vector<Ranked<T>> ranked;
  ranked.reserve(anchors.size());
  for (auto& [anchor, entry] : anchors) {
    const auto stored = table.vector_of(anchor);
    if (!stored) return std::unexpected(IlvarenError::query_execution(fmt::format("RANK anchor {} 缺少向量", anchor)));
    const float score = VectorType<T>::similarity(query, *stored);
    // NaN or infinite scores drop the anchor instead of ranking it, and the dropped anchor does
    // not take a top_k slot.
    if (!std::isfinite(score)) continue;
    ranked.push_back({score, anchor, std::move(entry.second)});
  }
  std::ranges::sort(ranked, [](const Ranked<T>& a, const Ranked<T>& b) {
    const auto ka = total_order_key(a.score);
    const auto kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.anchor < b.anchor;
  });
  // A top_k of 0 empties the result; a top_k at or above the size keeps every ranked row.
  if (ranked.size() > rank.top_k) ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(rank.top_k), ranked.end());
  QueryRows<T> out;
  out.reserve(ranked.size());
  for (auto& entry : ranked) out.push_back(std::move(entry.row));
  return out;
}

// The template is defined only in this file, so each element type used elsewhere is instantiated
// here.
template Result<QueryRows<f16>> apply_graph_first_rank(QueryRows<f16>, const RankClause&, const storage::MemTable<f16>&);
template Result<QueryRows<float>> apply_graph_first_rank(QueryRows<float>, const RankClause&,
                                                         const storage::MemTable<float>&);
template Result<QueryRows<std::uint64_t>> apply_graph_first_rank(QueryRows<std::uint64_t>, const RankClause&,
                                                                 const storage::MemTable<std::uint64_t>&);

}  // namespace dazevizer::query
