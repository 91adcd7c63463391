// The SEARCH entry's exact scoring: the query vector in the table's element type, one score per
// candidate node, the order of the scored candidates and the TOP cut. SEARCH never uses the
// approximate index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/ast.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

struct SearchCandidate {
  std::uint64_t id;
  float score;
};

// The query numbers in element type T: each rounded to the nearest 32-bit float first, then f32 as
// is, f16 to nearest even (infinities beyond its range), u64 cut toward zero and saturated (NaN and
// negatives 0, from 2^64 on the largest value). Length and order kept.
template <class T>
std::vector<T> convert_query_vector(std::span<const double> numbers);

// (id, similarity) for a node with a slot and a stored vector of the query's length; nothing
// otherwise (no error: a query of another length matches nothing). Reads the vector in place and
// allocates nothing. The caller holds the table's read lock.
template <class T>
std::optional<SearchCandidate> score_search_candidate(const storage::MemTable<T>& table, std::uint64_t id,
                                                      std::span<const T> query) noexcept;

// Whether `a` comes before `b`: the higher score first, NaN scores after every number, equal scores
// (NaN among them) in id order, so that the same writes give the same order in any process.
bool search_candidate_before(const SearchCandidate& a, const SearchCandidate& b) noexcept;

// Sorts by search_candidate_before; the candidates' ids are distinct.
void order_search_candidates(std::vector<SearchCandidate>& candidates);

// The ids of the first min(top_k, size) candidates; reserves only what it returns.
std::vector<std::uint64_t> top_search_ids(std::span<const SearchCandidate> ordered, Count top_k);

}  // namespace dazevizer::query
