// Opening a database: from its files to an engine object, in the order that keeps every failure
// harmless (nothing is truncated before the lock is held and the log is known to be ours).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/open_steps.hpp"
#include "database/replay.hpp"
#include "database/reserve.hpp"
#include "log.hpp"
#include "storage/database_files.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/file_format/load.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/generation_view.hpp"
#include "storage/lock_file.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal/cut.hpp"
#include "storage/wal/format.hpp"
#include "storage/wal/reader.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database {

namespace {

namespace fs = storage::fs;

// The path every file of the database is named by from the open on: a relative one led by the working
// directory of the open, so that a later change of directory changes none of the names.
Result<std::string> fixed_path(fs::FileSystem& fs, const std::string& path) {
  auto fixed = fs.absolute(path);
  if (!fixed) return fail(fs::io_on_file(std::move(fixed.error()), "无法检查文件 (Cannot examine the file)", path));
  return fixed;
}

// What the database path names, checked before any file is made: never a directory (the open would
// make its companions beside it and then fail reading it as a file), and for a read-only or
// immutable open an existing main file. A main file that cannot be looked at or followed (a link to a
// volume that is not mounted) is neither: an Io error naming it, for a writer would otherwise start the
// database afresh over it and its close would empty the companions beside it.
// Returns whether the main file exists.
Result<bool> check_main_file(fs::FileSystem& fs, const std::string& path, bool writable) {
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, path));
  if (stat && stat->is_dir) return fail(path_is_directory(path));
  if (!stat && !writable) {
    return fail(IlvarenError::invalid_input(fmt::format("只读模式要求数据库文件已存在: {}", path)));
  }
  return stat.has_value();
}

// The companions an open must be able to follow before it creates or changes anything: the log and
// the lock file, which a read-write open would otherwise create at a dangling link's target (a log
// on a mount point whose volume is missing, which the real log later replays over), and every
// companion of a new database, whose first flush would replace or delete what such a link stands
// for. An existing database's other companions are checked where they are read; an immutable open
// examines only what its generation lists (and the log, for records a writer left).
std::vector<std::string> companions_to_follow(const std::string& path, AccessMode mode, bool main_exists) {
  if (mode == AccessMode::Immutable) return {};
  std::vector<std::string> names{storage::wal_path(path), storage::lock_path(path)};
  if (!main_exists) {
    for (const auto suffix : storage::snapshot::kGenerationSuffixes) {
      if (!suffix.empty()) names.push_back(storage::file_format::with_suffix(path, suffix));
    }
  }
  return names;
}

// A name that is a link which cannot be followed is never a free one: the open fails naming it.
Result<void> refuse_unfollowable_companions(fs::FileSystem& fs, const std::string& path, AccessMode mode,
                                            bool main_exists) {
  for (const std::string& name : companions_to_follow(path, mode, main_exists)) {
    DAZEVIZER_TRY_VOID(fs::stat_if_present(fs, name));
  }
  return {};
}

// A FIFO, socket or device at any name of the database is refused before anything is created or
// changed: reading one can wait for ever, and a name that is only looked at (a vector file judged by
// its size, a sidecar that is removed when it does not match) would be taken for a damaged file.
Result<void> refuse_special_files(fs::FileSystem& fs, const std::string& path) {
  for (const std::string& file : storage::database_files(path)) {
    if (auto stat = fs.stat(file); stat && stat->is_special) return fail(fs::not_regular_file(file));
  }
  return {};
}

// What excludes other opens' changes: the locks of a read-write or read-only open, the checked
// generation of an immutable one, whose files it loads through the descriptors it checked.
struct Exclusion {
  std::optional<storage::OpenLocks> locks;
  std::optional<storage::snapshot::CheckedGeneration> generation;
};

template <class T>
Result<Exclusion> take_exclusion(fs::FileSystem& fs, const std::string& path, const DatabaseConfig& config) {
  if (config.access_mode == AccessMode::Immutable) {
    DAZEVIZER_TRY(auto generation, storage::snapshot::check_generation(fs, path, VectorType<T>::name));
    return Exclusion{.generation = std::move(generation)};
  }
  DAZEVIZER_TRY(auto locks, storage::acquire_open_locks(fs, path, config.access_mode));
  return Exclusion{.locks = std::move(locks)};
}

