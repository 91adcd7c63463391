// Incoming: what a node's incoming edges leave in the memory table, the distinct sources in the order
// they were added and every edge once. A short list is searched in place; a long one gets a hash
// index beside it, so that finding or taking out a source or an edge costs about the same however
// many edges point at the node.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/memtable/label_index.hpp"

namespace dazevizer::storage {

// A list a quarter full or less gives its room back, all of it once empty, so a node whose many edges
// went keeps no memory for them; the copy costs no more than the removals that emptied the list.
template <class Item>
void give_back_room(std::vector<Item>& list) {
  if (list.empty()) {
    std::vector<Item>().swap(list);
  } else if (4 * list.size() <= list.capacity()) {
    list.shrink_to_fit();
  }
}

// An edge as its target sees it. The label is the label index's id and `seq` the pair's number there,
// so the edge costs no second copy of its label text.
struct InEdge {
  std::uint64_t source_id = 0;
  std::uint64_t seq = 0;
  float weight = 0.0f;
  LabelIndex::LabelId label = 0;
  bool operator==(const InEdge&) const = default;
};

// The distinct sources of a node in the order added. The places of sources taken out of a long list
// hold 0 (no node has that id) until the list is packed again; the range skips them.
class SourceRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = const std::uint64_t&;

    iterator() = default;
    iterator(const std::uint64_t* at, const std::uint64_t* end) : at_(at), end_(end) { skip_gaps(); }
    reference operator*() const { return *at_; }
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
      while (at_ != end_ && *at_ == 0) ++at_;
    }
    const std::uint64_t* at_ = nullptr;
    const std::uint64_t* end_ = nullptr;
  };

  SourceRange() = default;
  explicit SourceRange(std::span<const std::uint64_t> places) : places_(places) {}
  iterator begin() const { return {places_.data(), places_.data() + places_.size()}; }
  iterator end() const { return {places_.data() + places_.size(), places_.data() + places_.size()}; }
  bool empty() const { return begin() == end(); }

 private:
  std::span<const std::uint64_t> places_;
};

class Incoming {
 public:
  // Edges from which a list keeps a hash index, and below which it drops it again: the gap keeps a
  // list that hovers around one size from building and dropping its index over and over.
  static constexpr std::size_t kIndexedFrom = 256;
  static constexpr std::size_t kUnindexedBelow = 64;

  // The distinct sources, in the order added (a source that lost its last edge here and came back
  // is appended again).
  SourceRange sources() const { return SourceRange(sources_); }
  // Every edge into the node once, in no particular order; their number is the node's in-degree.
  std::span<const InEdge> edges() const { return edges_; }
  bool empty() const noexcept { return edges_.empty(); }
  // Whether the list keeps a hash index beside it.
  bool indexed() const noexcept { return lookup_ != nullptr; }
  // The places the lists keep in memory, used or not.
  std::size_t edge_room() const noexcept { return edges_.capacity(); }
  std::size_t source_room() const noexcept { return sources_.capacity(); }

  // Appends `source` to the sources unless it is there.
  void add_source(std::uint64_t source);
  // Adds an edge; none from its source with its label may be listed.
  void add_edge(const InEdge& edge);
  // The edge from `source` with this label, or nullptr.
  InEdge* find_edge(std::uint64_t source, LabelIndex::LabelId label);
  // Takes out the edge from `source` with this label and returns it; nothing when there is none.
  std::optional<InEdge> take_edge(std::uint64_t source, LabelIndex::LabelId label);
  // Takes `source` out of the sources; the others keep their order.
  void remove_source(std::uint64_t source);

  // Room for `count` more edges and as many sources, for a loader that counted them first.
  void reserve(std::size_t count);
  // Exactly the room the lists hold.
  void fit();
  // Starts loading what a link from `source` reads. Changes nothing.
  void prefetch_for_link(std::uint64_t source) const;

 private:
  using EdgeKey = std::pair<std::uint64_t, LabelIndex::LabelId>;  // (source, label)
  struct Lookup {
    absl::flat_hash_map<std::uint64_t, std::size_t> source_at;  // source → place in sources_
    absl::flat_hash_map<EdgeKey, std::size_t> edge_at;          // (source, label) → place in edges_
    std::size_t gaps = 0;                                       // zeros in sources_
  };

  std::optional<std::size_t> place_of(std::uint64_t source, LabelIndex::LabelId label) const;
  // Builds the index afresh from the lists (packed first), sized to what they hold.
  void build_lookup();
  // Drops the places of sources taken out; the index, when there is one, follows.
  void pack_sources();
  // After an edge went: the index goes below kUnindexedBelow edges, and lists a quarter full give their
  // room back, the index rebuilt at their size.
  void settle_after_removal();

  std::vector<std::uint64_t> sources_;
  std::vector<InEdge> edges_;
  std::unique_ptr<Lookup> lookup_;
};

}  // namespace dazevizer::storage
