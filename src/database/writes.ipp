// The single writes: each is validated whole under the table's write lock, written to the log as
// one record, and only then applied, so a refused write changes nothing and a logged one is applied.
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/payload_text.hpp"
#include "hook/depth.hpp"
#include "log.hpp"

namespace dazevizer::database {

namespace {

namespace wal = storage::wal;

Result<void> require_node(const storage::MemTableBase& table, std::uint64_t id) {
  if (!table.contains(id)) return fail(IlvarenError::node_not_found(id));
  return {};
}

// An unlink's check, which also starts loading what the unlink reads, so that its cache misses overlap
// one another and the log write instead of following one by one.
Result<void> require_unlink_source(const storage::MemTableBase& table, std::uint64_t src, std::uint64_t dst) {
  table.prefetch_link_slots(src, dst);
  DAZEVIZER_TRY_VOID(require_node(table, src));
  table.prefetch_link_lists(src, dst);
  return {};
}

template <class T>
storage::WalEntry<T> insert_entry(std::uint64_t id, std::span<const T> vector, std::string payload_text) {
  return wal::Insert<T>{.id = id, .vector = {vector.begin(), vector.end()}, .payload = std::move(payload_text)};
}

template <class T>
using PreparedPayload = typename storage::MemTable<T>::PreparedPayload;

// A record that reached the log must reach the table: validation under the same lock said so.
void applied(const Result<void>& result) {
  DAZEVIZER_INVARIANT(result.has_value(), "a validated write failed after its log record was written");
}

}  // namespace

template <class T>
Result<OperationGuard> Database<T>::begin_write(std::string_view operation) {
  if (is_read_only()) return fail(IlvarenError::read_only(std::string(operation)));
  auto guard = enter_operation();
  if (!guard) return guard;
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  return guard;
}

template <class T>
template <class Validate, class MakeEntry, class Apply>
Result<void> Database<T>::logged_write(Validate&& validate, MakeEntry&& make_entry, Apply&& apply) {
  auto table_guard = write_or_recover(memtable_->lock);
  storage::MemTable<T>& table = memtable_->table;
  DAZEVIZER_TRY_VOID(validate(table));
  auto wal_guard = lock_or_recover(wal_->lock);
  DAZEVIZER_TRY_VOID(wal_->wal.append(make_entry(std::as_const(table))));
  applied(apply(table));
  return {};
}

template <class T>
Result<std::uint64_t> Database<T>::insert(std::span<const T> vector, json::Value payload) {
  json::DismantleOnExit drop_if_refused(payload);
  DAZEVIZER_TRY(auto operation, begin_write("insert"));
  std::uint64_t id = 0;
  DAZEVIZER_TRY_VOID(prepared_insert_write(
      vector, std::move(payload), [&](const storage::MemTable<T>& table) -> Result<std::uint64_t> {
        if (vector.size() != table.dim()) return fail(IlvarenError::dimension_mismatch(table.dim(), vector.size()));
        DAZEVIZER_TRY_VOID(table.validate_vector(vector));
        if (table.next_id() == std::numeric_limits<std::uint64_t>::max()) {
          return fail(IlvarenError::invalid_input("节点 ID 空间已耗尽"));
        }
        id = table.next_id();
        return id;
      }));
  check_memory_pressure();
  return id;
}

template <class T>
Result<void> Database<T>::insert_with_id(std::uint64_t id, std::span<const T> vector, json::Value payload) {
  json::DismantleOnExit drop_if_refused(payload);
  DAZEVIZER_TRY(auto operation, begin_write("insert_with_id"));
  DAZEVIZER_TRY_VOID(prepared_insert_write(vector, std::move(payload),
                                           [&](const storage::MemTable<T>& table) -> Result<std::uint64_t> {
                                             DAZEVIZER_TRY_VOID(table.validate_insert_with_id(id, vector));
                                             return id;
                                           }));
  check_memory_pressure();
  return {};
}

template <class T>
template <class Validate>
Result<void> Database<T>::prepared_insert_write(std::span<const T> vector, json::Value payload, Validate&& validate) {
  json::DismantleOnExit drop_if_refused(payload);
  DAZEVIZER_TRY(auto text, payload_text(payload));
  std::optional<storage::WalEntry<T>> logged;
  std::optional<typename storage::MemTable<T>::PreparedInsert> prepared;
  std::uint64_t id = 0;
  return logged_write(
      [&](storage::MemTable<T>& table) -> Result<void> {
        DAZEVIZER_TRY(id, validate(std::as_const(table)));
        // Everything the insert allocates happens here, before its record is written.
        DAZEVIZER_TRY(prepared, table.prepare_insert(std::move(payload), text));
        return {};
      },
      [&](const storage::MemTable<T>&) -> const storage::WalEntry<T>& {
        return logged.emplace(insert_entry(id, vector, std::move(text)));
      },
      [&](storage::MemTable<T>& table) -> Result<void> {
        table.apply_prepared_insert(id, vector, std::move(*prepared));
        return {};
      });
}

template <class T>
Result<void> Database<T>::link(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight) {
  DAZEVIZER_TRY(auto operation, begin_write("link"));
  auto table_guard = write_or_recover(memtable_->lock);
  storage::MemTable<T>& table = memtable_->table;
  DAZEVIZER_TRY_VOID(table.validate_link(src, dst, label, weight));
  // Everything the link allocates happens before its record is written, its edge's label text too.
  // The room lives inside the table's lock: dropped unused, it takes out the lists it put in place.
  std::string edge_label(label);
  const storage::WalEntry<T> entry(wal::Link{.src = src, .dst = dst, .label = std::string(label), .weight = weight});
  storage::LinkRoom room = table.make_room_for_link(src, dst, label);
  auto wal_guard = lock_or_recover(wal_->lock);
  DAZEVIZER_TRY_VOID(wal_->wal.append(entry));
  table.apply_link(src, dst, std::move(edge_label), weight, room);
  return {};
}

template <class T>
Result<void> Database<T>::delete_node(std::uint64_t id) {
  DAZEVIZER_TRY(auto operation, begin_write("delete"));
  std::optional<typename storage::MemTable<T>::PreparedDelete> prepared;
  return logged_write(
      [&](storage::MemTable<T>& table) -> Result<void> {
        DAZEVIZER_TRY_VOID(require_node(table, id));
        prepared.emplace(table.prepare_delete(id));
        return {};
      },
      [&](const storage::MemTable<T>&) { return storage::WalEntry<T>(wal::Delete{.id = id}); },
      [&](storage::MemTable<T>& table) -> Result<void> {
        table.apply_prepared_delete(id, std::move(*prepared));
        return {};
      });
}

template <class T>
Result<void> Database<T>::unlink(std::uint64_t src, std::uint64_t dst) {
  DAZEVIZER_TRY(auto operation, begin_write("unlink"));
  return logged_write([&](const storage::MemTable<T>& table) { return require_unlink_source(table, src, dst); },
                      [&](const storage::MemTable<T>&) { return storage::WalEntry<T>(wal::Unlink{.src = src, .dst = dst}); },
                      [&](storage::MemTable<T>& table) { return table.unlink(src, dst); });
}

template <class T>
Result<void> Database<T>::unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label) {
  DAZEVIZER_TRY(auto operation, begin_write("unlink_label"));
  return logged_write(
      [&](const storage::MemTable<T>& table) { return require_unlink_source(table, src, dst); },
      [&](const storage::MemTable<T>&) {
        return storage::WalEntry<T>(wal::UnlinkLabel{.src = src, .dst = dst, .label = std::string(label)});
      },
      [&](storage::MemTable<T>& table) { return table.unlink_label(src, dst, label); });
}