// A log that begins with neither the header nor a piece of one, and yields nothing committed, is not
// a log this system can cut: cutting it to its "committed end" 0 would erase whatever it holds.
Result<void> refuse_foreign_log(fs::FileSystem& fs, const std::string& log_path) {
  DAZEVIZER_TRY(auto file, fs.open(log_path, fs::OpenMode::Read));
  std::array<std::byte, storage::wal_format::kHeaderSize> head{};
  DAZEVIZER_TRY(auto got, file.read_at(0, head));
  const auto& header = storage::wal_format::kHeader;
  if (std::equal(head.begin(), head.begin() + got, header.begin())) return {};
  return fail(IlvarenError::corrupted_file(
      fmt::format("WAL 文件头无效，拒绝截断 (Invalid WAL header; refusing to truncate): {}", log_path)));
}

// The committed entries of the log a writer recovers, read before the table is loaded; nothing for a
// log too short to hold a record, which is started afresh instead.
template <class T>
Result<std::optional<storage::WalRecovery<T>>> read_log_to_recover(fs::FileSystem& fs, const std::string& path) {
  // No record fits in a log without a whole header: one whose header a power cut tore holds
  // nothing, and refusing it would shut the database until someone deleted the log by hand.
  DAZEVIZER_TRY(auto short_log, storage::is_short_log(fs, storage::wal_path(path)));
  if (short_log) return std::optional<storage::WalRecovery<T>>();
  DAZEVIZER_TRY(auto recovered, storage::read_entries<T>(fs, path));
  return std::optional<storage::WalRecovery<T>>(std::move(recovered));
}

// One length of the vectors the log holds, with how many inserts and vector updates carry it.
struct LoggedLength {
  std::uint64_t length = 0;
  std::uint64_t inserts = 0;
  std::uint64_t updates = 0;
};

// The vector a logged entry carries (inserts and vector updates), or nothing.
template <class T>
const std::vector<T>* logged_vector(const storage::WalEntry<T>& entry) {
  if (const auto* insert = std::get_if<storage::wal::Insert<T>>(&entry)) return &insert->vector;
  if (const auto* update = std::get_if<storage::wal::UpdateVector<T>>(&entry)) return &update->vector;
  return nullptr;
}

// The lengths of the vectors the entries hold, each once, in log order, with their counts.
template <class T>
std::vector<LoggedLength> logged_lengths(const std::vector<storage::WalEntry<T>>& entries) {
  std::vector<LoggedLength> lengths;
  for (const auto& entry : entries) {
    const std::vector<T>* vector = logged_vector(entry);
    if (vector == nullptr) continue;
    auto found = std::ranges::find(lengths, vector->size(), &LoggedLength::length);
    if (found == lengths.end()) found = lengths.insert(lengths.end(), LoggedLength{.length = vector->size()});
    ++(std::holds_alternative<storage::wal::Insert<T>>(entry) ? found->inserts : found->updates);
  }
  return lengths;
}

// Every logged length with its count of writes: "64 (12), 1536 (3)".
std::string lengths_text(const std::vector<LoggedLength>& lengths) {
  std::string text;
  for (const auto& logged : lengths) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} ({})", logged.length, logged.inserts + logged.updates);
  }
  return text;
}

// The dimension of the table the entries are replayed into, where the open is to give it: a database
// whose writes live in its log alone takes the length its logged vectors share, as a main file's
// header (`main_dim`) gives its own (nothing here then). Replay would skip every write of another
// length, lost for good at the next flush: so where the logged vectors differ in length, from each
// other or from the main file's dimension, the open is refused (CorruptedFile naming the log and every
// length with its count of writes), unless the caller asked for those writes to be skipped
// (`skip_other_lengths`, to split such a log); a log without a main file then keeps the `dim` given,
// which must be one of the logged lengths (InvalidInput otherwise: it would keep nothing).
template <class T>
Result<std::optional<std::uint64_t>> dimension_for_replay(const std::string& path,
                                                          std::optional<std::uint64_t> main_dim,
                                                          const std::vector<storage::WalEntry<T>>& entries,
                                                          const DatabaseConfig& config) {
  const std::vector<LoggedLength> lengths = logged_lengths(entries);
  const std::string log_path = storage::wal_path(path);
  if (main_dim) {
    const bool agree = std::ranges::all_of(lengths, [&](const LoggedLength& l) { return l.length == *main_dim; });
    if (agree || config.skip_other_lengths) return std::optional<std::uint64_t>();
    return fail(IlvarenError::corrupted_file(fmt::format(
        "WAL 中的向量长度与数据库文件的维度 {} 不一致，各长度的写入数: {} (The log holds vectors of another length than "
        "the database file's dimension {}; writes per length: {}): {}",
        *main_dim, lengths_text(lengths), *main_dim, lengths_text(lengths), log_path)));
  }
  if (lengths.empty()) return std::optional<std::uint64_t>();
  if (lengths.size() == 1) return std::optional<std::uint64_t>(lengths.front().length);
  if (!config.skip_other_lengths) {
    return fail(IlvarenError::corrupted_file(fmt::format(
        "WAL 中的向量长度不一致，无法确定数据库的维度，各长度的写入数: {} (The log's vectors disagree in length; the "
        "database's dimension cannot be told; writes per length: {}): {}",
        lengths_text(lengths), lengths_text(lengths), log_path)));
  }
  if (std::ranges::find(lengths, config.dim, &LoggedLength::length) == lengths.end()) {
    return fail(IlvarenError::invalid_input(fmt::format(
        "skip_other_lengths 保留的 dim {} 不是 WAL 中的向量长度，各长度的写入数: {} (skip_other_lengths keeps dim {}, "
        "which no logged vector has; writes per length: {}): {}",
        config.dim, lengths_text(lengths), config.dim, lengths_text(lengths), log_path)));
  }
  return std::optional<std::uint64_t>(config.dim);
}

