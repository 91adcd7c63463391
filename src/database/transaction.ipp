// The commit of a transaction: validate the whole list under the write lock, log it as one batch,
// apply it with per-operation Tarvik upkeep paused, then catch the index up once.
#include "database/transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/reserve.hpp"
#include "grow_safe_hash.hpp"
#include "hook/depth.hpp"
#include "parallel.hpp"

namespace dazevizer::database {

namespace {

namespace wal = storage::wal;

constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

IlvarenError id_space_exhausted() { return IlvarenError::invalid_input("节点 ID 空间已耗尽"); }

// How many operations of each kind a list holds, counted as validation checks them, so that the
// preparations before the record skip the kinds it lacks.
struct OpTally {
  std::size_t inserts = 0;
  std::size_t links = 0;
  std::size_t removals = 0;  // unlinks and deletes
  std::size_t deletes = 0;
  std::size_t payload_updates = 0;
  std::size_t vector_updates = 0;
};

// The working state of one commit's validation: the id counter as the operations so far leave it,
// the ids they insert and delete, the id each insert receives and the tally of kinds.
template <class T>
class Validation {
 public:
  Validation(const storage::MemTable<T>& table, std::size_t op_count) : table_(table), next_id_(table.next_id()) {
    assigned_.reserve(op_count);
    inserted_.reserve(op_count);
  }

  Result<void> check(const TxOp<T>& op) {
    return std::visit([this](const auto& o) { return check_op(o); }, op);
  }

  // One entry per operation: the id an Insert or InsertWithId receives, nothing for the others.
  const std::vector<std::optional<std::uint64_t>>& assigned() const noexcept { return assigned_; }
  std::uint64_t insert_count() const noexcept { return tally_.inserts; }
  bool deletes_any() const noexcept { return tally_.deletes != 0; }
  const OpTally& tally() const noexcept { return tally_; }

 private:
  Result<void> check_op(const tx::Insert<T>& op) {
    DAZEVIZER_TRY_VOID(check_vector(op.vector));
    const std::uint64_t id = next_id_;
    record_insert(id);
    if (id == kLastId) return fail(id_space_exhausted());
    ++next_id_;
    return {};
  }

  Result<void> check_op(const tx::InsertWithId<T>& op) {
    if (op.id == 0) return fail(IlvarenError::invalid_input("节点 ID 0 为内部保留值"));
    // A node deleted earlier in the list may come back; one inserted earlier may not come twice.
    if (inserted_.contains(op.id)) return fail(IlvarenError::node_already_exists(op.id));
    if (!deleted_.contains(op.id) && table_.contains(op.id)) return fail(IlvarenError::node_already_exists(op.id));
    DAZEVIZER_TRY_VOID(check_vector(op.vector));
    record_insert(op.id);
    if (op.id >= next_id_) {
      if (op.id == kLastId) return fail(id_space_exhausted());
      next_id_ = op.id + 1;
    }
    return {};
  }

  Result<void> check_op(const tx::Link& op) {
    DAZEVIZER_TRY_VOID(check_node(op.src));
    DAZEVIZER_TRY_VOID(check_node(op.dst));
    if (!std::isfinite(op.weight)) {
      return fail(IlvarenError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)"));
    }
    // The table would refuse it after the batch was logged: the commit would report an edge it never added.
    if (op.label.size() > kMaxLabelBytes) {
      return fail(IlvarenError::invalid_input(
          fmt::format("边标签过长：{} 字节，上限 {} 字节 (Edge label too long: {} bytes, limit {})", op.label.size(),
                      kMaxLabelBytes, op.label.size(), kMaxLabelBytes)));
    }
    ++tally_.links;
    return not_an_insert();
  }

  Result<void> check_op(const tx::Delete& op) {
    DAZEVIZER_TRY_VOID(check_node(op.id));
    deleted_.insert(op.id);
    ++tally_.deletes;
    ++tally_.removals;
    return not_an_insert();
  }

