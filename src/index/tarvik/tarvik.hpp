// Tarvik: the approximate nearest-neighbour index, a layered proximity graph over two-bit codes.
//
// Layer 0 holds every node index in fixed-width rows; upper layers hold growable lists. Graph walks
// compare codes only; the query-time search re-ranks its candidates with exact cosines of vectors that
// the caller supplies. The index holds no vectors and has no lock: its owner guards it (writes
// exclusive, searches shared). It works on memory and bytes only: its owner moves the sidecar bytes
// to and from files.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "grow_safe_hash.hpp"
#include "numeric.hpp"
#include "index/bq.hpp"
#include "index/tarvik/sidecar_format.hpp"

namespace dazevizer::index {

// The empty cell of a layer-0 row; also why no node index may reach this value.
inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
// 48 words of 64 bits per plane: every code fits one Bq2QueryCode.
inline constexpr std::uint64_t kTarvikMaxDim = 3072;

// The construction parameters; the defaults are the ones every index of the system is built with.
struct TarvikParams {
  std::uint64_t m = 16;  // upper-layer degree bound; at least 2 (the level draw divides by ln m)
  std::uint64_t ef_construction = 128;
  float alpha = 1.0f;  // chosen by a sweep of 0.9 to 1.2 over clustered and embedding-like data
};

// The optional aids of a bulk build; all off unless the caller switches them on.
struct BulkBuildOptions {
  bool profile = false;        // print where the build's time went to standard error
  bool eager_prune = false;    // re-select a row at every reverse edge instead of when it is full
  bool validate_rows = false;  // check every layer-0 row afterwards (a broken row is an invariant failure)

  // The switches as the environment sets them now: "ILVAREN_BUILD_PROFILE", "ILVAREN_EAGER_PRUNE" and
  // "ILVAREN_BQ_VAMANA_VALIDATE", each on only when exactly "1".
  static BulkBuildOptions from_environment() noexcept;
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

// The caller's candidate callback: given a vector-pool slot, returns the node's vector as 32-bit floats
// when the node may be returned by this search, an empty span otherwise. The vector may be read in
// place (it must stay valid until the search returns) or converted into `buffer`, which the search
// owns and keeps unchanged until it has scored that vector.
using CandidateFn = absl::FunctionRef<std::span<const float>(std::uint64_t slot, std::vector<float>& buffer)>;
// The caller's hint, a few candidates before the candidate callback gets a slot: start the memory
// reads that call will make. Changes no result.
using CandidateWarmFn = absl::FunctionRef<void(std::uint64_t slot)>;
// The caller's look at every candidate slot the re-rank will offer the candidate callback (live nodes,
// in the order offered), once, before the first of them: work that callback would do one slot at a
// time may be done here for all of them at once. Changes no result by itself.
using CandidateSlotsFn = absl::FunctionRef<void(std::span<const std::uint64_t> slots)>;

// (link distance, node index) candidate of the neighbour selection.
struct Candidate {
  std::uint32_t distance;
  std::uint32_t node;
};

struct SearchScratch;
class BulkBuild;
class SidecarDecoder;
struct TarvikTestAccess;

class Tarvik {
 public:
  // An empty index. dim <= 3072 and m >= 2 are invariants of every caller.
  explicit Tarvik(std::uint64_t dim, TarvikParams params = {});

  // Adds `v` (dim floats) as a new node index and links it. `seed` is the caller's level seed, advanced.
  // Refused with InvalidInput, changing nothing, when the next node index would be kEmptySlot.
  Result<void> insert(std::span<const float> v, std::uint64_t id, std::uint64_t slot, std::uint64_t& seed);
  // Tombstones the id's current node index (one change); unknown ids and repeated deletes change nothing.
  void soft_delete(std::uint64_t id);
  // Counts one change the owner made since the index was built (an insert of a new node).
  void count_change() noexcept { ++change_count_; }
  TarvikStats stats() const;
  // stats().memory_bytes without the walk: O(upper layers), for callers that read it often.
  std::uint64_t memory_bytes() const noexcept;

