// The beam loop shared by every beam search of the index, and the per-thread search scratch.
// Internal to the index.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "index/tarvik/tarvik.hpp"

namespace dazevizer::index {

// Heap entries pack (distance, node) so that integer order is pair order: distance first, then node.
inline std::uint64_t beam_key(std::uint32_t distance, std::uint32_t node) noexcept {
  return (static_cast<std::uint64_t>(distance) << 32) | node;
}
inline std::uint32_t key_distance(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t key_node(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }

// Storage of one beam search, reused from search to search.
struct BeamHeaps {
  std::vector<std::uint64_t> candidates;  // min-heap
  std::vector<std::uint64_t> results;     // max-heap: the farthest result on top
  std::vector<std::uint32_t> batch_nodes;
  std::vector<std::uint32_t> batch_distances;
};

// A visited set that clears only the words the last search touched.
struct SparseVisited {
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> touched;

  void reset_for(std::uint64_t node_count) {
    for (const std::uint32_t w : touched) words[w] = 0;
    touched.clear();
    const std::size_t need = (node_count + 63) / 64;
    if (words.size() < need) words.resize(need, 0);
  }
  // True when the node was not visited yet; marks it.
  bool mark(std::uint32_t node) {
    std::uint64_t& word = words[node >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (node & 63);
    if (word & bit) return false;
    if (word == 0) touched.push_back(node >> 6);
    word |= bit;
    return true;
  }
};

// Adapts a plain Bitset (cleared by the caller) to the beam loop.
struct BitsetVisited {
  Bitset& bits;
  bool mark(std::uint32_t node) {
    if (bits.test(node)) return false;
    bits.set(node);
    return true;
  }
};

// A re-ranked candidate: its exact score and node index.
struct ScoredNode {
  float score;
  std::uint32_t node;
};

// Candidates of the re-rank whose vectors are loading while an earlier one is scored: enough to keep
// the memory busy (2 to 8 measured alike, 1 clearly slower).
inline constexpr std::size_t kRerankAhead = 4;
// How far ahead of the fetched candidate its tombstone and slot are requested.
inline constexpr std::size_t kRerankLookupAhead = 16;
// How far ahead of the fetched candidate the caller's warm hint hears of its slot (requested earlier).
inline constexpr std::size_t kRerankWarmAhead = 8;

// A fetched candidate of the re-rank, waiting to be scored.
struct PendingVector {
  std::span<const float> vector;
  std::uint32_t node = 0;
};

// One thread's search state, reused from search to search so that a search allocates nothing once
// its arrays have grown: visited marks, heaps, the first walk's results when a query walks twice, the
// candidates to re-rank, their slots when the caller asks for them, and their re-scoring arrays, the
// re-rank's candidates in flight with a vector buffer each, and the re-rank list.
struct SearchScratch {
  SparseVisited visited;
  BeamHeaps heaps;
  std::vector<std::uint64_t> first_walk;
  std::vector<std::uint64_t> found;  // (raw distance, node) keys, ascending
  std::vector<std::uint64_t> candidate_slots;
  std::vector<std::uint32_t> rescore_nodes;
  std::vector<std::uint32_t> rescore_distances;
  std::array<PendingVector, kRerankAhead> pending;
  std::array<std::vector<float>, kRerankAhead> vector_buf;
  std::vector<ScoredNode> reranked;
  bool borrowed = false;
};

// Puts `key` in place of the top of the max-heap `heap`, which is larger than key, and sinks it: the same
// set as pushing key and popping the top, in one pass down instead of one up and one down.
inline void replace_farthest(std::vector<std::uint64_t>& heap, std::uint64_t key) noexcept {
  const std::size_t n = heap.size();
  std::size_t hole = 0;
  for (std::size_t child = 1; child < n; child = 2 * hole + 1) {
    if (child + 1 < n && heap[child + 1] > heap[child]) ++child;
    if (heap[child] <= key) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = key;
}

// No prefetch for layers whose lists are not flat rows.
inline void no_prefetch(std::uint32_t) noexcept {}

// The beam loop. `neighbors(node)` gives a node's neighbour span on the searched layer; `score(nodes,
// count, out)` computes the distances of a batch; `prefetch(node)` starts loading the list of the
// candidate that will be expanded next. Leaves the results in heaps.results, unsorted.
template <class Visited, class NeighborsFn, class ScoreFn, class PrefetchFn = decltype(&no_prefetch)>
void beam_loop(std::uint32_t entry, std::uint32_t entry_distance, std::uint64_t ef, Visited& visited,
               NeighborsFn&& neighbors, ScoreFn&& score, BeamHeaps& h, PrefetchFn&& prefetch = no_prefetch) {
  auto& cand = h.candidates;
  auto& res = h.results;
  cand.clear();
  res.clear();
  if (ef == 0) return;
  visited.mark(entry);
  cand.push_back(beam_key(entry_distance, entry));
  res.push_back(beam_key(entry_distance, entry));
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), std::greater<>{});
    const std::uint64_t c = cand.back();
    cand.pop_back();
    if (res.size() >= ef && key_distance(c) > key_distance(res.front())) break;
    if (!cand.empty()) prefetch(key_node(cand.front()));
    const std::span<const std::uint32_t> list = neighbors(key_node(c));
    h.batch_nodes.clear();
    for (const std::uint32_t x : list) {
      if (visited.mark(x)) h.batch_nodes.push_back(x);
    }
    if (h.batch_nodes.empty()) continue;
    h.batch_distances.resize(h.batch_nodes.size());
    score(h.batch_nodes.data(), h.batch_nodes.size(), h.batch_distances.data());
    for (std::size_t i = 0; i < h.batch_nodes.size(); ++i) {
      const std::uint32_t d = h.batch_distances[i];
      if (res.size() >= ef && d >= key_distance(res.front())) continue;
      const std::uint64_t k = beam_key(d, h.batch_nodes[i]);
      cand.push_back(k);
      std::push_heap(cand.begin(), cand.end(), std::greater<>{});
      if (res.size() < ef) {
        res.push_back(k);
        std::push_heap(res.begin(), res.end());
      } else {
        replace_farthest(res, k);
      }
    }
  }
}

// The results as pairs by ascending key, into `out`.
inline void sorted_results(std::vector<std::uint64_t>& keys, std::vector<ResultPair>& out) {
  std::sort(keys.begin(), keys.end());
  out.clear();
  out.reserve(keys.size());
  for (const std::uint64_t k : keys) out.push_back({static_cast<float>(key_distance(k)), key_node(k)});
}

inline std::vector<ResultPair> sorted_results(std::vector<std::uint64_t>& keys) {
  std::vector<ResultPair> out;
  sorted_results(keys, out);
  return out;
}

}  // namespace dazevizer::index