  Result<void> check_op(const tx::Unlink& op) { return check_unlink(op.src); }
  Result<void> check_op(const tx::UnlinkLabel& op) { return check_unlink(op.src); }

  Result<void> check_op(const tx::UpdatePayload& op) {
    DAZEVIZER_TRY_VOID(check_node(op.id));
    ++tally_.payload_updates;
    return not_an_insert();
  }

  Result<void> check_op(const tx::UpdateVector<T>& op) {
    DAZEVIZER_TRY_VOID(check_node(op.id));
    DAZEVIZER_TRY_VOID(check_vector(op.vector));
    ++tally_.vector_updates;
    return not_an_insert();
  }

  Result<void> check_unlink(std::uint64_t src) {
    DAZEVIZER_TRY_VOID(check_node(src));
    ++tally_.removals;
    return not_an_insert();
  }

  // Deleted earlier in the list: gone for every later operation, even once inserted again.
  Result<void> check_node(std::uint64_t id) const {
    if (deleted_.contains(id)) return fail(IlvarenError::node_not_found(id));
    if (inserted_.contains(id) || table_.contains(id)) return {};
    return fail(IlvarenError::node_not_found(id));
  }

  Result<void> check_vector(const std::vector<T>& vector) const {
    if (vector.size() != table_.dim()) return fail(IlvarenError::dimension_mismatch(table_.dim(), vector.size()));
    if (!table_.validate_vector(vector)) {
      return fail(IlvarenError::invalid_vector("向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"));
    }
    return {};
  }

  void record_insert(std::uint64_t id) {
    assigned_.emplace_back(id);
    inserted_.insert(id);
    ++tally_.inserts;
  }

  Result<void> not_an_insert() {
    assigned_.emplace_back(std::nullopt);
    return {};
  }

  const storage::MemTable<T>& table_;
  std::uint64_t next_id_;
  GrowSafeHashSet<std::uint64_t> inserted_;
  GrowSafeHashSet<std::uint64_t> deleted_;
  std::vector<std::optional<std::uint64_t>> assigned_;
  OpTally tally_;
};

// Lists at least this long serialise their payloads on the shared data-parallel pool.
constexpr std::size_t kParallelPayloadOps = 1024;

// The payload texts the log records carry, one per operation (empty for kinds without a payload);
// the first refusal in list order is returned, whatever order the texts were made in.
template <class T>
Result<std::vector<std::string>> payload_texts(const std::vector<TxOp<T>>& ops) {
  std::vector<Result<std::string>> texts(ops.size());
  const auto serialise = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::visit(
          [&](const auto& op) {
            if constexpr (requires { op.payload; }) texts[i] = payload_text(*op.payload);
          },
          ops[i]);
    }
  };
  if (ops.size() < kParallelPayloadOps) {
    serialise(0, ops.size());
  } else {
    parallel::for_chunks(0, ops.size(), 256, serialise);
  }
  std::vector<std::string> result;
  result.reserve(ops.size());
  for (auto& text : texts) {
    if (!text) return fail(std::move(text.error()));
    result.push_back(std::move(*text));
  }
  return result;
}

