#include "graph/communities.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "graph/ordered_sums.hpp"
#include "sorted_ids.hpp"
#include "vector/vector.hpp"

namespace dazevizer::graph {

namespace {

constexpr std::uint32_t kNoLabel = std::numeric_limits<std::uint32_t>::max();

// The snapshot's out-edges by position: the edges of position p are targets[offsets[p] ..
// offsets[p + 1]), each target a position (targets outside node_ids are left out).
struct PositionGraph {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> targets;
  std::vector<float> weights;
};

// A node's position among the snapshot's ids, kNoLabel for another id: an array indexed by id where
// the ids are dense (its reads follow the ids, where a hash map's fall at random), a hash map
// otherwise.
class Positions {
 public:
  explicit Positions(std::span<const std::uint64_t> ids) {
    if (ids.empty()) return;
    const auto [low, high] = std::ranges::minmax(ids);
    first_ = low;
    if ((high - low) / 4 < ids.size()) {
      by_offset_.assign(high - low + 1, kNoLabel);
      for (std::size_t p = 0; p < ids.size(); ++p) by_offset_[ids[p] - first_] = static_cast<std::uint32_t>(p);
      return;
    }
    by_id_.reserve(ids.size());
    for (std::size_t p = 0; p < ids.size(); ++p) by_id_.emplace(ids[p], static_cast<std::uint32_t>(p));
  }

  std::uint32_t find(std::uint64_t id) const {
    if (!by_offset_.empty()) {
      return id < first_ || id - first_ >= by_offset_.size() ? kNoLabel : by_offset_[id - first_];
    }
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? kNoLabel : it->second;
  }

