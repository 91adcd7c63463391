// Plain records that cross subsystem borders: search hits, edges, whole-node views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"

namespace dazevizer {

struct SearchHit {
  std::uint64_t id = 0;
  float score = 0.0f;      // higher ranks first; its meaning depends on the producing stage
  // Null where the producing stage attaches none. Owned so that hits an allocation failure drops
  // take their payloads apart without allocating.
  json::OwnedValue payload;
};

// An edge label's byte limit: the main file stores a label's length in 16 bits.
inline constexpr std::size_t kMaxLabelBytes = 65535;

struct Edge {
  std::string label;
  std::uint64_t target_id = 0;
  float weight = 0.0f;  // always finite
  bool operator==(const Edge&) const = default;
};

struct IncomingEdge {
  std::string label;
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  float weight = 0.0f;
  bool operator==(const IncomingEdge&) const = default;
};

// A whole node assembled on request; the edge count is edges.size().
template <class T>
struct NodeView {
  std::uint64_t id = 0;
  std::vector<T> vector;
  json::OwnedValue payload;
  std::vector<Edge> edges;
};

}  // namespace dazevizer
