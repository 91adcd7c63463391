// The first steps of an open that migration also takes for its target: the refusals made before
// the file system is touched, and the parent directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::database {

// A database path must name a file: InvalidInput for an empty path (its companions would land in the
// working directory), for one holding a NUL byte (the system would cut it there), and, as
// path_is_directory, for one whose last component is empty, "." or ".." (it names a directory).
Result<void> check_database_path(std::string_view path);

// InvalidInput "数据库路径是一个目录，不是文件 (Database path is a directory, not a file): {path}".
IlvarenError path_is_directory(std::string_view path);

// InvalidInput "Vector dimension must be at least 1" for 0, and the limit's text above kMaxDimension.
Result<void> check_dimension(std::uint64_t dim);

// Creates the directory that holds `path` and its missing ancestors (none for a bare name). Errors: Io.
Result<void> create_parent_dirs(storage::fs::FileSystem& fs, const std::string& path);

}  // namespace dazevizer::database
