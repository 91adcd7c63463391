// LabelIndex: the edges by label, each label's (source, target) pairs in the order the edges were
// added. A label gets a small id on first use, which the incoming index stores in place of the text;
// every pair gets a sequence number within its label, by which it is taken out again at the cost of a
// binary search, however many edges carry the label.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grow_safe_hash.hpp"

namespace dazevizer::storage {

class LabelIndex {
 public:
  using LabelId = std::uint32_t;

  LabelIndex() = default;
  // The texts' views point into the lists, so a copy would point into the original's.
  LabelIndex(const LabelIndex&) = delete;
  LabelIndex& operator=(const LabelIndex&) = delete;
  LabelIndex(LabelIndex&&) = default;
  LabelIndex& operator=(LabelIndex&&) = default;

  // The id of `label`, added with no pairs when new. Labels are never dropped. Throws
  // std::bad_alloc, the index as it was.
  LabelId intern(std::string_view label);
  // Room for `more` pairs under the label, so that as many appends allocate nothing. Throws
  // std::bad_alloc, the pairs unchanged.
  void make_room(LabelId id, std::size_t more);
  std::optional<LabelId> find(std::string_view label) const;
  // Valid while the index lives.
  std::string_view text(LabelId id) const { return texts_[id]; }
  // How many labels have an id: 0 .. label_count() - 1.
  std::size_t label_count() const noexcept { return texts_.size(); }

  // Appends (src, dst) under the label; returns its sequence number there.
  std::uint64_t append(LabelId id, std::uint64_t src, std::uint64_t dst);
  // Takes out the pair that `append` numbered `seq`, which must still be listed; its list is compacted
  // when due, keeping the room its appends were given when `keep_room`. Throws nothing: a list whose
  // compacted copy cannot be allocated stays as it is until a later removal.
  void remove(LabelId id, std::uint64_t seq, bool keep_room);
  // After removals that kept the room: gives back the room of a list a quarter full or less, and the
  // room that `linked` links counted onto it left unused (see holds_unused_room). Throws nothing: a
  // list whose smaller copy cannot be allocated keeps its room.
  void settle(LabelId id, std::size_t linked) noexcept;

  // Pairs listed over all labels.
  std::uint64_t pair_count() const noexcept { return pair_count_; }
  // Pairs the label's list holds, those taken out but not yet swept away included.
  std::size_t held_pairs(LabelId id) const noexcept { return lists_[id].pairs.size(); }
  // Pairs the label's list has room for, used or not.
  std::size_t pair_room(LabelId id) const noexcept { return lists_[id].pairs.capacity(); }
  // Calls f(source, target) for each pair of the label, in the order added.
  template <class F>
  void for_each_pair(LabelId id, F&& f) const {
    for (const Pair& pair : lists_[id].pairs) {
      if (pair.first != 0) f(pair.first, pair.second);
    }
  }

 private:
  using Pair = std::pair<std::uint64_t, std::uint64_t>;  // (source, target); (0, 0) once taken out
  // A stretch of pairs with consecutive sequence numbers: the pair at `first_index` has `first_seq`.
  struct Run {
    std::uint64_t first_seq;
    std::uint64_t first_index;
  };
  struct List {
    std::string text;
    std::vector<Pair> pairs;
    std::vector<Run> runs{Run{0, 0}};  // ascending in both fields; never empty
    std::uint64_t next_seq = 0;
    std::uint64_t taken_out = 0;  // pairs marked (0, 0)
  };

  // Drops the marked pairs, keeping the order and the numbers of the rest, and gives their room back
  // unless `keep_room`. Throws std::bad_alloc, the list as it was.
  static void compact(List& list, bool keep_room);
  // Whether the next pair appended starts a run: its number does not follow the last run's.
  static bool starts_run(const List& list);

  std::deque<List> lists_;  // a deque: the views below point at its texts, which must not move
  // The texts by id, for the walks that read a label per edge.
  std::vector<std::string_view> texts_;
  GrowSafeHashMap<std::string_view, LabelId> ids_;
  std::uint64_t pair_count_ = 0;
};

}  // namespace dazevizer::storage
