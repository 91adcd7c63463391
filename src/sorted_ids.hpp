// Ascending sort of node ids: the order of every answer whose caller sets none (the same writes give
// the same order in any process and after a reopen), and of each hop distance's run of a walk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dazevizer {

// Sorts `ids` ascending. A run already ascending is left as it is; other long runs take a byte-wise
// radix sort over the bytes the largest id uses, with `scratch` as its second buffer (resized as
// needed, its contents unspecified after); short runs use a comparison sort.
void sort_ids(std::span<std::uint64_t> ids, std::vector<std::uint64_t>& scratch);

}  // namespace dazevizer
