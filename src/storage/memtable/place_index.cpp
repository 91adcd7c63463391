#include "storage/memtable/place_index.hpp"

#include <algorithm>
#include <bit>

#include "error.hpp"

namespace dazevizer::storage {

namespace {

// Cells for `count` places at most three quarters full, at least 8.
std::size_t cells_for(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(8, (4 * count + 2) / 3)); }

}  // namespace

PlaceIndex::PlaceIndex(std::size_t count)
    : cells_(cells_for(count), kFree), shift_(64 - static_cast<unsigned>(std::countr_zero(cells_.size()))) {}

void PlaceIndex::insert(std::uint64_t key, Place place) {
  // Invariant: a list indexed here holds fewer places than the two cell marks.
  DAZEVIZER_INVARIANT(place < kPlaceLimit, "a place fits below the cell marks");
  std::size_t at = home(key);
  while (cells_[at] != kFree && cells_[at] != kTakenOut) at = next(at);
  if (cells_[at] == kTakenOut) --taken_out_;
  cells_[at] = place;
  ++held_;
}

void PlaceIndex::erase(std::uint64_t key, Place place) {
  std::size_t at = cell_of(key, place);
  --held_;
  if (cells_[next(at)] != kFree) {
    cells_[at] = kTakenOut;
    ++taken_out_;
    return;
  }
  // The run ends here: no probe needs to pass this cell or the taken-out ones just before it. The table
  // is never full, so the walk back stops.
  cells_[at] = kFree;
  for (at = previous(at); cells_[at] == kTakenOut; at = previous(at)) {
    cells_[at] = kFree;
    --taken_out_;
  }
}

void PlaceIndex::move(std::uint64_t key, Place from, Place to) { cells_[cell_of(key, from)] = to; }

void PlaceIndex::move_if_filed(std::uint64_t key, Place from, Place to) {
  for (std::size_t at = home(key); cells_[at] != kFree; at = next(at)) {
    if (cells_[at] == from) {
      cells_[at] = to;
      return;
    }
  }
}

PlaceIndex::Place PlaceIndex::first() const {
  const auto it = std::find_if(cells_.begin(), cells_.end(), [](Place place) { return place < kPlaceLimit; });
  DAZEVIZER_INVARIANT(it != cells_.end(), "a place is filed");
  return *it;
}

void EdgePlaces::move(std::uint64_t node, std::uint64_t label, Place from, Place to) {
  const auto it = several_.find(node);
  if (it == several_.end()) {
    by_node_.move(node, from, to);
    return;
  }
  it->second.move(label, from, to);
  by_node_.move_if_filed(node, from, to);
}

std::size_t PlaceIndex::cell_of(std::uint64_t key, Place place) const {
  std::size_t at = home(key);
  while (cells_[at] != place) {
    DAZEVIZER_INVARIANT(cells_[at] != kFree, "a place taken out or moved is filed under its key");
    at = next(at);
  }
  return at;
}

}  // namespace dazevizer::storage
