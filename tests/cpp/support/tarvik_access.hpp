// Test access to a Tarvik index's internals, for states no sequence of operations reaches cheaply
// (an exhausted node index space, a damaged row, codes without links), and a search by one walk alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "index/tarvik/beam.hpp"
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
  // Tarvik::search with a layer-0 walk by the raw code distance alone, whatever the query.
  static std::vector<TarvikHit> search_by_raw_walk(const Tarvik& index, std::span<const float> query, std::uint64_t k,
                                                   CandidateFn candidate) {
    const Bq2QueryCode code = Bq2QueryCode::from_vector(query);
    const std::uint32_t ep = index.greedy_descend(code, index.entry_point_, index.max_level_, 1);
    SearchScratch scratch;
    index.beam_search_l0_scratch(code, ep, std::min(8 * k, index.node_count_), index.kernels_.raw_batch, scratch);
    scratch.found.swap(scratch.heaps.results);
    index.rerank(query, candidate, nullptr, scratch);
    std::sort(scratch.reranked.begin(), scratch.reranked.end(),
              [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
    std::vector<TarvikHit> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(2 * k, scratch.reranked.size()); ++i) {
      out.push_back({index.ids_[scratch.reranked[i].node], scratch.reranked[i].score});
    }
    return out;
  }
};

}  // namespace dazevizer::index
