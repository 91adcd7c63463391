// Query rows and the node views they bind. A row maps variable names to shared, immutable node
// views: one query builds each node's view at most once (twice when it needs both the whole node and
// the id-and-payload form), however many rows bind it.
#pragma once


#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grow_safe_hash.hpp"
#include "json.hpp"
#include "node.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

template <class T>
using SharedNodeView = std::shared_ptr<const NodeView<T>>;

// Variable name → node view; the order of the bindings is not defined.
template <class T>
using QueryRow = GrowSafeHashMap<std::string, SharedNodeView<T>>;

template <class T>
using QueryRows = std::vector<QueryRow<T>>;

// A new shared view that `fill` fills in place. Its payload is owned, so dropping rows allocates
// nothing, also while unwinding from an allocation failure (in `fill` too).
template <class T, class Fill>
SharedNodeView<T> make_view(Fill&& fill) {
  auto view = std::make_shared<NodeView<T>>();
  std::forward<Fill>(fill)(*view);
  return view;
}

// A view holding only an id and a computed payload (EXPLAIN's plan, an aggregate column).
template <class T>
SharedNodeView<T> make_pseudo_node(json::OwnedValue payload) {
  return make_view<T>([&](NodeView<T>& view) { view.payload = std::move(payload); });
}

// A copy of `view` with an empty vector and edge list.
template <class T>
SharedNodeView<T> slim_copy(const NodeView<T>& view) {
  return make_view<T>([&](NodeView<T>& copy) {
    copy.id = view.id;
    json::copy_into(*view.payload, *copy.payload);
  });
}

// The node views of one query. Not thread-safe; lives no longer than the table's read lock.
template <class T>
class NodeViewCache {
 public:
  explicit NodeViewCache(const storage::MemTable<T>& table) : table_(table) {}

  // The node's view: vector, parsed payload and outgoing edges in stored order; with `slim`, only
  // the id and payload (a variable whose RETURN items read nothing else). Nothing when the node has
  // no slot, no stored vector or no payload.
  SharedNodeView<T> view(std::uint64_t id, bool slim);

 private:
  const storage::MemTable<T>& table_;
  GrowSafeHashMap<std::uint64_t, SharedNodeView<T>> full_;
  GrowSafeHashMap<std::uint64_t, SharedNodeView<T>> slim_;
};

// The views a query binds: whole nodes, except for the variables whose RETURN items read only their
// payload fields (their vectors and edges would be pruned from the result anyway).
template <class T>
class RowViews {
 public:
  RowViews(const storage::MemTable<T>& table, std::vector<std::string> slim_vars)
      : cache_(table), slim_vars_(std::move(slim_vars)) {}

  // The view to bind under `var`, or nothing when the node cannot be read.
  SharedNodeView<T> bind(std::string_view var, std::uint64_t id) {
    bool slim = false;
    for (const auto& name : slim_vars_) slim = slim || name == var;
    return cache_.view(id, slim);
  }

 private:
  NodeViewCache<T> cache_;
  std::vector<std::string> slim_vars_;
};

extern template class NodeViewCache<f16>;
extern template class NodeViewCache<float>;
extern template class NodeViewCache<std::uint64_t>;

}  // namespace dazevizer::query
