// The edge structures, kept in step: out_edges (the edges), incoming (per target, the distinct
// sources and the edges again, naming their labels by id) and label_index (edges by label).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

// The list of `id` in `lists`, a fresh empty one noted in `fresh` where it has none. Where `fresh` has
// room for another id (a caller that expects many fresh lists), one probe of the map does.
template <class Lists>
typename Lists::mapped_type& list_or_fresh(Lists& lists, std::vector<std::uint64_t>& fresh, std::uint64_t id) {
  // With no spare place in `fresh`, a list that already exists is found by a plain lookup and
  // returned, so finding one never grows `fresh`; only an id that has no list goes on to make
  // room.
  if (fresh.size() == fresh.capacity()) {
    if (const auto found = lists.find(id); found != lists.end()) return found->second;
    make_room(fresh, 1);  // first, so that a list put in place is always noted
  }
  // try_emplace reports whether it inserted, so an id is noted only by the call that created its
  // list, and a second call for the same id notes nothing.
  const auto [it, added] = lists.try_emplace(id);
  if (added) fresh.push_back(id);
  return it->second;
}

// Erases only the noted lists that are still empty; a fresh list that received an edge stays, and
// an id whose list is already gone is skipped by the failed find.
template <class Lists>
void drop_empty(Lists& lists, const std::vector<std::uint64_t>& fresh) noexcept {
  for (const std::uint64_t id : fresh) {
    if (const auto it = lists.find(id); it != lists.end() && it->second.empty()) lists.erase(it);
  }
}

// Takes the list at `it` out of `lists` once it holds no edges, and the map's room with it.
template <class Lists>
void drop_if_emptied(Lists& lists, typename Lists::iterator it) noexcept {
  if (!it->second.empty()) return;
  lists.erase(it);
  lists.give_back_room();
}

}  // namespace

// The checks run in this order and the first failure is returned: source, target, a finite weight
// (NaN and both infinities fail), then the label length, where exactly kMaxLabelBytes bytes pass
// and one more fails.
Result<void> MemTableBase::validate_link(std::uint64_t src, std::uint64_t dst, std::string_view label,
                                         float weight) const {
  if (!contains(src)) return fail(IlvarenError::node_not_found(src));
  if (!contains(dst)) return fail(IlvarenError::node_not_found(dst));
  if (!std::isfinite(weight)) {
    return fail(IlvarenError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)"));
  }
  if (label.size() > kMaxLabelBytes) {
    return fail(IlvarenError::invalid_input(fmt::format(
        "边标签过长：{} 字节，上限 {} 字节 (Edge label too long: {} bytes, limit {})", label.size(), kMaxLabelBytes,
        label.size(), kMaxLabelBytes)));
  }
  return {};
}

// Validation comes first, so a rejected link allocates nothing; the room is made before
// apply_link, so a failed allocation leaves the edges unchanged and the room's destructor drops
// the lists it created.
Result<void> MemTableBase::link(std::uint64_t src, std::uint64_t dst, std::string label, float weight) {
  DAZEVIZER_TRY_VOID(validate_link(src, dst, label, weight));
  LinkRoom room = make_room_for_link(src, dst, label);
  apply_link(src, dst, std::move(label), weight, room);
  return {};
}

// True when the source has no outgoing list or no edge to `dst` with this label; an existing pair
// only has its weight changed.
bool MemTableBase::adds_edge(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  const auto out = out_edges_.find(src);
  return out == out_edges_.end() || out->second.find(dst, label).edge == nullptr;
}

void LinkCounts::reserve(std::size_t links) {
  from_.reserve(links);
  into_.reserve(links);
}

// Each key is counted in a run, and the run goes into its map only when a different key arrives.
// Sources 5, 5, 7, 5 give 5:2, then 7:1, and 5:3 once close_runs flushes the last run.
void LinkCounts::count(std::uint64_t src, std::uint64_t dst, LabelIndex::LabelId label) {
  extend(from_, from_run_, src);
  extend(into_, into_run_, dst);
  extend(labelled_, label_run_, label);
  ++links_;
}

void LinkCounts::extend(Counts& counts, Run& run, std::uint64_t key) {
  if (run.links != 0 && run.key != key) close(counts, run);
  run.key = key;
  ++run.links;
}

void LinkCounts::close(Counts& counts, Run& run) {
  // An empty run is skipped, because counts[run.key] would otherwise insert an entry with nothing
  // to count.
  if (run.links == 0) return;
  counts[run.key] += run.links;
  run.links = 0;
}

void LinkCounts::close_runs() {
  close(from_, from_run_);
  close(into_, into_run_);
  close(labelled_, label_run_);
}

