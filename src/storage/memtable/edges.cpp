// The edge structures, kept in step: out_edges (the edges), incoming (per target, the distinct
// sources and the edges again, naming their labels by id) and label_index (edges by label).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

// A list a quarter full or less gives its room back, so a node whose many incoming edges went keeps
// no memory for them; the copy costs no more than the removals that emptied it.
template <class Item>
void give_back_room(std::vector<Item>& list) {
  if (list.empty()) {
    std::vector<Item>().swap(list);
  } else if (4 * list.size() <= list.capacity()) {
    list.shrink_to_fit();
  }
}

// Removes `source` from the distinct sources of an incoming entry.
void forget_source(Incoming& into, std::uint64_t source) {
  if (std::erase(into.sources, source) > 0) give_back_room(into.sources);
}

}  // namespace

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
  mark_changed();
  std::vector<Edge>& edges = out_edges_[src];
  for (Edge& edge : edges) {
    if (edge.target_id == dst && edge.label == label) {
      if (edge.weight != weight) {  // 0.0 and -0.0 compare equal and keep the stored one
        edge.weight = weight;
        set_in_edge_weight(src, dst, label, weight);
      }
      return {};
    }
  }
  Incoming& into = incoming_[dst];
  if (std::find(into.sources.begin(), into.sources.end(), src) == into.sources.end()) into.sources.push_back(src);
  const LabelIndex::LabelId id = label_index_.intern(label);
  into.edges.push_back(InEdge{src, label_index_.append(id, src, dst), weight, id});
  edges.push_back(Edge{std::move(label), dst, weight});
  ++out_edge_count_;
  return {};
}

void MemTableBase::set_in_edge_weight(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight) {
  const auto id = label_index_.find(label);
  const auto into = incoming_.find(dst);
  if (!id || into == incoming_.end()) return;
  std::vector<InEdge>& edges = into->second.edges;
  const auto same = [&](const InEdge& e) { return e.source_id == src && e.label == *id; };
  if (const auto it = std::find_if(edges.begin(), edges.end(), same); it != edges.end()) {
    it->weight = weight;
  }
}

template <class Pred>
void MemTableBase::forget_in_edges(std::uint64_t target, std::uint64_t source, bool source_gone, Pred drop) {
  const auto it = incoming_.find(target);
  if (it == incoming_.end()) return;
  Incoming& into = it->second;
  const std::size_t removed = std::erase_if(into.edges, [&](const InEdge& e) {
    if (!drop(e)) return false;
    label_index_.remove(e.label, e.seq);
    return true;
  });
  if (source_gone) forget_source(into, source);
  if (removed == 0) return;
  if (into.edges.empty()) {
    incoming_.erase(it);
  } else {
    give_back_room(into.edges);
  }
}

void MemTableBase::prefetch_link_slots(std::uint64_t src, std::uint64_t dst) const {
  payloads_.prefetch(src);
  payloads_.prefetch(dst);
  out_edges_.prefetch(src);
  incoming_.prefetch(dst);
}

void MemTableBase::prefetch_link_lists(std::uint64_t src, std::uint64_t dst) const {
  if (const auto edges = out_edges_.find(src); edges != out_edges_.end() && !edges->second.empty()) {
    __builtin_prefetch(edges->second.data());
  }
  if (const auto into = incoming_.find(dst); into != incoming_.end()) {
    if (!into->second.sources.empty()) __builtin_prefetch(into->second.sources.data());
    // Where the next incoming edge goes; past a full list's end the hint is dropped, not faulted.
    __builtin_prefetch(into->second.edges.data() + into->second.edges.size());
  }
}

void MemTableBase::reserve_incoming(std::uint64_t target, std::size_t count) {
  Incoming& into = incoming_[target];
  into.sources.reserve(into.sources.size() + count);
  into.edges.reserve(into.edges.size() + count);
}

void MemTableBase::fit_incoming_lists() {
  absl::erase_if(incoming_, [](const auto& entry) { return entry.second.edges.empty(); });
  for (auto& [id, into] : incoming_) {
    into.sources.shrink_to_fit();
    into.edges.shrink_to_fit();
  }
}

Result<void> MemTableBase::unlink(std::uint64_t src, std::uint64_t dst) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  const std::size_t removed = std::erase_if(it->second, [&](const Edge& e) { return e.target_id == dst; });
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  forget_in_edges(dst, src, true, [&](const InEdge& e) { return e.source_id == src; });
  return {};
}

Result<void> MemTableBase::unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  std::vector<Edge>& edges = it->second;
  const auto matches = [&](const Edge& e) { return e.target_id == dst && e.label == label; };
  const std::size_t removed = std::erase_if(edges, matches);
  if (removed == 0) return {};
  mark_changed();
  out_edge_count_ -= removed;
  // An edge carried the label, so it has an id.
  const LabelIndex::LabelId id = *label_index_.find(label);
  const bool still_linked = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.target_id == dst; });
  forget_in_edges(dst, src, !still_linked, [&](const InEdge& e) { return e.source_id == src && e.label == id; });
  return {};
}

void MemTableBase::remove_node_edges(std::uint64_t id) {
  if (auto own = out_edges_.extract(id)) {
    out_edge_count_ -= own.mapped().size();
    for (const Edge& edge : own.mapped()) {
      forget_in_edges(edge.target_id, id, true, [&](const InEdge& e) { return e.source_id == id; });
    }
  }
  // The edges into the node, a self-loop gone already: their pairs leave the label index here, the
  // edges themselves their sources' lists.
  if (auto into = incoming_.extract(id)) {
    for (const InEdge& e : into.mapped().edges) label_index_.remove(e.label, e.seq);
    for (const std::uint64_t u : into.mapped().sources) {
      const auto it = out_edges_.find(u);
      if (it == out_edges_.end()) continue;
      out_edge_count_ -= std::erase_if(it->second, [&](const Edge& e) { return e.target_id == id; });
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

std::span<const Edge> MemTableBase::edges_from(std::uint64_t id) const {
  const auto it = out_edges_.find(id);
  return it == out_edges_.end() ? std::span<const Edge>() : std::span<const Edge>(it->second);
}

std::span<const std::uint64_t> MemTableBase::sources_into(std::uint64_t id) const {
  const auto it = incoming_.find(id);
  return it == incoming_.end() ? std::span<const std::uint64_t>() : std::span<const std::uint64_t>(it->second.sources);
}

std::span<const InEdge> MemTableBase::edges_into(std::uint64_t id) const {
  const auto it = incoming_.find(id);
  return it == incoming_.end() ? std::span<const InEdge>() : std::span<const InEdge>(it->second.edges);
}

std::uint64_t MemTableBase::in_degree_of(std::uint64_t id) const { return edges_into(id).size(); }

}  // namespace dazevizer::storage
