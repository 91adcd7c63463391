/*
 * Builds the EXPLAIN plan as a JSON object from the parsed query alone. describe_entry gives the
 * entry's name, a detail text and a candidate strategy. add_optimizations then reads that strategy
 * text, together with the RETURN items, LIMIT and RANK, to list the optimizations. explain_plan
 * puts the entry's fields, WHERE and RETURN texts, the node count and any paging or ORDER BY size
 * into the object.
 */
#include "query/exec/explain.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <variant>

#include "query/analysis.hpp"
#include "query/explain_text.hpp"

namespace dazevizer::query {

namespace {

// Both texts also act as markers: add_optimizations matches them by equality and by prefix, so any
// change to them must keep the two places in step.
constexpr std::string_view kIdShortcut = "id_shortcut O(1)";
constexpr std::string_view kLabelPushdown = "label_index pushdown";

struct EntryText {
  std::string entry;
  std::string detail;
  std::string strategy;
};

std::string match_strategy(const IqlPattern& pattern) {
  // The first node's inline filter is checked first. Example: (a {id: 5})-[:KNOWS]->(b) reports
  // the id shortcut, not label pushdown, though its first edge is labelled.
  if (const auto& filter = pattern.nodes.front().filter) {
    return extract_id_from_filter(*filter) ? std::string(kIdShortcut) : "filter_scan (with inline filter)";
  }
  if (!pattern.edges.empty() && !pattern.edges.front().labels.empty()) {
    return fmt::format("{} (labels: [{}])", kLabelPushdown, fmt::join(pattern.edges.front().labels, ", "));
  }
  return "full_scan O(N)";
}

EntryText describe_entry(const QueryEntry& entry) {
  if (const auto* match = std::get_if<MatchEntry>(&entry)) {
    return {"MATCH", format_pattern_detail(match->pattern), match_strategy(match->pattern)};
  }
  if (const auto* optional = std::get_if<OptionalMatchEntry>(&entry)) {
    return {"OPTIONAL MATCH", format_pattern_detail(optional->pattern), match_strategy(optional->pattern)};
  }
  if (const auto* find = std::get_if<FindEntry>(&entry)) return {"FIND", find->filter.to_string(), "full_scan"};
  const auto& search = std::get<SearchEntry>(entry);
  return {"SEARCH", fmt::format("TOP {}{}", search.top_k, search.expand ? " + EXPAND" : ""), "vector_index"};
}

// Appends to `list`, an array the caller owns: a failed append leaves it whole for the caller to drop.
void add_optimizations(const IqlQuery& query, const std::string& strategy, json::Value& list) {
  if (strategy == kIdShortcut) list.push_back("ID O(1) shortcut");
  if (strategy.starts_with(kLabelPushdown)) list.push_back("label index pushdown");
  if (const auto* exprs = std::get_if<ReturnExprs>(&query.return_clause)) {
    const auto& items = exprs->items;
    if (!get_prunable_vars(items).empty()) list.push_back("projection pruning");
    if (std::ranges::any_of(items, [](const ReturnExpr& i) { return i.distinct; })) list.push_back("DISTINCT dedup");
    if (std::ranges::any_of(items, [](const ReturnExpr& i) { return std::holds_alternative<Aggregate>(i.kind); })) {
      list.push_back("aggregation");
    }
  }
  if (query.limit) list.push_back("LIMIT early termination");
  if (query.rank) list.push_back("GraphFirst exact anchor ranking");
}

}  // namespace

json::OwnedValue explain_plan(const IqlQuery& query, std::uint64_t total_nodes) {
  EntryText entry = describe_entry(query.entry);
  json::OwnedValue owned = json::Value::object();
  json::Value& plan = *owned;
  // The array is filled in place inside the plan, so there is no separate list to move in
  // afterwards.
  json::Value& optimizations = plan["optimizations"];
  optimizations = json::Value::array();
  add_optimizations(query, entry.strategy, optimizations);
  plan["entry"] = std::move(entry.entry);
  plan["detail"] = std::move(entry.detail);
  plan["candidate_strategy"] = std::move(entry.strategy);
  // "none" stands for a query without WHERE.
  plan["predicate"] = query.where_clause ? debug_string(*query.where_clause) : std::string("none");
  plan["return"] = format_return_clause(query.return_clause);
  plan["total_nodes"] = total_nodes;
  // limit, offset and order_by_count appear only when the query gives them; the size is cast to
  // uint64 for the JSON value.
  if (query.limit) plan["limit"] = *query.limit;
  if (query.offset) plan["offset"] = *query.offset;
  if (!query.order_by.empty()) plan["order_by_count"] = static_cast<std::uint64_t>(query.order_by.size());
  return owned;
}

}  // namespace dazevizer::query