// The lists this room created are dropped before it takes over the other room's, and the other's
// table pointer is cleared so its destructor leaves the lists it handed over alone.
LinkRoom& LinkRoom::operator=(LinkRoom&& other) noexcept {
  if (this == &other) return *this;
  if (table_) table_->drop_fresh_lists(*this);
  table_ = std::exchange(other.table_, nullptr);
  fresh_from = std::move(other.fresh_from);
  fresh_into = std::move(other.fresh_into);
  counts = std::move(other.counts);
  among_removals = other.among_removals;
  from_list = std::exchange(other.from_list, nullptr);
  into_list = std::exchange(other.into_list, nullptr);
  probe = other.probe;
  last_label = other.last_label;
  return *this;
}

// A room that apply_link never took still points at the table, so the lists it created that stayed
// empty are removed when it goes.
LinkRoom::~LinkRoom() {
  if (table_) table_->drop_fresh_lists(*this);
}

// The cached text is taken from the index, not from the caller's label, so it stays usable after
// that string is gone; repeating a label skips intern.
LabelIndex::LabelId MemTableBase::label_id(LastLabel& last, std::string_view label) {
  if (last.id && last.text == label) return *last.id;
  const LabelIndex::LabelId id = label_index_.intern(label);
  last = LastLabel{label_index_.text(id), id};
  return id;
}

void MemTableBase::count_link(LinkCounts& counts, std::uint64_t src, std::uint64_t dst, std::string_view label,
                              bool among_removals) {
  // Among removals, every link is counted, even when its pair exists; otherwise a pair already
  // present only changes its weight and needs no room.
  if (!among_removals && !adds_edge(src, dst, label)) return;
  counts.count(src, dst, label_id(counts.last_label_, label));
}

// The runs are closed first so every count is in the maps. `fresh_from` and `fresh_into` get one
// place per counted source and target, so list_or_fresh always has spare room and inserts with a
// single probe. Room is made for labels, then outgoing lists, then incoming lists, and a throw
// from any of them drops the fresh lists through the room's destructor.
LinkRoom MemTableBase::make_room_for_links(LinkCounts counts) {
  counts.close_runs();
  LinkRoom room(*this);
  room.last_label = counts.last_label_;
  room.fresh_from.reserve(counts.from_.size());
  room.fresh_into.reserve(counts.into_.size());
  for (const auto& [id, more] : counts.labelled_) label_index_.make_room(static_cast<LabelIndex::LabelId>(id), more);
  for (const auto& [src, more] : counts.from_) outgoing_or_fresh(room, src).make_room(more);
  for (const auto& [dst, more] : counts.into_) incoming_or_fresh(room, dst).make_room(more);
  room.counts = std::move(counts);
  return room;
}

// When the pair exists, no room is made; the list and the probe are kept for apply_link to reuse.
LinkRoom MemTableBase::make_room_for_link(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  LinkRoom room(*this);
  if (const auto from = out_edges_.find(src); from != out_edges_.end()) {
    room.from_list = &from->second;
    room.probe = from->second.find(dst, label);
    if (room.probe.edge != nullptr) return room;  // only a weight changes
  }
  label_index_.make_room(label_id(room.last_label, label), 1);
  // An existing outgoing list found above is reused instead of being looked up again.
  if (!room.from_list) room.from_list = &outgoing_or_fresh(room, src);
  room.from_list->make_room(1);
  room.into_list = &incoming_or_fresh(room, dst);
  room.into_list->make_room(1);
  return room;
}

void MemTableBase::make_room_among_removals(LinkRoom& room) noexcept {
  room.among_removals = true;
}

MemTableBase::RoomKept::RoomKept(MemTableBase& table, LinkRoom& room) noexcept
    : table_(table), room_(room), edges_before_(table.out_edge_count_) {
  // Only a room among removals is published, so keeps_room_* hold room for a batch whose removals
  // may come between its links.
  if (room.among_removals) table.kept_room_ = &room;
}

MemTableBase::RoomKept::~RoomKept() {
  table_.kept_room_ = nullptr;
  // Without removals the edges only grow, by one for each pair that was new.
  if (room_.among_removals || table_.out_edge_count_ - edges_before_ < room_.counts.links_) {
    table_.settle_room(room_.counts);
  }
}

// A counted source or target whose list is gone is skipped; each remaining list settles with its
// own count and is erased if it ended up empty.
void MemTableBase::settle_room(const LinkCounts& linked) noexcept {
  for (const auto& [src, more] : linked.from_) {
    const auto from = out_edges_.find(src);
    if (from == out_edges_.end()) continue;
    from->second.settle(more);
    drop_if_emptied(out_edges_, from);
  }
  for (const auto& [dst, more] : linked.into_) {
    const auto into = incoming_.find(dst);
    if (into == incoming_.end()) continue;
    into->second.settle(more);
    drop_if_emptied(incoming_, into);
  }
  for (const auto& [id, more] : linked.labelled_) label_index_.settle(static_cast<LabelIndex::LabelId>(id), more);
}

