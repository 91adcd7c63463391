// The live nodes ascending by id, each with its slot: the order of every answer whose caller sets
// none, kept so that a read does not sort the nodes each time. Derived from the slots: writes keep it
// where that costs nothing (a node above every other placed, the highest removed) and otherwise mark
// it not made; the first reader that needs it then builds it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace dazevizer::storage {

// A live node and the slot that holds it.
struct NodeSlot {
  std::uint64_t id;
  std::uint64_t slot;
};

// Thread-safety: the changes under the table's write lock; nodes() under its read lock, from any
// number of readers at once (the first to find it not made builds it, the others wait for it).
class NodeOrder {
 public:
  NodeOrder() = default;
  // Moves the order under a fresh mutex; nobody may read the source meanwhile. The source is left not
  // made.
  NodeOrder(NodeOrder&& other) noexcept;
  NodeOrder& operator=(NodeOrder&& other) noexcept;
  NodeOrder(const NodeOrder&) = delete;
  NodeOrder& operator=(const NodeOrder&) = delete;

  // A node placed in `slot`: appended when it comes above every node and room is left (allocating
  // nothing), else the order is no longer made.
  void placed(std::uint64_t id, std::uint64_t slot) noexcept;
  // A node gone: dropped when it is the highest, else the order is no longer made.
  void removed(std::uint64_t id) noexcept;
  // Any other change of the live nodes or their slots.
  void forget() noexcept { made_.store(false, std::memory_order_relaxed); }

  // Every node of `slot_ids` (node id per slot, 0 for a free slot) once, ascending by id, built first
  // when not made. Valid until the next change. Throws std::bad_alloc, the order as it was.
  std::span<const NodeSlot> nodes(std::span<const std::uint64_t> slot_ids) const;

 private:
  void build(std::span<const std::uint64_t> slot_ids) const;

  mutable std::mutex build_mutex_;  // one reader builds at a time
  mutable std::vector<NodeSlot> nodes_;
  // Apart from the list: an empty list is also the made order of a table without nodes.
  mutable std::atomic<bool> made_{true};
};

}  // namespace dazevizer::storage
