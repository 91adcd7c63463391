#include "storage/held_names.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "storage/file_format/paths.hpp"

namespace dazevizer::storage {

IlvarenError name_lost(std::string_view path) {
  return IlvarenError::io(
      fmt::format("文件在数据库打开期间被删除或替换 (The file was removed or replaced while the database was open): {}",
                  path),
      ENOENT);
}

namespace {

IlvarenError cannot_examine(IlvarenError error, const std::string& path) {
  return fs::io_on_file(std::move(error), "无法检查文件 (Cannot examine the file)", path);
}

// Whether `path` leads to the file `held` describes. A file renamed away keeps its count of names, so
// only the name itself tells that it went; a name that holds nothing or leads nowhere names no file.
Result<bool> names_file(fs::FileSystem& fs, const std::string& path, const fs::FileStat& held) {
  auto named = fs.stat(path);
  if (!named) {
    if (fs::is_absent(named.error()) || named.error().os_errno() == ELOOP) return false;
    return fail(cannot_examine(std::move(named.error()), path));
  }
  return named->device == held.device && named->inode == held.inode;
}

}  // namespace

Result<void> check_name(fs::FileSystem& fs, fs::File& file, const std::string& path) {
  auto stat = file.stat();
  if (!stat) {
    if (stat.error().os_errno() == ENOSYS) return {};
    return fail(cannot_examine(std::move(stat.error()), path));
  }
  if (stat->links == 0) return fail(name_lost(path));
  DAZEVIZER_TRY(const bool named, names_file(fs, path, *stat));
  if (!named) return fail(name_lost(path));
  return {};
}

HeldDataFiles HeldDataFiles::hold(fs::FileSystem& fs, const std::string& db_path) {
  HeldDataFiles held;
  held.fs_ = &fs;
  for (std::string path : {db_path, file_format::vector_path(db_path)}) {
    auto file = fs.open(path, fs::OpenMode::Read);
    if (file) held.files_.emplace_back(std::move(path), std::move(*file));
  }
  return held;
}

Result<void> HeldDataFiles::check() {
  for (auto& [path, file] : files_) {
    DAZEVIZER_TRY_VOID(check_name(*fs_, file, path));
  }
  return {};
}

}  // namespace dazevizer::storage