// The log entries of a validated list, in order. Vectors move into the entries; the payload values
// stay in `ops`, so the commit applies the very values it validated.
template <class T>
Result<std::vector<storage::WalEntry<T>>> log_entries(std::vector<TxOp<T>>& ops,
                                                       const std::vector<std::optional<std::uint64_t>>& assigned,
                                                       const OpTally& tally) {
  std::vector<std::string> texts;  // read only for inserts and payload updates
  if (tally.inserts + tally.payload_updates != 0) {
    DAZEVIZER_TRY(texts, payload_texts(ops));
  }
  std::vector<storage::WalEntry<T>> entries;
  entries.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    entries.push_back(std::visit(
        [&](auto& op) -> storage::WalEntry<T> {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, tx::Insert<T>> || std::is_same_v<Op, tx::InsertWithId<T>>) {
            return wal::Insert<T>{.id = *assigned[i], .vector = std::move(op.vector), .payload = std::move(texts[i])};
          } else if constexpr (std::is_same_v<Op, tx::Link>) {
            return wal::Link{.src = op.src, .dst = op.dst, .label = op.label, .weight = op.weight};
          } else if constexpr (std::is_same_v<Op, tx::Delete>) {
            return wal::Delete{.id = op.id};
          } else if constexpr (std::is_same_v<Op, tx::Unlink>) {
            return wal::Unlink{.src = op.src, .dst = op.dst};
          } else if constexpr (std::is_same_v<Op, tx::UnlinkLabel>) {
            return wal::UnlinkLabel{.src = op.src, .dst = op.dst, .label = op.label};
          } else if constexpr (std::is_same_v<Op, tx::UpdatePayload>) {
            return wal::UpdatePayload{.id = op.id, .payload = std::move(texts[i])};
          } else {
            return wal::UpdateVector<T>{.id = op.id, .vector = std::move(op.vector)};
          }
        },
        ops[i]));
  }
  return entries;
}

// The payload value an insert or payload update carries.
template <class T>
json::Value take_payload(TxOp<T>& op) {
  return std::visit(
      [](auto& o) -> json::Value {
        if constexpr (requires { o.payload; }) {
          return std::move(*o.payload);
        } else {
          return json::Value(nullptr);
        }
      },
      op);
}

template <class T>
using PreparedInserts = std::vector<std::optional<typename storage::MemTable<T>::PreparedInsert>>;

// What the list's inserts allocate, done before their records are written (see prepare_insert), in
// the room commit_ops reserved for all of them; the property-index lists several of them join get
// room for all of them. An insert's keys may move the lists of those prepared before it: those are
// looked up again.
template <class T>
PreparedInserts<T> prepare_inserts(storage::MemTable<T>& table, std::vector<TxOp<T>>& ops,
                                   const std::vector<storage::WalEntry<T>>& entries, const OpTally& tally) {
  if (tally.inserts == 0) return {};  // applying finds no insert to look up
  PreparedInserts<T> prepared(ops.size());
  std::size_t list_count = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* insert = std::get_if<wal::Insert<T>>(&entries[i]);
    if (!insert) continue;
    prepared[i].emplace(table.prepare_reserved_insert(take_payload(ops[i]), insert->payload));
    list_count += prepared[i]->index_lists.size();
  }
  if (list_count == 0) return prepared;
  std::vector<std::vector<std::uint64_t>*> index_lists;
  index_lists.reserve(list_count);
  for (auto& insert : prepared) {
    if (!insert) continue;
    table.relist_if_moved(*insert);
    index_lists.insert(index_lists.end(), insert->index_lists.begin(), insert->index_lists.end());
  }
  storage::make_room_in_lists(std::move(index_lists));
  return prepared;
}

template <class T>
using PreparedChange =
    std::variant<typename storage::MemTable<T>::PreparedPayload, typename storage::MemTable<T>::PreparedDelete>;

// The prepared payload updates and deletes of a list, each with its operation's place, in list order.
template <class T>
using PreparedChanges = std::vector<std::pair<std::size_t, PreparedChange<T>>>;

// The payload each node the changes touch holds at each step of the list: what the property index
// lists it under before an update or a delete is what the operations before it left it.
class HeldPayloads {
 public:
  HeldPayloads(const storage::MemTableBase& table, std::size_t touched) : table_(table) { held_.reserve(touched); }
  void watch(std::uint64_t id) { held_.try_emplace(id, nullptr); }
  // Follows a node the changes touch; the others are passed over.
  void hold(std::uint64_t id, const json::Value& payload) {
    if (const auto it = held_.find(id); it != held_.end()) it->second = &payload;
  }
  // A node that an update or delete finds, with no payload from the list: the table's own.
  const json::Value& current(std::uint64_t id) const {
    const auto it = held_.find(id);
    if (it != held_.end() && it->second) return *it->second;
    return table_.payload_of(id)->get();
  }

