/*
 * Scores SEARCH candidates exactly: query numbers are converted to the table's element type, each
 * stored vector is compared with the query, the scored list is sorted by a total order and its
 * head is cut to the requested count, with each template instantiated below per element type.
 */
#include "query/search_scoring.hpp"

#include <algorithm>
#include <cmath>

#include "query/numeric.hpp"
#include "vector/vector.hpp"

namespace dazevizer::query {

template <class T>
std::vector<T> convert_query_vector(std::span<const double> numbers) {
  std::vector<T> out;
  out.reserve(numbers.size());
  // Every element type passes through the same float rounding before from_f32, so one query yields
  // one set of 32-bit values.
  for (double x : numbers) out.push_back(VectorType<T>::from_f32(nearest_float(x)));
  return out;
}

template <class T>
std::optional<SearchCandidate> score_search_candidate(const storage::MemTable<T>& table, std::uint64_t id,
                                                      std::span<const T> query) noexcept {
  const auto stored = table.vector_of(id);
  // A missing vector or a length mismatch yields no candidate, so similarity only ever sees two
  // spans of equal length.
  if (!stored || stored->size() != query.size()) return std::nullopt;
  return SearchCandidate{id, VectorType<T>::similarity(query, *stored)};
}

bool search_candidate_before(const SearchCandidate& a, const SearchCandidate& b) noexcept {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // Exactly one NaN: the number goes first, e.g. a at 0.3 and b NaN gives true.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  // Ties and NaN pairs fall back to ids, which keeps the relation a strict weak order as
  // std::ranges::sort requires.
  return a.id < b.id;
}

void order_search_candidates(std::vector<SearchCandidate>& candidates) {
  std::ranges::sort(candidates, search_candidate_before);
}

std::vector<std::uint64_t> top_search_ids(std::span<const SearchCandidate> ordered, Count top_k) {
  // With top_k 10 and 3 candidates all 3 ids come back; top_k 0 gives none.
  const std::size_t kept = static_cast<std::size_t>(std::min<Count>(top_k, ordered.size()));
  std::vector<std::uint64_t> ids;
  ids.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) ids.push_back(ordered[i].id);
  return ids;
}

// Explicit instantiations, so callers link against these definitions.
template std::vector<f16> convert_query_vector<f16>(std::span<const double>);
template std::vector<float> convert_query_vector<float>(std::span<const double>);
template std::vector<std::uint64_t> convert_query_vector<std::uint64_t>(std::span<const double>);
template std::optional<SearchCandidate> score_search_candidate<f16>(const storage::MemTable<f16>&, std::uint64_t,
                                                                    std::span<const f16>) noexcept;
template std::optional<SearchCandidate> score_search_candidate<float>(const storage::MemTable<float>&,
                                                                      std::uint64_t, std::span<const float>) noexcept;
template std::optional<SearchCandidate> score_search_candidate<std::uint64_t>(
    const storage::MemTable<std::uint64_t>&, std::uint64_t, std::span<const std::uint64_t>) noexcept;

}  // namespace dazevizer::query
