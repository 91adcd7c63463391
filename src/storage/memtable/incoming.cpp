#include "storage/memtable/incoming.hpp"

#include <algorithm>

namespace dazevizer::storage {

void Incoming::add_source(std::uint64_t source) {
  if (lookup_) {
    if (lookup_->source_at.try_emplace(source, sources_.size()).second) sources_.push_back(source);
    return;
  }
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

void Incoming::add_edge(const InEdge& edge) {
  edges_.push_back(edge);
  if (lookup_) {
    lookup_->edge_at.emplace(EdgeKey{edge.source_id, edge.label}, edges_.size() - 1);
  } else if (edges_.size() >= kIndexedFrom) {
    build_lookup();
  }
}

std::optional<std::size_t> Incoming::place_of(std::uint64_t source, LabelIndex::LabelId label) const {
  if (lookup_) {
    const auto it = lookup_->edge_at.find(EdgeKey{source, label});
    if (it == lookup_->edge_at.end()) return std::nullopt;
    return it->second;
  }
  const auto it = std::find_if(edges_.begin(), edges_.end(),
                               [&](const InEdge& e) { return e.source_id == source && e.label == label; });
  if (it == edges_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - edges_.begin());
}

InEdge* Incoming::find_edge(std::uint64_t source, LabelIndex::LabelId label) {
  const auto place = place_of(source, label);
  return place ? &edges_[*place] : nullptr;
}

std::optional<InEdge> Incoming::take_edge(std::uint64_t source, LabelIndex::LabelId label) {
  const auto place = place_of(source, label);
  if (!place) return std::nullopt;
  const InEdge taken = edges_[*place];
  // The last edge fills the hole: the edges keep no order, so taking one out moves one other at most.
  if (*place + 1 != edges_.size()) {
    edges_[*place] = edges_.back();
    if (lookup_) lookup_->edge_at[EdgeKey{edges_[*place].source_id, edges_[*place].label}] = *place;
  }
  edges_.pop_back();
  if (lookup_) lookup_->edge_at.erase(EdgeKey{source, label});
  settle_after_removal();
  return taken;
}

void Incoming::remove_source(std::uint64_t source) {
  if (!lookup_) {
    if (std::erase(sources_, source) > 0) give_back_room(sources_);
    return;
  }
  const auto it = lookup_->source_at.find(source);
  if (it == lookup_->source_at.end()) return;
  // A gap keeps the order of the others without moving them; the gaps go once they are half the list.
  sources_[it->second] = 0;
  lookup_->source_at.erase(it);
  if (2 * ++lookup_->gaps > sources_.size()) pack_sources();
}

void Incoming::reserve(std::size_t count) {
  sources_.reserve(sources_.size() + count);
  edges_.reserve(edges_.size() + count);
  if (edges_.size() + count < kIndexedFrom) return;
  if (!lookup_) build_lookup();
  lookup_->source_at.reserve(lookup_->source_at.size() + count);
  lookup_->edge_at.reserve(edges_.size() + count);
}

void Incoming::fit() {
  pack_sources();
  if (lookup_ && edges_.size() < kIndexedFrom) lookup_.reset();
  sources_.shrink_to_fit();
  edges_.shrink_to_fit();
}

void Incoming::prefetch_for_link(std::uint64_t source) const {
  if (lookup_) {
    lookup_->source_at.prefetch(source);
    return;
  }
  if (!sources_.empty()) __builtin_prefetch(sources_.data());
  // Where the next edge goes; past a full list's end the hint is dropped, not faulted.
  __builtin_prefetch(edges_.data() + edges_.size());
}

void Incoming::build_lookup() {
  if (lookup_ && lookup_->gaps > 0) {
    std::erase(sources_, 0);
    give_back_room(sources_);
  }
  auto fresh = std::make_unique<Lookup>();
  fresh->source_at.reserve(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i) fresh->source_at.emplace(sources_[i], i);
  fresh->edge_at.reserve(edges_.size());
  for (std::size_t i = 0; i < edges_.size(); ++i) fresh->edge_at.emplace(EdgeKey{edges_[i].source_id, edges_[i].label}, i);
  lookup_ = std::move(fresh);
}

void Incoming::pack_sources() {
  if (!lookup_ || lookup_->gaps == 0) return;
  std::erase(sources_, 0);
  lookup_->gaps = 0;
  give_back_room(sources_);
  for (std::size_t i = 0; i < sources_.size(); ++i) lookup_->source_at.find(sources_[i])->second = i;
}

void Incoming::settle_after_removal() {
  if (lookup_ && edges_.size() < kUnindexedBelow) {
    pack_sources();
    lookup_.reset();
  }
  const bool shrinks = edges_.empty() || 4 * edges_.size() <= edges_.capacity();
  give_back_room(edges_);
  // The index's maps never shrink by themselves: built again at the lists' new size, they follow.
  if (lookup_ && shrinks) build_lookup();
}

}  // namespace dazevizer::storage