 private:
  std::uint64_t first_ = 0;
  std::vector<std::uint32_t> by_offset_;
  GrowSafeHashMap<std::uint64_t, std::uint32_t> by_id_;
};

PositionGraph by_position(const AdjacencySnapshot& snapshot) {
  const std::size_t n = snapshot.node_ids.size();
  const Positions position(snapshot.node_ids);
  // Each position's list, met in the adjacency map's own order, one pass through its memory.
  std::vector<const AdjacencySnapshot::EdgeList*> lists(n, nullptr);
  for (const auto& [id, list] : snapshot.adjacency) {
    if (const std::uint32_t p = position.find(id); p != kNoLabel) lists[p] = &list;
  }
  PositionGraph graph;
  graph.offsets.reserve(n + 1);
  graph.offsets.push_back(0);
  for (const AdjacencySnapshot::EdgeList* list : lists) {
    if (list != nullptr) {
      for (const auto& [target, weight] : *list) {
        const std::uint32_t at = position.find(target);
        if (at == kNoLabel) continue;
        graph.targets.push_back(at);
        graph.weights.push_back(weight);
      }
    }
    graph.offsets.push_back(graph.targets.size());
  }
  return graph;
}

// The label with the greatest total in a vote kept in the order labels were first met; among equal
// totals the one met last. A comparison involving NaN is not "greater", so the later entry wins it.
std::uint32_t winner(const std::vector<OrderedSums::Entry>& tally) {
  const OrderedSums::Entry* best = &tally.front();
  for (const OrderedSums::Entry& entry : tally) {
    if (!(best->sum > entry.sum)) best = &entry;
  }
  return best->key;
}

// Runs the passes; returns each position's final label.
std::vector<std::uint32_t> propagate(const PositionGraph& graph, std::size_t n, std::uint64_t max_iterations) {
  std::vector<std::uint32_t> label(n);
  for (std::size_t p = 0; p < n; ++p) label[p] = static_cast<std::uint32_t>(p);
  OrderedSums tally;
  for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
    bool changed = false;
    for (std::size_t u = 0; u < n; ++u) {
      for (std::size_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
        tally.add(label[graph.targets[e]], graph.weights[e]);
      }
      if (tally.empty()) continue;
      const std::uint32_t chosen = winner(tally.entries());
      tally.clear();
      if (chosen != label[u]) {
        label[u] = chosen;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return label;
}

}  // namespace

AdjacencySnapshot snapshot_adjacency(const storage::MemTableBase& table) {
  AdjacencySnapshot snapshot;
  snapshot.node_ids = table.node_ids();
  if (!table.has_edge_lists()) return snapshot;
  // Room up front: growing a grow-safe map moves its entries one by one.
  snapshot.adjacency.reserve(table.out_edges().size());
  // The lists in the edge map's own order, one pass through its memory: the snapshot is keyed by id,
  // so the order it is filled in changes nothing.
  for (const auto& [id, outgoing] : table.out_edges()) {
    const storage::EdgeRange edges = outgoing.edges();
    if (edges.empty()) continue;
    AdjacencySnapshot::EdgeList& list = snapshot.adjacency[id];
    list.reserve(edges.size());
    for (const Edge& edge : edges) list.emplace_back(edge.target_id, edge.weight);
  }
  return snapshot;
}

LeidenResult run_leiden(const AdjacencySnapshot& snapshot, std::uint64_t min_community_size,
                        std::uint64_t max_iterations) {
  LeidenResult result;
  const std::size_t n = snapshot.node_ids.size();
  if (n == 0) return result;
  // Invariant: labels are positions held in 32 bits, one below the "no label" mark.
  DAZEVIZER_INVARIANT(n < kNoLabel, "community labels fit in 32 bits");
  const std::vector<std::uint32_t> label = propagate(by_position(snapshot), n, max_iterations);

  std::vector<std::uint64_t> members(n, 0);
  for (const std::uint32_t l : label) ++members[l];
  std::vector<std::uint32_t> community(n, 0);  // label → community id, 0 for a dropped label
  for (std::size_t l = 0; l < n; ++l) {
    if (members[l] == 0 || members[l] < min_community_size) continue;
    community[l] = ++result.num_clusters;
    result.community_sizes.emplace(community[l], members[l]);
  }
  result.node_community.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    if (const std::uint32_t c = community[label[p]]; c != 0) result.node_community.push_back({snapshot.node_ids[p], c});
  }
  return result;
}

template <class T>
MemberVectors member_vectors(const storage::MemTable<T>& table, const LeidenResult& result) {
  MemberVectors vectors{.dim = table.dim()};
  // Both ascend by id: one pass through each, each row read by its slot.
  const std::span<const storage::NodeSlot> nodes = table.nodes_by_id();
  auto node = nodes.begin();
  for (const CommunityMember& member : result.node_community) {
    node = std::ranges::lower_bound(node, nodes.end(), member.id, {}, &storage::NodeSlot::id);
    if (node == nodes.end()) break;
    if (node->id != member.id) continue;
    const std::optional<std::span<const T>> stored = table.vec_pool().get(node->slot);
    if (!stored) continue;
    vectors.communities.push_back(member.community);
    const std::size_t at = vectors.values.size();
    vectors.values.resize(at + stored->size());
    VectorType<T>::to_f32(*stored, std::span(vectors.values).subspan(at));
  }
  return vectors;
}

void compute_centroids(LeidenResult& result, const MemberVectors& vectors) {
  if (vectors.communities.empty()) return;
  const std::size_t dim = vectors.dim;
  // Per community (numbered from 1) its sums and count, members added in id order.
  const std::size_t communities = std::ranges::max(vectors.communities);
  std::vector<double> totals(communities * dim, 0.0);
  std::vector<std::uint64_t> counts(communities, 0);
  for (std::size_t m = 0; m < vectors.communities.size(); ++m) {
    const std::size_t c = vectors.communities[m] - 1;
    const float* values = vectors.values.data() + m * dim;
    double* total = totals.data() + c * dim;
    for (std::size_t i = 0; i < dim; ++i) total[i] += static_cast<double>(values[i]);
    ++counts[c];
  }
  for (std::size_t c = 0; c < counts.size(); ++c) {
    if (counts[c] == 0) continue;
    std::vector<float> centroid(dim);
    const double count = static_cast<double>(counts[c]);
    for (std::size_t i = 0; i < dim; ++i) centroid[i] = static_cast<float>(totals[c * dim + i] / count);
    result.centroids[static_cast<std::uint32_t>(c + 1)] = std::move(centroid);
  }
}

template MemberVectors member_vectors<f16>(const storage::MemTable<f16>&, const LeidenResult&);
template MemberVectors member_vectors<float>(const storage::MemTable<float>&, const LeidenResult&);
template MemberVectors member_vectors<std::uint64_t>(const storage::MemTable<std::uint64_t>&, const LeidenResult&);

}  // namespace dazevizer::graph
