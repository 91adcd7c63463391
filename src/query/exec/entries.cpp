#include "query/exec/entries.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "graph/reachability.hpp"
#include "query/analysis.hpp"
#include "query/exec/predicates.hpp"
#include "query/search_scoring.hpp"

namespace dazevizer::query {

namespace {

IlvarenError expand_visits_exceeded() {
  return IlvarenError::query_execution(fmt::format("Reachability 超过最大访问节点预算 {}", kExpandBudget));
}

// The hits and every node their breadth-first walks reach at a depth within the clause's range,
// ascending. All walks share one visit budget (each walk's nodes, its start included, count); the
// walks keep no paths, so memory stays linear in the nodes visited.
Result<std::vector<std::uint64_t>> expand_hits(const std::vector<std::uint64_t>& hits, const ExpandClause& expand,
                                               const storage::MemTableBase& table) {
  graph::ReachabilityConfig config;
  if (!expand.labels.empty()) config.labels = expand.labels;
  config.direction = expand.direction;
  absl::flat_hash_set<std::uint64_t> collected(hits.begin(), hits.end());
  const auto collect = [&](std::uint64_t id, std::uint64_t depth) -> Result<void> {
    if (depth < expand.min_depth) return {};
    collected.insert(id);
    if (collected.size() > kExpandBudget) {
      return std::unexpected(
          IlvarenError::query_execution(fmt::format("SEARCH EXPAND 超过候选预算 {}", kExpandBudget)));
    }
    return {};
  };
  std::uint64_t visits_left = kExpandBudget;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frontier;  // (node, depth), in discovery order
  absl::flat_hash_set<std::uint64_t> visited;
  for (std::uint64_t hit : hits) {
    if (visits_left == 0) return std::unexpected(expand_visits_exceeded());
    --visits_left;
    frontier.assign(1, {hit, 0});
    visited.clear();
    visited.insert(hit);
    DAZEVIZER_TRY_VOID(collect(hit, 0));
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const auto [node, depth] = frontier[i];
      if (depth >= expand.max_depth) continue;
      for (const auto& step : graph::collect_steps(table, node, config)) {
        if (!visited.insert(step.to_id).second) continue;
        if (visits_left == 0) return std::unexpected(expand_visits_exceeded());
        --visits_left;
        frontier.emplace_back(step.to_id, depth + 1);
        DAZEVIZER_TRY_VOID(collect(step.to_id, depth + 1));
      }
    }
  }
  std::vector<std::uint64_t> ids(collected.begin(), collected.end());
  std::ranges::sort(ids);
  return ids;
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
    if (!find.filter.matches(payload.get())) return;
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
  for (const auto& [id, payload] : table.payloads()) {
    if (rows.size() >= row_cap) break;
    try_node(id, payload);
  }
  return rows;
}

template <class T>
Result<QueryRows<T>> execute_search(const SearchEntry& search, const IqlQuery& query,
                                    const storage::MemTable<T>& table, RowViews<T>& views, std::uint64_t row_cap) {
  const std::vector<T> vector = convert_query_vector<T>(search.vector);
  std::vector<SearchCandidate> candidates;
  for (const auto& entry : table.payloads()) {
    if (auto scored = score_search_candidate<T>(table, entry.first, vector)) candidates.push_back(*scored);
  }
  order_search_candidates(candidates);
  std::vector<std::uint64_t> ids = top_search_ids(candidates, search.top_k);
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
