/*
 * Keeps a node's outgoing edges in a vector and, from kIndexedFrom edges on, an EdgePlaces index
 * that files each edge's position under its target and hashed label. Taking edges out of an
 * indexed list turns them into gaps (target 0) rather than shifting the rest, so the positions
 * filed for later edges stay valid. The Lookup counts the gaps, and pack removes them. Packing
 * moves edges, so after it the index is either rebuilt or dropped. An allocation failure while
 * indexing drops the index, and the list is then searched in place.
 */
#include "storage/memtable/outgoing.hpp"

#include <new>
#include <string>
#include <utility>

namespace dazevizer::storage {

Outgoing::Probe Outgoing::find(std::uint64_t target, std::string_view label) {
  Probe probe;
  // Sets linked for any edge to the target, whatever its label, so one scan answers both questions
  // of the Probe.
  const auto sought = [&](Edge& e) {
    if (e.target_id != target) return false;
    probe.linked = true;
    return e.label == label;
  };
  if (lookup_) {
    const auto place = lookup_->places.find(target, label_key(label), [&](PlaceIndex::Place p) { return sought(edges_[p]); });
    if (place) probe.edge = &edges_[*place];
    // The index may call the predicate on only a few places, so it is also asked whether the
    // target is joined several times.
    probe.linked = probe.linked || lookup_->places.joins_several(target);
    return probe;
  }
  const auto it = std::find_if(edges_.begin(), edges_.end(), sought);
  if (it != edges_.end()) probe.edge = &*it;
  return probe;
}

bool Outgoing::links_to(std::uint64_t target) const {
  const auto to_target = [&](const Edge& e) { return e.target_id == target; };
  if (lookup_) return lookup_->places.joins(target, [&](PlaceIndex::Place p) { return to_target(edges_[p]); });
  return std::any_of(edges_.begin(), edges_.end(), to_target);
}

void Outgoing::make_room(std::size_t more) {
  make_room_in(edges_, more);
  // An unindexed list builds its index once the new size would reach kIndexedFrom: 250 edges plus
  // 6 more makes 256, so it builds.
  const bool outgrown = lookup_ ? !lookup_->places.has_room(more) : size() + more >= kIndexedFrom;
  if (outgrown) build_lookup(more);
}

void Outgoing::add(Edge edge) {
  // Pushed first, so the position the index files, edges_.size() - 1, is the new edge's, and
  // build_lookup sees it too.
  edges_.push_back(std::move(edge));
  try {
    if (!lookup_) {
      if (size() >= kIndexedFrom) build_lookup(0);
    } else if (!lookup_->places.has_room()) {
      build_lookup(0);
    } else {
      file(*lookup_, static_cast<PlaceIndex::Place>(edges_.size() - 1));
    }
  } catch (const std::bad_alloc&) {
    drop_lookup();
  }
}

std::size_t Outgoing::take(std::uint64_t target, std::optional<std::string_view> label, bool keep_room) {
  const auto picked = [&](const Edge& e) { return e.target_id == target && (!label || e.label == *label); };
  if (!lookup_) {
    // Without an index there are no gaps, so erase_if shifts the remaining edges down in order.
    const std::size_t removed = std::erase_if(edges_, picked);
    if (removed > 0 && !keep_room) give_back_room(edges_);
    return removed;
  }
  std::size_t removed = 0;
  if (label) {
    const auto sought = [&](PlaceIndex::Place place) { return picked(edges_[place]); };
    if (const auto place = lookup_->places.find(target, label_key(*label), sought)) {
      lookup_->places.erase(
          target, label_key(*label), *place, [&](PlaceIndex::Place p) { return edges_[p].target_id == target; },
          [&](PlaceIndex::Place p) { return label_key(edges_[p].label); });
      // A gap, not an erase: the places filed for later edges stay valid.
      make_gap(*place);
      removed = 1;
    }
  } else {
    lookup_->places.erase_node(
        target, [&](PlaceIndex::Place p) { return edges_[p].target_id == target; },
        [&](PlaceIndex::Place place) {
          make_gap(place);
          ++removed;
        });
  }
  lookup_->gaps += removed;
  if (removed > 0) settle_after_removal(keep_room);
  return removed;
}

void Outgoing::file(Lookup& lookup, PlaceIndex::Place place) const {
  const std::uint64_t target = edges_[place].target_id;
  lookup.places.insert(
      target, label_key(edges_[place].label), place, [&](PlaceIndex::Place p) { return edges_[p].target_id == target; },
      [&](PlaceIndex::Place p) { return label_key(edges_[p].label); });
}

void Outgoing::build_lookup(std::size_t more) {
  // Sized at twice the edges plus `more`, so 300 edges with 20 more gives 640. The gap count
  // carries over because only edges that are not gaps are filed, while the vector still holds the
  // gaps.
  auto fresh = std::make_unique<Lookup>(Lookup{EdgePlaces(2 * (size() + more)), lookup_ ? lookup_->gaps : 0});
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (edges_[i].target_id != 0) file(*fresh, static_cast<PlaceIndex::Place>(i));
  }
  // Installed only once it is filled, so a bad_alloc from file leaves the old index in place.
  lookup_ = std::move(fresh);
}

void Outgoing::drop_lookup() noexcept {
  if (!lookup_) return;  // the index that failed was to be the first
  // The room stays: links that had it made may follow.
  pack(true);
  lookup_.reset();
}

void Outgoing::make_gap(PlaceIndex::Place place) noexcept {
  Edge& gap = edges_[place];
  gap.target_id = 0;
  // Swapping with an empty string frees the label's buffer, which clear would keep.
  std::string().swap(gap.label);  // a long label's heap goes with its edge
}

void Outgoing::settle_after_removal(bool keep_room) {
  if (size() < kUnindexedBelow) {
    pack(keep_room);
    lookup_.reset();
  } else if (2 * lookup_->gaps > edges_.size()) {
    pack(keep_room);
    try {
      build_lookup(keep_room ? edges_.capacity() - edges_.size() : 0);
    } catch (const std::bad_alloc&) {
      // The packed edges left the index's places behind; the list is searched in place until it is
      // built again.
      lookup_.reset();
    }
  }
}

void Outgoing::settle(std::size_t linked) noexcept {
  if (lookup_ && size() < kUnindexedBelow) drop_lookup();
  // A list more than a quarter full and holding no unused room stays as it is: 40 edges in a
  // capacity of 128 stays.
  if (!edges_.empty() && 4 * size() > edges_.capacity() &&
      !holds_unused_room(edges_.size(), edges_.capacity(), linked)) {
    return;
  }
  // Read after the drop above, so a list that just fell below kUnindexedBelow is not indexed
  // again.
  const bool was_indexed = indexed();
  drop_lookup();
  give_back_room(edges_, linked);
  if (!was_indexed) return;
  try {
    build_lookup(0);
  } catch (const std::bad_alloc&) {
    // Searched in place until a later link builds it.
  }
}

void Outgoing::pack(bool keep_room) {
  // Needs an index. With no gaps, the vector keeps its room even without keep_room.
  if (lookup_->gaps == 0) return;
  std::erase_if(edges_, EdgeRange::is_gap);
  lookup_->gaps = 0;
  if (!keep_room) give_back_room(edges_);
}

}  // namespace dazevizer::storage
