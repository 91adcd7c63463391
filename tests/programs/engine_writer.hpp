// What the engine_writer child writes, shared with the tests that check it.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"
#include "node.hpp"

namespace dazevizer::engine_writer {

inline constexpr std::uint64_t kDim = 8;
// Large enough that a kill often lands inside a record's write or sync.
inline constexpr std::size_t kPadBytes = 64 * 1024;

inline std::vector<float> vector_of(std::uint64_t n) {
  std::vector<float> v(kDim);
  for (std::uint64_t k = 0; k < kDim; ++k) v[k] = static_cast<float>(n) + 0.125f * static_cast<float>(k);
  return v;
}

inline json::Value payload_of(std::uint64_t n) {
  return json::Value{{"i", n}, {"pad", std::string(kPadBytes, 'x')}};
}

// One line naming everything a reader sees of a node, the same in the child and in the test.
inline std::string describe_node(const NodeView<float>& node) {
  std::string edges;
  for (const auto& edge : node.edges) edges += fmt::format(" {}:{}:{}", edge.target_id, edge.label, edge.weight);
  return fmt::format("node {} [{}] {}{}", node.id, fmt::join(node.vector, ","), node.payload->dump(), edges);
}

}  // namespace dazevizer::engine_writer
