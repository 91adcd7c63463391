// Starts loading a node's edge list that a walk will reach a few nodes later: the lists lie scattered
// over the heap, and waiting for each one in turn dominates a large walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// How many nodes ahead of the one being expanded a walk prefetches.
inline constexpr std::size_t kPrefetchAhead = 8;

inline void prefetch_edges(const storage::MemTableBase& table, std::uint64_t node) {
  constexpr std::size_t kMaxLines = 16;
  const std::span<const Edge> edges = table.edges_from(node).stored();
  const char* line = reinterpret_cast<const char*>(edges.data());
  const std::size_t lines = std::min(kMaxLines, (edges.size_bytes() + 63) / 64);
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(line + 64 * i);
}

}  // namespace dazevizer::graph
