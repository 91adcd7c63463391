// The text-index and property-index operations. They change only in-memory index structures under
// the table's write lock and write nothing to the log.
#include "database/database.hpp"
#include "database/locks.hpp"
#include "storage/file_format/sidecar_load.hpp"

namespace dazevizer::database {

namespace {

// A change to the text index of a session that did not read the text sidecar reads it first, so that
// the flush saving the change keeps what the sidecar held; when it cannot be read, nothing changes.
template <class T, class Change>
Result<void> change_text_index(storage::fs::FileSystem& fs, const std::string& path, storage::MemTable<T>& table,
                               Change&& change) {
  DAZEVIZER_TRY_VOID(storage::file_format::read_text_sidecar_before_change(fs, table, path));
  change(table.mutable_text_index());
  return {};
}

}  // namespace

template <class T>
template <class Effect>
Result<void> Database<T>::index_operation(std::string_view operation, Effect&& effect) {
  DAZEVIZER_TRY(auto registration, begin_write(operation));
  auto table_guard = write_or_recover(memtable_->lock);
  return effect(memtable_->table);
}

template <class T>
Result<void> Database<T>::index_text(std::uint64_t id, std::string_view text) {
  return index_operation("index_text", [&](storage::MemTable<T>& table) -> Result<void> {
    if (!table.contains(id)) return {};
    return change_text_index(*fs_, path_, table, [&](index::TextIndex& index) { index.add_text(id, text); });
  });
}

template <class T>
Result<void> Database<T>::index_keyword(std::uint64_t id, std::string_view keyword) {
  return index_operation("index_keyword", [&](storage::MemTable<T>& table) -> Result<void> {
    if (!table.contains(id)) return {};
    return change_text_index(*fs_, path_, table, [&](index::TextIndex& index) { index.add_keyword(id, keyword); });
  });
}

template <class T>
Result<void> Database<T>::build_text_index() {
  return index_operation("build_text_index", [&](storage::MemTable<T>& table) {
    return change_text_index(*fs_, path_, table, [](index::TextIndex& index) { index.rebuild_runtime(); });
  });
}

template <class T>
Result<void> Database<T>::create_index(const std::string& field) {
  return index_operation("create_index", [&](storage::MemTable<T>& table) -> Result<void> {
    table.create_index(field);
    return {};
  });
}

template <class T>
Result<void> Database<T>::drop_index(const std::string& field) {
  return index_operation("drop_index", [&](storage::MemTable<T>& table) -> Result<void> {
    table.drop_index(field);
    return {};
  });
}

}  // namespace dazevizer::database
