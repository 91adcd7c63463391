#include "query/exec/entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "grow_safe_hash.hpp"
#include "graph/reachability.hpp"
#include "query/analysis.hpp"
#include "query/exec/predicates.hpp"
#include "query/search_scoring.hpp"
#include "vector/vector.hpp"

namespace dazevizer::query {

namespace {

// The hits and every node their breadth-first walks report (a node at the depth of its first-found
// path, within the clause's range), ascending. Each walk has its own visit budget; the set of ids
// may grow to the same budget, checked as each walk's results are merged, so a walk's own budget
// error comes first. Each walk also keeps its own edge budget.
Result<std::vector<std::uint64_t>> expand_hits(const std::vector<std::uint64_t>& hits, const ExpandClause& expand,
                                               const storage::MemTableBase& table) {
  graph::ReachabilityConfig config;
  if (!expand.labels.empty()) config.labels = expand.labels;
  config.min_depth = expand.min_depth;
  config.max_depth = expand.max_depth;
  config.max_visited_nodes = kExpandBudget;
  config.direction = expand.direction;
  GrowSafeHashSet<std::uint64_t> collected(hits.begin(), hits.end());
  for (std::uint64_t hit : hits) {
    DAZEVIZER_TRY(const graph::ReachableSet reached, graph::traverse(table, hit, config));
    for (std::size_t i = 0; i < reached.size(); ++i) {
      collected.insert(reached.target_id(i));
      if (collected.size() > kExpandBudget) {
        return fail(IlvarenError::query_execution(fmt::format("SEARCH EXPAND 超过候选预算 {}", kExpandBudget)));
      }
    }
  }
  std::vector<std::uint64_t> ids(collected.begin(), collected.end());
  std::ranges::sort(ids);
  return ids;
}

// The ids of the top_k best candidates, best first (as order_search_candidates), selecting without
// sorting the whole list.
std::vector<std::uint64_t> best_ids(std::vector<SearchCandidate> candidates, Count top_k) {
  if (top_k >= candidates.size()) {
    order_search_candidates(candidates);
  } else {
    const auto k = static_cast<std::ptrdiff_t>(top_k);
    std::partial_sort(candidates.begin(), candidates.begin() + k, candidates.end(), search_candidate_before);
  }
  return top_search_ids(candidates, top_k);
}

}  // namespace

std::string find_binding_name(const ReturnClause& clause) {
  if (const auto* vars = std::get_if<ReturnVars>(&clause); vars != nullptr && !vars->names.empty()) {
    return vars->names.front();
  }
  if (const auto* exprs = std::get_if<ReturnExprs>(&clause); exprs != nullptr && !exprs->items.empty()) {
    return item_variable(exprs->items.front().kind);
  }
  return "_";
}

template <class T>
QueryRows<T> execute_find(const FindEntry& find, const IqlQuery& query, const storage::MemTable<T>& table,
                          RowViews<T>& views, std::uint64_t row_cap) {
  const std::string name = find_binding_name(query.return_clause);
  QueryRows<T> rows;
  const auto try_node = [&](std::uint64_t id, const storage::PayloadEntry& payload) {
    if (!payload.passes(find.filter)) return;
    if (query.where_clause && !eval_predicate_single(*query.where_clause, id, table)) return;
    if (auto view = views.bind(name, id)) rows.push_back(QueryRow<T>{{name, std::move(view)}});
  };
  if (const auto indexed = indexed_candidates(find.filter, table)) {
    for (std::uint64_t id : *indexed) {
      if (rows.size() >= row_cap) break;
      if (const storage::PayloadEntry* payload = table.payload_of(id)) try_node(id, *payload);
    }
    return rows;
  }
  scan_nodes(table, &find.filter, [&](std::uint64_t id) {
    if (rows.size() >= row_cap) return false;
    if (const storage::PayloadEntry* payload = table.payload_of(id)) try_node(id, *payload);
    return true;
  });
  return rows;
}

template <class T>
Result<QueryRows<T>> execute_search(const SearchEntry& search, const IqlQuery& query,
                                    const storage::MemTable<T>& table, RowViews<T>& views, std::uint64_t row_cap) {
  const std::vector<T> vector = convert_query_vector<T>(search.vector);
  // Slot order instead of the payload map's: the same candidates (a slot holds a live node's id or
  // 0) without a map lookup per node; equal scores come in id order whatever the order here.
  std::vector<SearchCandidate> candidates;
  const auto& slot_ids = table.slot_ids();
  for (std::uint64_t slot = 0; slot < slot_ids.size(); ++slot) {
    if (slot_ids[slot] == 0) continue;
    const auto stored = table.vec_pool().get(slot);
    if (!stored || stored->size() != vector.size()) continue;
    candidates.push_back({slot_ids[slot], VectorType<T>::similarity(vector, *stored)});
  }
  std::vector<std::uint64_t> ids = best_ids(std::move(candidates), search.top_k);
  if (search.expand && !ids.empty()) {
    DAZEVIZER_TRY(ids, expand_hits(ids, *search.expand, table));
  }
  QueryRows<T> rows;
  for (std::uint64_t id : ids) {
    if (rows.size() >= row_cap) break;
    if (query.where_clause && !eval_predicate_single(*query.where_clause, id, table)) continue;
    if (auto view = views.bind("_", id)) rows.push_back(QueryRow<T>{{"_", std::move(view)}});
  }
  return rows;
}

template QueryRows<f16> execute_find(const FindEntry&, const IqlQuery&, const storage::MemTable<f16>&, RowViews<f16>&,
                                     std::uint64_t);
template QueryRows<float> execute_find(const FindEntry&, const IqlQuery&, const storage::MemTable<float>&,
                                       RowViews<float>&, std::uint64_t);
template QueryRows<std::uint64_t> execute_find(const FindEntry&, const IqlQuery&,
                                               const storage::MemTable<std::uint64_t>&, RowViews<std::uint64_t>&,
                                               std::uint64_t);
template Result<QueryRows<f16>> execute_search(const SearchEntry&, const IqlQuery&, const storage::MemTable<f16>&,
                                               RowViews<f16>&, std::uint64_t);
template Result<QueryRows<float>> execute_search(const SearchEntry&, const IqlQuery&, const storage::MemTable<float>&,
                                                 RowViews<float>&, std::uint64_t);
template Result<QueryRows<std::uint64_t>> execute_search(const SearchEntry&, const IqlQuery&,
                                                         const storage::MemTable<std::uint64_t>&,
                                                         RowViews<std::uint64_t>&, std::uint64_t);

}  // namespace dazevizer::query
