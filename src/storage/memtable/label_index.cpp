#include "storage/memtable/label_index.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "error.hpp"
#include "storage/memtable/place_index.hpp"

namespace dazevizer::storage {

LabelIndex::LabelId LabelIndex::intern(std::string_view label) {
  if (const auto it = ids_.find(label); it != ids_.end()) return it->second;
  // Invariant: ids fit 32 bits (a label costs far more than 2^32 tables could hold).
  DAZEVIZER_INVARIANT(lists_.size() < std::numeric_limits<LabelId>::max(), "label id space exhausted");
  const auto id = static_cast<LabelId>(lists_.size());
  // Everything that allocates comes first, so that a failure leaves the three in step.
  std::string text(label);
  make_room_in(texts_, 1);
  ids_.reserve(ids_.size() + 1);
  lists_.emplace_back().text = std::move(text);
  texts_.push_back(lists_.back().text);
  ids_.emplace(texts_.back(), id);
  return id;
}

void LabelIndex::make_room(LabelId id, std::size_t more) {
  List& list = lists_[id];
  make_room_in(list.pairs, more);
  // The first append either continues the last run or starts one, which the others continue.
  if (starts_run(list)) make_room_in(list.runs, 1);
}

bool LabelIndex::starts_run(const List& list) {
  const Run& last = list.runs.back();
  return last.first_index + (list.next_seq - last.first_seq) != list.pairs.size();
}

std::optional<LabelIndex::LabelId> LabelIndex::find(std::string_view label) const {
  const auto it = ids_.find(label);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t LabelIndex::append(LabelId id, std::uint64_t src, std::uint64_t dst) {
  List& list = lists_[id];
  if (starts_run(list)) list.runs.push_back({list.next_seq, list.pairs.size()});
  const std::uint64_t seq = list.next_seq++;
  list.pairs.emplace_back(src, dst);
  ++pair_count_;
  return seq;
}

void LabelIndex::remove(LabelId id, std::uint64_t seq, bool keep_room) {
  List& list = lists_[id];
  const auto after = std::upper_bound(list.runs.begin(), list.runs.end(), seq,
                                      [](std::uint64_t s, const Run& run) { return s < run.first_seq; });
  DAZEVIZER_INVARIANT(after != list.runs.begin(), "label pair numbered before its list");
  const Run& run = *std::prev(after);
  const std::uint64_t index = run.first_index + (seq - run.first_seq);
  // Invariant: a listed pair lies inside its run and is not marked yet.
  DAZEVIZER_INVARIANT(index < list.pairs.size() && list.pairs[index].first != 0, "label pair not listed");
  DAZEVIZER_INVARIANT(after == list.runs.end() || index < after->first_index, "label pair outside its run");
  list.pairs[index] = Pair{0, 0};
  ++list.taken_out;
  --pair_count_;
  // Marked pairs outnumbering the listed ones keep the cost of the sweep below one step per removal.
  if (2 * list.taken_out > list.pairs.size()) {
    try {
      compact(list, keep_room);
    } catch (const std::bad_alloc&) {
      // The marked pairs stay until a later removal compacts them.
    }
  }
}

void LabelIndex::settle(LabelId id, std::size_t linked) noexcept {
  List& list = lists_[id];
  const std::size_t held = list.pairs.size() - list.taken_out;
  const std::size_t room = list.pairs.capacity();
  if (room == 0 || (4 * held > room && !holds_unused_room(held, room, linked))) return;
  try {
    compact(list, false);
  } catch (const std::bad_alloc&) {
    // The list keeps its room until a later removal compacts it.
  }
}

void LabelIndex::compact(List& list, bool keep_room) {
  std::vector<Pair> kept;
  kept.reserve(keep_room ? list.pairs.capacity() : list.pairs.size() - list.taken_out);
  std::vector<Run> runs;
  for (std::size_t r = 0; r < list.runs.size(); ++r) {
    const Run& run = list.runs[r];
    const std::uint64_t end = r + 1 < list.runs.size() ? list.runs[r + 1].first_index : list.pairs.size();
    for (std::uint64_t i = run.first_index; i < end; ++i) {
      if (list.pairs[i].first == 0) continue;
      const std::uint64_t seq = run.first_seq + (i - run.first_index);
      const bool continues = !runs.empty() && runs.back().first_seq + (kept.size() - runs.back().first_index) == seq;
      if (!continues) runs.push_back({seq, kept.size()});
      kept.push_back(list.pairs[i]);
    }
  }
  if (runs.empty()) runs.push_back({list.next_seq, 0});
  if (keep_room) {
    make_room_in(runs, 1);  // the next append may start a run
  } else {
    runs.shrink_to_fit();
  }
  list.pairs = std::move(kept);
  list.runs = std::move(runs);
  list.taken_out = 0;
}

}  // namespace dazevizer::storage
