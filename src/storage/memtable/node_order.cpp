#include "storage/memtable/node_order.hpp"

#include <utility>

#include "sorted_ids.hpp"

namespace dazevizer::storage {

namespace {

// Room a build leaves for nodes appended above the highest: a quarter more, so that each build pays
// for as many appends as a quarter of the nodes, and a table that shrank gives its room back.
std::size_t room_for(std::size_t live) noexcept { return live + live / 4 + 16; }

}  // namespace

NodeOrder::NodeOrder(NodeOrder&& other) noexcept
    : nodes_(std::move(other.nodes_)), made_(other.made_.exchange(false, std::memory_order_relaxed)) {}

NodeOrder& NodeOrder::operator=(NodeOrder&& other) noexcept {
  nodes_ = std::move(other.nodes_);
  made_.store(other.made_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

void NodeOrder::placed(std::uint64_t id, std::uint64_t slot) noexcept {
  if (!made_.load(std::memory_order_relaxed)) return;
  if ((nodes_.empty() || nodes_.back().id < id) && nodes_.size() < nodes_.capacity()) {
    nodes_.push_back({id, slot});
  } else {
    forget();
  }
}

void NodeOrder::removed(std::uint64_t id) noexcept {
  if (!made_.load(std::memory_order_relaxed)) return;
  if (!nodes_.empty() && nodes_.back().id == id) {
    nodes_.pop_back();
  } else {
    forget();
  }
}

std::span<const NodeSlot> NodeOrder::nodes(std::span<const std::uint64_t> slot_ids) const {
  if (!made_.load(std::memory_order_acquire)) build(slot_ids);
  return nodes_;
}

void NodeOrder::build(std::span<const std::uint64_t> slot_ids) const {
  const std::lock_guard lock(build_mutex_);
  if (made_.load(std::memory_order_relaxed)) return;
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
  made_.store(true, std::memory_order_release);
}

}  // namespace dazevizer::storage