  // Alpha-occlusion selection of at most `bound` neighbours of q from candidates in ascending link
  // distance (BqLinkDistance): a candidate c is taken unless an already selected s lies much closer
  // to it than q does (alpha * d(c, s) <= d(q, c)); then fills up with the nearest rejected ones. Never
  // selects q. Equal codes lie at distance 0, so one of them occludes the others.
  std::vector<std::uint32_t> vamana_select(std::uint32_t q, std::span<const Candidate> candidates,
                                           std::uint64_t bound, float alpha, std::uint64_t dim) const;
  // vamana_select's occlusion pass alone, without filling up.
  std::vector<std::uint32_t> occlusion_select(std::uint32_t q, std::span<const Candidate> candidates,
                                              std::uint64_t bound, float alpha, std::uint64_t dim) const;
  // Appends the nearest candidates `selected` lacks (never q) until it holds `bound`.
  static void fill_up(std::uint32_t q, std::span<const Candidate> candidates, std::uint64_t bound,
                      std::vector<std::uint32_t>& selected);

  // Query-time search: at most 2 * k (id, cosine) pairs, best first (NaN scores last), into `out`
  // (cleared first; its capacity is reused). `query` has dim floats. k is the caller's candidate count;
  // 8 * k and 2 * k saturate and are capped by node_count. Once the thread's scratch and `out` have
  // grown, a search allocates nothing. Thread-safe against other searches; the callback must not start
  // another search. `warm`, when given, hears of each candidate slot a little before `candidate` does;
  // `before_rerank`, when given, hears of them all before `candidate` hears of any.
  void search(std::span<const float> query, std::uint64_t k, CandidateFn candidate, CandidateWarmFn warm,
              CandidateSlotsFn before_rerank, std::vector<TarvikHit>& out) const;
  void search(std::span<const float> query, std::uint64_t k, CandidateFn candidate, CandidateWarmFn warm,
              std::vector<TarvikHit>& out) const;
  void search(std::span<const float> query, std::uint64_t k, CandidateFn candidate, std::vector<TarvikHit>& out) const;
  std::vector<TarvikHit> search(std::span<const float> query, std::uint64_t k, CandidateFn candidate) const;

  // Encodes n vectors (n * dim floats, node after node) and rebuilds the index from them as one layer,
  // in parallel; with n = 0 the index is left empty. Refuses dim 0. ids and slots hold n entries each.
  Result<void> batch_build_experimental_v2(std::span<const float> vectors, std::span<const std::uint64_t> ids,
                                           std::span<const std::uint64_t> slots, const BulkBuildOptions& options = {});
  // The same from codes already encoded (one per id, in id order; the store becomes the index's).
  // Needs no vectors, so a caller can copy codes under a lock and build after releasing it.
  Result<void> batch_build_from_store(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                                      Bq2Store codes, const BulkBuildOptions& options = {});

  // Streams the sidecar encoding to `sink` through an 8 KiB buffer; the sink's first error stops it.
  Result<void> write_sidecar(const sidecar::Sink& sink) const;
  // Validates sidecar bytes and rebuilds the index from them; a damaged input gives an I/O error of the
  // invalid-data kind (os_errno 0) with the exact reason as its text, never a crash or an allocation
  // of the sizes it claims.
  static Result<Tarvik> load_from_bytes(std::span<const std::byte> bytes);
  // As load_from_bytes without its "loaded" info event, for a caller that decodes before it knows
  // whether it will keep the index (it calls log_loaded when it does). Thread-safe.
  static Result<Tarvik> decode_sidecar(std::span<const std::byte> bytes);
  // The info event of an index loaded from its sidecar.
  void log_loaded() const;

