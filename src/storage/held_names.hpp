// A writer's check that its files still have the names it opened them by. A log, main file or vector
// file removed or replaced behind a writer's back takes with it what the writer goes on logging or
// saving: the writer would acknowledge writes that no open can find. So a writer holds each of them
// open and, before it acknowledges a commit or starts a flush or a publication, asks whether each name
// still leads to the file it holds (one stat per file; which file that is was asked of the descriptor
// once, when it was held).
#pragma once

#include <cstdint>
#include <optional>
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

// Which file an open descriptor holds. The descriptor kept open keeps the pair from going to another
// file, so a name that leads to the same pair still names the held file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Which file `file` is; nothing where the descriptor cannot be described (a file system without fstat),
// and such a file's name is never checked.
std::optional<FileIdentity> identify(fs::File& file);

// Whether `path` still leads to the file `held` names (one stat, following links): name_lost when it
// holds nothing, leads nowhere or leads to another file (the file was removed, renamed away, or
// replaced); Io naming the file when the name cannot be looked at. Passes without `held`.
Result<void> check_name(fs::FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& held);

// What stands at a held file's name: the held file itself, or nothing at all (the file was removed or
// moved away, and no other file took its name).
enum class NameHolds : std::uint8_t { HeldFile, Nothing };

// What `path` holds now (one stat, following links, and an lstat where the stat finds nothing):
// name_lost where another file stands there or a link leads nowhere, Io naming the file where the name
// cannot be looked at. HeldFile without `held`.
Result<NameHolds> what_name_holds(fs::FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& held);

// The file just written through `written` at its temporary name `temp`, opened again read-only before
// it is renamed into place: the descriptor by which its writer knows it, whatever later takes the name.
// Errors: Io naming `temp` (name_lost where another file stands there now).
Result<fs::File> reopen_written(fs::FileSystem& fs, const std::string& temp, fs::File& written);

// A file a save wrote, as its writer knows it from then on, whatever later takes its name.
struct SavedFile {
  fs::File file;  // reopen_written's descriptor; closed where none was left for it
  std::optional<FileIdentity> identity;  // asked of the descriptor the file was written through
};
// reopen_written, taking the identity of `written` alone where the file cannot be opened again (no
// descriptor left): a save never fails for want of a descriptor to hold its file by.
SavedFile saved_file(fs::FileSystem& fs, const std::string& temp, fs::File& written);

// Whether `path` is the held file's own name rather than a symbolic link to it (one lstat): a change
// behind a link happens in another directory. True without `held`, whose name is never checked.
bool is_own_name(fs::FileSystem& fs, const std::string& path, const std::optional<FileIdentity>& held);

// The main file and the vector file of a database, as they were when last loaded or saved.
class HeldDataFiles {
 public:
  HeldDataFiles() = default;

  // Opens (read only) each data file of `db_path` that exists now. A file that cannot be opened (no
  // descriptor left) is checked by the identity its name gives now, without a descriptor: the writer
  // loaded or saved it a moment ago, and no open failure here may stop every later write.
  static HeldDataFiles hold(fs::FileSystem& fs, const std::string& db_path);

  // The file at `path` is from now on the one a save wrote, or the one `identity` names (a file the
  // writer maps, which the mapping keeps its own).
  void hold_saved(fs::FileSystem& fs, const std::string& path, SavedFile saved);
  void hold_saved(fs::FileSystem& fs, const std::string& path, std::optional<FileIdentity> identity);
  // No file is held at `path` any more (the save removed it).
  void forget(const std::string& path);

  // check_name for each held file, in the order main file, vector file.
  Result<void> check();
  // Whether some held file lost its name to nothing (what_name_holds); errors as what_name_holds.
  Result<bool> lost_to_nothing();
  // is_own_name for each held file.
  bool own_names();
  // Closes the descriptors, keeping which files they held: their names are still checked.
  void release_descriptors() noexcept;

 private:
  struct HeldFile {
    std::string path;
    fs::File file;  // kept open so that its identity stays its own
    std::optional<FileIdentity> identity;
  };

  void put(fs::FileSystem& fs, HeldFile held);

  fs::FileSystem* fs_ = nullptr;
  std::vector<HeldFile> files_;
};

}  // namespace dazevizer::storage
