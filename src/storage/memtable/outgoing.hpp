// Outgoing: a node's outgoing edges in the order added. A short list is searched in place; a long one
// gets an index of places beside it, and the edges taken out of it leave gaps until they are half the
// list, so that linking, finding and taking out an edge cost about the same however many edges leave
// the node. Readers see the edges through EdgeRange, which skips the gaps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "node.hpp"
#include "storage/memtable/place_index.hpp"

namespace dazevizer::storage {

// The edges of a list in the order added. The places of edges taken out of a long list hold target 0
// (no node has that id) until the list is packed again; the range skips them.
class EdgeRange {
 public:
  static bool is_gap(const Edge& edge) { return edge.target_id == 0; }
  using iterator = GapSkippingIterator<Edge, &is_gap>;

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

  EdgeRange edges() const { return EdgeRange(edges_, size()); }
  std::size_t size() const noexcept { return edges_.size() - (lookup_ ? lookup_->gaps : 0); }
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
  // Room for `more` edges: the list's own and, for a list that keeps an index or reaches kIndexedFrom
  // with them, its index's. Throws std::bad_alloc, the edges unchanged.
  void make_room(std::size_t more);
  // Appends an edge; none to its target with its label may be listed. Within the room made, it throws
  // nothing: the index may still allocate for a target joined under many labels, and a list whose
  // index cannot take the edge drops it and is searched in place.
  void add(Edge edge);
  // Takes out the edges to `target`, only the one with `label` when given, and returns how many went;
  // the others keep their order, and a list left a quarter full or less gives its room back unless
  // `keep_room` (its gaps still go). Throws nothing: what it would allocate (a smaller copy, a new index) is skipped when
  // memory runs out.
  std::size_t take(std::uint64_t target, std::optional<std::string_view> label, bool keep_room);
  // After takes that kept the room: gives back the room and the index that a take without it would
  // have given back, and the room that `linked` links counted onto the list left unused (see
  // holds_unused_room). Throws nothing: an index that cannot be built again smaller goes.
  void settle(std::size_t linked) noexcept;

 private:
  // Only an indexed list leaves gaps, so their count lives beside its index: a short list costs no
  // more than its vector and one pointer.
  struct Lookup {
    EdgePlaces places;
    std::size_t gaps = 0;
  };

  static std::uint64_t label_key(std::string_view label) { return std::hash<std::string_view>{}(label); }
  // Files the edge at `place` in `lookup`.
  void file(Lookup& lookup, PlaceIndex::Place place) const;
  // Builds the index afresh over the edges, with room for as many more and `more` besides. Throws
  // std::bad_alloc, the index as it was.
  void build_lookup(std::size_t more);
  // Drops the index, when there is one, and the gaps it accounts for, keeping the list's room.
  void drop_lookup() noexcept;
  // Marks the edge at `place` as a gap, its label's heap given back.
  void make_gap(PlaceIndex::Place place) noexcept;
  // After edges went: the index goes below kUnindexedBelow edges, the gaps once they are half the list;
  // with `keep_room`, the list and a rebuilt index keep the room made for the edges still to come.
  void settle_after_removal(bool keep_room);
  // Drops the gaps, keeping the order of the rest, and gives their room back unless `keep_room`.
  void pack(bool keep_room);

  std::vector<Edge> edges_;
  std::unique_ptr<Lookup> lookup_;
};

}  // namespace dazevizer::storage
