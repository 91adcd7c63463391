#include "storage/memtable/node_order.hpp"

#include <algorithm>
#include <utility>

#include "sorted_ids.hpp"

namespace dazevizer::storage {

namespace {

// Room a build leaves for nodes appended above the highest: a quarter more, so that each build pays
// for as many appends as a quarter of the nodes, and a table that shrank gives its room back.
std::size_t room_for(std::size_t live) noexcept { return live + live / 4 + 16; }

}  // namespace

NodeOrder::NodeOrder(NodeOrder&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      noted_(other.noted_),
      noted_count_(std::exchange(other.noted_count_, 0)),
      state_(other.state_.exchange(State::NotMade, std::memory_order_relaxed)) {}

NodeOrder& NodeOrder::operator=(NodeOrder&& other) noexcept {
  nodes_ = std::move(other.nodes_);
  noted_ = other.noted_;
  noted_count_ = std::exchange(other.noted_count_, 0);
  state_.store(other.state_.exchange(State::NotMade, std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

void NodeOrder::placed(std::uint64_t id, std::uint64_t slot) noexcept {
  const State state = state_.load(std::memory_order_relaxed);
  if (state == State::NotMade) return;
  if (state == State::Made && (nodes_.empty() || nodes_.back().id < id) && nodes_.size() < nodes_.capacity()) {
    nodes_.push_back({id, slot});
    return;
  }
  note({.node = {id, slot}, .placed = true});
}

void NodeOrder::removed(std::uint64_t id) noexcept {
  const State state = state_.load(std::memory_order_relaxed);
  if (state == State::NotMade) return;
  if (state == State::Made && !nodes_.empty() && nodes_.back().id == id) {
    nodes_.pop_back();
    return;
  }
  note({.node = {id, 0}, .placed = false});
}

void NodeOrder::note(Change change) noexcept {
  const auto noted = std::span(noted_).first(noted_count_);
  const auto same = std::ranges::find(noted, change.node.id, [](const Change& c) { return c.node.id; });
  if (same == noted.end()) {
    if (noted_count_ == kNotedChanges) {
      forget();
      return;
    }
    noted_[noted_count_++] = change;
    state_.store(State::Noted, std::memory_order_relaxed);
    return;
  }
  // A node placed again after its noted removal is still listed: only its slot changes.
  if (change.placed) {
    const auto listed = std::ranges::lower_bound(nodes_, change.node.id, {}, &NodeSlot::id);
    if (listed == nodes_.end() || listed->id != change.node.id) {
      forget();
      return;
    }
    listed->slot = change.node.slot;
  }
  *same = noted_[--noted_count_];
  state_.store(noted_count_ == 0 ? State::Made : State::Noted, std::memory_order_relaxed);
}

bool NodeOrder::apply_noted() const noexcept {
  const auto noted = std::span(noted_).first(noted_count_);
  const auto placings = static_cast<std::size_t>(std::ranges::count(noted, true, &Change::placed));
  const std::size_t removals = noted.size() - placings;
  if (nodes_.size() - removals + placings > nodes_.capacity()) return false;
  std::ranges::sort(noted, {}, [](const Change& c) { return c.node.id; });
  // The removed nodes out, in one pass from the first of them.
  auto gone = std::ranges::find(noted, false, &Change::placed);
  if (gone != noted.end()) {
    auto kept = std::ranges::lower_bound(nodes_, gone->node.id, {}, &NodeSlot::id);
    for (auto node = kept; node != nodes_.end(); ++node) {
      gone = std::find_if(gone, noted.end(), [&](const Change& c) { return !c.placed && c.node.id >= node->id; });
      if (gone != noted.end() && gone->node.id == node->id) continue;
      *kept++ = *node;
    }
    nodes_.erase(kept, nodes_.end());
  }
  // The placed nodes in, merged from the back within the room the list has.
  std::size_t from = nodes_.size();
  nodes_.resize(nodes_.size() + placings);
  std::size_t to = nodes_.size();
  for (auto change = noted.rbegin(); change != noted.rend(); ++change) {
    if (!change->placed) continue;
    while (from > 0 && nodes_[from - 1].id > change->node.id) nodes_[--to] = nodes_[--from];
    nodes_[--to] = change->node;
  }
  noted_count_ = 0;
  return true;
}

std::span<const NodeSlot> NodeOrder::nodes(std::span<const std::uint64_t> slot_ids) const {
  if (state_.load(std::memory_order_acquire) != State::Made) build(slot_ids);
  return nodes_;
}

void NodeOrder::build(std::span<const std::uint64_t> slot_ids) const {
  const std::lock_guard lock(build_mutex_);
  const State state = state_.load(std::memory_order_relaxed);
  if (state == State::Made) return;
  if (state == State::Noted && apply_noted()) {
    state_.store(State::Made, std::memory_order_release);
    return;
  }
  std::size_t live = 0;
  for (const std::uint64_t id : slot_ids) live += id != 0;
  // Built aside and installed only once whole: an allocation that fails leaves the order as it was.
  std::vector<NodeSlot> fresh;
  fresh.reserve(room_for(live));
  for (std::uint64_t slot = 0; slot < slot_ids.size(); ++slot) {
    if (slot_ids[slot] != 0) fresh.push_back({slot_ids[slot], slot});
  }
  std::vector<NodeSlot> scratch;
  sort_by_id(std::span(fresh), scratch, [](const NodeSlot& node) { return node.id; });
  nodes_.swap(fresh);
  noted_count_ = 0;
  state_.store(State::Made, std::memory_order_release);
}

}  // namespace dazevizer::storage
