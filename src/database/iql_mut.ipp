// Database::iql_mut: a query-language statement that changes the database. The MATCH part runs under
// the table's read lock; the statement's steps become one transaction committed through commit_ops,
// so every change of the statement is logged and applied as one batch, or none is.
#include <fmt/format.h>

#include <variant>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "grow_safe_hash.hpp"
#include "hook/depth.hpp"
#include "query/analysis.hpp"
#include "query/exec/executor.hpp"
#include "query/parser.hpp"

namespace dazevizer::database {

namespace {

// One change a statement asks for, before new nodes have ids.
template <class T>
struct NewNode {
  std::string var;
  std::vector<T> vector;
  json::Value payload;
};
struct NewEdge {
  std::string src_var;
  std::string dst_var;
  std::string label;
  std::uint64_t src_id;  // 0: resolved through the created nodes
  std::uint64_t dst_id;
  float weight;
};
struct SetPayload {
  json::Value payload;
  std::uint64_t id;
};
struct DeleteNode {
  std::uint64_t id;
  bool detach;
};
template <class T>
using MutationOp = std::variant<NewNode<T>, NewEdge, SetPayload, DeleteNode>;

// The payload a step carries, if any.
template <class T>
json::Value* payload_of(MutationOp<T>& step) {
  if (auto* node = std::get_if<NewNode<T>>(&step)) return &node->payload;
  if (auto* set = std::get_if<SetPayload>(&step)) return &set->payload;
  return nullptr;
}

// What the MATCH part of a statement found, with the table's counters read under the same lock.
// Its payloads are dismantled when it goes, so that an allocation failure while planning unwinds
// without allocating.
template <class T>
struct Planned {
  Planned() = default;
  Planned(Planned&&) noexcept = default;
  Planned& operator=(Planned&&) noexcept = default;
  Planned(const Planned&) = delete;
  Planned& operator=(const Planned&) = delete;
  ~Planned() {
    for (auto& step : steps) {
      if (json::Value* payload = payload_of(step)) json::dismantle(*payload);
    }
  }