// Under `skip_other_lengths`, before anything is replayed: an insert skipped for its length whose id
// a kept node has (one the table holds, or one the log inserts at the kept length, before or after it)
// leaves the later records on that id ambiguous, so the open is refused (CorruptedFile naming the id).
// Otherwise each length skipped is told as a warning, with how many writes go.
template <class T>
Result<void> check_skipped_writes(const storage::MemTable<T>& table, const std::vector<storage::WalEntry<T>>& entries,
                                  const std::string& path) {
  const std::uint64_t kept = table.dim();
  std::unordered_set<std::uint64_t> kept_inserts;
  for (const auto& entry : entries) {
    const auto* insert = std::get_if<storage::wal::Insert<T>>(&entry);
    if (insert != nullptr && insert->vector.size() == kept) kept_inserts.insert(insert->id);
  }
  for (const auto& entry : entries) {
    const auto* insert = std::get_if<storage::wal::Insert<T>>(&entry);
    if (insert == nullptr || insert->vector.size() == kept) continue;
    if (table.contains(insert->id) || kept_inserts.contains(insert->id)) {
      return fail(IlvarenError::corrupted_file(fmt::format(
          "WAL 中长度 {} 的插入与保留的维度 {} 的节点同为 id {}，其后对该 id 的记录无法区分 (The log inserts id {} at "
          "length {} as well as at the kept dimension {}; the later records on that id cannot be told apart): {}",
          insert->vector.size(), kept, insert->id, insert->id, insert->vector.size(), kept, storage::wal_path(path))));
    }
  }
  for (const auto& logged : logged_lengths(entries)) {
    if (logged.length == kept) continue;
    log::warn(kDatabaseTarget,
              "WAL 回放跳过长度 {} 的 {} 条插入与 {} 条向量更新 (WAL replay skipped {} inserts and {} vector updates of "
              "length {}): {}",
              logged.length, logged.inserts, logged.updates, logged.inserts, logged.updates, logged.length,
              storage::wal_path(path));
  }
  return {};
}

// Cuts the log to its committed end, forced (the bytes it cuts are kept beside it), and replays the
// committed entries into `table`; a log too short to hold a record is started afresh instead.
template <class T>
Result<void> recover_log(fs::FileSystem& fs, const std::string& path,
                         std::optional<storage::WalRecovery<T>>&& recovered, storage::MemTable<T>& table) {
  const std::string log_path = storage::wal_path(path);
  if (!recovered) return storage::restart_short_log(fs, log_path);
  const std::uint64_t end = recovered->committed_end;
  if (end == 0) {
    DAZEVIZER_TRY_VOID(refuse_foreign_log(fs, log_path));
  }
  DAZEVIZER_TRY_VOID(storage::cut_log_keeping_tail(fs, log_path, end));
  auto& entries = recovered->entries;
  if (entries.empty()) {
    log::info(kDatabaseTarget, "已清除损坏/未提交的 WAL 数据，回退至偏移 {} (Cleared corrupt/uncommitted WAL, truncated to {})",
              end, end);
    return {};
  }
  log::info(kDatabaseTarget, "正在从 WAL 恢复 {} 条记录，安全截断至偏移 {} (Recovering {} entries from WAL, truncated at offset {})",
            entries.size(), end, entries.size(), end);
  // Replayed records are in no data file yet, even those the table refuses (they may raise the id counter).
  table.mark_changed();
  for (auto& entry : entries) replay_entry(table, std::move(entry));
  return {};
}

