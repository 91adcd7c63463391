#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "index/tarvik/beam.hpp"
#include "index/tarvik/tarvik.hpp"
#include "vector/kernels.hpp"

namespace dazevizer::index {
namespace {

// One scratch per thread, reused by every search on it whatever index it searches.
thread_local SearchScratch t_scratch;

// Borrows the thread's scratch for one search. A search started while the thread's scratch is
// borrowed (from inside a candidate callback) gets a temporary scratch of its own instead of sharing it.
class ScratchLease {
 public:
  ScratchLease() {
    if (t_scratch.borrowed) {
      own_ = std::make_unique<SearchScratch>();
      scratch_ = own_.get();
    } else {
      t_scratch.borrowed = true;
      scratch_ = &t_scratch;
    }
  }
  ~ScratchLease() {
    if (!own_) t_scratch.borrowed = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& get() noexcept { return *scratch_; }

 private:
  std::unique_ptr<SearchScratch> own_;
  SearchScratch* scratch_ = nullptr;
};

// Replaces the navigation distances in the result keys by raw ones.
void rescore_raw(BqBatchDistance raw, const Bq2Store& codes, std::uint64_t dim, const Bq2QueryCode& query,
                 std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& nodes,
                 std::vector<std::uint32_t>& distances) {
  nodes.resize(keys.size());
  distances.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) nodes[i] = key_node(keys[i]);
  raw(query, codes, dim, nodes.data(), nodes.size(), distances.data());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = beam_key(distances[i], nodes[i]);
}

// Starts loading a candidate's vector into the second-level cache, while the ones before it are scored.
// Measured no slower than a first-level prefetch, and it leaves the first-level fill buffers to the loads
// of the vector being scored.
void prefetch_vector(std::span<const float> v) noexcept {
  const char* p = reinterpret_cast<const char*>(v.data());
  for (std::size_t at = 0; at < v.size_bytes(); at += 64) __builtin_prefetch(p + at, 0, 2);
}

// Whether `query` is the indicator of a set (multi-hot features, fingerprints): zeros and some elements
// of one positive value. A query without zeros is none.
bool is_indicator(std::span<const float> query) noexcept {
  float value = 0.0f;
  std::uint64_t ones = 0;
  for (const float x : query) {
    if (x == 0.0f) continue;
    if (!(x > 0.0f) || (value != 0.0f && x != value)) return false;
    value = x;
    ++ones;
  }
  return ones > 0 && ones < query.size();
}

// The scorer of one search: the 384 kernels on the 384 route, the active cosine otherwise.
class Scorer {
 public:
  Scorer(std::span<const float> query, bool route_384) : query_(query) {
    if (route_384) rerank_384_.emplace(query.data());
  }
  float operator()(std::span<const float> v) const noexcept {
    return rerank_384_ ? rerank_384_->score(v.data()) : vector::cosine_similarity_f32(query_, v);
  }

