/*
 * Replays one committed log entry into a table being opened. std::visit dispatches on the entry's
 * kind, and each branch first checks that the nodes it touches are present, so an entry whose node
 * was deleted or never arrived is skipped instead of being refused. The result of every table call
 * is discarded. Payload texts are parsed again, and unreadable text turns into null.
 */
#include "database/replay.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "json.hpp"
#include "log.hpp"

namespace dazevizer::database {

namespace {

// The log target under which replay's debug events are written.
constexpr std::string_view kReplayTarget = "dazevizer::database::transaction";

// A payload text that does not read back becomes null, as the entry cannot be refused any more.
json::Value payload_value(std::string_view text) {
  auto value = json::read(text);
  return value ? std::move(**value) : json::Value(nullptr);
}

template <class T>
void replay_insert(storage::MemTable<T>& table, storage::wal::Insert<T>&& insert) {
  const std::uint64_t id = insert.id;
  // A present id is only logged, not skipped: the insert call below still runs.
  if (table.contains(id)) {
    log::debug(kReplayTarget, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}", id);
  }
  // Applied as logged, or refused (a live id, id 0, a wrong length); next_id passes the id either way.
  (void)table.apply_logged_insert(id, insert.vector, payload_value(insert.payload));
}

}  // namespace

template <class T>
void replay_entry(storage::MemTable<T>& table, storage::WalEntry<T>&& entry) {
  namespace wal = storage::wal;
  std::visit(
      [&table](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wal::Insert<T>>) {
          replay_insert(table, std::move(e));
        } else if constexpr (std::is_same_v<E, wal::Link>) {
          // A link needs both endpoints present; the unlink and label-unlink branches below check
          // only src.
          if (table.contains(e.src) && table.contains(e.dst)) (void)table.link(e.src, e.dst, std::move(e.label), e.weight);
        } else if constexpr (std::is_same_v<E, wal::Delete>) {
          if (table.contains(e.id)) (void)table.delete_node(e.id);
        } else if constexpr (std::is_same_v<E, wal::Unlink>) {
          if (table.contains(e.src)) (void)table.unlink(e.src, e.dst);
        } else if constexpr (std::is_same_v<E, wal::UnlinkLabel>) {
          if (table.contains(e.src)) (void)table.unlink_label(e.src, e.dst, e.label);
        } else if constexpr (std::is_same_v<E, wal::UpdatePayload>) {
          if (table.contains(e.id)) (void)table.update_payload(e.id, payload_value(e.payload));
        } else if constexpr (std::is_same_v<E, wal::UpdateVector<T>>) {
          if (table.contains(e.id)) (void)table.update_vector(e.id, e.vector);
        }
      },
      std::move(entry));
}

// Explicit instantiations for the three element types, matching the template declared in the
// header.
template void replay_entry<f16>(storage::MemTable<f16>&, storage::WalEntry<f16>&&);
template void replay_entry<float>(storage::MemTable<float>&, storage::WalEntry<float>&&);
template void replay_entry<std::uint64_t>(storage::MemTable<std::uint64_t>&, storage::WalEntry<std::uint64_t>&&);

}  // namespace dazevizer::database