template <class T>
Result<void> reserve_expected(storage::MemTable<T>& table, std::uint64_t expected, std::uint64_t limit) {
  const std::uint64_t live = table.payloads().size();
  return reserve_within_limit(table, expected > live ? expected - live : 0, limit);
}

// An immutable open loads the bytes its check read, so a fault in them is the generation's damage.
// `dim` is the dimension of a table without a main file; a main file's header has its own.
template <class T>
Result<storage::MemTable<T>> load_table(fs::FileSystem& fs, const std::string& path, const DatabaseConfig& config,
                                        std::uint64_t dim,
                                        std::optional<storage::snapshot::CheckedGeneration>& generation) {
  const storage::file_format::LoadOptions options{
      .access_mode = config.access_mode,
      .missing_index_policy = config.missing_index_policy,
      .load_text_index = config.load_text_index,
  };
  if (!generation) return storage::file_format::load<T>(fs, path, dim, options);
  storage::GenerationView view(fs, path, *generation);
  return storage::file_format::load<T>(view, path, dim, options);
}

// What an open builds once its exclusion is settled.
template <class T>
struct Opened {
  storage::MemTable<T> table;
  storage::Wal wal;
};

// Loads the table and, for a writer, recovers the log, reserves room and opens the log writer. A
// writer reads the log it recovers before it loads the table, so that an open whose replay would skip
// logged writes is refused before the load repairs or sets aside anything (dimension_for_replay). A new
// database, and one written before element types were recorded whose files confirmed the type, get
// their record last (`record_type`), once nothing else can refuse the open: from then on an open in
// another type is refused even while the data live in the log alone.
template <class T>
Result<Opened<T>> open_table_and_log(fs::FileSystem& fs, const std::string& path, const DatabaseConfig& config,
                                     std::optional<storage::snapshot::CheckedGeneration>& generation,
                                     bool record_type) {
  const bool writable = config.access_mode == AccessMode::ReadWrite;
  DAZEVIZER_TRY(const bool needs_recovery, storage::needs_recovery(fs, path));
  std::optional<storage::WalRecovery<T>> recovered;
  std::optional<std::uint64_t> logged_dim;
  if (needs_recovery && writable) {
    // The header first, so that a damaged main file is what the open reports, as the load would.
    DAZEVIZER_TRY(const auto main_dim, storage::file_format::main_file_dimension(fs, path));
    DAZEVIZER_TRY(recovered, read_log_to_recover<T>(fs, path));
    if (recovered) {
      DAZEVIZER_TRY(logged_dim, dimension_for_replay(path, main_dim, recovered->entries, config));
    }
  }
  DAZEVIZER_TRY(auto table, load_table<T>(fs, path, config, logged_dim.value_or(config.dim), generation));
  if (needs_recovery) {
    if (!writable) return fail(IlvarenError::recovery_required(storage::wal_path(path)));
    if (recovered && config.skip_other_lengths) {
      DAZEVIZER_TRY_VOID(check_skipped_writes(table, recovered->entries, path));
    }
    DAZEVIZER_TRY_VOID(recover_log(fs, path, std::move(recovered), table));
  }
  table.set_auto_build_tarvik(config.auto_build_tarvik &&
                              (writable || config.missing_index_policy == MissingIndexPolicy::BuildInMemory));
  if (config.expected_nodes) {
    DAZEVIZER_TRY_VOID(reserve_expected(table, *config.expected_nodes, config.memory_limit_bytes));
  }
  auto wal = writable ? storage::Wal::open_with_sync(fs, path, config.sync_mode)
                      : Result<storage::Wal>(storage::Wal::closed(fs, path, config.sync_mode));
  if (!wal) return fail(std::move(wal.error()));
  if (record_type) {
    DAZEVIZER_TRY_VOID(storage::file_format::write_element_type(fs, path, VectorType<T>::name));
  }
  // Last: short of descriptors, the writer opens without holding its files or a watch.
  if (writable) wal->hold_data_files(storage::HeldDataFiles::hold(fs, path));
  return Opened<T>{std::move(table), std::move(*wal)};
}

