// The edge structures, kept in step: out_edges (the edges), incoming (per target, the distinct
// sources and the edges again, naming their labels by id) and label_index (edges by label).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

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

Result<void> MemTableBase::link(std::uint64_t src, std::uint64_t dst, std::string label, float weight) {
  DAZEVIZER_TRY_VOID(validate_link(src, dst, label, weight));
  LinkRoom room = make_room_for_link(src, dst, label);
  apply_link(src, dst, std::move(label), weight, room);
  return {};
}

bool MemTableBase::adds_edge(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  const auto out = out_edges_.find(src);
  return out == out_edges_.end() || out->second.find(dst, label).edge == nullptr;
}

void MemTableBase::count_link(LinkCounts& counts, std::uint64_t src, std::uint64_t dst, std::string_view label,
                              bool among_removals) {
  if (!among_removals && !adds_edge(src, dst, label)) return;
  ++counts.from[src];
  ++counts.into[dst];
  ++counts.labelled[label_index_.intern(label)];
}

LinkRoom MemTableBase::make_room_for_links(LinkCounts counts) {
  LinkRoom room;
  for (const auto& [id, more] : counts.labelled) label_index_.make_room(id, more);
  for (const auto& [src, more] : counts.from) make_room_from(room, src, more);
  for (const auto& [dst, more] : counts.into) make_room_into(room, dst, more);
  make_room_for_fresh_lists(room);
  room.counts = std::move(counts);
  return room;
}

LinkRoom MemTableBase::make_room_for_link(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  LinkRoom room;
  if (!adds_edge(src, dst, label)) return room;
  label_index_.make_room(label_index_.intern(label), 1);
  make_room_from(room, src, 1);
  make_room_into(room, dst, 1);
  make_room_for_fresh_lists(room);
  return room;
}

void MemTableBase::make_room_for_fresh_lists(const LinkRoom& room) {
  if (!room.fresh_from.empty()) out_edges_.reserve(out_edges_.size() + room.fresh_from.size());
  if (!room.fresh_into.empty()) incoming_.reserve(incoming_.size() + room.fresh_into.size());
}

void MemTableBase::make_room_among_removals(LinkRoom& room) {
  // Room that the removals' erasures, applied before the links, do not take away.
  out_edges_.expect_erasures();
  incoming_.expect_erasures();
  out_edges_.reserve(out_edges_.size() + room.fresh_from.size());
  incoming_.reserve(incoming_.size() + room.fresh_into.size());
  room.among_removals = true;
}

MemTableBase::RoomKept::RoomKept(MemTableBase& table, LinkRoom& room) noexcept {
  if (!room.among_removals) return;
  table_ = &table;
  table.kept_room_ = &room;
}

MemTableBase::RoomKept::~RoomKept() {
  if (!table_) return;
  table_->settle_kept_room();
  table_->kept_room_ = nullptr;
}

void MemTableBase::settle_kept_room() noexcept {
  const LinkCounts& linked = kept_room_->counts;
  for (const auto& [src, more] : linked.from) {
    if (const auto from = out_edges_.find(src); from != out_edges_.end()) from->second.settle();
  }
  for (const auto& [dst, more] : linked.into) {
    const auto into = incoming_.find(dst);
    if (into == incoming_.end()) continue;
    if (into->second.empty()) {
      incoming_.erase(into);
    } else {
      into->second.settle();
    }
  }
  for (const auto& [id, more] : linked.labelled) label_index_.settle(id);
}

bool MemTableBase::keeps_room_from(std::uint64_t src) const {
  return kept_room_ && kept_room_->counts.from.contains(src);
}

bool MemTableBase::keeps_room_into(std::uint64_t dst) const {
  return kept_room_ && kept_room_->counts.into.contains(dst);
}

bool MemTableBase::keeps_room_of(LabelIndex::LabelId label) const {
  return kept_room_ && kept_room_->counts.labelled.contains(label);
}

void MemTableBase::make_room_from(LinkRoom& room, std::uint64_t src, std::size_t more) {
  if (const auto from = out_edges_.find(src); from != out_edges_.end()) {
    from->second.make_room(more);
  } else {
    room.fresh_from[src].make_room(more);
  }
}

void MemTableBase::make_room_into(LinkRoom& room, std::uint64_t dst, std::size_t more) {
  if (const auto into = incoming_.find(dst); into != incoming_.end()) {
    into->second.make_room(more);
  } else {
    room.fresh_into[dst].make_room(more);
  }
}

