/*
 * Builds each node's view once per cache, keeping whole views and id-and-payload views in separate
 * maps, and instantiates the cache for the three element types.
 */
#include "query/exec/node_views.hpp"

namespace dazevizer::query {

template <class T>
SharedNodeView<T> NodeViewCache<T>::view(std::uint64_t id, bool slim) {
  auto& cache = slim ? slim_ : full_;
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  if (slim) {
    // A slim request copies the id and payload of an already built whole view instead of reading
    // the table again, and stores the copy so later slim requests return at the lookup above.
    if (auto it = full_.find(id); it != full_.end()) return cache.emplace(id, slim_copy(*it->second)).first->second;
  }
  const auto vector = table_.vector_of(id);
  // Misses are not cached, so an unreadable node is looked up again on every call.
  if (!vector) return nullptr;
  const storage::PayloadEntry* payload = table_.payload_of(id);
  if (payload == nullptr) return nullptr;
  auto built = make_view<T>([&](NodeView<T>& view) {
    view.id = id;
    json::copy_into(payload->get(), *view.payload);
    if (!slim) {
      view.vector.assign(vector->begin(), vector->end());
      const auto edges = table_.edges_from(id);
      view.edges.assign(edges.begin(), edges.end());
    }
  });
  return cache.emplace(id, std::move(built)).first->second;
}

template class NodeViewCache<f16>;
template class NodeViewCache<float>;
template class NodeViewCache<std::uint64_t>;

}  // namespace dazevizer::query
