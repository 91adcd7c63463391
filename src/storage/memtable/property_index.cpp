// The property index: for each indexed top-level payload field, the ids of the nodes by the key of
// the field's value. Held in memory only.
#include <algorithm>

#include "payload_json.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

// The value the payload holds under `field` at its top level, if it is an object holding it.
const json::Value* field_value(const json::Value& payload, std::string_view field) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(field);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// Looks up the field's key map, then the list for the value's key, creating either one empty if
// absent. If the capacity of either map differs afterwards, property_lists_moved_ goes up by one.
std::vector<std::uint64_t>& MemTableBase::ids_listed_under(const std::string& field, const json::Value& value) {
  const std::size_t field_room = property_index_.capacity();
  KeyIndex& keys = property_index_[field];
  const std::size_t key_room = keys.capacity();
  std::vector<std::uint64_t>& ids = keys[value_to_index_key(value)];
  if (property_index_.capacity() != field_room || keys.capacity() != key_room) ++property_lists_moved_;
  return ids;
}

void MemTableBase::add_to_property_index(std::uint64_t id, const json::Value& payload) {
  for (const std::string& field : indexed_fields_) {
    // Only payloads that are objects holding the field get listed. A value with no list yet gets a
    // new one.
    if (const json::Value* value = field_value(payload, field)) ids_listed_under(field, *value).push_back(id);
  }
}

void make_room(std::vector<std::uint64_t>& ids, std::size_t more) {
  // Grows to at least size + more, or to twice the capacity if that is larger. For example, size
  // 3, capacity 4 and more 2 reserve max(5, 8) = 8.
  if (ids.capacity() - ids.size() < more) ids.reserve(std::max(ids.size() + more, 2 * ids.capacity()));
}

void make_room_in_lists(std::vector<std::vector<std::uint64_t>*> lists) {
  // Sorting brings duplicate pointers together. A list named k times is given room for k ids in
  // one reserve: two fields pointing at the same list get room for 2.
  std::sort(lists.begin(), lists.end());
  for (auto run = lists.begin(); run != lists.end();) {
    const auto end = std::find_if(run, lists.end(), [&](const auto* list) { return list != *run; });
    make_room(**run, static_cast<std::size_t>(end - run));
    run = end;
  }
}

// Creates the list for each indexed field the payload holds, and makes sure each has a spare slot.
// The returned pointers name those lists.
std::vector<std::vector<std::uint64_t>*> MemTableBase::make_room_in_property_index(const json::Value& payload) {
  std::vector<std::vector<std::uint64_t>*> lists;
  lists.reserve(indexed_fields_.size());
  for (const std::string& field : indexed_fields_) {
    const json::Value* value = field_value(payload, field);
    if (!value) continue;
    std::vector<std::uint64_t>& ids = ids_listed_under(field, *value);
    // A full list doubles, starting from 4: an empty list gets 4, and a full list of capacity 4
    // gets 8.
    if (ids.size() == ids.capacity()) ids.reserve(std::max<std::size_t>(4, 2 * ids.capacity()));
    lists.push_back(&ids);
  }
  return lists;
}

void MemTableBase::listed_property_lists(const json::Value& payload, std::vector<std::vector<std::uint64_t>*>& lists) {
  // Unlike make_room_in_property_index, this only finds existing lists and never creates one. A
  // field or key with no list is skipped.
  lists.clear();
  for (const std::string& field : indexed_fields_) {
    const json::Value* value = field_value(payload, field);
    if (!value) continue;
    const auto keys = property_index_.find(map_key(field));
    if (keys == property_index_.end()) continue;
    if (const auto ids = keys->second.find(value_to_index_key(*value)); ids != keys->second.end()) {
      lists.push_back(&ids->second);
    }
  }
}

std::optional<std::span<const std::uint64_t>> MemTableBase::find_by_property_index(std::string_view field,
                                                                                   const json::Value& value) const {
  // Nothing is returned for a field not listed as indexed, or for a value whose key has no list.
  // The span views the stored list itself.
  if (!indexed_fields_.contains(map_key(field))) return std::nullopt;
  const auto keys = property_index_.find(map_key(field));
  if (keys == property_index_.end()) return std::nullopt;
  const auto ids = keys->second.find(value_to_index_key(value));
  if (ids == keys->second.end()) return std::nullopt;
  return std::span<const std::uint64_t>(ids->second);
}

// The index is built aside and both maps are given room for it first, so that a failed allocation
// leaves no field listed with part of its index: a lookup would answer from the part.
void MemTableBase::create_index(const std::string& field) {
  // An index that already exists is neither rebuilt nor counted.
  if (indexed_fields_.contains(map_key(field))) return;
  KeyIndex keys;
  // entry.get() parses every payload not yet parsed.
  for (const auto& [id, entry] : payloads_) {
    if (const json::Value* value = field_value(entry.get(), field)) keys[value_to_index_key(*value)].push_back(id);
  }
  // Both key copies are made before either map changes, so a failed string copy leaves the maps
  // untouched.
  std::string index_field = field;
  std::string listed_field = field;
  property_index_.reserve(property_index_.size() + 1);
  indexed_fields_.reserve(indexed_fields_.size() + 1);
  property_index_.insert_or_assign(std::move(index_field), std::move(keys));
  indexed_fields_.insert(std::move(listed_field));
  ++property_lists_moved_;
}

void MemTableBase::drop_index(std::string_view field) {
  // Removes the field from both maps. The counter goes up only when an index was actually erased.
  if (const auto it = indexed_fields_.find(map_key(field)); it != indexed_fields_.end()) indexed_fields_.erase(it);
  if (const auto it = property_index_.find(map_key(field)); it != property_index_.end()) {
    property_index_.erase(it);
    ++property_lists_moved_;
  }
}

}  // namespace dazevizer::storage
