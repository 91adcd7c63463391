// The engine's query-language entry points: parse outside any lock, run under the table's read lock.
#include "database/database.hpp"
#include "database/locks.hpp"
#include "query/exec/executor.hpp"
#include "query/parser.hpp"

namespace dazevizer::database {

template <class T>
Result<std::vector<query::QueryRow<T>>> Database<T>::iql(std::string_view text) {
  DAZEVIZER_TRY(auto operation, enter_operation());
  auto parsed = query::parse_iql(text);
  if (!parsed) return std::unexpected(IlvarenError::query_parse(std::move(parsed).error()));
  auto guard = read_or_recover(memtable_->lock);
  return query::execute_iql(*parsed, memtable_->table);
}

}  // namespace dazevizer::database
