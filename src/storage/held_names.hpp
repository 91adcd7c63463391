// A writer's check that its files still have the names it opened them by. A log, main file or vector
// file removed or replaced behind a writer's back takes with it what the writer goes on logging or
// saving: the writer would acknowledge writes that no open can find. So a writer holds each of them
// open and, before it acknowledges a commit or starts a flush or a publication, asks whether each name
// still leads to the file it holds (one stat per file; which file that is was asked of the descriptor
// once, when it was held).
#pragma once

#include <cstdint>
#include <initializer_list>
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

// A file a save wrote, as its writer knows it from then on, whatever later takes its name.
struct SavedFile {
  std::optional<FileIdentity> identity;  // asked of the descriptor the file was written through, before its move
};

// How a save's finished file takes its name. The default: over whatever stands there.
struct Placement {
  // Only while nothing stands at the name (FileSystem::rename_no_replace): the writer holds no file there.
  bool if_free = false;
  // The writer's own file at the name: the finished file is exchanged with what stands there, and the
  // exchange undone where that is another file. Where the file system cannot exchange, a plain rename.
  std::optional<FileIdentity> over;
};

// Moves a save's finished temporary file `temp` to `path` as `placement` says. Where another file
// stands at `path` (put there since the save last looked at the name), that file is left at `path` as
// it is, `temp` is removed, and the error is name_lost(path). Other errors: Io naming `path`.
Result<void> move_into_place(fs::FileSystem& fs, const std::string& temp, const std::string& path,
                             const Placement& placement);

// The directories whose entries decide which file `path` leads to: its own and, where it is a symbolic
// link, the directory of each name its links lead through, the file's last (one readlink per name).
// Nothing where that cannot be told (a link that leads nowhere, a loop, a name that cannot be read).
std::optional<std::vector<std::string>> link_directories(fs::FileSystem& fs, const std::string& path);

// Whether `watch` covers every directory of link_directories(path); each one it does not is added to
// it where it can, so that a later question finds it covered.
bool watch_covers(fs::FileSystem& fs, fs::DirectoryWatch& watch, const std::string& path);

// The main file and the vector file of a database, as they were when last loaded or saved.
class HeldDataFiles {
 public:
  HeldDataFiles() = default;

  // Opens (read only) each data file of `db_path` that exists now. A file that cannot be opened (no
  // descriptor left) is checked by the identity its name gives now, without a descriptor: the writer
  // loaded or saved it a moment ago, and no open failure here may stop every later write.
  static HeldDataFiles hold(fs::FileSystem& fs, const std::string& db_path);

  // The file at `path` is from now on the one `identity` names (a file a save wrote, or one the writer
  // maps), held without a descriptor; `with_descriptor`, regain() opens it again.
  void hold_saved(fs::FileSystem& fs, const std::string& path, std::optional<FileIdentity> identity,
                  bool with_descriptor);
  // The file held at `path`, where one is, is from now on the one `identity` names, its descriptor
  // given back for regain() to take again; allocates nothing, for a save that is failing (an
  // allocation among others). A name held by no file stays so.
  void saved_as(const std::string& path, std::optional<FileIdentity> identity) noexcept;
  // No file is held at `path` any more (the save removed it).
  void forget(const std::string& path);
  // Makes a record, holding no file yet, for each of `paths` not held: a save that puts a file there
  // then records it in place (hold_saved, saved_as), allocating nothing once the file has its name.
  void make_room(fs::FileSystem& fs, std::initializer_list<std::string_view> paths);

  // Closes the files' descriptors, for a step that needs descriptors of its own or a writer that gives
  // back what it holds; their identities are kept, so their names are still checked, as for a file held
  // without a descriptor.
  void give_way() noexcept;
  // Opens again each file that gave way (or was held with_descriptor), keeping the descriptor where the
  // name still leads to the file's identity (one that now leads elsewhere, or nowhere, keeps the
  // identity alone and so stays refused).
  void regain();

  // check_name for each held file, in the order main file, vector file.
  Result<void> check();
  // Whether some held file lost its name to nothing (what_name_holds); errors as what_name_holds. A
  // name found holding nothing is the writer's no more: from then on until a save puts its own file
  // there (hold_saved, saved_as), whatever stands at it is another file (name_lost here and in check),
  // whatever inode number it has.
  Result<bool> lost_to_nothing();
  // How a save puts its file at `path`: over the writer's own file where it holds one there (by its
  // identity where known), and otherwise (no file saved there yet, or the name found holding nothing)
  // only while nothing stands there.
  Placement placement(std::string_view path) const noexcept;
  // watch_covers for each held file's name.
  bool watched_by(fs::DirectoryWatch& watch);

 private:
  // What the writer has at a name.
  enum class Claim : std::uint8_t {
    Held,    // the file `identity` names (none where it could not be asked: the name is not checked)
    NotYet,  // nothing: no save has put a file there yet
    Lost,    // nothing: the name was found holding nothing, and no save has put a file there since
  };

  struct HeldFile {
    std::string path;
    fs::File file;  // kept open so that its identity stays its own
    std::optional<FileIdentity> identity;
    bool gave_way = false;  // its descriptor is to be taken again by regain()
    Claim claim = Claim::Held;
  };

  // The record's file is the one `identity` names from now on.
  static void hold_as(HeldFile& held, std::optional<FileIdentity> identity, bool with_descriptor) noexcept;
  // what_name_holds for the record; for a lost name, any entry at all is another file.
  Result<NameHolds> what_holds(const HeldFile& held) const;

  fs::FileSystem* fs_ = nullptr;
  std::vector<HeldFile> files_;
};

}  // namespace dazevizer::storage
