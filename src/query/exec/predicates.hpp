// WHERE predicates and node-pattern filters over the memory table. Two settings: a MATCH binding
// table, where each variable names its bound node, and a single FIND or SEARCH candidate, where every
// variable names the candidate. Nothing here fails: a missing value is Null and its tests are false.
// All functions read the table under the caller's read lock.
#pragma once


#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grow_safe_hash.hpp"
#include "filter/filter.hpp"
#include "query/ast.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::query {

// The variables of one MATCH: a slot per name, numbered in order of first appearance in the pattern
// (then the RETURN names), each unset or holding a node id.
struct Bindings {
  GrowSafeHashMap<std::string, std::size_t> index_of;
  std::vector<std::optional<std::uint64_t>> slots;

  // Adds `name` when it is new; returns its slot index either way.
  std::size_t add(const std::string& name);
  // The node bound to `name`; nothing for an unknown name or an unset slot.
  std::optional<std::uint64_t> node_of(std::string_view name) const;
  // The node of the first set slot in index order.
  std::optional<std::uint64_t> first_bound() const;
};

// WHERE over a complete binding: properties of unbound variables are Null, a DocFilter without a
// variable tests the first bound node, one naming an unbound variable is false.
bool eval_predicate_env(const Predicate& predicate, const Bindings& bindings, const storage::MemTableBase& table);

// WHERE over one candidate: every variable names node `id`.
bool eval_predicate_single(const Predicate& predicate, std::uint64_t id, const storage::MemTableBase& table);

// A node pattern's filter on node `id`: And and Or member by member, an Eq on "id" against the node
// id (only an integer within the signed 64-bit range can match), any other term on the payload (a
// node without one fails).
bool matches_filter_with_id(const Filter& filter, std::uint64_t id, const storage::MemTableBase& table);

// The property index's list for a filter that is an Eq on an indexed payload field (not "id"), or an
// And whose first such member the index answers, in the order the nodes gained their value; nothing
// when the index cannot narrow the filter. Valid until the next write.
std::optional<std::span<const std::uint64_t>> indexed_list(const Filter& filter, const storage::MemTableBase& table);

// indexed_list ascending by id, the order scan_nodes visits nodes: rows, the rows a LIMIT keeps and
// the node an aggregate row shows follow the candidate order, so using the index must not change
// it. Every listed node must still be tested with the whole filter.
std::optional<std::vector<std::uint64_t>> indexed_candidates(const Filter& filter, const storage::MemTableBase& table);

// Calls visit(id) for every live node whose payload signature leaves `filter` (when given) possible,
// ascending by id: the same writes give the same order in any process and after a reopen or a
// compaction, which the slot order (freed slots are reused) does not. The callback tests the filter
// itself and returns false to stop the scan, which then costs only the nodes it visited.
template <class T, class Visit>
void scan_nodes(const storage::MemTable<T>& table, const Filter* filter, Visit&& visit) {
  const std::uint64_t mask = filter ? filter->extract_must_have_mask() : 0;
  const std::span<const storage::NodeSlot> nodes = table.nodes_by_id();
  const auto possible = [&](std::size_t at) {
    return at < nodes.size() && (mask & ~table.payload_tag(nodes[at].slot)) == 0;
  };
  // The callback reads the payload of each node it is given. Its memory reads start ahead, in two
  // steps: the lookup of the node two strides on, then the text of the node one stride on (whose
  // lookup now hits the cache), so that the reads of neighbouring nodes overlap instead of queueing.
  constexpr std::size_t kStride = 8;
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    if (filter != nullptr) {
      if (possible(at + 2 * kStride)) table.payloads().prefetch(nodes[at + 2 * kStride].id);
      if (possible(at + kStride)) {
        if (const auto* entry = table.payload_of(nodes[at + kStride].id)) __builtin_prefetch(entry->raw().data());
      }
    }
    if (!possible(at)) continue;
    if (!visit(nodes[at].id)) return;
  }
}

}  // namespace dazevizer::query
