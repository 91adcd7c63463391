// Migration into a new database of another dimension: every node with a zero vector and its payload,
// and every edge whose target is live, committed as one transaction and flushed. The target is
// claimed first (migration_target.hpp), so every refusal of the caller's request comes before the
// source is read.
#include <fmt/format.h>

#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "log.hpp"

namespace dazevizer::database {

namespace {

DatabaseConfig migration_config(std::uint64_t new_dim) {
  DatabaseConfig config;
  config.dim = new_dim;
  config.memory_limit_bytes = 0;
  config.single_file = false;
  config.auto_build_tarvik = true;
  config.load_text_index = false;
  config.sync_mode = SyncMode::Normal;
  config.access_mode = AccessMode::ReadWrite;
  config.missing_index_policy = MissingIndexPolicy::Fallback;
  return config;
}

// One transaction holding every node, with a zero vector, and every edge whose target is live.
template <class T>
std::vector<TxOp<T>> migration_ops(const storage::MemTable<T>& table, const std::vector<std::uint64_t>& ids,
                                   std::uint64_t new_dim) {
  TxBuilder<T> tx;
  const std::vector<T> zeros(new_dim, T{});
  for (const std::uint64_t id : ids) tx.insert_with_id(id, zeros, table.payload_of(id)->get());
  for (const std::uint64_t id : ids) {
    for (const Edge& edge : table.edges_from(id)) {
      if (table.contains(edge.target_id)) tx.link(id, edge.target_id, edge.label, edge.weight);
    }
  }
  return std::move(tx).take();
}

// A failed migration that could not remove a file it made: a retry is refused while the file is
// there, so the error leads with it (`removal` names it), then tells why the migration failed.
IlvarenError left_behind(const IlvarenError& removal, const IlvarenError& cause) {
  return IlvarenError::io(fmt::format("{}; 迁移失败的原因 (The migration failed because): {}", removal.text(), cause.display()),
                          removal.os_errno());
}

}  // namespace

template <class T>
Result<MigrationTarget> Database<T>::claim_migration_target(const std::string& new_path, std::uint64_t new_dim) const {
  return MigrationTarget::claim(*fs_, path_, new_path, new_dim);
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::migrate_into(MigrationTarget target) {
  auto table_guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  std::vector<std::uint64_t> ids = table.node_ids();

  // The new database is dropped when this returns, before the target may remove its files.
  auto write_target = [&]() -> Result<void> {
    DAZEVIZER_TRY(auto written, open_excluded(target.path(), migration_config(target.dim()), *fs_, std::nullopt));
    DAZEVIZER_TRY_VOID(written->commit_ops(migration_ops(table, ids, target.dim())));
    return written->flush();
  };
  if (auto written = write_target(); !written) {
    if (auto abandoned = target.abandon(); !abandoned) return fail(left_behind(abandoned.error(), written.error()));
    return fail(std::move(written.error()));
  }
  target.keep();
  log::info(kDatabaseTarget, "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} nodes migrated)",
            table.dim(), target.dim(), ids.size(), table.dim(), target.dim(), ids.size());
  return ids;
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::migrate_to(const std::string& new_path, std::uint64_t new_dim) {
  DAZEVIZER_TRY(auto target, claim_migration_target(new_path, new_dim));
  return migrate_into(std::move(target));
}

}  // namespace dazevizer::database
