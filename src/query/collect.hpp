// The element that COLLECT(x) adds to its list for one row of a group.
#pragma once

#include <cstdint>
#include <optional>

#include "json.hpp"
#include "query/ast.hpp"

namespace dazevizer::query {

// The node a row binds to the item's variable (item_variable of the inner kind), as the executor
// hands it over; `payload` may be null for a node without one.
struct BoundNode {
  std::uint64_t id;
  const json::Value* payload;
};

// COLLECT(v): the bound node's id as an unsigned JSON integer. COLLECT(v.f): a copy of the payload's
// top-level member f, whatever its JSON type (null included; "id" has no special meaning). Nothing
// when the variable is unbound, the payload is not an object or lacks the member.
std::optional<json::OwnedValue> collect_element(const AggregateInner& inner, std::optional<BoundNode> bound);

}  // namespace dazevizer::query
