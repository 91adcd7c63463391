// PlaceIndex: a hash index of the places of a list that holds its own keys. A cell holds only a place
// (4 bytes); a lookup hashes a node id and asks the caller whether the item at each place it meets is
// the one sought, so the index keeps no copy of any key. Linear probing over a power-of-two table at
// most three quarters full, cells held and taken out counted together. A cell taken out at the end of
// a run is freed at once, one inside a run is marked and the next insert that passes it fills it, so a
// key inserted and erased again and again keeps its run as it was; marks left by other histories count
// against the room, and the owner builds the index again once they fill it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "grow_safe_hash.hpp"

namespace dazevizer::storage {

// Room for `more` items beyond the list's size, grown to twice the room at least so that lists grown
// one item at a time are copied a bounded number of times. Throws std::bad_alloc, the list unchanged.
template <class Item>
void make_room_in(std::vector<Item>& list, std::size_t more) {
  if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

// A list a quarter full or less gives its room back, all of it once empty, so a node whose many edges
// went keeps no memory for them; the copy costs no more than the removals that emptied the list. It
// never throws: a list whose smaller copy cannot be allocated keeps its room.
template <class Item>
void give_back_room(std::vector<Item>& list) {
  if (list.empty()) {
    std::vector<Item>().swap(list);
  } else if (4 * list.size() <= list.capacity()) {
    list.shrink_to_fit();
  }
}

// Whether a list holding `held` items in `room` places, onto which `linked` links were counted, keeps
// room those links left unused (a pair linked more than once in one write is counted each time) that
// is worth a copy: an eighth of its room or more, the copy costing no more than eight items a link.
inline bool holds_unused_room(std::size_t held, std::size_t room, std::size_t linked) {
  return room > held && 8 * (room - held) >= room && held <= 8 * linked;
}

// give_back_room, then the unused room of a list that holds_unused_room picks. It never throws.
template <class Item>
void give_back_room(std::vector<Item>& list, std::size_t linked) {
  give_back_room(list);
  if (holds_unused_room(list.size(), list.capacity(), linked)) list.shrink_to_fit();
}

// Walks a list whose items taken out stay in place as gaps until it is packed, skipping the gaps;
// `is_gap(item)` tells them.
template <class Item, bool (*is_gap)(const Item&)>
class GapSkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = const Item*;
  using reference = const Item&;

  GapSkippingIterator() = default;
  GapSkippingIterator(const Item* at, const Item* end) : at_(at), end_(end) { skip_gaps(); }
  reference operator*() const { return *at_; }
  pointer operator->() const { return at_; }
  GapSkippingIterator& operator++() {
    ++at_;
    skip_gaps();
    return *this;
  }
  GapSkippingIterator operator++(int) {
    GapSkippingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const GapSkippingIterator& other) const { return at_ == other.at_; }

 private:
  void skip_gaps() {
    while (at_ != end_ && is_gap(*at_)) ++at_;
  }
  const Item* at_ = nullptr;
  const Item* end_ = nullptr;
};

class PlaceIndex {
 public:
  using Place = std::uint32_t;
  // Places run below this; the two values above mark free and taken-out cells.
  static constexpr Place kPlaceLimit = 0xFFFF'FFFEu;

  // Room for `count` places before it is full.
  explicit PlaceIndex(std::size_t count);

  // Whether `more` places fit; when not, the owner builds the index again at its list's size.
  bool has_room(std::size_t more = 1) const noexcept { return 4 * (held_ + taken_out_ + more) <= 3 * cells_.size(); }