 private:
  const storage::MemTableBase& table_;
  GrowSafeHashMap<std::uint64_t, const json::Value*> held_;
};

// The node a payload update or a delete changes.
template <class T>
std::uint64_t changed_id(const storage::WalEntry<T>& entry) {
  if (const auto* update = std::get_if<wal::UpdatePayload>(&entry)) return update->id;
  return std::get<wal::Delete>(entry).id;
}

// Once every key of the list is in the property index: lists the lists each update and delete leaves,
// lists again those each insert and update joins when a key added since they were listed may have
// moved them, and gives the lists joined room for every id they will take.
template <class T>
void list_changed_lists(storage::MemTable<T>& table, const std::vector<storage::WalEntry<T>>& entries,
                        PreparedInserts<T>& inserts, PreparedChanges<T>& changes, bool lists_moved) {
  HeldPayloads held(table, changes.size());
  for (const auto& change : changes) held.watch(changed_id(entries[change.first]));
  std::vector<std::vector<std::uint64_t>*> joining;
  auto change = changes.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < inserts.size() && inserts[i]) {  // no inserts: no list of them
      auto& insert = *inserts[i];
      const std::uint64_t id = std::get<wal::Insert<T>>(entries[i]).id;
      if (lists_moved) table.listed_property_lists(insert.payload.get(), insert.index_lists);
      joining.insert(joining.end(), insert.index_lists.begin(), insert.index_lists.end());
      held.hold(id, insert.payload.get());
      continue;
    }
    if (change == changes.end() || change->first != i) continue;
    const std::uint64_t id = changed_id(entries[i]);
    std::visit(
        [&](auto& prepared) {
          table.listed_property_lists(held.current(id), prepared.leave_lists);
          if constexpr (requires { prepared.join_lists; }) {
            if (lists_moved) table.listed_property_lists(prepared.payload.get(), prepared.join_lists);
            joining.insert(joining.end(), prepared.join_lists.begin(), prepared.join_lists.end());
            held.hold(id, prepared.payload.get());
          }
        },
        change->second);
    ++change;
  }
  storage::make_room_in_lists(std::move(joining));
}

// What the list's payload updates, deletes and vector updates allocate, done before its records are
// written: each update's new cell, the property-index room that updates and inserts need together,
// room for the slots the deletes free and for the notes of the rows that change.
template <class T>
PreparedChanges<T> prepare_changes(storage::MemTable<T>& table, std::vector<TxOp<T>>& ops,
                                   const std::vector<storage::WalEntry<T>>& entries, PreparedInserts<T>& inserts,
                                   const OpTally& tally) {
  PreparedChanges<T> changes;
  if (tally.deletes + tally.payload_updates + tally.vector_updates == 0) return changes;
  const std::uint64_t lists_moved_before = table.property_lists_moved();
  if (tally.deletes + tally.payload_updates != 0) {
    changes.reserve(tally.deletes + tally.payload_updates);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (const auto* update = std::get_if<wal::UpdatePayload>(&entries[i])) {
        changes.emplace_back(i, table.prepare_payload(storage::PayloadEntry::from_value_with_text(take_payload(ops[i]),
                                                                                                  update->payload)));
      } else if (std::holds_alternative<wal::Delete>(entries[i])) {
        changes.emplace_back(i, typename storage::MemTable<T>::PreparedDelete{});
      }
    }
  }
  // An insert notes a changed row only when it refills a freed slot.
  const std::size_t refills = std::min(tally.inserts, table.free_slots().size() + tally.deletes);
  table.make_room_for_slot_changes(tally.deletes, tally.deletes + tally.vector_updates + refills);
  if (!changes.empty()) {
    list_changed_lists(table, entries, inserts, changes, table.property_lists_moved() != lists_moved_before);
  }
  return changes;
}

