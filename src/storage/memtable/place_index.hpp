// PlaceIndex: a hash index of the places of a list that holds its own keys. A cell holds only a place
// (4 bytes); a lookup hashes a node id and asks the caller whether the item at each place it meets is
// the one sought, so the index keeps no copy of any key. Linear probing over a power-of-two table at
// most three quarters full, cells held and taken out counted together. A cell taken out at the end of
// a run is freed at once, one inside a run is marked and the next insert that passes it fills it, so a
// key inserted and erased again and again keeps its run as it was; marks left by other histories count
// against the room, and the owner builds the index again once they fill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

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

  // Whether one more place fits; when not, the owner builds the index again at its list's size.
  bool has_room() const noexcept { return 4 * (held_ + taken_out_ + 1) <= 3 * cells_.size(); }
  // The heap the cells take.
  std::size_t bytes() const noexcept { return cells_.capacity() * sizeof(Place); }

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

}  // namespace dazevizer::storage
