#include "database/migration_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "database/open_steps.hpp"
#include "storage/database_files.hpp"
#include "storage/lock_file.hpp"

namespace dazevizer::database {

namespace {

namespace fs = storage::fs;

// Io naming what could not be examined, keeping the system's reason and its errno.
IlvarenError cannot_examine(const std::string& path, const IlvarenError& error) {
  return IlvarenError::io(
      fmt::format("迁移前无法检查文件 (Cannot examine a file before migration): {}: {}", path, error.text()),
      error.os_errno());
}

IlvarenError target_holds(const std::string& file) {
  return IlvarenError::invalid_input(
      fmt::format("迁移目标已存在数据库文件 (Migration target already holds database files): {}", file));
}

// Where the files of a database are: the directory that holds them, by its identity when it exists
// (a directory reached through a symbolic link is the one it names) and otherwise by its path as the
// text shows it, absolute and normalised.
struct Placement {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> directory;  // device, inode
  std::filesystem::path text;

  bool operator==(const Placement& other) const {
    if (directory && other.directory) return directory == other.directory;
    return text == other.text;
  }
};

Result<Placement> placement_of(fs::FileSystem& fs, const std::string& db_path) {
  const std::string dir = fs::parent_dir(db_path);
  std::error_code error;
  auto absolute = std::filesystem::absolute(dir, error);
  Placement placement{std::nullopt, (error ? std::filesystem::path(dir) : absolute).lexically_normal()};
  auto stat = fs.stat(dir);
  if (stat) {
    placement.directory = std::pair{stat->device, stat->inode};
  } else if (!fs::is_absent(stat.error())) {
    return fail(cannot_examine(dir, stat.error()));
  }
  return placement;
}

// The name of a database file inside its directory.
std::string entry_name(const std::string& file) { return std::filesystem::path(file).filename().string(); }

// InvalidInput when the target is the source or one of its files would be one of the source's: the
// vector file of a target "emb" is the main file of a source "emb.vec".
Result<void> refuse_source_names(fs::FileSystem& fs, const std::string& source, const std::string& target) {
  DAZEVIZER_TRY(auto source_place, placement_of(fs, source));
  DAZEVIZER_TRY(auto target_place, placement_of(fs, target));
  if (!(source_place == target_place)) return {};
  if (entry_name(source) == entry_name(target)) {
    return fail(IlvarenError::invalid_input(
        fmt::format("迁移目标不能是源数据库本身 (Migration target is the source database itself): {}", target)));
  }
  std::vector<std::string> source_names;
  for (const std::string& file : storage::database_file_names(source)) source_names.push_back(entry_name(file));
  for (const std::string& file : storage::database_file_names(target)) {
    if (std::ranges::find(source_names, entry_name(file)) != source_names.end()) {
      return fail(IlvarenError::invalid_input(fmt::format(
          "迁移目标的文件与源数据库的文件重名 (Migration target file is a file of the source database): {}", file)));
    }
  }
  return {};
}

// InvalidInput naming the first of `files` whose name exists, whatever it names.
Result<void> refuse_existing(fs::FileSystem& fs, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    auto stat = fs.lstat(file);
    if (stat) return fail(target_holds(file));
    if (!fs::is_not_found(stat.error())) return fail(cannot_examine(file, stat.error()));
  }
  return {};
}

// Every file name of the target database with its lock file last.
std::vector<std::string> target_files_lock_last(const std::string& target) {
  std::vector<std::string> files = storage::database_file_names(target);
  const std::string lock = storage::lock_path(target);
  std::erase(files, lock);
  files.push_back(lock);
  return files;
}

// The checks on names, before the lock (nothing created yet) and again under it.
Result<void> refuse_names(fs::FileSystem& fs, const std::string& source, const std::string& target,
                          const std::vector<std::string>& files) {
  DAZEVIZER_TRY_VOID(refuse_source_names(fs, source, target));
  return refuse_existing(fs, files);
}

// Every refusal of the request itself, before anything is created.
Result<void> check_request(fs::FileSystem& fs, const std::string& source, const std::string& target,
                           std::uint64_t dim) {
  DAZEVIZER_TRY_VOID(check_database_path(target));
  DAZEVIZER_TRY_VOID(refuse_names(fs, source, target, storage::database_file_names(target)));
  return check_dimension(dim);
}

}  // namespace

Result<MigrationTarget> MigrationTarget::claim(fs::FileSystem& fs, const std::string& source,
                                               const std::string& target, std::uint64_t dim) {
  DAZEVIZER_TRY_VOID(check_request(fs, source, target, dim));
  DAZEVIZER_TRY_VOID(create_parent_dirs(fs, target));
  auto lock = storage::acquire_new_lock_file(fs, target);
  if (!lock) {
    // A name that exists, a dangling link included, is the caller's mistake however late it shows.
    if (lock.error().kind() == ErrorKind::Io && lock.error().os_errno() == EEXIST) {
      return fail(target_holds(storage::lock_path(target)));
    }
    return fail(std::move(lock.error()));
  }
  // Another open may have come and gone between the check and the lock, and the directories exist
  // now, so an alias of the source's directory shows whatever path named it.
  std::vector<std::string> files = target_files_lock_last(target);
  files.pop_back();  // the lock file is this migration's own
  auto clear = refuse_names(fs, source, target, files);
  auto log = clear ? storage::acquire_writer_log(fs, target) : Result<fs::File>(fail(std::move(clear.error())));
  if (!log) {
    const std::string lock_file = storage::lock_path(target);
    (void)fs::remove_durably(fs, std::span(&lock_file, 1));
    return fail(std::move(log.error()));
  }
  return MigrationTarget(fs, target, dim, std::move(*lock), std::move(*log));
}

MigrationTarget::MigrationTarget(fs::FileSystem& fs, std::string path, std::uint64_t dim, fs::File lock,
                                 fs::File log)
    : fs_(&fs), path_(std::move(path)), dim_(dim), lock_(std::move(lock)), log_(std::move(log)) {}

MigrationTarget::MigrationTarget(MigrationTarget&& other) noexcept
    : fs_(other.fs_),
      path_(std::move(other.path_)),
      dim_(other.dim_),
      lock_(std::move(other.lock_)),
      log_(std::move(other.log_)),
      settled_(std::exchange(other.settled_, true)) {}

// None of the files existed when the locks were taken, and no one else could open the target since:
// every one there now is this migration's, and goes while the locks are still held.
Result<void> MigrationTarget::abandon() {
  settled_ = true;
  return fs::remove_durably(*fs_, target_files_lock_last(path_));
}

MigrationTarget::~MigrationTarget() {
  if (!settled_) (void)abandon();
}

}  // namespace dazevizer::database