template <class T>
Result<void> Database<T>::update_payload(std::uint64_t id, json::Value payload) {
  json::DismantleOnExit drop_if_refused(payload);
  DAZEVIZER_TRY(auto operation, begin_write("update_payload"));
  DAZEVIZER_TRY(auto text, payload_text(payload));
  return prepared_payload_write(id, text, [&](storage::MemTable<T>& table) -> Result<PreparedPayload<T>> {
    DAZEVIZER_TRY_VOID(require_node(table, id));
    return table.prepare_payload_update(id, storage::PayloadEntry::from_value_with_text(std::move(payload), text));
  });
}

template <class T>
Result<void> Database<T>::update_vector(std::uint64_t id, std::span<const T> vector) {
  DAZEVIZER_TRY(auto operation, begin_write("update_vector"));
  return logged_write(
      [&](storage::MemTable<T>& table) -> Result<void> {
        DAZEVIZER_TRY_VOID(table.validate_update_vector(id, vector));
        table.make_room_for_slot_changes(0, 1);
        return {};
      },
      [&](const storage::MemTable<T>&) {
        return storage::WalEntry<T>(wal::UpdateVector<T>{.id = id, .vector = {vector.begin(), vector.end()}});
      },
      [&](storage::MemTable<T>& table) { return table.update_vector(id, vector); });
}

