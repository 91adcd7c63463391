// Tarvik: the approximate nearest-neighbour index, a layered proximity graph over two-bit codes.
//
// Layer 0 holds every node index in fixed-width rows; upper layers hold growable lists. Graph walks
// compare codes only; the query-time search re-ranks its candidates with exact cosines of vectors that
// the caller supplies. The index holds no vectors and has no lock: its owner guards it (writes
// exclusive, searches shared). Fields are public: the search, bulk build and sidecar use them directly.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "numeric.hpp"
#include "index/bq.hpp"
#include "index/tarvik/sidecar_format.hpp"

namespace dazevizer::storage::fs {
class FileSystem;
}

namespace dazevizer::index {

// The empty cell of a layer-0 row; also why no node index may reach this value.
inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
// 48 words of 64 bits per plane: every code fits one Bq2QueryCode.
inline constexpr std::uint64_t kTarvikMaxDim = 3072;

struct TarvikParams {
  std::uint64_t m = 16;  // upper-layer degree bound; at least 2 (the level draw divides by ln m)
  std::uint64_t ef_construction = 128;
  float alpha = 1.2f;
};

struct TarvikStats {
  std::uint64_t node_count = 0;
  std::uint64_t max_level = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t change_count = 0;
  double avg_degree_l0 = 0.0;
};

// Bit b is bit b % 64 of word b / 64.
struct Bitset {
  std::vector<std::uint64_t> words;
  std::uint64_t len = 0;

  static Bitset with_bits(std::uint64_t n) { return Bitset{std::vector<std::uint64_t>((n + 63) / 64, 0), n}; }
  // Grows to n bits (new bits clear); never shrinks.
  void grow(std::uint64_t n);
  void clear() noexcept { std::fill(words.begin(), words.end(), 0); }
  bool test(std::uint32_t b) const noexcept { return (words[b >> 6] >> (b & 63)) & 1; }
  void set(std::uint32_t b) noexcept { words[b >> 6] |= std::uint64_t{1} << (b & 63); }
};

// A beam-search result: a code distance (a whole number, never NaN) and a node index.
struct ResultPair {
  float distance;
  std::uint32_t node;
};

// One search answer: the node's id and its exact cosine score.
struct TarvikHit {
  std::uint64_t id;
  float score;
};

// The caller's candidate callback: given a vector-pool slot, fills the buffer with the node's vector as
// 32-bit floats and returns true when the node may be returned by this search; false otherwise.
using CandidateFn = absl::FunctionRef<bool(std::uint64_t slot, std::vector<float>& buffer)>;

// (raw distance, node index) candidate of the neighbour selection.
struct Candidate {
  std::uint32_t distance;
  std::uint32_t node;
};

struct SearchScratch;

struct Tarvik {
  Bq2Store bq;
  std::vector<std::uint32_t> layer0;  // node_count rows of `stride` cells: degree, neighbours, kEmptySlot...
  std::uint64_t stride = 0;           // 4 * m + 1 = 2 * m0 + 1
  std::vector<std::vector<std::vector<std::uint32_t>>> upper;  // upper[l - 1] is layer l, one list per node
  std::vector<std::uint8_t> levels;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> slots;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> id_map;  // id -> newest node index
  std::vector<std::uint8_t> tombstones;
  Bitset node_bits;
  std::uint64_t dim = 0;
  std::uint64_t node_count = 0;
  std::uint64_t m = 0;
  std::uint64_t m0 = 0;
  std::uint64_t ef_construction = 0;
  double ml = 0.0;
  std::uint64_t max_level = 0;
  std::uint64_t change_count = 0;
  float alpha = 0.0f;
  std::uint32_t entry_point = 0;

  // An empty index. dim <= 3072 and m >= 2 are invariants of every caller.
  Tarvik(std::uint64_t dim, TarvikParams params);

  // Adds `v` (dim floats) as a new node index and links it. `seed` is the caller's level seed, advanced.
  // Refused with InvalidInput, changing nothing, when the next node index would be kEmptySlot.
  Result<void> insert(std::span<const float> v, std::uint64_t id, std::uint64_t slot, std::uint64_t& seed);
  // Tombstones the id's current node index; unknown ids and repeated deletes change nothing.
  void soft_delete(std::uint64_t id);
  TarvikStats stats() const;