  // The first place filed under `key`, in probe order, for which `is_sought(place)` holds.
  template <class Sought>
  std::optional<Place> find(std::uint64_t key, Sought is_sought) const {
    for (std::size_t at = home(key);; at = next(at)) {
      const Place place = cells_[at];
      if (place == kFree) return std::nullopt;
      if (place != kTakenOut && is_sought(place)) return place;
    }
  }
  // Calls visit(place) for every place filed under `key` and some others whose keys share its probe
  // run: `visit` checks the item there.
  template <class Visit>
  void for_each_candidate(std::uint64_t key, Visit visit) const {
    for (std::size_t at = home(key); cells_[at] != kFree; at = next(at)) {
      if (cells_[at] != kTakenOut) visit(cells_[at]);
    }
  }
  // The places filed.
  std::size_t size() const noexcept { return held_; }
  // Whether nearly all of the room is unused, so that the owner may build the index again smaller.
  bool mostly_empty() const noexcept { return cells_.size() > 8 && 16 * held_ <= cells_.size(); }
  // Calls visit(place) for every place filed, under whichever key.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Place place : cells_) {
      if (place < kPlaceLimit) visit(place);
    }
  }
  // The first place filed in cell order; size() must not be 0.
  Place first() const;
  // The cells a look-up of `key` reads, the free cell that ends it included.
  std::size_t run_length(std::uint64_t key) const noexcept {
    std::size_t length = 1;
    for (std::size_t at = home(key); cells_[at] != kFree; at = next(at)) ++length;
    return length;
  }
  // Files `place` under `key` in the first free or taken-out cell of its run; has_room() must hold.
  void insert(std::uint64_t key, Place place);
  // Takes out `place`, filed under `key`.
  void erase(std::uint64_t key, Place place);
  // The cell of `from`, filed under `key`, now holds `to` (its item moved there).
  void move(std::uint64_t key, Place from, Place to);
  // As move, when `from` is filed under `key`; nothing otherwise.
  void move_if_filed(std::uint64_t key, Place from, Place to);

 private:
  static constexpr Place kFree = 0xFFFF'FFFFu;
  static constexpr Place kTakenOut = 0xFFFF'FFFEu;

  // Fibonacci hashing: consecutive ids, common among nodes, land far apart.
  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E37'79B9'7F4A'7C15ull) >> shift_);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (cells_.size() - 1); }
  std::size_t previous(std::size_t at) const noexcept { return (at - 1) & (cells_.size() - 1); }
  std::size_t cell_of(std::uint64_t key, Place place) const;

  std::vector<Place> cells_;
  unsigned shift_;
  std::size_t held_ = 0;
  std::size_t taken_out_ = 0;
};

// EdgePlaces: the places of a list's edges filed by the node at their far end, so that one look-up
// finds every edge that joins the list's node to that one. A node joined by a few edges (under as many
// labels) has each of them filed under it, found by a short scan of its run; one joined by more gets an
// index of its own that files them by label, so that finding, adding or taking out one of them costs
// about the same however many labels join the two nodes, while a node joined by two or three costs a
// cell or two more than one joined once. The owner gives labels as keys (a hash of the text, or an id)
// and tells the keys of the edges at their places: `of_node(place)` whether the edge there joins the
// node in question, `label_of(place)` its label key.
class EdgePlaces {
 public:
  using Place = PlaceIndex::Place;
  // Edges to one node filed under it in the index by node; one more moves them to an index by label.
  static constexpr std::size_t kFewEdges = 8;

  // Room for `count` edges before it is full.
  explicit EdgePlaces(std::size_t count) : by_node_(count) {}

  // Whether `more` more edges fit; when not, the owner builds the index again.
  bool has_room(std::size_t more = 1) const noexcept { return by_node_.has_room(more); }

  // The place of an edge to `node` under `label` for which is_sought(place) holds.
  template <class Sought>
  std::optional<Place> find(std::uint64_t node, std::uint64_t label, Sought is_sought) const {
    if (const PlaceIndex* labels = labels_of(node)) return labels->find(label, is_sought);
    return by_node_.find(node, is_sought);
  }
  // Whether an edge to `node` is filed.
  template <class OfNode>
  bool joins(std::uint64_t node, OfNode of_node) const {
    return joins_several(node) || by_node_.find(node, of_node).has_value();
  }
  // Whether `node` has an index by label of its own. When not, find() shows is_sought every edge to
  // `node` until it stops at one.
  bool joins_several(std::uint64_t node) const { return labels_of(node) != nullptr; }
  // Calls visit(place) for every edge to `node` and maybe some others: `visit` checks the edge there.
  template <class Visit>
  void for_each_candidate(std::uint64_t node, Visit visit) const {
    if (const PlaceIndex* labels = labels_of(node)) {
      labels->for_each(visit);
    } else {
      by_node_.for_each_candidate(node, visit);
    }
  }
  // Files the edge at `place`, to `node` under `label`; has_room() must hold. A node that comes to be
  // joined by more than kFewEdges edges, or outgrows its index by label, allocates; on std::bad_alloc
  // the index is left as it was, without the edge.
  template <class OfNode, class LabelOf>
  void insert(std::uint64_t node, std::uint64_t label, Place place, OfNode of_node, LabelOf label_of);
  // Takes out the edge at `place`, to `node` under `label`. Allocates nothing that can fail: an index
  // by label that cannot be built again smaller keeps its room.
  template <class OfNode, class LabelOf>
  void erase(std::uint64_t node, std::uint64_t label, Place place, OfNode of_node, LabelOf label_of);
  // Takes out every edge to `node`, handing each one's place to `taken` first; allocates nothing.
  template <class OfNode, class Taken>
  void erase_node(std::uint64_t node, OfNode of_node, Taken taken);
  // The edge at `from`, to `node` under `label`, moved to `to`.
  void move(std::uint64_t node, std::uint64_t label, Place from, Place to);