  std::uint64_t dim() const noexcept { return dim_; }
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t change_count() const noexcept { return change_count_; }
  std::uint64_t max_level() const noexcept { return max_level_; }
  std::uint32_t entry_point() const noexcept { return entry_point_; }
  std::uint64_t m0() const noexcept { return m0_; }
  // Cells per layer-0 row: the degree, then room for 2 * m0 neighbours.
  std::uint64_t stride() const noexcept { return stride_; }
  // The level multiplier 1 / ln m.
  double ml() const noexcept { return ml_; }
  const Bq2Store& codes() const noexcept { return bq_; }
  // The id, vector-pool slot, level and tombstone of a node index below node_count.
  std::uint64_t id_of(std::uint32_t node) const noexcept { return ids_[node]; }
  std::uint64_t slot_of(std::uint32_t node) const noexcept { return slots_[node]; }
  std::uint8_t level_of(std::uint32_t node) const noexcept { return levels_[node]; }
  bool tombstoned(std::uint32_t node) const noexcept { return tombstones_[node] != 0; }
  // The newest node index of an id, if any.
  std::optional<std::uint32_t> node_of(std::uint64_t id) const;
  // Cells 1..degree of a layer-0 row (degree capped at stride - 1).
  std::span<const std::uint32_t> l0_neighbors(std::uint32_t node) const noexcept {
    const std::uint32_t* row = layer0_.data() + node * stride_;
    return {row + 1, static_cast<std::size_t>(std::min<std::uint64_t>(row[0], stride_ - 1))};
  }
  // The whole layer-0 row: the degree cell, then stride - 1 neighbour cells.
  std::span<const std::uint32_t> l0_row(std::uint32_t node) const noexcept {
    return {layer0_.data() + node * stride_, static_cast<std::size_t>(stride_)};
  }
  // A node's list on upper layer `layer` (1 .. max_level).
  std::span<const std::uint32_t> upper_neighbors(std::uint64_t layer, std::uint32_t node) const noexcept {
    return upper_[layer - 1][node];
  }
  std::uint64_t upper_layer_count() const noexcept { return upper_.size(); }

 private:
  friend class BulkBuild;
  friend class SidecarDecoder;
  friend struct TarvikTestAccess;

  Tarvik() = default;

  // The raw distance of two stored codes, and of a query code and a stored code.
  std::uint32_t distance(std::uint32_t a, std::uint32_t b) const noexcept;
  std::uint32_t distance_to(const Bq2QueryCode& query, std::uint32_t node) const noexcept;
  // The link distance of two stored codes, and of a query code and `count` stored codes (into out).
  // Neighbours are chosen by it; graph walks at query time navigate by the raw and cheap distances.
  std::uint32_t link_distance(std::uint32_t a, std::uint32_t b) const noexcept;
  void link_batch(const Bq2QueryCode& query, const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) const;
  // Counts the strong bits of the codes from node `first` on into strong_counts_; the codes before
  // `first` are counted already.
  void count_strong_bits(std::uint64_t first);
  // Adds v to node's layer-0 row when the row has a free cell; true when v is (now) in the row.
  bool append_l0_neighbor(std::uint32_t node, std::uint32_t v);
  // Starts loading a layer-0 row: its degree and up to m0 neighbours.
  void prefetch_l0_row(std::uint32_t node) const noexcept {
    const char* row = reinterpret_cast<const char*>(layer0_.data() + node * stride_);
    for (std::uint64_t at = 0; at < 4 * (m0_ + 1); at += 64) __builtin_prefetch(row + at);
  }
  // Writes a layer-0 row: degree min(stride - 1, n), the nodes, then kEmptySlot.
  void write_l0_row(std::uint32_t node, std::span<const std::uint32_t> neighbors);
  // Sets the parameters that follow from dim and m.
  void set_shape(std::uint64_t dim, std::uint64_t m, std::uint64_t m0);

  void link_node(std::uint32_t i, const Bq2QueryCode& q, std::uint64_t level);
  // Links the new node i back from its selected layer-0 neighbours so that every node reachable from
  // the entry before stays reachable, and i becomes so, with a row that holds it as its parent.
  void link_back_l0(std::uint32_t i, std::span<const std::uint32_t> selected);
  // Appends i to row s while it holds fewer than m0 + m0 / 8 neighbours; else re-selects it with i at m0,
  // keeping every node whose tree link it holds (beyond m0 only when those alone pass m0). True when the
  // row holds i.
  bool reprune_l0(std::uint32_t s, std::uint32_t i);
  // Sets parent_ to a breadth-first tree of the layer-0 rows from the entry.
  void link_tree();
  // Whether the tree reaches v: its parent's row leads to it, or it is the entry.
  bool in_tree(std::uint32_t v) const noexcept { return v == entry_point_ || parent_[v] != kEmptySlot; }
  void reprune_upper(std::uint32_t s, std::uint32_t i, std::uint64_t layer);

