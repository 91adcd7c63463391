// Outgoing: a node's outgoing edges in the order added. A short list is searched in place; a long one
// gets an index of places beside it, and the edges taken out of it leave gaps until they are half the
// list, so that linking, finding and taking out an edge cost about the same however many edges leave
// the node. Readers see the edges through EdgeRange, which skips the gaps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "node.hpp"
#include "storage/memtable/place_index.hpp"

namespace dazevizer::storage {

// The edges of a list in the order added. The places of edges taken out of a long list hold target 0
// (no node has that id) until the list is packed again; the range skips them.
class EdgeRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;
    using pointer = const Edge*;
    using reference = const Edge&;

    iterator() = default;
    iterator(const Edge* at, const Edge* end) : at_(at), end_(end) { skip_gaps(); }
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    iterator& operator++() {
      ++at_;
      skip_gaps();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    void skip_gaps() {
      while (at_ != end_ && at_->target_id == 0) ++at_;
    }
    const Edge* at_ = nullptr;
    const Edge* end_ = nullptr;
  };

  EdgeRange() = default;
  EdgeRange(std::span<const Edge> stored, std::size_t count) : stored_(stored), count_(count) {}
  iterator begin() const { return {stored_.data(), stored_.data() + stored_.size()}; }
  iterator end() const { return {stored_.data() + stored_.size(), stored_.data() + stored_.size()}; }
  // The number of edges, gaps not counted.
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Where the edges lie, gaps included: for a prefetch.
  std::span<const Edge> stored() const noexcept { return stored_; }

 private:
  std::span<const Edge> stored_;
  std::size_t count_ = 0;
};

class Outgoing {
 public:
  // Edges from which a list keeps an index of places, and below which it drops it again: the gap keeps
  // a list that hovers around one size from building and dropping its index over and over.
  static constexpr std::size_t kIndexedFrom = 256;
  static constexpr std::size_t kUnindexedBelow = 64;

  EdgeRange edges() const { return EdgeRange(edges_, edges_.size() - gaps_); }
  std::size_t size() const noexcept { return edges_.size() - gaps_; }
  bool empty() const noexcept { return size() == 0; }
  // Whether the list keeps an index beside it.
  bool indexed() const noexcept { return lookup_ != nullptr; }
  // The places the list keeps in memory, used or not.
  std::size_t room() const noexcept { return edges_.capacity(); }

  // What a link to `target` labelled `label` finds: the edge when there is one, and whether any edge
  // goes to the target.
  struct Probe {
    Edge* edge = nullptr;
    bool linked = false;
  };
  Probe find(std::uint64_t target, std::string_view label);
  // Whether any edge goes to `target`.
  bool links_to(std::uint64_t target) const;
  // Appends an edge; none to its target with its label may be listed.
  void add(Edge edge);
  // Takes out the edges to `target` that `drop` picks and returns how many went; the others keep their
  // order, and a list left a quarter full or less gives its room back.
  template <class Drop>
  std::size_t take(std::uint64_t target, Drop drop);

 private:
  using Places = absl::InlinedVector<PlaceIndex::Place, 4>;

  // Builds the index afresh over the edges, with room for as many more.
  void build_lookup();
  // Marks the edges at `places` as gaps and lets the list settle.
  void take_places(std::uint64_t target, const Places& places);
  // After edges went: the index goes below kUnindexedBelow edges, the gaps once they are half the list.
  void settle_after_removal();
  // Drops the gaps, keeping the order of the rest.
  void pack();

  std::vector<Edge> edges_;
  std::size_t gaps_ = 0;
  std::unique_ptr<PlaceIndex> lookup_;
};

template <class Drop>
std::size_t Outgoing::take(std::uint64_t target, Drop drop) {
  const auto picked = [&](const Edge& e) { return e.target_id == target && drop(e); };
  if (!lookup_) {
    const std::size_t removed = std::erase_if(edges_, picked);
    if (removed > 0) give_back_room(edges_);
    return removed;
  }
  Places places;
  lookup_->for_each_candidate(target, [&](PlaceIndex::Place place) {
    if (picked(edges_[place])) places.push_back(place);
  });
  take_places(target, places);
  return places.size();
}

}  // namespace dazevizer::storage
