// A writer's check that its files still have the names it opened them by. A log, main file or vector
// file removed or replaced behind a writer's back takes with it what the writer goes on logging or
// saving: the writer would acknowledge writes that no open can find. So a writer holds each of them
// open and, before it acknowledges a commit or starts a flush or a publication, asks each descriptor
// which file it holds and each name which file it leads to (an fstat and a stat per file).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage {

// Io (ENOENT) naming `path`: "文件在数据库打开期间被删除或替换 (The file was removed or replaced while the
// database was open): {path}".
IlvarenError name_lost(std::string_view path);

// Whether `file`, opened as `path`, is still the file at `path`: name_lost when it has no name left, or
// when `path` holds nothing, leads nowhere or leads to another file (the file was renamed away, removed
// or replaced). A file system that cannot describe a descriptor (ENOSYS) passes; any other failure to
// ask is Io naming the file.
Result<void> check_name(fs::FileSystem& fs, fs::File& file, const std::string& path);

// The main file and the vector file of a database, as they were when last loaded or saved.
class HeldDataFiles {
 public:
  HeldDataFiles() = default;

  // Opens (read only) each data file of `db_path` that exists now. A file that cannot be opened is
  // left unchecked: the writer loaded or saved it a moment ago, and no open failure here may stop
  // every later write.
  static HeldDataFiles hold(fs::FileSystem& fs, const std::string& db_path);

  // check_name for each held file, in the order main file, vector file.
  Result<void> check();

 private:
  fs::FileSystem* fs_ = nullptr;
  std::vector<std::pair<std::string, fs::File>> files_;
};

}  // namespace dazevizer::storage
