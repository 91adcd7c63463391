#include "storage/held_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "storage/file_format/paths.hpp"

namespace dazevizer::storage {

IlvarenError name_lost(std::string_view path) {
  return IlvarenError::io(
      fmt::format("文件在数据库打开期间被删除或替换 (The file was removed or replaced while the database was open): {}",
                  path),
      ENOENT);
}

namespace {

FileIdentity identity_of(const fs::FileStat& stat) { return {.device = stat.device, .inode = stat.inode}; }

}  // namespace

std::optional<FileIdentity> identify(fs::File& file) {
  auto stat = file.stat();
  if (!stat) return std::nullopt;
  return identity_of(*stat);
}

Result<NameHolds> what_name_holds(fs::FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& held) {
  if (!held) return NameHolds::HeldFile;
  auto named = fs.stat(path);
  if (named) {
    if (identity_of(*named) != *held) return fail(name_lost(path));
    return NameHolds::HeldFile;
  }
  if (named.error().os_errno() == ELOOP) return fail(name_lost(path));
  if (!fs::is_absent(named.error())) {
    return fail(fs::io_on_file(std::move(named.error()), "无法检查文件 (Cannot examine the file)", path));
  }
  // A link that leads nowhere stands there too: only a name that holds no entry at all holds nothing.
  DAZEVIZER_TRY(auto present, fs::lstat_if_present(fs, path));
  if (present) return fail(name_lost(path));
  return NameHolds::Nothing;
}

Result<void> check_name(fs::FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& held) {
  DAZEVIZER_TRY(auto holds, what_name_holds(fs, path, held));
  if (holds == NameHolds::Nothing) return fail(name_lost(path));
  return {};
}

namespace {

// A move refused: the save's file is removed, never left at its temporary name.
Result<void> cannot_replace(fs::FileSystem& fs, const std::string& temp, IlvarenError error, const std::string& path) {
  (void)fs.unlink(temp);
  return fail(fs::io_on_file(std::move(error), "无法替换文件 (Cannot replace the file)", path));
}

// The save's file stays out of the way of another process's: removed, and the name reported lost.
Result<void> give_up_name(fs::FileSystem& fs, const std::string& temp, const std::string& path) {
  (void)fs.unlink(temp);
  return fail(name_lost(path));
}

Result<void> take_free_name(fs::FileSystem& fs, const std::string& temp, const std::string& path) {
  auto moved = fs.rename_no_replace(temp, path);
  if (moved) return {};
  if (moved.error().os_errno() == EEXIST) return give_up_name(fs, temp, path);
  return cannot_replace(fs, temp, std::move(moved.error()), path);
}

bool cannot_exchange(const IlvarenError& error) {
  return error.os_errno() == EINVAL || error.os_errno() == ENOSYS;
}

Result<void> rename_over(fs::FileSystem& fs, const std::string& temp, const std::string& path) {
  if (auto renamed = fs.rename(temp, path); !renamed) return cannot_replace(fs, temp, std::move(renamed.error()), path);
  return {};
}

// What came out to `temp` is asked by name: the writer's file there is removed, another is put back.
// A name that is a symbolic link is renamed over as before: an exchange would swap the link itself
// out, and the writer's file would never come back to be told apart from another.
Result<void> exchange_with_own(fs::FileSystem& fs, const std::string& temp, const std::string& path,
                               const FileIdentity& own) {
  if (fs.read_link(path)) return rename_over(fs, temp, path);
  auto exchanged = fs.rename_exchange(temp, path);
  if (!exchanged) {
    if (cannot_exchange(exchanged.error())) return rename_over(fs, temp, path);
    // Nothing stands at the name any more: the writer's file went since the save looked.
    if (fs::is_absent(exchanged.error())) return take_free_name(fs, temp, path);
    return cannot_replace(fs, temp, std::move(exchanged.error()), path);
  }
  auto out = fs.lstat(temp);
  if (out && identity_of(*out) == own) {
    (void)fs.unlink(temp);
    return {};
  }
  // Where the exchange cannot be undone, both files stay: the saved one is the writer's only copy.
  if (auto undone = fs.rename_exchange(temp, path); !undone) return fail(name_lost(path));
  return give_up_name(fs, temp, path);
}

}  // namespace

Result<void> move_into_place(fs::FileSystem& fs, const std::string& temp, const std::string& path,
                             const Placement& placement) {
  if (placement.if_free) return take_free_name(fs, temp, path);
  if (placement.over) return exchange_with_own(fs, temp, path, *placement.over);
  return rename_over(fs, temp, path);
}

namespace {

// As many links as the system follows in one path before it answers ELOOP.
constexpr int kMostLinksFollowed = 40;

}  // namespace

std::optional<std::vector<std::string>> link_directories(fs::FileSystem& fs, const std::string& path) {
  std::vector<std::string> dirs{fs::parent_dir(path)};
  std::string name = path;
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    auto target = fs.read_link(name);
    if (!target) {
      if (target.error().os_errno() == EINVAL) return dirs;
      return std::nullopt;
    }
    name = target->starts_with('/') ? std::move(*target) : fs::parent_dir(name) + "/" + *target;
    dirs.push_back(fs::parent_dir(name));
  }
  return std::nullopt;
}

