// The target of a migration, checked and claimed before anything of the source is read.
//
// Migration only ever creates a database. It refuses a target any of whose file names exists or is
// one of the source's, then creates and locks the target's lock file before any other file of the
// target, and takes the log's lock as a read-write open does, and holds both to the end, so a failed
// migration knows that every target file there is one it wrote, and removes them before anyone else
// can open the target.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::database {

class MigrationTarget {
 public:
  // First refuses, as InvalidInput, every target the caller should not have asked for: a path that
  // is empty or holds a NUL byte, the source itself, a target that would give a file a name of the
  // source's (compared where the files really are, so a directory reached through a symbolic link
  // is the directory it names), a target any of whose file names exists (a dangling symbolic link
  // included: writing through it would create its target), and a dimension outside 1..65536; Io
  // naming the file or directory when that cannot be told. Nothing is created before these pass.
  // Then creates the target's directories and its lock file, locked, and checks again (another
  // open may have come and gone meanwhile): the same refusals, found late, are InvalidInput too.
  // Last it creates and locks the target's log. DatabaseLocked when another open took the new lock
  // file first (it stays) or holds a log there; Io otherwise.
  static Result<MigrationTarget> claim(storage::fs::FileSystem& fs, const std::string& source,
                                       const std::string& target, std::uint64_t dim);

  MigrationTarget(MigrationTarget&& other) noexcept;
  MigrationTarget& operator=(MigrationTarget&&) = delete;
  // Abandons the target unless it was kept or abandoned.
  ~MigrationTarget();

  const std::string& path() const noexcept { return path_; }
  std::uint64_t dim() const noexcept { return dim_; }

  // The migration succeeded: its files stay, and the locks are released on destruction.
  void keep() noexcept { settled_ = true; }
  // The migration failed: removes every file of the target, the lock file last, while the locks are
  // held. Every removal is tried; the first that fails is returned as Io naming its file.
  Result<void> abandon();

 private:
  MigrationTarget(storage::fs::FileSystem& fs, std::string path, std::uint64_t dim, storage::fs::File lock,
                  storage::fs::File log);

  storage::fs::FileSystem* fs_;
  std::string path_;
  std::uint64_t dim_;
  storage::fs::File lock_;
  storage::fs::File log_;
  bool settled_ = false;  // kept or abandoned
};

}  // namespace dazevizer::database
