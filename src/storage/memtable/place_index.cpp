#include "storage/memtable/place_index.hpp"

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
  while (cells_[at] != kFree) at = next(at);
  cells_[at] = place;
  ++held_;
}

void PlaceIndex::erase(std::uint64_t key, Place place) {
  cells_[cell_of(key, place)] = kTakenOut;
  --held_;
  ++taken_out_;
}

void PlaceIndex::move(std::uint64_t key, Place from, Place to) { cells_[cell_of(key, from)] = to; }

std::size_t PlaceIndex::cell_of(std::uint64_t key, Place place) const {
  std::size_t at = home(key);
  while (cells_[at] != place) {
    DAZEVIZER_INVARIANT(cells_[at] != kFree, "a place taken out or moved is filed under its key");
    at = next(at);
  }
  return at;
}

}  // namespace dazevizer::storage