 private:
  std::span<const float> query_;
  std::optional<vector::Rerank384> rerank_384_;
};

}  // namespace

std::vector<ResultPair> Tarvik::beam_search_upper(const Bq2QueryCode& query, std::uint64_t layer, std::uint32_t entry,
                                                  std::uint64_t ef, Bitset& visited) const {
  if (layer == 0 || layer - 1 >= upper_.size()) return {};
  DAZEVIZER_INVARIANT(entry < node_count_, "Tarvik 节点索引越界");
  visited.clear();
  BitsetVisited marks{visited};
  BeamHeaps heaps;
  const auto& lists = upper_[layer - 1];
  beam_loop(
      entry, distance_to(query, entry), ef, marks,
      [&](std::uint32_t node) { return std::span<const std::uint32_t>(lists[node]); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) {
        kernels_.raw_batch(query, bq_, dim_, nodes, n, out);
      },
      heaps);
  return sorted_results(heaps.results);
}

std::vector<ResultPair> Tarvik::beam_search_l0(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                               Bitset& visited) const {
  DAZEVIZER_INVARIANT(entry < node_count_, "Tarvik 节点索引越界");
  visited.clear();
  BitsetVisited marks{visited};
  BeamHeaps heaps;
  heaps.candidates.reserve(2 * std::min(ef, node_count_));
  heaps.results.reserve(std::min(ef, node_count_) + 1);
  const BqBatchDistance cheap = kernels_.cheap_batch;
  std::uint32_t entry_distance = 0;
  cheap(query, bq_, dim_, &entry, 1, &entry_distance);
  beam_loop(
      entry, entry_distance, ef, marks, [&](std::uint32_t node) { return l0_neighbors(node); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) { cheap(query, bq_, dim_, nodes, n, out); },
      heaps);
  std::vector<std::uint32_t> nodes, distances;
  rescore_raw(kernels_.raw_batch, bq_, dim_, query, heaps.results, nodes, distances);
  return sorted_results(heaps.results);
}

void Tarvik::beam_search_l0_scratch(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                    BqBatchDistance navigate, SearchScratch& scratch) const {
  DAZEVIZER_INVARIANT(entry < node_count_, "Tarvik 节点索引越界");
  scratch.visited.reset_for(node_count_);
  scratch.heaps.candidates.reserve(2 * ef);
  scratch.heaps.results.reserve(ef + 1);
  std::uint32_t entry_distance = 0;
  navigate(query, bq_, dim_, &entry, 1, &entry_distance);
  beam_loop(
      entry, entry_distance, ef, scratch.visited, [&](std::uint32_t node) { return l0_neighbors(node); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) { navigate(query, bq_, dim_, nodes, n, out); },
      scratch.heaps, [&](std::uint32_t node) { prefetch_l0_row(node); });
  // A walk by the raw distance has its results' raw distances already.
  if (navigate != kernels_.raw_batch) {
    rescore_raw(kernels_.raw_batch, bq_, dim_, query, scratch.heaps.results, scratch.rescore_nodes,
                scratch.rescore_distances);
  }
  std::sort(scratch.heaps.results.begin(), scratch.heaps.results.end());
}

void Tarvik::walk_layer0(const Bq2QueryCode& code, std::uint32_t entry, std::uint64_t ef, bool indicator,
                         SearchScratch& scratch) const {
  beam_search_l0_scratch(code, entry, ef, kernels_.cheap_batch, scratch);
  std::vector<std::uint64_t>& found = scratch.found;
  if (!indicator) {
    found.swap(scratch.heaps.results);
    return;
  }
  // Which distance leads an indicator to its nearest rows depends on the rows and on the query alike:
  // the cheap one counts a shared zero as much as a shared one, the raw one weighs how each row leans
  // where the query is zero and how strongly negative it is. No rule over the rows' totals picked the
  // better walk in every case measured, so such a query walks both ways and the union of the two
  // walks' candidates is re-ranked.
  // Both lists hold (raw distance, node) keys in order, so a node found twice merges into one.
  scratch.first_walk.swap(scratch.heaps.results);
  beam_search_l0_scratch(code, entry, ef, kernels_.raw_batch, scratch);
  const std::vector<std::uint64_t>& cheap = scratch.first_walk;
  const std::vector<std::uint64_t>& raw = scratch.heaps.results;
  found.clear();
  found.reserve(cheap.size() + raw.size());
  std::set_union(cheap.begin(), cheap.end(), raw.begin(), raw.end(), std::back_inserter(found));
}

void Tarvik::rerank(std::span<const float> query, CandidateFn candidate, const CandidateWarmFn* warm,
                    SearchScratch& scratch) const {
  const Scorer score(query, dim_ == 384 && vector::route_384_allowed());
  const std::vector<std::uint64_t>& found = scratch.found;
  std::vector<ScoredNode>& reranked = scratch.reranked;
  reranked.clear();
  reranked.reserve(found.size());
  // Reading the vectors is the re-rank's whole cost, so kRerankAhead live candidates are in flight at
  // once (each in its own buffer, kept until it is scored), and the tombstone and slot of a result are
  // requested further ahead still. Candidates are fetched and scored in the order of `found`.
  std::array<PendingVector, kRerankAhead>& ring = scratch.pending;
  std::size_t next = 0;
  const auto fetch_into = [&](std::size_t at) {
    for (; next < found.size(); ++next) {
      if (next + kRerankLookupAhead < found.size()) {
        const std::uint32_t later = key_node(found[next + kRerankLookupAhead]);
        __builtin_prefetch(&tombstones_[later]);
        __builtin_prefetch(&slots_[later]);
      }
      if (warm != nullptr && next + kRerankWarmAhead < found.size()) {
        const std::uint32_t soon = key_node(found[next + kRerankWarmAhead]);
        if (tombstones_[soon] == 0) (*warm)(slots_[soon]);
      }
      const std::uint32_t j = key_node(found[next]);
      if (tombstones_[j] != 0) continue;
      const std::span<const float> v = candidate(slots_[j], scratch.vector_buf[at]);
      if (v.size() != dim_) continue;
      ++next;
      prefetch_vector(v);
      ring[at] = {v, j};
      return true;
    }
    return false;
  };
  std::size_t in_flight = 0;
  while (in_flight < kRerankAhead && fetch_into(in_flight)) ++in_flight;
  for (std::size_t at = 0; in_flight > 0; at = (at + 1) % kRerankAhead) {
    reranked.push_back({score(ring[at].vector), ring[at].node});
    if (!fetch_into(at)) --in_flight;
  }
}

void Tarvik::collect_candidate_slots(SearchScratch& scratch) const {
  std::vector<std::uint64_t>& slots = scratch.candidate_slots;
  slots.clear();
  slots.reserve(scratch.found.size());
  for (const std::uint64_t key : scratch.found) {
    const std::uint32_t node = key_node(key);
    if (tombstones_[node] == 0) slots.push_back(slots_[node]);
  }
}

void Tarvik::search_with(std::span<const float> query, std::uint64_t k, CandidateFn candidate,
                         const CandidateWarmFn* warm, const CandidateSlotsFn* before_rerank,
                         std::vector<TarvikHit>& out) const {
  out.clear();
  if (node_count_ == 0) return;
  DAZEVIZER_INVARIANT(query.size() == dim_, "Tarvik 查询向量维度不符");
  const Bq2QueryCode code = Bq2QueryCode::from_vector(query);
  const std::uint32_t ep = greedy_descend(code, entry_point_, max_level_, 1);
  // A caller's k never sizes anything on its own: both figures are capped by what exists.
  const std::uint64_t ef = std::min(saturating_mul(8, k), node_count_);
  const std::uint64_t keep = saturating_mul(2, k);

  ScratchLease lease;
  SearchScratch& scratch = lease.get();
  walk_layer0(code, ep, ef, is_indicator(query), scratch);
  if (before_rerank != nullptr) {
    collect_candidate_slots(scratch);
    (*before_rerank)(scratch.candidate_slots);
  }
  rerank(query, candidate, warm, scratch);
  std::vector<ScoredNode>& reranked = scratch.reranked;
  std::sort(reranked.begin(), reranked.end(),
            [](const ScoredNode& a, const ScoredNode& b) { return score_before(a.score, b.score); });
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(keep, reranked.size()));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({ids_[reranked[i].node], reranked[i].score});
}

void Tarvik::search(std::span<const float> query, std::uint64_t k, CandidateFn candidate, CandidateWarmFn warm,
                    CandidateSlotsFn before_rerank, std::vector<TarvikHit>& out) const {
  search_with(query, k, candidate, &warm, &before_rerank, out);
}

void Tarvik::search(std::span<const float> query, std::uint64_t k, CandidateFn candidate, CandidateWarmFn warm,
                    std::vector<TarvikHit>& out) const {
  search_with(query, k, candidate, &warm, nullptr, out);
}

void Tarvik::search(std::span<const float> query, std::uint64_t k, CandidateFn candidate,
                    std::vector<TarvikHit>& out) const {
  search_with(query, k, candidate, nullptr, nullptr, out);
}

std::vector<TarvikHit> Tarvik::search(std::span<const float> query, std::uint64_t k, CandidateFn candidate) const {
  std::vector<TarvikHit> out;
  search(query, k, candidate, out);
  return out;
}

}  // namespace dazevizer::index
