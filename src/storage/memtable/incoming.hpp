// Incoming: what a node's incoming edges leave in the memory table, the distinct sources in the order
// they were added and every edge once. A link appends without searching (its source's outgoing list
// tells whether the source is new here). A short list is searched in place; a long one gets indexes of
// places beside it when first searched, so that finding or taking out a source or an edge costs about
// the same however many edges point at the node, and a list that is only read or linked to (all a
// reopen does) pays nothing for them.
#pragma once

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/memtable/label_index.hpp"
#include "storage/memtable/place_index.hpp"

namespace dazevizer::storage {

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
  static bool is_gap(const std::uint64_t& source) { return source == 0; }
  using iterator = GapSkippingIterator<std::uint64_t, &is_gap>;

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
  // Edges from which a searched list builds its indexes, and below which it drops them again: the gap
  // keeps a list that hovers around one size from building and dropping them over and over.
  static constexpr std::size_t kIndexedFrom = 256;
  static constexpr std::size_t kUnindexedBelow = 64;

  // The distinct sources, in the order added (a source that lost its last edge here and came back
  // is appended again).
  SourceRange sources() const { return SourceRange(sources_); }
  // Every edge into the node once, in no particular order; their number is the node's in-degree.
  std::span<const InEdge> edges() const { return edges_; }
  bool empty() const noexcept { return edges_.empty(); }
  // Whether the list keeps its indexes beside it.
  bool indexed() const noexcept { return lookup_ != nullptr; }
  // The places the lists keep in memory, used or not.
  std::size_t edge_room() const noexcept { return edges_.capacity(); }
  std::size_t source_room() const noexcept { return sources_.capacity(); }

  // Room for `more` edges and as many new sources: the lists' own and, for a list that keeps its
  // indexes, theirs. Throws std::bad_alloc, the edges and sources unchanged.
  void make_room(std::size_t more);
  // Adds an edge; none from its source with its label may be listed. `new_source`: no other edge from
  // its source is listed, so the source is appended to the sources. Within the room made, it throws
  // nothing: the indexes may still allocate for a source joined under many labels, and a list whose
  // indexes cannot take the edge drops them and is searched in place.
  void add_edge(const InEdge& edge, bool new_source);
  // The edge from `source` with this label, or nullptr. A long list builds its indexes first, unless
  // memory runs out: then it is searched in place.
  InEdge* find_edge(std::uint64_t source, LabelIndex::LabelId label);
  // Takes out the edges from `source`, only the one with `label` when given, handing each to `taken`;
  // the lists give their room back unless `keep_room`. Throws nothing but what `taken` throws: what it
  // would allocate (a smaller copy, new indexes) is skipped when memory runs out.
  template <class Taken>
  void take_edges(std::uint64_t source, std::optional<LabelIndex::LabelId> label, bool keep_room, Taken taken);
  // Takes `source` out of the sources; the others keep their order. Throws nothing, as take_edges.
  void remove_source(std::uint64_t source, bool keep_room);
  // After takes that kept the room: gives back the room, and the indexes' room, that takes without it
  // would have given back, and the room that `linked` links counted onto the list left unused (see
  // holds_unused_room). Throws nothing: indexes that cannot be built again smaller stay as they are.
  void settle(std::size_t linked) noexcept;

  // Room for `count` more edges and as many sources, for a loader that counted them first.
  void reserve(std::size_t count);
  // Exactly the room the lists hold.
  void fit();
  // Starts loading what a link writes. Changes nothing.
  void prefetch_for_link() const;

 private:
  // The places of edges taken out in one go, gathered without allocating.
  static constexpr std::size_t kTakenAtOnce = 64;
  using Places = absl::InlinedVector<PlaceIndex::Place, kTakenAtOnce>;
  // Both filed under the source id.
  struct Lookup {
    PlaceIndex source_at;   // places in sources_
    EdgePlaces edge_at;     // places in edges_, by label among a source's several
    std::size_t gaps = 0;   // zeros in sources_
  };

  // Builds the indexes of a list long enough to keep them, unless it has them or memory runs out.
  void index_if_long() noexcept;
  // The places of the edges from `source`, only the one with `label` when given; kTakenAtOnce of
  // them at most.
  Places places_of(std::uint64_t source, std::optional<LabelIndex::LabelId> label);
  // Files the edge at `place` in `lookup`.
  void file(Lookup& lookup, PlaceIndex::Place place) const;
  // Takes the edge at `place` out; the last edge fills its place.
  void take_at(PlaceIndex::Place place);
  // Builds the indexes afresh from the lists (the sources packed, their room given back unless
  // `keep_room`), with room for as many more and `more` besides. Throws std::bad_alloc, the lists and
  // indexes as they were. Room made for links still to come must be kept: they add without allocating.
  void build_lookup(std::size_t more, bool keep_room);
  // An index of the sources at the places they take once packed, with room for as many more and
  // `more` besides.
  PlaceIndex source_index(std::size_t more) const;
  // Packs the sources (their room given back unless `keep_room`) and builds their index afresh, with
  // room for `more`. Throws std::bad_alloc, the sources and index as they were.
  void reindex_sources(std::size_t more, bool keep_room);
  // Drops the places of sources taken out, the index following; an index that cannot be built again
  // goes with the others. With `keep_room`, the sources and their index keep the room made for the
  // sources still to come.
  void pack_sources(bool keep_room) noexcept;
  // Drops the places of sources taken out, giving their room back unless `keep_room`, and the indexes.
  void drop_lookup(bool keep_room) noexcept;
  // Drops the places of sources taken out, giving their room back unless `keep_room`; an index of the
  // sources is left behind.
  void drop_source_gaps(bool keep_room) noexcept;
  // After edges went: the indexes go below kUnindexedBelow edges, and lists a quarter full give their
  // room back (and the room `linked` counted links left unused), the indexes rebuilt at their size
  // when memory allows.
  void settle_after_removal(std::size_t linked = 0) noexcept;

  std::vector<std::uint64_t> sources_;
  std::vector<InEdge> edges_;
  std::unique_ptr<Lookup> lookup_;
};

template <class Taken>
void Incoming::take_edges(std::uint64_t source, std::optional<LabelIndex::LabelId> label, bool keep_room, Taken taken) {
  for (;;) {
    // The places go from the last, so the edge that fills a place is never one still to be taken.
    Places places = places_of(source, label);
    if (places.empty()) return;
    std::sort(places.begin(), places.end(), std::greater<>());
    for (const PlaceIndex::Place place : places) {
      taken(edges_[place]);
      take_at(place);
    }
    if (!keep_room) settle_after_removal();
    if (places.size() < kTakenAtOnce) return;
  }
}

}  // namespace dazevizer::storage
