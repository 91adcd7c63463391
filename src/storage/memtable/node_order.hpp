// The live nodes ascending by id, each with its slot: the order of every answer whose caller sets
// none, kept so that a read does not sort the nodes each time. Derived from the slots: writes keep it
// where that costs nothing (a node above every other placed, the highest removed), note a few other
// changes for the next reader to apply in one pass (a node placed and removed again before it cancel
// out), and past those mark it not made; the first reader that needs it then builds it again.
#pragma once

#include <array>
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

  // A node placed in `slot`: appended when it comes above every node and room is left, else noted
  // (cancelling its noted removal). Allocates nothing.
  void placed(std::uint64_t id, std::uint64_t slot) noexcept;
  // A node gone: dropped when it is the highest, else noted (cancelling its noted placing).
  void removed(std::uint64_t id) noexcept;
  // Any other change of the live nodes or their slots.
  void forget() noexcept { state_.store(State::NotMade, std::memory_order_relaxed); }

  // Every node of `slot_ids` (node id per slot, 0 for a free slot) once, ascending by id: the noted
  // changes applied first, or the order built again when not made. Valid until the next change.
  // Throws std::bad_alloc, the order as it was.
  std::span<const NodeSlot> nodes(std::span<const std::uint64_t> slot_ids) const;

 private:
  enum class State : std::uint8_t {
    Made,     // nodes_ lists the live nodes
    Noted,    // nodes_ with the noted changes applied does
    NotMade,  // a reader builds it again from the slots
  };
  // A change a writer could not make in place: a node placed below the highest, or removed.
  struct Change {
    NodeSlot node;  // the slot only for a placing
    bool placed;
  };
  // Changes noted before the order is given up: each costs the next reader a share of one pass.
  static constexpr std::size_t kNotedChanges = 32;

  // Notes `change` unless it cancels a noted one; gives the order up when no room is left.
  void note(Change change) noexcept;
  // Applies the noted changes within the room the list has; false where it has too little.
  bool apply_noted() const noexcept;
  void build(std::span<const std::uint64_t> slot_ids) const;

  mutable std::mutex build_mutex_;  // one reader builds or applies at a time
  mutable std::vector<NodeSlot> nodes_;
  mutable std::array<Change, kNotedChanges> noted_{};
  mutable std::size_t noted_count_ = 0;
  // Apart from the list: an empty list is also the made order of a table without nodes.
  mutable std::atomic<State> state_{State::Made};
};

}  // namespace dazevizer::storage
