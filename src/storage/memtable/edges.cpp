// The edge structures, kept in step: out_edges (the edges), in_degree (counts), incoming (distinct
// sources), in_edges (the edges again, by target) and label_index (edges by label).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

using EdgePairs = MemTableBase::EdgePairs;

// Returns how many pairs it removed.
std::size_t erase_pair(EdgePairs& pairs, std::uint64_t src, std::uint64_t dst) {
  return std::erase(pairs, std::pair{src, dst});
}

// Removes every occurrence of `source` from the incoming list of `target`, when there is one.
void forget_source(MemTableBase::IdLists& incoming, std::uint64_t target, std::uint64_t source) {
  if (const auto it = incoming.find(target); it != incoming.end()) std::erase(it->second, source);
}

// Removes the edges from `source` out of the incoming index of `target`, when it has a list.
void forget_in_edges(MemTableBase::InEdgeLists& in_edges, std::uint64_t target, std::uint64_t source) {
  if (const auto it = in_edges.find(target); it != in_edges.end()) {
    std::erase_if(it->second, [&](const InEdge& e) { return e.source_id == source; });
  }
}

// Lowers the count of `target` by `removed`, never below 0, when it has a count.
void lower_degree(absl::flat_hash_map<std::uint64_t, std::uint64_t>& in_degree, std::uint64_t target,
                  std::uint64_t removed) {
  if (const auto it = in_degree.find(target); it != in_degree.end()) {
    it->second = it->second > removed ? it->second - removed : 0;
  }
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
  std::vector<Edge>& edges = out_edges_[src];
  for (Edge& edge : edges) {
    if (edge.target_id == dst && edge.label == label) {
      if (edge.weight != weight) {  // 0.0 and -0.0 compare equal and keep the stored one
        edge.weight = weight;
        std::vector<InEdge>& into = in_edges_[dst];
        const auto same = [&](const InEdge& e) { return e.source_id == src && e.label == label; };
        if (const auto it = std::find_if(into.begin(), into.end(), same); it != into.end()) it->weight = weight;
      }
      return {};
    }
  }
  ++in_degree_[dst];
  std::vector<std::uint64_t>& sources = incoming_[dst];
  if (std::find(sources.begin(), sources.end(), src) == sources.end()) sources.push_back(src);
  in_edges_[dst].push_back(InEdge{label, src, weight});
  label_index_[label].emplace_back(src, dst);
  edges.push_back(Edge{std::move(label), dst, weight});
  ++out_edge_count_;
  ++label_pair_count_;
  return {};
}

void MemTableBase::prefetch_link_slots(std::uint64_t src, std::uint64_t dst) const {
  payloads_.prefetch(src);
  payloads_.prefetch(dst);
  out_edges_.prefetch(src);
  in_degree_.prefetch(dst);
  incoming_.prefetch(dst);
  in_edges_.prefetch(dst);
}

void MemTableBase::prefetch_link_lists(std::uint64_t src, std::uint64_t dst) const {
  if (const auto edges = out_edges_.find(src); edges != out_edges_.end() && !edges->second.empty()) {
    __builtin_prefetch(edges->second.data());
  }
  if (const auto sources = incoming_.find(dst); sources != incoming_.end() && !sources->second.empty()) {
    __builtin_prefetch(sources->second.data());
  }
}

Result<void> MemTableBase::unlink(std::uint64_t src, std::uint64_t dst) {
  const auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains(src)) return {};
    return fail(IlvarenError::node_not_found(src));
  }
  std::vector<Edge>& edges = it->second;
  for (const Edge& edge : edges) {
    if (edge.target_id != dst) continue;
    if (const auto pairs = label_index_.find(edge.label); pairs != label_index_.end()) {
      label_pair_count_ -= erase_pair(pairs->second, src, dst);
    }
  }
  const std::size_t removed = std::erase_if(edges, [&](const Edge& e) { return e.target_id == dst; });
  out_edge_count_ -= removed;
  if (removed == 0) return {};
  lower_degree(in_degree_, dst, removed);
  forget_source(incoming_, dst, src);
  forget_in_edges(in_edges_, dst, src);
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
  out_edge_count_ -= removed;
  lower_degree(in_degree_, dst, removed);
  if (const auto pairs = label_index_.find(map_key(label)); pairs != label_index_.end()) {
    label_pair_count_ -= erase_pair(pairs->second, src, dst);
  }
  if (const auto into = in_edges_.find(dst); into != in_edges_.end()) {
    std::erase_if(into->second, [&](const InEdge& e) { return e.source_id == src && e.label == label; });
  }
  const bool still_linked = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.target_id == dst; });
  if (!still_linked) forget_source(incoming_, dst, src);
  return {};
}

void MemTableBase::remove_node_edges(std::uint64_t id) {
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::pair<std::uint64_t, std::uint64_t>>> removed_pairs;
  if (auto own = out_edges_.extract(id)) {
    out_edge_count_ -= own.mapped().size();
    for (const Edge& edge : own.mapped()) {
      lower_degree(in_degree_, edge.target_id, 1);
      forget_source(incoming_, edge.target_id, id);
      forget_in_edges(in_edges_, edge.target_id, id);
      removed_pairs[edge.label].emplace(id, edge.target_id);
    }
  }
  if (auto sources = incoming_.extract(id); sources && !sources.mapped().empty() && !out_edges_.empty()) {
    for (const std::uint64_t u : sources.mapped()) {
      const auto it = out_edges_.find(u);
      if (it == out_edges_.end()) continue;
      out_edge_count_ -= std::erase_if(it->second, [&](const Edge& e) {
        if (e.target_id != id) return false;
        removed_pairs[e.label].emplace(u, id);
        return true;
      });
    }
  }
  in_degree_.erase(id);
  in_edges_.erase(id);
  for (const auto& [label, pairs] : removed_pairs) {
    const auto it = label_index_.find(label);
    if (it == label_index_.end()) continue;
    label_pair_count_ -= std::erase_if(it->second, [&](const auto& pair) { return pairs.contains(pair); });
  }
}

std::vector<IncomingEdge> MemTableBase::get_incoming_edges(std::uint64_t target,
                                                           std::optional<std::string_view> label) const {
  std::vector<IncomingEdge> result;
  for (const InEdge& edge : edges_into(target)) {
    if (label && edge.label != *label) continue;
    result.push_back(IncomingEdge{edge.label, edge.source_id, target, edge.weight});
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
  return it == incoming_.end() ? std::span<const std::uint64_t>() : std::span<const std::uint64_t>(it->second);
}

std::span<const InEdge> MemTableBase::edges_into(std::uint64_t id) const {
  const auto it = in_edges_.find(id);
  return it == in_edges_.end() ? std::span<const InEdge>() : std::span<const InEdge>(it->second);
}

std::uint64_t MemTableBase::in_degree_of(std::uint64_t id) const {
  const auto it = in_degree_.find(id);
  return it == in_degree_.end() ? 0 : it->second;
}

}  // namespace dazevizer::storage