bool MemTableBase::keeps_room_from(std::uint64_t src) const {
  // The answer is true only while a RoomKept among removals is alive, and only for keys that room
  // counted.
  return kept_room_ && kept_room_->counts.from_.contains(src);
}

bool MemTableBase::keeps_room_into(std::uint64_t dst) const {
  return kept_room_ && kept_room_->counts.into_.contains(dst);
}

bool MemTableBase::keeps_room_of(LabelIndex::LabelId label) const {
  return kept_room_ && kept_room_->counts.labelled_.contains(label);
}

Outgoing& MemTableBase::outgoing_or_fresh(LinkRoom& room, std::uint64_t src) {
  return list_or_fresh(out_edges_, room.fresh_from, src);
}

Incoming& MemTableBase::incoming_or_fresh(LinkRoom& room, std::uint64_t dst) {
  return list_or_fresh(incoming_, room.fresh_into, dst);
}

void MemTableBase::drop_fresh_lists(LinkRoom& room) noexcept {
  drop_empty(out_edges_, room.fresh_from);
  drop_empty(incoming_, room.fresh_into);
}

Outgoing& MemTableBase::outgoing_list(LinkRoom& room, std::uint64_t src) {
  // The stored pointer is used once and cleared, so a later call cannot reach a list through a
  // stale pointer; failing that, operator[] creates the list.
  if (Outgoing* const found = std::exchange(room.from_list, nullptr)) return *found;
  if (const auto from = out_edges_.find(src); from != out_edges_.end()) return from->second;
  return out_edges_[src];
}

Incoming& MemTableBase::incoming_list(LinkRoom& room, std::uint64_t dst) {
  if (Incoming* const found = std::exchange(room.into_list, nullptr)) return *found;
  if (const auto into = incoming_.find(dst); into != incoming_.end()) return into->second;
  return incoming_[dst];
}

void MemTableBase::apply_link(std::uint64_t src, std::uint64_t dst, std::string label, float weight, LinkRoom& room) {
  mark_changed();
  room.table_ = nullptr;  // the lists put in place stay from the first link on
  // A from_list left by make_room_for_link means the search was done there, so its probe is reused
  // instead of searching again.
  const bool found_before = room.from_list != nullptr;
  Outgoing& out = outgoing_list(room, src);
  const Outgoing::Probe found = found_before ? room.probe : out.find(dst, label);
  if (found.edge != nullptr) {
    if (found.edge->weight != weight) {  // 0.0 and -0.0 compare equal and keep the stored one
      found.edge->weight = weight;
      // The target's copy of the edge gets the same weight, so the two sides agree.
      set_in_edge_weight(src, dst, label, weight);
    }
    return;
  }
  const LabelIndex::LabelId id = label_id(room.last_label, label);
  // The source is appended to the target's sources only when it had no edge to `dst` under any
  // label, so it is listed once per target.
  incoming_list(room, dst).add_edge(InEdge{src, label_index_.append(id, src, dst), weight, id}, !found.linked);
  // The label is moved only here, after label_id and the search have used it.
  out.add(Edge{std::move(label), dst, weight});
  ++out_edge_count_;
}

void MemTableBase::set_in_edge_weight(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight) {
  const auto id = label_index_.find(label);
  const auto into = incoming_.find(dst);
  // An unknown label or a target without incoming edges leaves nothing to update.
  if (!id || into == incoming_.end()) return;
  if (InEdge* edge = into->second.find_edge(src, *id)) edge->weight = weight;
}

void MemTableBase::forget_in_edges(std::uint64_t target, std::uint64_t source,
                                   std::optional<LabelIndex::LabelId> label, bool source_gone) {
  const auto into = incoming_.find(target);
  if (into == incoming_.end()) return;
  const bool keep = keeps_room_into(target);
  // Each edge taken from the target also takes its pair out of the label index, keeping that
  // label's room when a kept room counted it.
  into->second.take_edges(source, label, keep,
                          [&](const InEdge& e) { label_index_.remove(e.label, e.seq, keeps_room_of(e.label)); });
  if (source_gone) into->second.remove_source(source, keep);
  // An emptied list that links come to later waits for them.
  if (!keep) drop_if_emptied(incoming_, into);
}

void MemTableBase::prefetch_link_slots(std::uint64_t src, std::uint64_t dst) const {
  payloads_.prefetch(src);
  payloads_.prefetch(dst);
  out_edges_.prefetch(src);
  incoming_.prefetch(dst);
}

void MemTableBase::prefetch_link_lists(std::uint64_t src, std::uint64_t dst) const {
  // An empty list is skipped, so no hint is given for storage that holds no edge.
  if (const auto out = out_edges_.find(src); out != out_edges_.end() && !out->second.empty()) {
    __builtin_prefetch(out->second.edges().stored().data());
  }
  if (const auto into = incoming_.find(dst); into != incoming_.end()) into->second.prefetch_for_link();
}