// How far ahead of the operation being handled a long list starts loading the hash slots a link
// reads, and the edge lists behind them: links in a bulk load land on scattered nodes, and waiting
// for each node's structures in turn dominates their commit.
constexpr std::size_t kSlotsAhead = 16;
constexpr std::size_t kListsAhead = 8;

template <class Op>
const Op* op_at(const std::vector<Op>& ops, std::size_t i) {
  return i < ops.size() ? &ops[i] : nullptr;
}

// What applying a link reads, or with `counting` what counting it reads first (the source's slot; its
// list is looked up only where it has one, which a load ahead would look up twice).
template <class T>
void prefetch_ahead(const storage::MemTableBase& table, const std::vector<storage::WalEntry<T>>& entries,
                    std::size_t i, bool counting = false) {
  if (const auto* entry = op_at(entries, i + kSlotsAhead)) {
    if (const auto* link = std::get_if<wal::Link>(entry)) {
      counting ? table.prefetch_source_slot(link->src) : table.prefetch_link_slots(link->src, link->dst);
    }
  }
  if (counting) return;
  if (const auto* entry = op_at(entries, i + kListsAhead)) {
    if (const auto* link = std::get_if<wal::Link>(entry)) table.prefetch_link_lists(link->src, link->dst);
  }
}

// What the list's links allocate, done before their record is written: the links onto one list are
// counted, so that it gets room for all of them.
template <class T>
storage::LinkRoom make_room_for_links(storage::MemTableBase& table, const std::vector<storage::WalEntry<T>>& entries,
                                      const OpTally& tally) {
  if (tally.links == 0) return {};
  storage::LinkCounts counts;
  counts.reserve(tally.links);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefetch_ahead(table, entries, i, true);
    if (const auto* link = std::get_if<wal::Link>(&entries[i])) {
      table.count_link(counts, link->src, link->dst, link->label, tally.removals > 0);
    }
  }
  storage::LinkRoom room = table.make_room_for_links(std::move(counts));
  if (tally.removals > 0) table.make_room_among_removals(room);
  return room;
}

