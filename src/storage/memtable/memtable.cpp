// Nodes: insert, vector update, payload update, delete, and the reads of one node.
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "payload_json.hpp"

namespace dazevizer::storage {

namespace {

// Whether any element is a NaN or an infinity: an all-ones exponent. Branch-free over the whole row
// so that it vectorises; which element failed does not matter.
bool any_non_finite(std::span<const float> row) noexcept {
  std::uint32_t bad = 0;
  // The exponent bits of a float are all ones only for an infinity or a NaN: 1.0f (0x3F800000)
  // passes, 0x7F800000 fails. The flags are ORed instead of returning early.
  for (const float x : row) bad |= (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u;
  return bad != 0;
}

bool any_non_finite(std::span<const f16> row) noexcept {
  std::uint32_t bad = 0;
  // The same test on half precision: the exponent field is 0x7C00, so 0x7C00 (infinity) and 0x7E00
  // (a NaN) both set `bad`.
  for (const f16 x : row) bad |= (x.bits & 0x7C00u) == 0x7C00u;
  return bad != 0;
}

using IdLists = std::vector<std::vector<std::uint64_t>*>;

// Moves a node in the property index as a change of its payload does. Allocates nothing: the lists
// it joins were given room for it before the change was logged.
void move_in_lists(std::uint64_t id, const IdLists& leaving, const IdLists& joining) {
  // std::erase drops every copy of the id and never allocates; its cost follows the list's length.
  for (std::vector<std::uint64_t>* ids : leaving) std::erase(*ids, id);
  for (std::vector<std::uint64_t>* ids : joining) {
    // With size below capacity the push_back cannot reallocate, so it neither throws nor moves the
    // ids the other pointers reach.
    DAZEVIZER_INVARIANT(ids->size() < ids->capacity(), "a joined property-index list has room for the node");
    ids->push_back(id);
  }
}

}  // namespace

template <class T>
MemTable<T>::MemTable(std::uint64_t dim, std::uint64_t next_id)
    : vec_pool_(dim), bq_signatures_(bq_signature_words(dim)), dim_(dim), next_id_(next_id) {}

template <class T>
Result<void> MemTable<T>::validate_vector(std::span<const T> vector) const {
  // u64 rows have no non-finite values, and there is no any_non_finite overload for them, so the
  // test is compiled out.
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    if (any_non_finite(vector)) {
      return fail(IlvarenError::invalid_vector(
          "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert rejected)"));
    }
  }
  return {};
}

template <class T>
Result<void> MemTable<T>::validate_insert_with_id(std::uint64_t id, std::span<const T> vector) const {
  // A free slot holds id 0 in slot_ids_, so a node with id 0 could not be told from one.
  if (id == 0) return fail(IlvarenError::invalid_input("节点 ID 0 为内部保留值"));
  if (payloads_.contains(id)) return fail(IlvarenError::node_already_exists(id));
  if (vector.size() != dim_) return fail(IlvarenError::dimension_mismatch(dim_, vector.size()));
  DAZEVIZER_TRY_VOID(validate_vector(vector));
  // Refused before logging: a logged insert that the table then refuses would be replayed as a write
  // that never happened.
  if (id >= next_id_ && id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(IlvarenError::invalid_input("节点 ID 空间已耗尽"));
  }
  return {};
}

template <class T>
std::uint64_t MemTable<T>::place_vector(std::uint64_t id, std::span<const T> vector, std::uint64_t tag) {
  // No slot to reuse: the new slot is the current count, so the pool, the ids and the tags each
  // grow by one in step.
  if (free_slots_.empty()) {
    const std::uint64_t slot = slot_ids_.size();
    vec_pool_.push(vector);
    slot_ids_.push_back(id);
    slot_tags_.push_back(tag);
    node_order_.placed(id, slot);
    return slot;
  }
  // The most recently freed slot is taken first.
  const std::uint64_t slot = free_slots_.back();
  free_slots_.pop_back();
  DAZEVIZER_INVARIANT(slot < slot_ids_.size() && slot < slot_tags_.size(), "a freed slot lies within the slot lists");
  vec_pool_.update(slot, vector);
  slot_ids_[slot] = id;
  slot_tags_[slot] = tag;
  // The tag just written is a made signature, so the slot must not count as unsigned any longer.
  mark_payload_signed(slot);
  node_order_.placed(id, slot);
  // The slot's sign signature still describes the zeroed row of the freed slot.
  note_bq_row_changed(slot);
  return slot;
}

template <class T>
void MemTable<T>::raise_next_id_past(std::uint64_t id) noexcept {
  // The test against the largest id keeps id + 1 from wrapping to 0. For example, next_id 5 and id
  // 9 give 10, while id 3 leaves it at 5.
  if (id != std::numeric_limits<std::uint64_t>::max() && id + 1 > next_id_) next_id_ = id + 1;
}

template <class T>
void MemTable<T>::insert_checked(std::uint64_t id, std::span<const T> vector, json::Value payload,
                                  std::optional<std::string_view> compact_text) {
  json::DismantleOnExit drop_if_refused(payload);
  mark_changed();
  // The tag is computed before `payload` is moved into its cell below.
  const std::uint64_t slot = place_vector(id, vector, payload_signature(payload));
  // This reads `payload`, so it has to come before the move into put_payload.
  add_to_property_index(id, payload);
  // A given text is kept as it is, which spares writing the payload out again.
  put_payload(id, compact_text ? PayloadEntry::from_value_with_text(std::move(payload), *compact_text)
                               : PayloadEntry::from_value(std::move(payload)));
  id_to_slot_[id] = slot;
  raise_next_id_past(id);
  // The Tarvik upkeep comes last, once the node is fully in the table.
  index_inserted_vector(id, slot, vector);
}

template <class T>
void MemTable<T>::index_inserted_vector(std::uint64_t id, std::uint64_t slot, std::span<const T> vector) {
  // While upkeep is paused, catch_up_tarvik applies the change later. A false return means the
  // index was dropped, so there is nothing left to count.
  if (!suspend_tarvik_ && tarvik_index_) {
    if (tarvik_insert(id, slot, vector)) {
      tarvik_index_->count_change();
      drop_tarvik_if_dirty(kTarvikDirtyChangesMessage);
    }
  }
  // The version rises whether or not a Tarvik index exists or is paused.
  ++vector_mutation_count_;
}

template <class T>
Result<typename MemTable<T>::PreparedInsert> MemTable<T>::prepare_insert(json::Value payload,
                                                                        std::string_view compact_text) {
  json::DismantleOnExit drop_if_refused(payload);
  // Room for one insert comes first; on failure the payload is refused before any cell is built
  // from it.
  DAZEVIZER_TRY_VOID(try_reserve_for_insert(1));
  return prepare_reserved_insert(std::move(payload), compact_text);
}

template <class T>
typename MemTable<T>::PreparedInsert MemTable<T>::prepare_reserved_insert(json::Value payload,
                                                                          std::string_view compact_text) {
  PreparedInsert prepared{.payload = PayloadEntry::from_value_with_text(std::move(payload), compact_text)};
  // Both the tag and the lists come from the cell's value, since `payload` itself has been moved.
  prepared.tag = payload_signature(prepared.payload.get());
  prepared.index_lists = make_room_in_property_index(prepared.payload.get());
  // Kept so that relist_if_moved can tell when a grown map has moved the lists the pointers reach.
  prepared.lists_taken_at = property_lists_moved();
  return prepared;
}

template <class T>
void MemTable<T>::relist_if_moved(PreparedInsert& prepared) {
  // The counter is unchanged, so the pointers still reach their lists.
  if (prepared.lists_taken_at == property_lists_moved()) return;
  // The lists are taken again, within the capacity held, so that no allocation follows the log
  // record.
  listed_property_lists(prepared.payload.get(), prepared.index_lists);
  prepared.lists_taken_at = property_lists_moved();
}

template <class T>
void MemTable<T>::apply_prepared_insert(std::uint64_t id, std::span<const T> vector, PreparedInsert&& prepared) {
  mark_changed();
  const std::uint64_t slot = place_vector(id, vector, prepared.tag);
  // This joins the lists the preparation made room in and leaves none; it allocates nothing.
  move_in_lists(id, {}, prepared.index_lists);
  put_payload(id, std::move(prepared.payload));
  id_to_slot_[id] = slot;
  raise_next_id_past(id);
  index_inserted_vector(id, slot, vector);
}

template <class T>
Result<void> MemTable<T>::insert_with_id(std::uint64_t id, std::span<const T> vector, json::Value payload) {
  // All checks run before mark_changed, so a refused insert leaves the table, and its unsaved
  // flag, as they were.
  DAZEVIZER_TRY_VOID(validate_insert_with_id(id, vector));
  insert_checked(id, vector, std::move(payload));
  return {};
}

template <class T>
Result<void> MemTable<T>::apply_logged_insert(std::uint64_t id, std::span<const T> vector, json::Value payload,
                                              std::optional<std::string_view> compact_text) {
  json::DismantleOnExit drop_if_refused(payload);
  Result<void> checked;
  // Existence is checked before id 0, and a logged vector is not checked for finiteness again.
  if (payloads_.contains(id)) {
    checked = fail(IlvarenError::node_already_exists(id));
  } else if (id == 0) {
    checked = fail(IlvarenError::invalid_input("节点 ID 0 为内部保留值"));
  } else if (vector.size() != dim_) {
    checked = fail(IlvarenError::dimension_mismatch(dim_, vector.size()));
  } else {
    insert_checked(id, vector, std::move(payload), compact_text);
  }
  // A refused record may still raise the id counter, which the main file holds.
  mark_changed();
  // A refused duplicate of id 42 still moves next_id from 40 to 43.
  raise_next_id_past(id);
  return checked;
}

template <class T>
Result<void> MemTable<T>::validate_update_vector(std::uint64_t id, std::span<const T> vector) const {
  if (vector.size() != dim_) return fail(IlvarenError::dimension_mismatch(dim_, vector.size()));
  DAZEVIZER_TRY_VOID(validate_vector(vector));
  if (!payloads_.contains(id)) return fail(IlvarenError::node_not_found(id));
  return {};
}

template <class T>
Result<void> MemTable<T>::update_vector(std::uint64_t id, std::span<const T> vector) {
  DAZEVIZER_TRY_VOID(validate_update_vector(id, vector));
  const auto it = id_to_slot_.find(id);
  // Validation found the payload, but a node may have no slot; it is then reported as not found
  // too.
  if (it == id_to_slot_.end()) return fail(IlvarenError::node_not_found(id));
  const std::uint64_t slot = it->second;
  mark_changed();
  vec_pool_.update(slot, vector);
  // The row's sign signature now describes the old vector.
  note_bq_row_changed(slot);
  if (!suspend_tarvik_ && tarvik_index_) {
    // The index sees the update as a soft delete followed by an insert under the same id.
    tarvik_index_->soft_delete(id);
    if (tarvik_insert(id, slot, vector)) {
      drop_tarvik_if_dirty(kTarvikDirtyChangesMessage);
    }
  }
  ++vector_mutation_count_;
  return {};
}

template <class T>
void MemTable<T>::make_room_for_slot_changes(std::size_t freed, std::size_t changed) {
  make_room(free_slots_, freed);
  // A full refresh will sign every slot, so individual notes would go unused.
  if (bq_all_stale_) return;
  // The notes stop at one per signature (note_bq_row_changed): room past that would never be used.
  const std::size_t notes_left = bq_signatures_.size() - std::min(bq_signatures_.size(), bq_changed_slots_.size());
  make_room(bq_changed_slots_, std::min(changed, notes_left));
}

template <class T>
Result<void> MemTable<T>::update_payload(std::uint64_t id, json::Value payload) {
  json::DismantleOnExit drop_if_refused(payload);
  // The node's existence is checked first because prepare_payload_update lists its current
  // payload, which must exist.
  if (!payloads_.contains(id)) return fail(IlvarenError::node_not_found(id));
  apply_payload_update(id, prepare_payload_update(id, PayloadEntry::from_value(std::move(payload))));
  return {};
}

template <class T>
typename MemTable<T>::PreparedPayload MemTable<T>::prepare_payload(PayloadEntry payload) {
  PreparedPayload prepared{.payload = std::move(payload)};
  prepared.tag = payload_signature(prepared.payload.get());
  // Every list the new payload joins gets room for this id now, so the apply step cannot throw.
  prepared.join_lists = make_room_in_property_index(prepared.payload.get());
  return prepared;
}

template <class T>
typename MemTable<T>::PreparedPayload MemTable<T>::prepare_payload_update(std::uint64_t id, PayloadEntry payload) {
  PreparedPayload prepared = prepare_payload(std::move(payload));
  // Listed once every key is in: a key added above may have moved the lists.
  list_current_lists(id, prepared.leave_lists);
  return prepared;
}

template <class T>
void MemTable<T>::apply_payload_update(std::uint64_t id, PreparedPayload prepared) {
  const auto it = payloads_.find(id);
  DAZEVIZER_INVARIANT(it != payloads_.end(), "a prepared payload update finds its node");
  mark_changed();
  // A node without a slot has no tag to change; its payload and lists still change.
  if (const auto slot = id_to_slot_.find(id); slot != id_to_slot_.end()) {
    DAZEVIZER_INVARIANT(slot->second < slot_tags_.size(), "a live slot lies within the slot tags");
    // A plain store, since the write lock holds off every search.
    slot_tags_[slot->second] = prepared.tag;
    mark_payload_signed(slot->second);
  }
  // Leaving before joining keeps the id listed once when a list is both left and joined.
  move_in_lists(id, prepared.leave_lists, prepared.join_lists);
  replace_payload(it, std::move(prepared.payload));
}

template <class T>
Result<void> MemTable<T>::delete_node(std::uint64_t id) {
  if (!payloads_.contains(id)) return fail(IlvarenError::node_not_found(id));
  apply_prepared_delete(id, prepare_delete(id));
  return {};
}

template <class T>
typename MemTable<T>::PreparedDelete MemTable<T>::prepare_delete(std::uint64_t id) {
  // One free slot for the freed row and one changed-row note for its zeroed signature.
  make_room_for_slot_changes(1, 1);
  PreparedDelete prepared;
  // The lists are taken from the payload the node holds now, which apply_prepared_delete leaves.
  list_current_lists(id, prepared.leave_lists);
  return prepared;
}

template <class T>
void MemTable<T>::apply_prepared_delete(std::uint64_t id, PreparedDelete prepared) {
  const auto entry = payloads_.find(id);
  DAZEVIZER_INVARIANT(entry != payloads_.end(), "a prepared delete finds its node");
  mark_changed();
  if (const auto it = id_to_slot_.find(id); it != id_to_slot_.end()) {
    const std::uint64_t slot = it->second;
    DAZEVIZER_INVARIANT(slot < slot_ids_.size(), "a live slot lies within the slot ids");
    // prepare_delete made this room, so the push_back below does not allocate.
    DAZEVIZER_INVARIANT(free_slots_.size() < free_slots_.capacity(), "the free slots have room for a delete");
    id_to_slot_.erase(it);
    // The row is zeroed so that a freed slot holds no stale vector; its signature is noted stale
    // for that reason.
    vec_pool_.zero_slot(slot);
    note_bq_row_changed(slot);
    // Id 0 marks the slot free for slot_ids_ readers.
    slot_ids_[slot] = 0;
    free_slots_.push_back(slot);
  }
  node_order_.removed(id);
  move_in_lists(id, prepared.leave_lists, {});
  erase_payload(entry);
  // The edges go after the payload, so the node no longer counts as existing while they are
  // removed.
  remove_node_edges(id);
  // While upkeep is paused, catch_up_tarvik replays the delete instead.
  if (!suspend_tarvik_) invalidate_tarvik_for_delete(id);
  ++vector_mutation_count_;
}

template <class T>
std::optional<std::span<const T>> MemTable<T>::vector_of(std::uint64_t id) const {
  const auto it = id_to_slot_.find(id);
  // No slot gives nothing, even for a node that exists.
  if (it == id_to_slot_.end()) return std::nullopt;
  return vec_pool_.get(it->second);
}

bool MemTableBase::put_payload(std::uint64_t id, PayloadEntry entry) {
  // One lookup: try_emplace leaves `entry` untouched when the id is already there.
  const auto [it, inserted] = payloads_.try_emplace(id, std::move(entry));
  // The id already had a cell, so the one given replaces it and keeps the running figure right.
  if (!inserted) {
    replace_payload(it, std::move(entry));
    return true;
  }
  // The cell adds its later parses to the shared figure, which lives on the heap and stays put
  // when the table moves.
  it->second.report_parses_to(payload_bytes_.get());
  // Relaxed ordering is enough: the figure is an estimate read on its own.
  payload_bytes_->fetch_add(it->second.heap_estimate(), std::memory_order_relaxed);
  return false;
}

void MemTableBase::replace_payload(PayloadMap::iterator it, PayloadEntry entry) {
  entry.report_parses_to(payload_bytes_.get());
  payload_bytes_->fetch_add(entry.heap_estimate(), std::memory_order_relaxed);
  // The figure moves by new minus old: 300 bytes replaced by 120 lower it by 180.
  payload_bytes_->fetch_sub(it->second.heap_estimate(), std::memory_order_relaxed);
  it->second = std::move(entry);
}

void MemTableBase::erase_payload(PayloadMap::iterator it) {
  // The old estimate is read before the erase destroys the cell.
  payload_bytes_->fetch_sub(it->second.heap_estimate(), std::memory_order_relaxed);
  payloads_.erase(it);
}

void MemTableBase::list_current_lists(std::uint64_t id, std::vector<std::vector<std::uint64_t>*>& lists) {
  const PayloadEntry* current = payload_of(id);
  DAZEVIZER_INVARIANT(current != nullptr, "a change is prepared for an existing node");
  // This replaces whatever `lists` held with the lists the current payload puts the node on.
  listed_property_lists(current->get(), lists);
}

const PayloadEntry* MemTableBase::payload_of(std::uint64_t id) const {
  const auto it = payloads_.find(id);
  return it == payloads_.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> MemTableBase::node_ids() const {
  const std::span<const NodeSlot> nodes = nodes_by_id();
  std::vector<std::uint64_t> ids;
  // One id per node, so a single reservation fits them all and the order stays ascending.
  ids.reserve(nodes.size());
  for (const NodeSlot& node : nodes) ids.push_back(node.id);
  return ids;
}

// These are the only element types the table is instantiated for.
template class MemTable<f16>;
template class MemTable<float>;
template class MemTable<std::uint64_t>;

}  // namespace dazevizer::storage