 private:
  using Several = GrowSafeHashMap<std::uint64_t, PlaceIndex>;
  // The places of a node's few edges, gathered without allocating.
  struct Few {
    std::array<Place, kFewEdges> places;
    std::size_t count = 0;
  };

  const PlaceIndex* labels_of(std::uint64_t node) const {
    if (several_.empty()) return nullptr;
    const auto it = several_.find(node);
    return it == several_.end() ? nullptr : &it->second;
  }
  // The places filed under `node` in the index by node that hold its edges, kFewEdges at most.
  template <class OfNode>
  Few few_of(std::uint64_t node, OfNode of_node) const {
    Few few;
    by_node_.for_each_candidate(node, [&](Place place) {
      if (few.count < kFewEdges && of_node(place)) few.places[few.count++] = place;
    });
    return few;
  }
  // Files a node's few edges and the one at `place` by label, leaving one of them under the node.
  template <class LabelOf>
  void file_by_label(std::uint64_t node, const Few& few, std::uint64_t label, Place place, LabelOf label_of);
  // Builds a node's index by label again at its size, with room for as many more.
  template <class LabelOf>
  static void rebuild(PlaceIndex& labels, LabelOf label_of);

  // The edges of every node joined by few, and one edge of every node with an index by label.
  PlaceIndex by_node_;
  // The nodes joined by more than kFewEdges edges: all of those edges by label.
  Several several_;
};

template <class OfNode, class LabelOf>
void EdgePlaces::insert(std::uint64_t node, std::uint64_t label, Place place, OfNode of_node, LabelOf label_of) {
  if (const auto it = several_.find(node); it != several_.end()) {
    if (!it->second.has_room()) rebuild(it->second, label_of);
    it->second.insert(label, place);
    return;
  }
  const Few few = few_of(node, of_node);
  if (few.count < kFewEdges) {
    by_node_.insert(node, place);
    return;
  }
  file_by_label(node, few, label, place, label_of);
}

template <class LabelOf>
void EdgePlaces::file_by_label(std::uint64_t node, const Few& few, std::uint64_t label, Place place,
                               LabelOf label_of) {
  PlaceIndex labels(2 * (few.count + 1));
  for (std::size_t i = 0; i < few.count; ++i) labels.insert(label_of(few.places[i]), few.places[i]);
  labels.insert(label, place);
  several_.emplace(node, std::move(labels));
  // Nothing below allocates: the node stays filed by its first edge.
  for (std::size_t i = 1; i < few.count; ++i) by_node_.erase(node, few.places[i]);
}

template <class OfNode, class LabelOf>
void EdgePlaces::erase(std::uint64_t node, std::uint64_t label, Place place, OfNode of_node, LabelOf label_of) {
  const auto it = several_.find(node);
  if (it == several_.end()) {
    by_node_.erase(node, place);
    return;
  }
  PlaceIndex& labels = it->second;
  labels.erase(label, place);
  // The node stays filed by an edge it keeps.
  if (by_node_.find(node, [&](Place filed) { return filed == place; })) by_node_.move(node, place, labels.first());
  if (labels.size() <= kFewEdges / 2 && by_node_.has_room(labels.size() - 1)) {
    // Few again: its other edges go back under the node, and its own index goes.
    const Place filed = *by_node_.find(node, of_node);
    labels.for_each([&](Place other) {
      if (other != filed) by_node_.insert(node, other);
    });
    several_.erase(it);
  } else if (labels.mostly_empty()) {
    try {
      rebuild(labels, label_of);
    } catch (const std::bad_alloc&) {
      // The index as it is still finds every edge; a later removal tries again.
    }
  }
}

template <class OfNode, class Taken>
void EdgePlaces::erase_node(std::uint64_t node, OfNode of_node, Taken taken) {
  // Found before `taken` runs, which may change what of_node sees at the places.
  const Few few = few_of(node, of_node);
  if (few.count == 0) return;
  if (const auto it = several_.find(node); it != several_.end()) {
    it->second.for_each(taken);
    several_.erase(it);
  } else {
    for (std::size_t i = 0; i < few.count; ++i) taken(few.places[i]);
  }
  for (std::size_t i = 0; i < few.count; ++i) by_node_.erase(node, few.places[i]);
}

template <class LabelOf>
void EdgePlaces::rebuild(PlaceIndex& labels, LabelOf label_of) {
  PlaceIndex fresh(2 * labels.size());
  labels.for_each([&](Place place) { fresh.insert(label_of(place), place); });
  labels = std::move(fresh);
}

}  // namespace dazevizer::storage