// Settles the element type before anything is read in it, and returns whether the open is to write
// its record. A recorded type must be `T`. A database without the record (a new one, or one written
// before types were recorded) is judged by what its vector file and, for a writer that will replay
// it, its log allow; a writer records the type they confirm, or `T` where they hold no vector. An
// immutable open has had the manifest's check. Only a free name means no record: a link there, even
// one that leads nowhere, is never written over or removed (read_element_type).
template <class T>
Result<bool> settle_element_type(fs::FileSystem& fs, const std::string& path, const DatabaseConfig& config) {
  namespace ff = storage::file_format;
  if (config.access_mode == AccessMode::Immutable) return false;
  DAZEVIZER_TRY(auto recorded, ff::read_element_type(fs, path));
  if (recorded) {
    if (*recorded != VectorType<T>::name) return fail(ff::element_type_mismatch(path, *recorded, VectorType<T>::name));
    return false;
  }
  const bool writable = config.access_mode == AccessMode::ReadWrite;
  DAZEVIZER_TRY(auto allowed, ff::vector_file_types(fs, path));
  if (writable) {
    DAZEVIZER_TRY(auto logged, storage::logged_element_types(fs, path));
    allowed = allowed & logged;
  }
  DAZEVIZER_TRY(const bool confirmed, ff::judge_unrecorded_type(path, allowed, VectorType<T>::name));
  return writable && confirmed;
}

// The files a failed open created: the element-type record when the open was to write it (its write
// may have failed only in forcing the directory), and the log and the lock file its locks created,
// the lock file last.
std::vector<std::string> files_made_by_open(const std::string& path,
                                            const std::optional<storage::OpenLocks>& locks, bool record_type) {
  std::vector<std::string> files;
  if (record_type) files.push_back(storage::file_format::element_type_path(path));
  if (locks) {
    for (std::string& file : storage::files_created(path, *locks)) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

template <class T>
Result<std::unique_ptr<Database<T>>> Database<T>::open_with_config(const std::string& given_path,
                                                                   const DatabaseConfig& config, fs::FileSystem& fs) {
  DAZEVIZER_TRY_VOID(check_database_path(given_path));
  DAZEVIZER_TRY_VOID(check_dimension(config.dim));
  DAZEVIZER_TRY(const std::string path, fixed_path(fs, given_path));
  const bool writable = config.access_mode == AccessMode::ReadWrite;
  DAZEVIZER_TRY(const bool main_exists, check_main_file(fs, path, writable));
  DAZEVIZER_TRY_VOID(refuse_special_files(fs, path));
  DAZEVIZER_TRY_VOID(refuse_unfollowable_companions(fs, path, config.access_mode, main_exists));
  if (writable) {
    DAZEVIZER_TRY_VOID(create_parent_dirs(fs, path));
  }
  // From here on a failure closes the descriptors, which releases the locks.
  DAZEVIZER_TRY(auto exclusion, take_exclusion<T>(fs, path, config));
  return open_excluded(path, config, fs, std::move(exclusion.locks), std::move(exclusion.generation));
}

template <class T>
Result<std::unique_ptr<Database<T>>> Database<T>::open_excluded(
    const std::string& path, const DatabaseConfig& config, fs::FileSystem& fs, std::optional<storage::OpenLocks> locks,
    std::optional<storage::snapshot::CheckedGeneration> generation) {
  auto record_type = settle_element_type<T>(fs, path, config);
  auto opened = record_type ? open_table_and_log<T>(fs, path, config, generation, *record_type)
                            : Result<Opened<T>>(fail(std::move(record_type.error())));
  if (!opened) {
    // Before the locks go, so no other open can have begun to use what is removed.
    (void)fs::remove_durably(fs, files_made_by_open(path, locks, record_type.value_or(false)));
    return fail(std::move(opened.error()));
  }
  Parts parts{
      .path = path,
      .memtable = std::make_shared<storage::LockedTable<T>>(std::move(opened->table)),
      .wal = std::make_shared<storage::LockedWal>(std::move(opened->wal)),
      .locks = std::move(locks),
      .memory_limit_bytes = config.memory_limit_bytes,
      .single_file = config.single_file,
      .access_mode = config.access_mode,
      .fs = &fs,
  };
  return std::make_unique<Database<T>>(OpenKey{}, std::move(parts));
}

template <class T>
Database<T>::Database(OpenKey, Parts parts)
    : path_(std::move(parts.path)),
      memtable_(std::move(parts.memtable)),
      wal_(std::move(parts.wal)),
      locks_(std::move(parts.locks)),
      hook_(std::make_shared<NoopHook>()),
      fatigue_lock_(std::make_shared<PoisonableMutex>()),
      tarvik_builds_(new_build_registry()),
      lifecycle_(new_lifecycle()),
      memory_limit_bytes_(parts.memory_limit_bytes),
      single_file_(parts.single_file),
      access_mode_(parts.access_mode),
      fs_(parts.fs) {}

}  // namespace dazevizer::database
