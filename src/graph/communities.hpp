// Community detection by weighted label propagation over the outgoing edges: every node starts in a
// group of its own and, pass after pass, joins the group its out-edges vote for most heavily. Groups
// below a minimum size are dropped and the rest numbered from 1; centroids are mean vectors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "grow_safe_hash.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::graph {

// The graph as the propagation sees it, copied out of the table so that it runs without a lock.
struct AdjacencySnapshot {
  // Every live node once, ascending by id: the visiting order, and a node's position is its initial
  // label, so the same writes give the same communities in any process.
  std::vector<std::uint64_t> node_ids;
  // Per source, (target, weight) in the order of its out-edges; no entry and an empty list are alike.
  using EdgeList = std::vector<std::pair<std::uint64_t, float>>;
  GrowSafeHashMap<std::uint64_t, EdgeList> adjacency;
};

// A node of a kept community.
struct CommunityMember {
  std::uint64_t id;
  std::uint32_t community;
  bool operator==(const CommunityMember&) const = default;
};

struct LeidenResult {
  std::vector<CommunityMember> node_community;  // members of kept communities only, ascending by id
  GrowSafeHashMap<std::uint32_t, std::uint64_t> community_sizes;  // community id (from 1) → members
  GrowSafeHashMap<std::uint32_t, std::vector<float>> centroids;   // community id → `dim` floats
  std::uint32_t num_clusters = 0;                                     // entries of community_sizes
};

// The vectors of a result's members that have one, as 32-bit floats, ascending by id: the member in
// communities[i] has values[i * dim, (i + 1) * dim).
struct MemberVectors {
  std::uint64_t dim = 0;
  std::vector<std::uint32_t> communities;
  std::vector<float> values;
};

// Copies the live nodes and their out-edges (targets and weights). The caller holds the read lock.
AdjacencySnapshot snapshot_adjacency(const storage::MemTableBase& table);

// At most max_iterations passes over node_ids in order; a node takes, at once, the label with the
// greatest summed out-edge weight (among equal totals the one met last, tallies kept in the order
// of the node's edges), and a pass without change ends the loop. Labels with fewer than
// min_community_size members are dropped; the rest become communities 1, 2, ... in the order of
// their initial positions. Pure; cannot fail; centroids stay empty.
LeidenResult run_leiden(const AdjacencySnapshot& snapshot, std::uint64_t min_community_size,
                        std::uint64_t max_iterations);

// The vectors of the result's members that are still live nodes, converted by value to 32-bit floats.
// The caller holds the read lock.
template <class T>
MemberVectors member_vectors(const storage::MemTable<T>& table, const LeidenResult& result);

// Fills result.centroids: per community the mean (summed in 64-bit floats, members in id order) of
// its members' vectors; members without a vector are not counted, and a community with none gets no
// centroid. Nothing happens when `vectors` is empty.
void compute_centroids(LeidenResult& result, const MemberVectors& vectors);

extern template MemberVectors member_vectors<f16>(const storage::MemTable<f16>&, const LeidenResult&);
extern template MemberVectors member_vectors<float>(const storage::MemTable<float>&, const LeidenResult&);
extern template MemberVectors member_vectors<std::uint64_t>(const storage::MemTable<std::uint64_t>&,
                                                            const LeidenResult&);

}  // namespace dazevizer::graph
