// The text-index and property-index operations. They change only in-memory index structures under
// the table's write lock and write nothing to the log.
#include "database/database.hpp"
#include "database/locks.hpp"

namespace dazevizer::database {

// Registers the call through begin_write before taking the table's write lock, and keeps that
// registration alive until the effect has run and the function returns. If begin_write fails, its
// error is returned and neither the lock nor the table is touched.
template <class T>
template <class Effect>
Result<void> Database<T>::index_operation(std::string_view operation, Effect&& effect) {
  DAZEVIZER_TRY(auto registration, begin_write(operation));
  auto table_guard = write_or_recover(memtable_->lock);
  effect(memtable_->table);
  return {};
}

template <class T>
Result<void> Database<T>::index_text(std::uint64_t id, std::string_view text) {
  return index_operation("index_text", [&](storage::MemTable<T>& table) {
    // An id the table does not hold is skipped without error, so the call still succeeds and the
    // text index gains nothing.
    if (table.contains(id)) table.mutable_text_index().add_text(id, text);
  });
}

template <class T>
Result<void> Database<T>::index_keyword(std::uint64_t id, std::string_view keyword) {
  return index_operation("index_keyword", [&](storage::MemTable<T>& table) {
    // As with text, a keyword for an absent id is dropped and the result is still success.
    if (table.contains(id)) table.mutable_text_index().add_keyword(id, keyword);
  });
}

template <class T>
Result<void> Database<T>::build_text_index() {
  return index_operation("build_text_index",
                         [](storage::MemTable<T>& table) { table.mutable_text_index().rebuild_runtime(); });
}

template <class T>
Result<void> Database<T>::create_index(const std::string& field) {
  return index_operation("create_index", [&](storage::MemTable<T>& table) { table.create_index(field); });
}

template <class T>
Result<void> Database<T>::drop_index(const std::string& field) {
  return index_operation("drop_index", [&](storage::MemTable<T>& table) { table.drop_index(field); });
}

// Emits this file's member definitions for each of the three element types.
template class Database<f16>;
template class Database<float>;
template class Database<std::uint64_t>;

}  // namespace dazevizer::database
