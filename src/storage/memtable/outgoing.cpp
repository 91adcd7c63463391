#include "storage/memtable/outgoing.hpp"

#include <string>
#include <utility>

namespace dazevizer::storage {

Outgoing::Probe Outgoing::find(std::uint64_t target, std::string_view label) {
  Probe probe;
  const auto sought = [&](Edge& e) {
    if (e.target_id != target) return false;
    probe.linked = true;
    return e.label == label;
  };
  if (lookup_) {
    const auto place = lookup_->places.find(target, label_key(label), [&](PlaceIndex::Place p) { return sought(edges_[p]); });
    if (place) probe.edge = &edges_[*place];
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

void Outgoing::add(Edge edge) {
  edges_.push_back(std::move(edge));
  if (!lookup_) {
    if (size() >= kIndexedFrom) build_lookup();
  } else if (!lookup_->places.has_room()) {
    build_lookup();
  } else {
    file(*lookup_, static_cast<PlaceIndex::Place>(edges_.size() - 1));
  }
}

std::size_t Outgoing::take(std::uint64_t target, std::optional<std::string_view> label) {
  const auto picked = [&](const Edge& e) { return e.target_id == target && (!label || e.label == *label); };
  if (!lookup_) {
    const std::size_t removed = std::erase_if(edges_, picked);
    if (removed > 0) give_back_room(edges_);
    return removed;
  }
  Places places;
  if (label) {
    const auto sought = [&](PlaceIndex::Place place) { return picked(edges_[place]); };
    if (const auto place = lookup_->places.find(target, label_key(*label), sought)) places.push_back(*place);
  } else {
    lookup_->places.for_each_candidate(target, [&](PlaceIndex::Place place) {
      if (picked(edges_[place])) places.push_back(place);
    });
  }
  take_places(target, places);
  return places.size();
}

void Outgoing::file(Lookup& lookup, PlaceIndex::Place place) const {
  const std::uint64_t target = edges_[place].target_id;
  lookup.places.insert(
      target, label_key(edges_[place].label), place, [&](PlaceIndex::Place p) { return edges_[p].target_id == target; },
      [&](PlaceIndex::Place p) { return label_key(edges_[p].label); });
}

void Outgoing::build_lookup() {
  auto fresh = std::make_unique<Lookup>(Lookup{EdgePlaces(2 * size()), lookup_ ? lookup_->gaps : 0});
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (edges_[i].target_id != 0) file(*fresh, static_cast<PlaceIndex::Place>(i));
  }
  lookup_ = std::move(fresh);
}

void Outgoing::take_places(std::uint64_t target, const Places& places) {
  for (const PlaceIndex::Place place : places) {
    lookup_->places.erase(target, label_key(edges_[place].label), place,
                          [&](PlaceIndex::Place p) { return label_key(edges_[p].label); });
    Edge& gap = edges_[place];
    gap.target_id = 0;
    std::string().swap(gap.label);  // a long label's heap goes with its edge
  }
  lookup_->gaps += places.size();
  if (!places.empty()) settle_after_removal();
}

void Outgoing::settle_after_removal() {
  if (size() < kUnindexedBelow) {
    pack();
    lookup_.reset();
  } else if (2 * lookup_->gaps > edges_.size()) {
    pack();
    build_lookup();
  }
}

void Outgoing::pack() {
  if (lookup_->gaps == 0) return;
  std::erase_if(edges_, EdgeRange::is_gap);
  lookup_->gaps = 0;
  give_back_room(edges_);
}

}  // namespace dazevizer::storage