  // Alpha-occlusion selection of at most `bound` neighbours of q from candidates in ascending distance;
  // fills up with the nearest rejected ones. Never selects q.
  std::vector<std::uint32_t> vamana_select(std::uint32_t q, std::span<const Candidate> candidates,
                                           std::uint64_t bound, float alpha, std::uint64_t dim) const;

  // Beam search of one upper layer by raw distance; empty for layer 0 or a missing layer.
  std::vector<ResultPair> beam_search_upper(const Bq2QueryCode& query, std::uint64_t layer, std::uint32_t entry,
                                            std::uint64_t ef, Bitset& visited) const;
  // Layer-0 beam search navigating by cheap distance; results by ascending raw distance, at most ef.
  std::vector<ResultPair> beam_search_l0(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                         Bitset& visited) const;
  // The same on the 384-dimension path over a thread's reusable scratch.
  std::vector<ResultPair> beam_search_l0_384(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                             SearchScratch& scratch) const;

  // Query-time search: at most 2 * k (id, cosine) pairs, best first (NaN scores last). `query` has dim
  // floats. k is the caller's candidate count; 8 * k and 2 * k saturate and are capped by node_count.
  // Thread-safe against other searches; the callback must not start another search.
  std::vector<TarvikHit> search(std::span<const float> query, std::uint64_t k, CandidateFn candidate) const;

  // Rebuilds the index from n already encoded codes (parallel, single layer). n = 0 leaves it as it was.
  void batch_build_from_store(std::vector<std::uint64_t> ids, std::vector<std::uint64_t> slots, Bq2Store store);
  // Encodes n vectors (n * dim floats, node after node) and rebuilds from them; with n = 0 the index is
  // left empty. Runs the row check when "ILVAREN_BQ_VAMANA_VALIDATE" is "1". Refuses dim 0.
  Result<void> batch_build_experimental_v2(std::span<const float> vectors, std::span<const std::uint64_t> ids,
                                           std::span<const std::uint64_t> slots);

  // Writes the sidecar through `path` minus its extension plus "tarvik.tmp", synced, renamed over `path`.
  Result<void> save_to_file(storage::fs::FileSystem& fs, const std::string& path) const;
  // Maps and validates a sidecar; a damaged file gives CorruptedFile with the exact reason.
  static Result<Tarvik> load_from_file(storage::fs::FileSystem& fs, const std::string& path);
  static Result<Tarvik> load_from_bytes(std::span<const std::byte> bytes);
  // Streams the sidecar encoding to `sink` through an 8 KiB buffer; the sink's first error stops it.
  Result<void> write_sidecar(const sidecar::Sink& sink) const;

  // The raw distance of two stored codes.
  std::uint32_t distance(std::uint32_t a, std::uint32_t b) const noexcept;
  std::uint32_t distance_to(const Bq2QueryCode& query, std::uint32_t node) const noexcept;
  // Cells 1..degree of a layer-0 row (degree capped at stride - 1).
  std::span<const std::uint32_t> l0_neighbors(std::uint32_t node) const noexcept {
    const std::uint32_t* row = layer0.data() + node * stride;
    return {row + 1, static_cast<std::size_t>(std::min<std::uint64_t>(row[0], stride - 1))};
  }
  // Starts loading a layer-0 row: its degree and up to m0 neighbours.
  void prefetch_l0_row(std::uint32_t node) const noexcept {
    const char* row = reinterpret_cast<const char*>(layer0.data() + node * stride);
    for (std::uint64_t at = 0; at < 4 * (m0 + 1); at += 64) __builtin_prefetch(row + at);
  }
  // Writes a layer-0 row: degree min(stride - 1, n), the nodes, then kEmptySlot.
  void write_l0_row(std::uint32_t node, std::span<const std::uint32_t> neighbors);

 private:
  Tarvik() = default;
  void link_node(std::uint32_t i, const Bq2QueryCode& q, std::uint64_t level);
  void reprune(std::uint32_t s, std::uint32_t i, std::uint64_t layer);
  std::vector<ResultPair> l0_search_with(BqBatchDistance cheap, const Bq2QueryCode& query, std::uint32_t entry,
                                         std::uint64_t ef, SearchScratch& scratch) const;
  std::uint32_t greedy_descend(const Bq2QueryCode& query, std::uint32_t ep, std::uint64_t top,
                               std::uint64_t bottom) const;
};

// The level of the next node from a 64-bit seed, which is advanced: geometric with ratio 1 / m.
std::uint64_t tarvik_draw_level(std::uint64_t& seed, double ml) noexcept;

}  // namespace dazevizer::index
