// Ascending sort of node ids for the walks, which order every hop distance's run of found ids.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dazevizer::graph {

// Sorts `ids` ascending. Long runs take a byte-wise radix sort over the bytes the largest id uses,
// with `scratch` as its second buffer (resized as needed, its contents unspecified after); short runs
// use a comparison sort.
void sort_ids(std::span<std::uint64_t> ids, std::vector<std::uint64_t>& scratch);

}  // namespace dazevizer::graph