template <class T>
Result<void> Database<T>::patch_payload(std::uint64_t id, const PayloadMerge& merge) {
  DAZEVIZER_TRY(auto operation, begin_write("patch_payload"));
  json::Value merged;
  json::DismantleOnExit drop_if_refused(merged);
  std::string text;
  return prepared_payload_write(id, text, [&](storage::MemTable<T>& table) -> Result<PreparedPayload<T>> {
    const storage::PayloadEntry* current = table.payload_of(id);
    if (!current) return fail(IlvarenError::node_not_found(id));
    DAZEVIZER_TRY(merged, merge(current->get()));
    DAZEVIZER_TRY(text, payload_text(merged));
    return table.prepare_payload_update(id, storage::PayloadEntry::from_value_with_text(std::move(merged), text));
  });
}

template <class T>
template <class Prepare>
Result<void> Database<T>::prepared_payload_write(std::uint64_t id, std::string& text, Prepare&& prepare) {
  std::optional<PreparedPayload<T>> prepared;
  return logged_write(
      [&](storage::MemTable<T>& table) -> Result<void> {
        DAZEVIZER_TRY(prepared, prepare(table));
        return {};
      },
      [&](const storage::MemTable<T>&) {
        return storage::WalEntry<T>(wal::UpdatePayload{.id = id, .payload = std::move(text)});
      },
      [&](storage::MemTable<T>& table) -> Result<void> {
        table.apply_payload_update(id, std::move(*prepared));
        return {};
      });
}

template <class T>
void Database<T>::check_memory_pressure() {
  const std::uint64_t limit = memory_limit_bytes();
  if (limit == 0) return;
  std::uint64_t estimate;
  {
    auto table_guard = write_or_recover(memtable_->lock);
    estimate = memtable_->table.estimated_memory_bytes();
  }
  if (estimate <= limit) return;
  constexpr std::uint64_t kMiB = 1'048'576;
  log::info(kDatabaseTarget, "内存压力: {}MB > 上限 {}MB，自动落盘中 (Memory pressure: {}MB > limit {}MB, auto-flushing)",
            estimate / kMiB, limit / kMiB, estimate / kMiB, limit / kMiB);
  auto flushed = [&]() -> Result<void> {
    if (is_read_only()) return fail(IlvarenError::read_only("flush"));
    DAZEVIZER_TRY(auto operation, enter_operation());
    return flush_inner();
  }();
  if (!flushed) log::error(kDatabaseTarget, "自动落盘失败 (Auto-flush failed): {}", flushed.error().display());
}

}  // namespace dazevizer::database