// operator[] creates the target's list when it has none, so room can be reserved before the first
// link.
void MemTableBase::reserve_incoming(std::uint64_t target, std::size_t count) { incoming_[target].reserve(count); }

void MemTableBase::fit_incoming_lists() {
  // Empty lists are erased before the others are fitted to their exact size.
  incoming_.erase_if([](const auto& entry) { return entry.second.empty(); });
  for (auto& [id, into] : incoming_) into.fit();
}

Result<void> MemTableBase::unlink(std::uint64_t src, std::uint64_t dst) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    // A node that exists but has no outgoing edges is not an error; the unlink does nothing.
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  const bool keep = keeps_room_from(src);
  const std::size_t removed = it->second.take(dst, std::nullopt, keep);
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  if (!keep) drop_if_emptied(out_edges_, it);
  // Every label from src to dst went, so the source also leaves the target's sources.
  forget_in_edges(dst, src, std::nullopt, true);
  return {};
}

Result<void> MemTableBase::unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  const bool keep = keeps_room_from(src);
  const std::size_t removed = it->second.take(dst, label, keep);
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  // This is read before drop_if_emptied, which may erase the list that `it` points to; it is true
  // only when no other label still links src to dst.
  const bool source_gone = !it->second.links_to(dst);
  if (!keep) drop_if_emptied(out_edges_, it);
  // An edge carried the label, so it has an id.
  forget_in_edges(dst, src, *label_index_.find(label), source_gone);
  return {};
}

void MemTableBase::remove_node_edges(std::uint64_t id) {
  if (auto own = out_edges_.extract(id)) {
    // The list is extracted before its targets are visited, so a self-loop leaves through
    // forget_in_edges and is no longer in the node's incoming list.
    out_edge_count_ -= own.mapped().size();
    // A target reached by several labels loses them all at its first edge; the later ones find none.
    for (const Edge& edge : own.mapped().edges()) forget_in_edges(edge.target_id, id, std::nullopt, true);
  }
  // The edges into the node, a self-loop gone already: their pairs leave the label index here, the
  // edges themselves their sources' lists.
  if (auto into = incoming_.extract(id)) {
    for (const InEdge& e : into.mapped().edges()) label_index_.remove(e.label, e.seq, keeps_room_of(e.label));
    for (const std::uint64_t u : into.mapped().sources()) {
      const auto it = out_edges_.find(u);
      if (it == out_edges_.end()) continue;
      const bool keep = keeps_room_from(u);
      // The source's edges into the node are taken from its list, and the edge count drops by as
      // many as were removed.
      out_edge_count_ -= it->second.take(id, std::nullopt, keep);
      if (!keep) drop_if_emptied(out_edges_, it);
    }
  }
  // The maps give back their room only after both extractions and all the erasures.
  out_edges_.give_back_room();
  incoming_.give_back_room();
}

std::vector<IncomingEdge> MemTableBase::get_incoming_edges(std::uint64_t target,
                                                           std::optional<std::string_view> label) const {
  std::vector<IncomingEdge> result;
  const std::optional<LabelIndex::LabelId> wanted = label ? label_index_.find(*label) : std::nullopt;
  // A label the index never interned can be on no edge, so the result is empty.
  if (label && !wanted) return result;
  for (const InEdge& edge : edges_into(target)) {
    if (wanted && edge.label != *wanted) continue;
    result.push_back(IncomingEdge{std::string(label_text(edge.label)), edge.source_id, target, edge.weight});
  }
  // std::string compares its bytes as unsigned, so a label that is a prefix of another comes first.
  // A source has one edge per label to the target, so the order is total.
  std::sort(result.begin(), result.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
    return a.source_id != b.source_id ? a.source_id < b.source_id : a.label < b.label;
  });
  return result;
}

EdgeRange MemTableBase::edges_from(std::uint64_t id) const {
  const auto it = out_edges_.find(id);
  // A node without a list, or an unknown id, gives an empty range.
  return it == out_edges_.end() ? EdgeRange() : it->second.edges();
}

SourceRange MemTableBase::sources_into(std::uint64_t id) const {
  const auto it = incoming_.find(id);
  return it == incoming_.end() ? SourceRange() : it->second.sources();
}

std::span<const InEdge> MemTableBase::edges_into(std::uint64_t id) const {
  const auto it = incoming_.find(id);
  return it == incoming_.end() ? std::span<const InEdge>() : it->second.edges();
}

// Every source and label pair counts once: source 3 linked under labels a and b adds 2.
std::uint64_t MemTableBase::in_degree_of(std::uint64_t id) const { return edges_into(id).size(); }

}  // namespace dazevizer::storage
