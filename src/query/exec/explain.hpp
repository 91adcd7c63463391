// EXPLAIN: how a read query would be answered, described from the query alone (and the table's node
// count) as one row binding "plan" to a pseudo-node whose payload is the plan object. Never fails.
#pragma once

#include <cstdint>

#include "json.hpp"
#include "query/ast.hpp"

namespace dazevizer::query {

// The plan object: entry, detail, candidate_strategy, predicate, return, optimizations, total_nodes,
// and limit, offset and order_by_count when the query gives them.
json::OwnedValue explain_plan(const IqlQuery& query, std::uint64_t total_nodes);

}  // namespace dazevizer::query