bool watch_covers(fs::FileSystem& fs, fs::DirectoryWatch& watch, const std::string& path) {
  auto dirs = link_directories(fs, path);
  if (!dirs) return false;
  bool covered = true;
  for (const std::string& dir : *dirs) {
    if (watch.covers(dir)) continue;
    covered = false;
    (void)watch.add(dir);
  }
  return covered;
}

namespace {

// Which file `path` names, asked of the name where no descriptor was left to hold it: a name checked
// against that still finds the file removed or replaced, short of a new file given the same inode.
std::optional<FileIdentity> identify_unheld(fs::FileSystem& fs, const std::string& path) {
  auto named = fs.stat(path);
  if (!named) return std::nullopt;
  return identity_of(*named);
}

}  // namespace

HeldDataFiles HeldDataFiles::hold(fs::FileSystem& fs, const std::string& db_path) {
  HeldDataFiles held;
  held.fs_ = &fs;
  for (std::string path : {db_path, file_format::vector_path(db_path)}) {
    auto file = fs.open(path, fs::OpenMode::Read);
    if (file) {
      auto identity = identify(*file);
      held.files_.push_back(HeldFile{.path = std::move(path), .file = std::move(*file), .identity = identity});
    } else if (auto identity = identify_unheld(fs, path)) {
      held.files_.push_back(HeldFile{.path = std::move(path), .file = {}, .identity = identity});
    }
  }
  return held;
}

void HeldDataFiles::hold_saved(fs::FileSystem& fs, const std::string& path, std::optional<FileIdentity> identity,
                               bool with_descriptor) {
  fs_ = &fs;
  // A file already held is changed in place, allocating nothing: a save's files are known as its own
  // even where memory has run out.
  const auto same = std::ranges::find(files_, path, &HeldFile::path);
  if (same != files_.end()) {
    hold_as(*same, identity, with_descriptor);
    return;
  }
  files_.push_back(HeldFile{.path = path, .file = {}, .identity = identity, .gave_way = with_descriptor});
}

void HeldDataFiles::saved_as(const std::string& path, std::optional<FileIdentity> identity) noexcept {
  for (auto& held : files_) {
    if (held.path == path) hold_as(held, identity, /*with_descriptor=*/true);
  }
}

void HeldDataFiles::hold_as(HeldFile& held, std::optional<FileIdentity> identity, bool with_descriptor) noexcept {
  held.file = fs::File{};
  held.identity = identity;
  held.gave_way = with_descriptor;
  held.claim = Claim::Held;
}

void HeldDataFiles::forget(const std::string& path) { std::erase_if(files_, [&](const HeldFile& held) { return held.path == path; }); }

void HeldDataFiles::make_room(fs::FileSystem& fs, std::initializer_list<std::string_view> paths) {
  fs_ = &fs;
  for (const std::string_view path : paths) {
    if (std::ranges::find(files_, path, &HeldFile::path) == files_.end()) {
      files_.push_back(
          HeldFile{.path = std::string(path), .file = {}, .identity = std::nullopt, .claim = Claim::NotYet});
    }
  }
}

Result<NameHolds> HeldDataFiles::what_holds(const HeldFile& held) const {
  if (held.claim != Claim::Lost) return what_name_holds(*fs_, held.path, held.identity);
  DAZEVIZER_TRY(auto present, fs::lstat_if_present(*fs_, held.path));
  if (present) return fail(name_lost(held.path));
  return NameHolds::Nothing;
}

// The identity is dropped the moment the name is found free: the file it named may be gone, and its
// inode number given to the next file made anywhere, at this name too.
Result<bool> HeldDataFiles::lost_to_nothing() {
  bool lost = false;
  for (auto& held : files_) {
    if (held.claim == Claim::NotYet) continue;
    DAZEVIZER_TRY(auto holds, what_holds(held));
    if (holds != NameHolds::Nothing) continue;
    held.file = fs::File{};
    held.identity.reset();
    held.gave_way = false;
    held.claim = Claim::Lost;
    lost = true;
  }
  return lost;
}

Placement HeldDataFiles::placement(std::string_view path) const noexcept {
  const auto held = std::ranges::find(files_, path, &HeldFile::path);
  if (held == files_.end() || held->claim != Claim::Held) return {.if_free = true, .over = std::nullopt};
  return {.if_free = false, .over = held->identity};
}

void HeldDataFiles::give_way() noexcept {
  for (auto& held : files_) {
    held.gave_way = held.gave_way || held.file.is_open();
    held.file = fs::File{};
  }
}

void HeldDataFiles::regain() {
  for (auto& held : files_) {
    if (!std::exchange(held.gave_way, false) || !held.identity) continue;
    auto file = fs_->open(held.path, fs::OpenMode::Read);
    if (file && identify(*file) == held.identity) held.file = std::move(*file);
  }
}

Result<void> HeldDataFiles::check() {
  for (const auto& held : files_) {
    if (held.claim == Claim::Lost) return fail(name_lost(held.path));
    DAZEVIZER_TRY_VOID(check_name(*fs_, held.path, held.identity));
  }
  return {};
}

// Every name is asked, so that each directory missing is added now.
bool HeldDataFiles::watched_by(fs::DirectoryWatch& watch) {
  bool covered = true;
  for (const auto& held : files_) {
    // A record that holds no file has no name to check.
    if (held.identity) covered = watch_covers(*fs_, watch, held.path) && covered;
  }
  return covered;
}

}  // namespace dazevizer::storage
