#include "storage/memtable/incoming.hpp"

#include <new>

namespace dazevizer::storage {

void Incoming::make_room(std::size_t more) {
  make_room_in(sources_, more);
  make_room_in(edges_, more);
  if (lookup_ && !(lookup_->source_at.has_room(more) && lookup_->edge_at.has_room(more))) build_lookup(more, true);
}

void Incoming::add_edge(const InEdge& edge, bool new_source) {
  if (new_source) sources_.push_back(edge.source_id);
  edges_.push_back(edge);
  if (!lookup_) return;
  try {
    if (new_source) {
      if (lookup_->source_at.has_room()) {
        lookup_->source_at.insert(edge.source_id, static_cast<PlaceIndex::Place>(sources_.size() - 1));
      } else {
        reindex_sources(0, true);
      }
    }
    if (lookup_->edge_at.has_room()) {
      file(*lookup_, static_cast<PlaceIndex::Place>(edges_.size() - 1));
    } else {
      build_lookup(0, true);
    }
  } catch (const std::bad_alloc&) {
    // The room stays: links that had it made may follow.
    drop_lookup(true);
  }
}

void Incoming::index_if_long() noexcept {
  if (lookup_ || edges_.size() < kIndexedFrom) return;
  try {
    build_lookup(0, true);
  } catch (const std::bad_alloc&) {
    // Searched in place until a later search builds them.
  }
}

Incoming::Places Incoming::places_of(std::uint64_t source, std::optional<LabelIndex::LabelId> label) {
  const auto sought = [&](const InEdge& e) { return e.source_id == source && (!label || e.label == *label); };
  index_if_long();
  Places places;
  const auto gather = [&](PlaceIndex::Place place) {
    if (places.size() < kTakenAtOnce && sought(edges_[place])) places.push_back(place);
  };
  if (lookup_ && label) {
    const auto place = lookup_->edge_at.find(source, *label, [&](PlaceIndex::Place p) { return sought(edges_[p]); });
    if (place) places.push_back(*place);
    return places;
  }
  if (lookup_) {
    lookup_->edge_at.for_each_candidate(source, gather);
    return places;
  }
  for (std::size_t i = 0; i < edges_.size() && places.size() < kTakenAtOnce; ++i) {
    gather(static_cast<PlaceIndex::Place>(i));
  }
  return places;
}

InEdge* Incoming::find_edge(std::uint64_t source, LabelIndex::LabelId label) {
  const Places places = places_of(source, label);
  return places.empty() ? nullptr : &edges_[places.front()];
}

void Incoming::file(Lookup& lookup, PlaceIndex::Place place) const {
  const std::uint64_t source = edges_[place].source_id;
  lookup.edge_at.insert(
      source, edges_[place].label, place, [&](PlaceIndex::Place p) { return edges_[p].source_id == source; },
      [&](PlaceIndex::Place p) { return edges_[p].label; });
}

void Incoming::take_at(PlaceIndex::Place place) {
  const auto last = static_cast<PlaceIndex::Place>(edges_.size() - 1);
  if (lookup_) {
    const std::uint64_t source = edges_[place].source_id;
    lookup_->edge_at.erase(
        source, edges_[place].label, place, [&](PlaceIndex::Place p) { return edges_[p].source_id == source; },
        [&](PlaceIndex::Place p) { return edges_[p].label; });
  }
  if (place != last) {
    edges_[place] = edges_.back();
    if (lookup_) lookup_->edge_at.move(edges_[place].source_id, edges_[place].label, last, place);
  }
  edges_.pop_back();
}

void Incoming::remove_source(std::uint64_t source, bool keep_room) {
  index_if_long();
  if (!lookup_) {
    if (std::erase(sources_, source) > 0 && !keep_room) give_back_room(sources_);
    return;
  }
  const auto place = lookup_->source_at.find(source, [&](PlaceIndex::Place p) { return sources_[p] == source; });
  if (!place) return;
  // A gap keeps the order of the others without moving them; the gaps go once they are half the list.
  sources_[*place] = 0;
  lookup_->source_at.erase(source, *place);
  if (2 * ++lookup_->gaps > sources_.size()) pack_sources(keep_room);
}

void Incoming::settle(std::size_t linked) noexcept {
  settle_after_removal(linked);
  // Sources with gaps are packed once those are half the list, as a take without the room packs them.
  if (lookup_ && lookup_->gaps > 0) return;
  const std::size_t room = sources_.capacity();
  give_back_room(sources_, linked);
  if (!lookup_ || sources_.capacity() == room) return;
  try {
    lookup_->source_at = source_index(0);
  } catch (const std::bad_alloc&) {
    // The index as it is still finds every source.
  }
}

void Incoming::reserve(std::size_t count) {
  sources_.reserve(sources_.size() + count);
  edges_.reserve(edges_.size() + count);
}

void Incoming::fit() {
  pack_sources(false);
  sources_.shrink_to_fit();
  edges_.shrink_to_fit();
}

void Incoming::prefetch_for_link() const {
  // Where the next source and edge go; past a full list's end the hint is dropped, not faulted.
  __builtin_prefetch(sources_.data() + sources_.size());
  __builtin_prefetch(edges_.data() + edges_.size());
}

void Incoming::build_lookup(std::size_t more, bool keep_room) {
  auto fresh = std::make_unique<Lookup>(Lookup{source_index(more), EdgePlaces(2 * (edges_.size() + more)), 0});
  for (std::size_t i = 0; i < edges_.size(); ++i) file(*fresh, static_cast<PlaceIndex::Place>(i));
  drop_source_gaps(keep_room);
  lookup_ = std::move(fresh);
}

PlaceIndex Incoming::source_index(std::size_t more) const {
  PlaceIndex fresh(2 * (sources_.size() - (lookup_ ? lookup_->gaps : 0) + more));
  PlaceIndex::Place packed = 0;
  for (const std::uint64_t source : sources_) {
    if (source != 0) fresh.insert(source, packed++);
  }
  return fresh;
}

void Incoming::reindex_sources(std::size_t more, bool keep_room) {
  PlaceIndex fresh = source_index(more);
  drop_source_gaps(keep_room);
  lookup_->source_at = std::move(fresh);
}

void Incoming::pack_sources(bool keep_room) noexcept {
  if (!lookup_ || lookup_->gaps == 0) return;
  try {
    // Kept room: the index keeps room for every source the list has room for.
    reindex_sources(keep_room ? sources_.capacity() - (sources_.size() - lookup_->gaps) : 0, keep_room);
  } catch (const std::bad_alloc&) {
    drop_source_gaps(keep_room);
    lookup_.reset();
  }
}

void Incoming::drop_lookup(bool keep_room) noexcept {
  drop_source_gaps(keep_room);
  lookup_.reset();
}

void Incoming::drop_source_gaps(bool keep_room) noexcept {
  if (!lookup_ || lookup_->gaps == 0) return;
  std::erase(sources_, 0);
  lookup_->gaps = 0;
  if (!keep_room) give_back_room(sources_);
}

void Incoming::settle_after_removal(std::size_t linked) noexcept {
  if (lookup_ && edges_.size() < kUnindexedBelow) drop_lookup(false);
  const bool shrinks = edges_.empty() || 4 * edges_.size() <= edges_.capacity() ||
                       holds_unused_room(edges_.size(), edges_.capacity(), linked);
  give_back_room(edges_, linked);
  if (!lookup_ || !shrinks) return;
  // The indexes never shrink by themselves: built again at the lists' new size, they follow. Kept as
  // they are when memory runs out, they still find every edge.
  try {
    build_lookup(0, false);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace dazevizer::storage
