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
  static Bq2Store& codes(Tarvik& index) { return index.bq_; }
};

}  // namespace dazevizer::index
