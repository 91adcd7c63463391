/*
 * Refuses bad paths and dimensions before anything on disk is touched, and creates the parent
 * directory. check_database_path and check_dimension only inspect their arguments;
 * create_parent_dirs is the one step that writes.
 */
#include "database/open_steps.hpp"

#include <fmt/format.h>

#include "database/config.hpp"

namespace dazevizer::database {

Result<void> check_database_path(std::string_view path) {
  if (path.empty()) return fail(IlvarenError::invalid_input("数据库路径不能为空 (Database path must not be empty)"));
  if (path.find('\0') != std::string_view::npos) {
    return fail(IlvarenError::invalid_input("数据库路径不能包含 NUL 字节 (Database path must not contain a NUL byte)"));
  }
  // "d/t.db/" would make the directory "d/t.db" and its companions inside or beside it.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so `last` is the whole path; "d/"
  // leaves `last` empty and is refused.
  if (last.empty() || last == "." || last == "..") return fail(path_is_directory(path));
  return {};
}

IlvarenError path_is_directory(std::string_view path) {
  return IlvarenError::invalid_input(
      fmt::format("数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {}", path));
}

Result<void> check_dimension(std::uint64_t dim) {
  if (dim == 0) return fail(IlvarenError::invalid_input("Vector dimension must be at least 1"));
  if (dim > kMaxDimension) {
    return fail(IlvarenError::invalid_input(
        fmt::format("Vector dimension {} exceeds maximum allowed {} (would require {}MB per vector pool page)", dim,
                    kMaxDimension, dim * 4 / 1'048'576)));
  }
  return {};
}

Result<void> create_parent_dirs(storage::fs::FileSystem& fs, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare name needs no directory, and for "/x" the parent would be the root itself.
  if (slash == std::string::npos || slash == 0) return {};
  return storage::fs::create_dirs(fs, path.substr(0, slash));
}

}  // namespace dazevizer::database
