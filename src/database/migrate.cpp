// Migration into a new database of another dimension: every node with a zero vector and its payload,
// and every edge whose target is live, committed as one transaction and flushed.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "log.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/lock_file.hpp"

namespace dazevizer::database {

namespace {

namespace ff = storage::file_format;

// The same file named twice, as far as the path text shows (symbolic links are caught by the
// check for existing files, since the source always has a main file or a log).
bool same_path(const std::string& a, const std::string& b) {
  std::error_code error;
  const auto absolute_a = std::filesystem::absolute(a, error).lexically_normal();
  const auto absolute_b = std::filesystem::absolute(b, error).lexically_normal();
  return error ? std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal()
               : absolute_a == absolute_b;
}

// Migration only creates a database: a target with data of its own would be half-overwritten, and
// the source itself (an immutable generation among them) would be opened read-write a second time.
Result<void> check_target(storage::fs::FileSystem& fs, const std::string& source, const std::string& target) {
  if (same_path(source, target)) {
    return fail(IlvarenError::invalid_input(
        fmt::format("迁移目标不能是源数据库本身 (Migration target is the source database itself): {}", target)));
  }
  for (const std::string& file : {target, storage::wal_path(target)}) {
    auto stat = fs.stat(file);
    if (stat) {
      return fail(IlvarenError::invalid_input(
          fmt::format("迁移目标已存在数据库文件 (Migration target already holds database files): {}", file)));
    }
    if (!storage::fs::is_not_found(stat.error())) return fail(std::move(stat.error()));
  }
  return {};
}

// Everything a failed migration's database may have created at `target`, which held neither a main
// file nor a log before: the data files with their temporaries, the log and (unless it was there
// before) the lock file.
void remove_target(storage::fs::FileSystem& fs, const std::string& target, bool keep_lock_file) {
  std::vector<std::string> files;
  for (const std::string& file : {target, ff::vector_path(target), ff::marker_path(target)}) {
    files.push_back(file);
    files.push_back(ff::with_suffix(file, ".tmp"));
  }
  files.push_back(storage::wal_path(target));
  if (!keep_lock_file) files.push_back(storage::lock_path(target));
  for (const std::string& file : files) {
    if (ff::exists(fs, file)) (void)fs.unlink(file);
  }
}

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

template <class T>
Result<void> fill_target(Database<T>& target, std::vector<TxOp<T>> ops) {
  DAZEVIZER_TRY_VOID(target.commit_ops(std::move(ops)));
  return target.flush();
}

}  // namespace

template <class T>
Result<void> Database<T>::check_migration_target(const std::string& new_path) const {
  return check_target(*fs_, path_, new_path);
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::migrate_to(const std::string& new_path, std::uint64_t new_dim) {
  DAZEVIZER_TRY_VOID(check_migration_target(new_path));
  auto table_guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  std::vector<std::uint64_t> ids = table.node_ids();
  std::sort(ids.begin(), ids.end());

  // A lock file that was there already may belong to another open of that path.
  const bool had_lock_file = ff::exists(*fs_, storage::lock_path(new_path));
  auto target = Database<T>::open_with_config(new_path, migration_config(new_dim), *fs_);
  if (!target) {
    remove_target(*fs_, new_path, had_lock_file);
    return fail(std::move(target.error()));
  }
  if (auto filled = fill_target(**target, migration_ops(table, ids, new_dim)); !filled) {
    target->reset();
    remove_target(*fs_, new_path, had_lock_file);
    return fail(std::move(filled.error()));
  }
  log::info(kDatabaseTarget, "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} nodes migrated)",
            table.dim(), new_dim, ids.size(), table.dim(), new_dim, ids.size());
  return ids;
}

template class Database<f16>;
template class Database<float>;
template class Database<std::uint64_t>;

}  // namespace dazevizer::database