// Applies logged entries in order and collects their vector changes for the Tarvik catch-up in
// `changes`, which has room for one per entry. The validation under the same write lock leaves
// no refusal to expect; one would be dropped, as replay drops it, since the batch is already in the log.
template <class T>
void apply_entries(storage::MemTable<T>& table, std::vector<storage::WalEntry<T>>& entries, PreparedInserts<T>& prepared,
                   PreparedChanges<T>& prepared_changes, storage::LinkRoom& link_room,
                   std::vector<storage::VectorChange<T>>& changes) {
  using Kind = typename storage::VectorChange<T>::Kind;
  auto next_change = prepared_changes.begin();
  // The prepared change of entry i, which has one.
  const auto change_of = [&](std::size_t i) -> PreparedChange<T>& {
    DAZEVIZER_INVARIANT(next_change != prepared_changes.end() && next_change->first == i,
                        "every payload update and delete of a commit was prepared");
    return (next_change++)->second;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefetch_ahead(table, entries, i);
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, wal::Insert<T>>) {
            table.apply_prepared_insert(e.id, e.vector, std::move(*prepared[i]));
            changes.push_back({Kind::Insert, e.id, e.vector});
          } else if constexpr (std::is_same_v<E, wal::Link>) {
            table.apply_link(e.src, e.dst, std::move(e.label), e.weight, link_room);
          } else if constexpr (std::is_same_v<E, wal::Delete>) {
            table.apply_prepared_delete(e.id, std::get<1>(std::move(change_of(i))));
            changes.push_back({Kind::Delete, e.id, {}});
          } else if constexpr (std::is_same_v<E, wal::Unlink>) {
            (void)table.unlink(e.src, e.dst);
          } else if constexpr (std::is_same_v<E, wal::UnlinkLabel>) {
            (void)table.unlink_label(e.src, e.dst, e.label);
          } else if constexpr (std::is_same_v<E, wal::UpdatePayload>) {
            table.apply_payload_update(e.id, std::get<0>(std::move(change_of(i))));
          } else if constexpr (std::is_same_v<E, wal::UpdateVector<T>>) {
            (void)table.update_vector(e.id, e.vector);
            changes.push_back({Kind::UpdateVector, e.id, e.vector});
          }
        },
        entries[i]);
  }
}

}  // namespace

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>> ops) {
  // Registration first, so a closed read-only database reports DatabaseClosed.
  DAZEVIZER_TRY(auto operation, enter_operation());
  if (is_read_only()) return fail(IlvarenError::read_only("transaction commit"));
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  if (ops.empty()) return std::vector<std::uint64_t>{};

  auto table_guard = write_or_recover(memtable_->lock);
  storage::MemTable<T>& table = memtable_->table;
  Validation<T> validation(table, ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (const auto* link = op_at(ops, i + kSlotsAhead); link && std::holds_alternative<tx::Link>(*link)) {
      const auto& ahead = std::get<tx::Link>(*link);
      table.prefetch_link_slots(ahead.src, ahead.dst);
    }
    DAZEVIZER_TRY_VOID(validation.check(ops[i]));
  }
  if (validation.deletes_any() && validation.insert_count() > 0) table.expect_erasures();
  DAZEVIZER_TRY_VOID(reserve_within_limit(table, validation.insert_count(), memory_limit_bytes()));
  DAZEVIZER_TRY(auto entries, log_entries(ops, validation.assigned(), validation.tally()));
  auto prepared = prepare_inserts(table, ops, entries, validation.tally());
  auto prepared_changes = prepare_changes(table, ops, entries, prepared, validation.tally());
  storage::LinkRoom link_room = make_room_for_links(table, entries, validation.tally());
  std::vector<storage::VectorChange<T>> changes;
  changes.reserve(entries.size());
  std::vector<std::uint64_t> ids;
  ids.reserve(validation.insert_count());
  for (const auto& id : validation.assigned()) {
    if (id) ids.push_back(*id);
  }
  {
    auto wal_guard = lock_or_recover(wal_->lock);
    DAZEVIZER_TRY_VOID(wal_->wal.append_batch(transaction_id_now(), entries));
  }
  {
    auto paused = table.pause_tarvik_upkeep();
    const storage::MemTableBase::RoomKept room_kept(table, link_room);
    apply_entries(table, entries, prepared, prepared_changes, link_room, changes);
  }
  table.catch_up_tarvik(changes);
  return ids;
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::batch_insert(std::vector<std::vector<T>> vectors,
                                                             std::vector<json::Value> payloads) {
  json::DismantleOnExit drop_if_refused(payloads);
  if (vectors.size() != payloads.size()) {
    return fail(IlvarenError::invalid_input("vectors and payloads must have the same length"));
  }
  std::vector<TxOp<T>> ops;
  ops.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ops.emplace_back(tx::Insert<T>{std::move(vectors[i]), std::move(payloads[i])});
  }
  return commit_ops(std::move(ops));
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::batch_insert_with_ids(std::vector<std::uint64_t> ids,
                                                                      std::vector<std::vector<T>> vectors,
                                                                      std::vector<json::Value> payloads) {
  json::DismantleOnExit drop_if_refused(payloads);
  if (vectors.size() != payloads.size() || vectors.size() != ids.size()) {
    return fail(IlvarenError::invalid_input("ids, vectors and payloads must have the same length"));
  }
  std::vector<TxOp<T>> ops;
  ops.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ops.emplace_back(tx::InsertWithId<T>{std::move(vectors[i]), std::move(payloads[i]), ids[i]});
  }
  return commit_ops(std::move(ops));
}

}  // namespace dazevizer::database