  // Beam search of one upper layer by raw distance; empty for layer 0 or a missing layer.
  std::vector<ResultPair> beam_search_upper(const Bq2QueryCode& query, std::uint64_t layer, std::uint32_t entry,
                                            std::uint64_t ef, Bitset& visited) const;
  // Layer-0 beam search navigating by cheap distance; results by ascending raw distance, at most ef.
  std::vector<ResultPair> beam_search_l0(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                         Bitset& visited) const;
  // The query-time layer-0 search over a thread's reusable scratch, navigating by `navigate`; results
  // as (raw distance, node) keys into scratch.heaps.results, ascending.
  void beam_search_l0_scratch(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                              BqBatchDistance navigate, SearchScratch& scratch) const;
  // The query-time layer-0 search: by the cheap distance, and for an indicator query by the raw distance
  // as well; the candidates (at most ef, or 2 * ef for an indicator) into scratch.found, ascending.
  void walk_layer0(const Bq2QueryCode& code, std::uint32_t entry, std::uint64_t ef, bool indicator,
                   SearchScratch& scratch) const;
  // The slots of scratch.found's live nodes, in its order, into scratch.candidate_slots.
  void collect_candidate_slots(SearchScratch& scratch) const;
  // search's body; `warm` and `before_rerank` may be null.
  void search_with(std::span<const float> query, std::uint64_t k, CandidateFn candidate, const CandidateWarmFn* warm,
                   const CandidateSlotsFn* before_rerank, std::vector<TarvikHit>& out) const;
  // Scores scratch.found by exact cosine into scratch.reranked, skipping tombstones and refusals.
  // `warm` may be null.
  void rerank(std::span<const float> query, CandidateFn candidate, const CandidateWarmFn* warm,
              SearchScratch& scratch) const;
  std::uint32_t greedy_descend(const Bq2QueryCode& query, std::uint32_t ep, std::uint64_t top,
                               std::uint64_t bottom) const;

  Bq2Store bq_;
  BqKernels kernels_;
  BqLinkDistance link_;
  IndexArray<std::uint16_t> strong_counts_;  // the strong bits of each node's code, for the link distance
  // A tree of layer-0 links from the entry: the node whose row holds each node's tree link (kEmptySlot for
  // the entry and for a node outside the tree: one the entry did not reach when the tree was set, as a
  // file saved by an earlier build can hold). An insert drops any other link freely, so every node the
  // tree reaches stays reachable and no other way in need be proven. Set after a bulk build or a load,
  // kept by inserts.
  IndexArray<std::uint32_t> parent_;
  IndexArray<std::uint32_t> layer0_;  // node_count rows of `stride` cells: degree, neighbours, kEmptySlot...
  std::vector<IndexArray<std::vector<std::uint32_t>>> upper_;  // upper_[l - 1] is layer l, one list per node
  std::uint64_t upper_cells_ = 0;  // entries over every list of upper_, kept with them for memory_bytes
  IndexArray<std::uint8_t> levels_;
  IndexArray<std::uint64_t> ids_;
  IndexArray<std::uint64_t> slots_;
  // id -> newest node index; an insert that runs out of memory leaves it whole, so the index can go
  GrowSafeHashMap<std::uint64_t, std::uint32_t, MappedAllocator<std::pair<const std::uint64_t, std::uint32_t>>> id_map_;
  IndexArray<std::uint8_t> tombstones_;
  std::uint64_t dim_ = 0;
  std::uint64_t node_count_ = 0;
  std::uint64_t m_ = 0;
  std::uint64_t m0_ = 0;
  std::uint64_t stride_ = 0;  // 2 * m0 + 1
  std::uint64_t ef_construction_ = 0;
  double ml_ = 0.0;
  std::uint64_t max_level_ = 0;
  std::uint64_t change_count_ = 0;
  float alpha_ = 0.0f;
  std::uint32_t entry_point_ = 0;
};

// The level of the next node from a 64-bit seed, which is advanced: geometric with ratio 1 / m.
std::uint64_t tarvik_draw_level(std::uint64_t& seed, double ml) noexcept;

}  // namespace dazevizer::index