Outgoing& MemTableBase::outgoing_list(LinkRoom& room, std::uint64_t src) {
  if (const auto from = out_edges_.find(src); from != out_edges_.end()) return from->second;
  if (auto fresh = room.fresh_from.extract(src)) return out_edges_.insert(std::move(fresh)).position->second;
  return out_edges_[src];
}

Incoming& MemTableBase::incoming_list(LinkRoom& room, std::uint64_t dst) {
  if (const auto into = incoming_.find(dst); into != incoming_.end()) return into->second;
  if (auto fresh = room.fresh_into.extract(dst)) return incoming_.insert(std::move(fresh)).position->second;
  return incoming_[dst];
}

void MemTableBase::apply_link(std::uint64_t src, std::uint64_t dst, std::string label, float weight, LinkRoom& room) {
  mark_changed();
  Outgoing& out = outgoing_list(room, src);
  const Outgoing::Probe found = out.find(dst, label);
  if (found.edge != nullptr) {
    if (found.edge->weight != weight) {  // 0.0 and -0.0 compare equal and keep the stored one
      found.edge->weight = weight;
      set_in_edge_weight(src, dst, label, weight);
    }
    return;
  }
  const LabelIndex::LabelId id = label_index_.intern(label);
  incoming_list(room, dst).add_edge(InEdge{src, label_index_.append(id, src, dst), weight, id}, !found.linked);
  out.add(Edge{std::move(label), dst, weight});
  ++out_edge_count_;
}

void MemTableBase::set_in_edge_weight(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight) {
  const auto id = label_index_.find(label);
  const auto into = incoming_.find(dst);
  if (!id || into == incoming_.end()) return;
  if (InEdge* edge = into->second.find_edge(src, *id)) edge->weight = weight;
}

void MemTableBase::forget_in_edges(std::uint64_t target, std::uint64_t source,
                                   std::optional<LabelIndex::LabelId> label, bool source_gone) {
  const auto into = incoming_.find(target);
  if (into == incoming_.end()) return;
  const bool keep = keeps_room_into(target);
  into->second.take_edges(source, label, keep,
                          [&](const InEdge& e) { label_index_.remove(e.label, e.seq, keeps_room_of(e.label)); });
  if (source_gone) into->second.remove_source(source, keep);
  // An emptied list that links come to later waits for them.
  if (into->second.empty() && !keep) incoming_.erase(into);
}

void MemTableBase::prefetch_link_slots(std::uint64_t src, std::uint64_t dst) const {
  payloads_.prefetch(src);
  payloads_.prefetch(dst);
  out_edges_.prefetch(src);
  incoming_.prefetch(dst);
}

void MemTableBase::prefetch_link_lists(std::uint64_t src, std::uint64_t dst) const {
  if (const auto out = out_edges_.find(src); out != out_edges_.end() && !out->second.empty()) {
    __builtin_prefetch(out->second.edges().stored().data());
  }
  if (const auto into = incoming_.find(dst); into != incoming_.end()) into->second.prefetch_for_link();
}

void MemTableBase::reserve_incoming(std::uint64_t target, std::size_t count) { incoming_[target].reserve(count); }

void MemTableBase::fit_incoming_lists() {
  incoming_.erase_if([](const auto& entry) { return entry.second.empty(); });
  for (auto& [id, into] : incoming_) into.fit();
}

Result<void> MemTableBase::unlink(std::uint64_t src, std::uint64_t dst) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  const std::size_t removed = it->second.take(dst, std::nullopt, keeps_room_from(src));
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  forget_in_edges(dst, src, std::nullopt, true);
  return {};
}

Result<void> MemTableBase::unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  const std::size_t removed = it->second.take(dst, label, keeps_room_from(src));
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  // An edge carried the label, so it has an id.
  forget_in_edges(dst, src, *label_index_.find(label), !it->second.links_to(dst));
  return {};
}

void MemTableBase::remove_node_edges(std::uint64_t id) {
  if (auto own = out_edges_.extract(id)) {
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
      out_edge_count_ -= it->second.take(id, std::nullopt, keeps_room_from(u));
    }
  }
}

std::vector<IncomingEdge> MemTableBase::get_incoming_edges(std::uint64_t target,
                                                           std::optional<std::string_view> label) const {
  std::vector<IncomingEdge> result;
  const std::optional<LabelIndex::LabelId> wanted = label ? label_index_.find(*label) : std::nullopt;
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

std::uint64_t MemTableBase::in_degree_of(std::uint64_t id) const { return edges_into(id).size(); }

}  // namespace dazevizer::storage
