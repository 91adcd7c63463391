// Migration into a new database of another dimension: every node with a zero vector and its payload,
// and every edge whose target is live, committed as one transaction and flushed.
//
// Migration only ever creates a database. It refuses a target any of whose file names exists or is
// one of the source's, then creates and locks the target's lock file before any other file of the
// target and holds it to the end, so a failed migration knows that every target file there is one
// it wrote, and removes them before anyone else can open the target.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/open_steps.hpp"
#include "log.hpp"
#include "storage/database_files.hpp"
#include "storage/lock_file.hpp"

namespace dazevizer::database {

namespace {

namespace fs = storage::fs;

// A path as far as its text shows: absolute and normalised. Symbolic links are not followed; a name
// that exists is refused in any case.
std::filesystem::path path_key(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal();
}

IlvarenError target_holds(const std::string& file) {
  return IlvarenError::invalid_input(
      fmt::format("迁移目标已存在数据库文件 (Migration target already holds database files): {}", file));
}

// InvalidInput naming the first of `files` that exists; Io when one cannot be looked up.
Result<void> refuse_existing(fs::FileSystem& fs, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    auto stat = fs.stat(file);
    if (stat) return fail(target_holds(file));
    if (!fs::is_not_found(stat.error())) return fail(std::move(stat.error()));
  }
  return {};
}

// A target file named like one of the source's would be written over the source's: the vector file
// of a target "emb" is the main file of a source "emb.vec".
Result<void> refuse_source_names(const std::string& source, const std::vector<std::string>& target_files) {
  std::set<std::filesystem::path> source_keys;
  for (const std::string& file : storage::database_file_names(source)) source_keys.insert(path_key(file));
  for (const std::string& file : target_files) {
    if (source_keys.contains(path_key(file))) {
      return fail(IlvarenError::invalid_input(fmt::format(
          "迁移目标的文件与源数据库的文件重名 (Migration target file is a file of the source database): {}", file)));
    }
  }
  return {};
}

Result<void> check_target(fs::FileSystem& fs, const std::string& source, const std::string& target) {
  DAZEVIZER_TRY_VOID(check_database_path(target));
  if (path_key(source) == path_key(target)) {
    return fail(IlvarenError::invalid_input(
        fmt::format("迁移目标不能是源数据库本身 (Migration target is the source database itself): {}", target)));
  }
  const std::vector<std::string> target_files = storage::database_file_names(target);
  DAZEVIZER_TRY_VOID(refuse_source_names(source, target_files));
  return refuse_existing(fs, target_files);
}

// Every file name of the target database with its lock file last.
std::vector<std::string> target_files_lock_last(const std::string& target) {
  std::vector<std::string> files = storage::database_file_names(target);
  const std::string lock = storage::lock_path(target);
  std::erase(files, lock);
  files.push_back(lock);
  return files;
}

// The target's lock file, created by this migration and locked by it before any other file of the
// target exists, and held until the migration ends.
class HeldTarget {
 public:
  static Result<HeldTarget> take(fs::FileSystem& fs, const std::string& target) {
    auto lock = storage::acquire_new_lock_file(fs, target);
    if (!lock) {
      if (lock.error().kind() == ErrorKind::Io && lock.error().os_errno() == EEXIST) {
        return fail(target_holds(storage::lock_path(target)));
      }
      return fail(std::move(lock.error()));
    }
    HeldTarget held(fs, target, std::move(*lock));
    // Another open may have come and gone between the check and the lock.
    std::vector<std::string> files = target_files_lock_last(target);
    files.pop_back();  // the lock file is this migration's own
    if (auto clear = refuse_existing(fs, files); !clear) {
      held.remove({storage::lock_path(target)});
      return fail(std::move(clear.error()));
    }
    return held;
  }

  // Removes every file of the target, the lock file last, while its lock is still held: none of them
  // existed when the lock was taken, and no one else could open the target since.
  void remove_files() { remove(target_files_lock_last(target_)); }

 private:
  HeldTarget(fs::FileSystem& fs, std::string target, fs::File lock)
      : fs_(&fs), target_(std::move(target)), lock_(std::move(lock)) {}

  void remove(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      if (fs_->stat(file)) (void)fs_->unlink(file);
    }
    (void)fs_->sync_dir(fs::parent_dir(target_));
  }

  fs::FileSystem* fs_;
  std::string target_;
  fs::File lock_;
};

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

}  // namespace

template <class T>
Result<void> Database<T>::check_migration_target(const std::string& new_path) const {
  return check_target(*fs_, path_, new_path);
}

template <class T>
Result<std::vector<std::uint64_t>> Database<T>::migrate_to(const std::string& new_path, std::uint64_t new_dim) {
  DAZEVIZER_TRY_VOID(check_migration_target(new_path));
  DAZEVIZER_TRY_VOID(check_dimension(new_dim));
  auto table_guard = read_or_recover(memtable_->lock);
  const storage::MemTable<T>& table = memtable_->table;
  std::vector<std::uint64_t> ids = table.node_ids();
  std::sort(ids.begin(), ids.end());

  DAZEVIZER_TRY_VOID(create_parent_dirs(*fs_, new_path));
  DAZEVIZER_TRY(auto held, HeldTarget::take(*fs_, new_path));
  // The target is dropped when this returns, before any of its files may be removed.
  auto write_target = [&]() -> Result<void> {
    DAZEVIZER_TRY(auto target, open_excluded(new_path, migration_config(new_dim), *fs_, std::nullopt));
    DAZEVIZER_TRY_VOID(target->commit_ops(migration_ops(table, ids, new_dim)));
    return target->flush();
  };
  if (auto written = write_target(); !written) {
    held.remove_files();
    return fail(std::move(written.error()));
  }
  log::info(kDatabaseTarget, "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} nodes migrated)",
            table.dim(), new_dim, ids.size(), table.dim(), new_dim, ids.size());
  return ids;
}

template class Database<f16>;
template class Database<float>;
template class Database<std::uint64_t>;

}  // namespace dazevizer::database
