// The reads: each copies what it returns under one hold of the table's read lock.
#include "database/database.hpp"
#include "database/locks.hpp"

namespace dazevizer::database {

template <class T>
std::optional<NodeView<T>> Database<T>::get(std::uint64_t id) const {
  auto guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  auto payload = table.payloads().find(id);
  if (payload == table.payloads().end()) return std::nullopt;
  auto slot = table.id_to_slot().find(id);
  if (slot == table.id_to_slot().end()) return std::nullopt;
  auto vector = table.vec_pool().get(slot->second);
  if (!vector) return std::nullopt;
  NodeView<T> view{.id = id, .vector = {vector->begin(), vector->end()}, .payload = payload->second.get(), .edges = {}};
  const storage::EdgeRange edges = table.edges_from(id);
  view.edges.assign(edges.begin(), edges.end());
  return view;
}

template <class T>
std::optional<json::OwnedValue> Database<T>::get_payload(std::uint64_t id) const {
  auto guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  auto payload = table.payloads().find(id);
  if (payload == table.payloads().end()) return std::nullopt;
  return payload->second.get();
}

template <class T>
std::vector<Edge> Database<T>::get_edges(std::uint64_t id) const {
  auto guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  if (!table.contains(id)) return {};
  const storage::EdgeRange edges = table.edges_from(id);
  return {edges.begin(), edges.end()};
}

template <class T>
std::vector<IncomingEdge> Database<T>::get_incoming_edges(std::uint64_t id, std::optional<std::string_view> label) const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.get_incoming_edges(id, label);
}

template <class T>
std::vector<std::uint64_t> Database<T>::all_node_ids() const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.node_ids();
}

template <class T>
std::uint64_t Database<T>::node_count() const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.payloads().size();
}

template <class T>
std::uint64_t Database<T>::dim() const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.dim();
}

template <class T>
bool Database<T>::contains(std::uint64_t id) const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.contains(id);
}

template <class T>
std::uint64_t Database<T>::estimated_memory() const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.estimated_memory_bytes();
}

}  // namespace dazevizer::database
