// The direction of an edge traversal, shared by the graph walks and the query language's patterns.
#pragma once

#include <cstdint>

namespace dazevizer::graph {

// One byte; the declaration order is the stored value.
enum class TraversalDirection : std::uint8_t {
  Outgoing,  // from a node along its edges to their targets
  Incoming,  // from a node against the edges that point to it, to their sources
  Both,      // both of the above
};

}  // namespace dazevizer::graph
