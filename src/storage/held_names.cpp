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

Result<void> check_name(fs::File& file, const std::string& path) {
  auto stat = file.stat();
  if (!stat) {
    if (stat.error().os_errno() == ENOSYS) return {};
    return fail(fs::io_on_file(std::move(stat.error()), "无法检查文件 (Cannot examine the file)", path));
  }
  if (stat->links == 0) return fail(name_lost(path));
  return {};
}

HeldDataFiles HeldDataFiles::hold(fs::FileSystem& fs, const std::string& db_path) {
  HeldDataFiles held;
  for (std::string path : {db_path, file_format::vector_path(db_path)}) {
    auto file = fs.open(path, fs::OpenMode::Read);
    if (file) held.files_.emplace_back(std::move(path), std::move(*file));
  }
  return held;
}

Result<void> HeldDataFiles::check() {
  for (auto& [path, file] : files_) {
    DAZEVIZER_TRY_VOID(check_name(file, path));
  }
  return {};
}

}  // namespace dazevizer::storage
