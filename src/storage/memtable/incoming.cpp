#include "storage/memtable/incoming.hpp"

namespace dazevizer::storage {

void Incoming::add_edge(const InEdge& edge, bool new_source) {
  if (new_source) {
    sources_.push_back(edge.source_id);
    if (lookup_) {
      if (lookup_->source_at.has_room()) {
        lookup_->source_at.insert(edge.source_id, static_cast<PlaceIndex::Place>(sources_.size() - 1));
      } else {
        build_source_index();
      }
    }
  }
  edges_.push_back(edge);
  if (!lookup_) return;
  if (lookup_->edge_at.has_room()) {
    file(*lookup_, static_cast<PlaceIndex::Place>(edges_.size() - 1));
  } else {
    build_lookup();
  }
}

void Incoming::index_if_long() {
  if (!lookup_ && edges_.size() >= kIndexedFrom) build_lookup();
}

Incoming::Places Incoming::places_of(std::uint64_t source, std::optional<LabelIndex::LabelId> label) {
  const auto sought = [&](const InEdge& e) { return e.source_id == source && (!label || e.label == *label); };
  index_if_long();
  Places places;
  if (lookup_ && label) {
    const auto place = lookup_->edge_at.find(source, *label, [&](PlaceIndex::Place p) { return sought(edges_[p]); });
    if (place) places.push_back(*place);
    return places;
  }
  if (lookup_) {
    lookup_->edge_at.for_each_candidate(source, [&](PlaceIndex::Place place) {
      if (sought(edges_[place])) places.push_back(place);
    });
    return places;
  }
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (sought(edges_[i])) places.push_back(static_cast<PlaceIndex::Place>(i));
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
    lookup_->edge_at.erase(edges_[place].source_id, edges_[place].label, place,
                           [&](PlaceIndex::Place p) { return edges_[p].label; });
  }
  if (place != last) {
    edges_[place] = edges_.back();
    if (lookup_) lookup_->edge_at.move(edges_[place].source_id, edges_[place].label, last, place);
  }
  edges_.pop_back();
}

void Incoming::remove_source(std::uint64_t source) {
  index_if_long();
  if (!lookup_) {
    if (std::erase(sources_, source) > 0) give_back_room(sources_);
    return;
  }
  const auto place = lookup_->source_at.find(source, [&](PlaceIndex::Place p) { return sources_[p] == source; });
  if (!place) return;
  // A gap keeps the order of the others without moving them; the gaps go once they are half the list.
  sources_[*place] = 0;
  lookup_->source_at.erase(source, *place);
  if (2 * ++lookup_->gaps > sources_.size()) pack_sources();
}

void Incoming::reserve(std::size_t count) {
  sources_.reserve(sources_.size() + count);
  edges_.reserve(edges_.size() + count);
}

void Incoming::fit() {
  pack_sources();
  sources_.shrink_to_fit();
  edges_.shrink_to_fit();
}

void Incoming::prefetch_for_link() const {
  // Where the next source and edge go; past a full list's end the hint is dropped, not faulted.
  __builtin_prefetch(sources_.data() + sources_.size());
  __builtin_prefetch(edges_.data() + edges_.size());
}

void Incoming::build_lookup() {
  if (lookup_ && lookup_->gaps > 0) {
    std::erase(sources_, 0);
    give_back_room(sources_);
  }
  auto fresh = std::make_unique<Lookup>(Lookup{PlaceIndex(0), EdgePlaces(2 * edges_.size()), 0});
  for (std::size_t i = 0; i < edges_.size(); ++i) file(*fresh, static_cast<PlaceIndex::Place>(i));
  lookup_ = std::move(fresh);
  build_source_index();
}

void Incoming::build_source_index() {
  PlaceIndex fresh(2 * (sources_.size() - lookup_->gaps));
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i] != 0) fresh.insert(sources_[i], static_cast<PlaceIndex::Place>(i));
  }
  lookup_->source_at = std::move(fresh);
}

void Incoming::pack_sources() {
  if (!lookup_ || lookup_->gaps == 0) return;
  std::erase(sources_, 0);
  lookup_->gaps = 0;
  give_back_room(sources_);
  build_source_index();
}

void Incoming::settle_after_removal() {
  if (lookup_ && edges_.size() < kUnindexedBelow) {
    pack_sources();
    lookup_.reset();
  }
  const bool shrinks = edges_.empty() || 4 * edges_.size() <= edges_.capacity();
  give_back_room(edges_);
  // The indexes never shrink by themselves: built again at the lists' new size, they follow.
  if (lookup_ && shrinks) build_lookup();
}

}  // namespace dazevizer::storage
