// Test access to a Tarvik index's internals, for states no sequence of operations reaches cheaply
// (an exhausted node index space, a damaged row, codes without links).
#pragma once

#include <cstdint>
#include <span>

#include "index/tarvik/tarvik.hpp"

namespace dazevizer::index {

struct TarvikTestAccess {
  static void set_node_count(Tarvik& index, std::uint64_t n) { index.node_count_ = n; }
  static std::span<std::uint32_t> l0_row(Tarvik& index, std::uint32_t node) {
    return {index.layer0_.data() + node * index.stride_, static_cast<std::size_t>(index.stride_)};
  }
  // Appends the code of `v` as a node without links.
  static void push_code(Tarvik& index, std::span<const float> v) {
    index.bq_.push_from_vector(v);
    index.count_strong_bits(index.bq_.count() - 1);
  }
};

}  // namespace dazevizer::index