  std::vector<MutationOp<T>> steps;
  std::uint64_t affected = 0;  // the statement's count of changes (a SET's assignments that reached a node)
  std::uint64_t next_id = 0;
};

template <class T>
Result<query::QueryRows<T>> run_match(const query::MutationSource& source, const storage::MemTable<T>& table,
                                      bool whole_set) {
  const auto match = query::build_match_query(source.pattern, source.where_clause ? &*source.where_clause : nullptr);
  return query::execute_iql(match, table, query::ExecOptions{.mutation_match = whole_set});
}

// One SetPayload per row and node it binds: the node's working payload (its latest step, else the
// row's view of it) with every assignment of the row to that node applied in statement order; a
// later assignment to the same field wins. Returns how many assignments reached a bound node.
template <class T>
std::uint64_t plan_set(const query::SetAction& set, const query::QueryRows<T>& rows, std::vector<MutationOp<T>>& steps) {
  GrowSafeHashMap<std::uint64_t, std::size_t> latest;  // node id → index of its latest SetPayload step
  std::uint64_t applied = 0;
  for (const auto& row : rows) {
    const std::size_t row_start = steps.size();
    for (const auto& assignment : set.assignments) {
      const auto bound = row.find(assignment.var);
      if (bound == row.end()) continue;
      ++applied;
      const std::uint64_t id = bound->second->id;
      auto [previous, first] = latest.try_emplace(id, steps.size());
      if (first || previous->second < row_start) {
        // The step exists before its payload is copied in, so the plan owns every part of a copy that
        // fails and dismantles it.
        const std::size_t source = previous->second;
        previous->second = steps.size();
        steps.emplace_back(SetPayload{nullptr, id});
        json::copy_into(first ? *bound->second->payload : std::get<SetPayload>(steps[source]).payload,
                        std::get<SetPayload>(steps.back()).payload);
      }
      json::Value& payload = std::get<SetPayload>(steps[previous->second]).payload;
      if (!payload.is_object()) continue;
      json::Value& field = payload[assignment.field];
      json::dismantle(field);
      json::copy_into(*assignment.value, field);
    }
  }
  return applied;
}

template <class T>
void plan_delete(const query::DeleteAction& del, const query::QueryRows<T>& rows, std::vector<MutationOp<T>>& steps) {
  GrowSafeHashSet<std::uint64_t> deleted;
  for (const auto& row : rows) {
    for (const auto& var : del.vars) {
      const auto bound = row.find(var);
      if (bound == row.end() || !deleted.insert(bound->second->id).second) continue;
      steps.emplace_back(DeleteNode{bound->second->id, del.detach});
    }
  }
}

template <class T>
void plan_create(const query::CreateAction& create, const query::QueryRows<T>& rows, std::uint64_t dim,
                 std::vector<MutationOp<T>>& steps) {
  GrowSafeHashMap<std::string, std::uint64_t> bindings;
  if (!rows.empty()) {
    for (const auto& [name, view] : rows.front()) bindings.emplace(name, view->id);
  }
  for (const auto& node : create.nodes) {
    if (bindings.contains(node.var)) continue;
    // The step owns the copy before it is made, as plan_set's do.
    steps.emplace_back(NewNode<T>{node.var, std::vector<T>(dim, T{}), nullptr});
    json::copy_into(*node.payload, std::get<NewNode<T>>(steps.back()).payload);
  }
  const auto bound_id = [&](const std::string& var) -> std::uint64_t {
    const auto it = bindings.find(var);
    return it == bindings.end() ? 0 : it->second;
  };
  for (const auto& edge : create.edges) {
    steps.emplace_back(NewEdge{edge.src_var, edge.dst_var, edge.label, bound_id(edge.src_var), bound_id(edge.dst_var),
                               edge.weight});
  }
}

// The steps of the statement and next_id, read under one hold of the read lock.
template <class T>
Result<Planned<T>> plan_mutation(const query::IqlMutation& mutation, const storage::MemTable<T>& table) {
  Planned<T> planned;
  if (const auto* create = std::get_if<query::CreateAction>(&mutation.action)) {
    query::QueryRows<T> rows;
    if (mutation.source) {
      DAZEVIZER_TRY(rows, run_match(*mutation.source, table, false));
    }
    plan_create(*create, rows, table.dim(), planned.steps);
    planned.affected = planned.steps.size();
  } else if (const auto* set = std::get_if<query::SetAction>(&mutation.action)) {
    if (!mutation.source) return std::unexpected(IlvarenError::query_parse("SET requires a preceding MATCH clause"));
    DAZEVIZER_TRY(auto rows, run_match(*mutation.source, table, true));
    planned.affected = plan_set(*set, rows, planned.steps);
  } else {
    const auto& del = std::get<query::DeleteAction>(mutation.action);
    if (!mutation.source) {
      return std::unexpected(IlvarenError::query_parse("DELETE requires a preceding MATCH clause"));
    }
    DAZEVIZER_TRY(auto rows, run_match(*mutation.source, table, true));
    plan_delete(del, rows, planned.steps);
    planned.affected = planned.steps.size();
  }
  planned.next_id = table.next_id();
  return planned;
}

// The node's edge pairs that DETACH DELETE unlinks: (id, target) per outgoing edge in stored order,
// then (source, id) per distinct source, read under a short read lock of their own.
template <class T>
std::vector<std::pair<std::uint64_t, std::uint64_t>> detach_pairs(storage::LockedTable<T>& locked, std::uint64_t id) {
  auto guard = read_or_recover(locked.lock);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const Edge& edge : locked.table.edges_from(id)) pairs.emplace_back(id, edge.target_id);
  for (std::uint64_t source : locked.table.sources_into(id)) pairs.emplace_back(source, id);
  return pairs;
}

// The transaction of the steps: new nodes get next_id + k in step order (checked: an id space
// running out fails as a single insert would), edge ends resolve through the match or the new nodes.
template <class T>
Result<std::vector<TxOp<T>>> to_transaction(std::vector<MutationOp<T>>& steps, std::uint64_t next_id,
                                            storage::LockedTable<T>& locked) {
  GrowSafeHashMap<std::string, std::uint64_t> created;
  std::uint64_t k = 0;
  for (const auto& step : steps) {
    const auto* node = std::get_if<NewNode<T>>(&step);
    if (node == nullptr) continue;
    if (next_id > UINT64_MAX - k) return std::unexpected(IlvarenError::invalid_input("节点 ID 空间已耗尽"));
    created.insert_or_assign(node->var, next_id + k);
    ++k;
  }
  const auto resolve = [&](std::uint64_t bound, const std::string& var) -> Result<std::uint64_t> {
    if (bound != 0) return bound;
    const auto it = created.find(var);
    if (it == created.end()) {
      return std::unexpected(IlvarenError::query_execution(fmt::format("CREATE 边引用了未定义变量 {}", var)));
    }
    return it->second;
  };
  std::vector<TxOp<T>> ops;
  GrowSafeHashSet<std::uint64_t> deleted;
  for (auto& step : steps) {
    if (auto* node = std::get_if<NewNode<T>>(&step)) {
      ops.emplace_back(tx::InsertWithId<T>{std::move(node->vector), std::move(node->payload), created.at(node->var)});
    } else if (auto* edge = std::get_if<NewEdge>(&step)) {
      DAZEVIZER_TRY(const std::uint64_t src, resolve(edge->src_id, edge->src_var));
      DAZEVIZER_TRY(const std::uint64_t dst, resolve(edge->dst_id, edge->dst_var));
      ops.emplace_back(tx::Link{std::move(edge->label), src, dst, edge->weight});
    } else if (auto* set = std::get_if<SetPayload>(&step)) {
      ops.emplace_back(tx::UpdatePayload{set->id, std::move(set->payload)});
    } else {
      const auto& del = std::get<DeleteNode>(step);
      if (del.detach) {
        for (const auto& [src, dst] : detach_pairs(locked, del.id)) {
          // An earlier deletion in this statement already took the source's edges with it.
          if (!deleted.contains(src)) ops.emplace_back(tx::Unlink{src, dst});
        }
      }
      ops.emplace_back(tx::Delete{del.id});
      deleted.insert(del.id);
    }
  }
  return ops;
}

}  // namespace

template <class T>
Result<MutationResult> Database<T>::iql_mut(std::string_view text) {
  if (is_read_only()) return std::unexpected(IlvarenError::read_only("iql_mut"));
  DAZEVIZER_TRY(auto operation, enter_operation());
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  auto parsed = query::parse_iql_statement(text);
  if (!parsed) return std::unexpected(IlvarenError::query_parse(std::move(parsed).error()));
  const auto* mutation = std::get_if<query::IqlMutation>(&*parsed);
  if (mutation == nullptr) return MutationResult{};
  Planned<T> planned;
  {
    auto guard = read_or_recover(memtable_->lock);
    DAZEVIZER_TRY(planned, plan_mutation(*mutation, memtable_->table));
  }
  MutationResult result{.created_ids = {}, .affected = planned.affected};
  DAZEVIZER_TRY(auto ops, to_transaction(planned.steps, planned.next_id, *memtable_));
  DAZEVIZER_TRY(result.created_ids, commit_ops(std::move(ops)));
  return result;
}

}  // namespace dazevizer::database
