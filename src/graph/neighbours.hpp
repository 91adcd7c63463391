// The neighbourhood walk: the nodes within a number of hops of one node along outgoing edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// Every node reachable from `start` in 1 .. depth hops along out-edges whose label passes `labels`
// (absent: every label; present: exactly those), once each, ordered by hop distance, then id. The
// start is never listed. An unknown start, depth 0 or an empty label list give an empty list.
// The caller holds the table's read lock. Cannot fail.
std::vector<std::uint64_t> walk_neighbourhood(const storage::MemTableBase& table, std::uint64_t start,
                                              std::uint64_t depth,
                                              const std::optional<std::vector<std::string>>& labels);

}  // namespace dazevizer::graph
