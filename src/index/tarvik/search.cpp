#include <algorithm>
#include <limits>
#include <optional>

#include "index/tarvik/beam.hpp"
#include "index/tarvik/tarvik.hpp"
#include "vector/kernels.hpp"

namespace dazevizer::index {
namespace {

// One scratch per thread, reused by every search on it whatever index it searches.
thread_local SearchScratch t_scratch;

// Borrows the thread's scratch for one search; a nested borrow is a broken invariant.
class ScratchLease {
 public:
  ScratchLease() : scratch_(t_scratch) {
    DAZEVIZER_INVARIANT(!scratch_.borrowed, "Tarvik 线程检索暂存区被重复借用");
    scratch_.borrowed = true;
  }
  ~ScratchLease() { scratch_.borrowed = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& get() noexcept { return scratch_; }

 private:
  SearchScratch& scratch_;
};

// Replaces the cheap distances of the results by raw ones and sorts by them.
std::vector<ResultPair> rescore_raw(const Tarvik& index, const Bq2QueryCode& query, std::vector<std::uint64_t>& keys) {
  const BqBatchDistance raw = bq_raw_batch(index.dim);
  std::vector<std::uint32_t> nodes(keys.size()), distances(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) nodes[i] = key_node(keys[i]);
  raw(query, index.bq, index.dim, nodes.data(), nodes.size(), distances.data());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = beam_key(distances[i], nodes[i]);
  return sorted_results(keys);
}

}  // namespace

std::vector<ResultPair> Tarvik::beam_search_upper(const Bq2QueryCode& query, std::uint64_t layer, std::uint32_t entry,
                                                  std::uint64_t ef, Bitset& visited) const {
  if (layer == 0 || layer - 1 >= upper.size()) return {};
  DAZEVIZER_INVARIANT(entry < node_count, "Tarvik 节点索引越界");
  visited.clear();
  BitsetVisited marks{visited};
  BeamHeaps heaps;
  const auto& lists = upper[layer - 1];
  const BqBatchDistance raw = bq_raw_batch(dim);
  beam_loop(
      entry, distance_to(query, entry), ef, marks,
      [&](std::uint32_t node) { return std::span<const std::uint32_t>(lists[node]); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) { raw(query, bq, dim, nodes, n, out); },
      heaps);
  return sorted_results(heaps.results);
}

std::vector<ResultPair> Tarvik::beam_search_l0(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                               Bitset& visited) const {
  DAZEVIZER_INVARIANT(entry < node_count, "Tarvik 节点索引越界");
  visited.clear();
  BitsetVisited marks{visited};
  BeamHeaps heaps;
  heaps.candidates.reserve(2 * std::min(ef, node_count));
  heaps.results.reserve(std::min(ef, node_count) + 1);
  const BqBatchDistance cheap = bq_cheap_batch(dim, dim == 384 && bq_use_384_path());
  std::uint32_t entry_distance = 0;
  cheap(query, bq, dim, &entry, 1, &entry_distance);
  beam_loop(
      entry, entry_distance, ef, marks, [&](std::uint32_t node) { return l0_neighbors(node); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) { cheap(query, bq, dim, nodes, n, out); },
      heaps);
  return rescore_raw(*this, query, heaps.results);
}

std::vector<ResultPair> Tarvik::l0_search_with(BqBatchDistance cheap, const Bq2QueryCode& query, std::uint32_t entry,
                                               std::uint64_t ef, SearchScratch& scratch) const {
  DAZEVIZER_INVARIANT(entry < node_count, "Tarvik 节点索引越界");
  scratch.visited.reset_for(node_count);
  scratch.heaps.candidates.reserve(2 * ef);
  scratch.heaps.results.reserve(ef + 1);
  std::uint32_t entry_distance = 0;
  cheap(query, bq, dim, &entry, 1, &entry_distance);
  beam_loop(
      entry, entry_distance, ef, scratch.visited, [&](std::uint32_t node) { return l0_neighbors(node); },
      [&](const std::uint32_t* nodes, std::size_t n, std::uint32_t* out) { cheap(query, bq, dim, nodes, n, out); },
      scratch.heaps, [&](std::uint32_t node) { prefetch_l0_row(node); });
  return rescore_raw(*this, query, scratch.heaps.results);
}

std::vector<ResultPair> Tarvik::beam_search_l0_384(const Bq2QueryCode& query, std::uint32_t entry, std::uint64_t ef,
                                                   SearchScratch& scratch) const {
  return l0_search_with(bq_cheap_batch(384, true), query, entry, ef, scratch);
}

std::vector<TarvikHit> Tarvik::search(std::span<const float> query, std::uint64_t k, CandidateFn candidate) const {
  if (node_count == 0) return {};
  DAZEVIZER_INVARIANT(query.size() == dim, "Tarvik 查询向量维度不符");
  const Bq2QueryCode code = Bq2QueryCode::from_vector(query);
  const std::uint32_t ep = greedy_descend(code, entry_point, max_level, 1);
  // A caller's k never sizes anything on its own: both figures are capped by what exists.
  const std::uint64_t ef = std::min(saturating_mul(8, k), node_count);
  const std::uint64_t keep = saturating_mul(2, k);

  ScratchLease lease;
  SearchScratch& scratch = lease.get();
  const bool path_384 = dim == 384 && bq_use_384_path();
  const std::vector<ResultPair> found =
      path_384 ? beam_search_l0_384(code, ep, ef, scratch) : l0_search_with(bq_cheap_batch(dim, false), code, ep, ef, scratch);

  std::vector<ScoredNode>& reranked = scratch.reranked;
  reranked.clear();
  std::vector<float>& buffer = scratch.vector_buf;
  std::optional<vector::Rerank384> rerank_384;
  if (path_384) rerank_384.emplace(query.data());
  for (const ResultPair& r : found) {
    const std::uint32_t j = r.node;
    if (tombstones[j] != 0) continue;
    if (!candidate(slots[j], buffer)) continue;
    if (buffer.size() != dim) continue;
    const float score = path_384 ? rerank_384->score(buffer.data()) : vector::cosine_similarity_f32(query, buffer);
    reranked.push_back({score, j});
  }
  std::sort(reranked.begin(), reranked.end(),
            [](const ScoredNode& a, const ScoredNode& b) { return score_before(a.score, b.score); });
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(keep, reranked.size()));
  std::vector<TarvikHit> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({ids[reranked[i].node], reranked[i].score});
  return out;
}

}  // namespace dazevizer::index
