// The set of node ids a breadth-first walk has discovered. Small walks keep the ids in a hash set;
// once a walk has found enough nodes that a bitmap over the id range costs less than further hashing,
// ids in that range move to a bitmap, which makes the check of every further edge a single bit test.
#pragma once

#include <cstdint>
#include <vector>

#include "grow_safe_hash.hpp"

namespace dazevizer::graph {

class VisitedIds {
 public:
  // `live_nodes` is the table's node count: it sizes the id range the bitmap may cover (ids past it
  // stay in the hash set) and the number of nodes found before the bitmap is made.
  explicit VisitedIds(std::uint64_t live_nodes);

  // Adds the id; true when it was not there before.
  bool insert(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  // The number of distinct ids added.
  std::uint64_t size() const noexcept { return count_; }

 private:
  void make_bitmap();
  bool set_bit(std::uint64_t id);

  std::uint64_t dense_limit_;   // ids below it may live in the bitmap
  std::uint64_t switch_after_;  // the hash set's size at which the bitmap is made
  std::uint64_t count_ = 0;
  std::vector<std::uint64_t> bits_;  // empty until made; grows towards dense_limit_ as larger ids come
  GrowSafeHashSet<std::uint64_t> sparse_;
};

}  // namespace dazevizer::graph
