// The file-system seam: every file access of the storage layer goes through a FileSystem.
// Production uses posix(); tests swap in FaultFs (fault.hpp), which can fail the k-th call and
// simulate a power cut. Pass the FileSystem explicitly; no code reaches for a global one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace dazevizer::storage::fs {

// A mode that creates makes a new file only at a free name: a symbolic link that leads nowhere is
// never created through (its target is left alone and the open fails as for a missing file).
enum class OpenMode {
  Read,             // existing file, read only
  ReadWrite,        // existing file, read and write
  CreateReadWrite,  // create if missing (0666 & ~umask), keep contents, read and write
  CreateTruncate,   // create if missing, truncate to 0, write only
  Append,           // create if missing, every write goes to the end
  CreateExclusive,  // create a new file (0666 & ~umask), write only; EEXIST when the name exists,
                    // a symbolic link included: a link is never followed
};

enum class MapMode {
  SharedRead,          // read-only view of the file as it is
  PrivateCopyOnWrite,  // writable; changes never reach the file
};

enum class Advice { Normal, Sequential, Random, DontNeed };

// An advisory whole-file lock, held by one open file description until it is closed.
enum class LockKind { Shared, Exclusive };

struct FileStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  // Which file this is: two names of one file (a symbolic link and its target, a directory reached
  // along two paths) give the same pair.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // A FIFO, socket or device: reading one can wait for ever or take what is not a file's bytes, so no
  // database file may be one.
  bool is_special = false;
  // The file's count of names: 0 once every name was removed while a descriptor kept it open.
  std::uint64_t links = 0;
};

class FileSystem;

// Tells whether the entries of one directory may have changed: a name created, removed or renamed in
// it, or the directory itself removed or moved. A rename of a directory above it is not seen. Not
// thread-safe: one owner at a time.
class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;
  // Whether anything may have changed since the watch was made or last asked. What was reported is
  // consumed, so the next call tells only of what happens after this one. A watch that cannot tell
  // (none could be set up, its report queue overflowed, the watch ended or failed) answers true.
  virtual bool changed() noexcept = 0;
  // False for a watch that always answers changed, whose answers are worth nothing.
  virtual bool watches() const noexcept = 0;
  // Whether the entries of `dir`, by that name, are watched: the directory it was made for, or one
  // added since.
  virtual bool covers(const std::string& dir) const noexcept = 0;
  // Watches the entries of `dir` as well, from now on; false where it cannot (a watch that cannot
  // tell, no room for another, a file system whose entries change unseen), and then `dir` is not
  // covered.
  virtual bool add(const std::string& dir) = 0;
};

// A watch that always answers true: what a file system without watches gives.
std::unique_ptr<DirectoryWatch> unwatched_directory();

// A memory mapping of (a prefix of) a file. Unmapped on destruction. An empty mapping owns nothing.
class Mapping {
 public:
  // Releases the region; called exactly once by the destructor.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void advise(std::byte* data, std::size_t size, Advice advice) = 0;
  };

  Mapping() = default;
  Mapping(std::byte* data, std::size_t size, std::unique_ptr<Owner> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}
  Mapping(Mapping&&) noexcept = default;
  Mapping& operator=(Mapping&&) noexcept = default;

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  // Access advice for the whole region; a hint only, never fails.
  void advise(Advice advice) const {
    if (owner_ && size_ != 0) owner_->advise(data_, size_, advice);
  }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<Owner> owner_;
};

// An open descriptor, closed on destruction (errors of that close are ignored: call close() to see them).
// Not thread-safe: one owner at a time.
class File {
 public:
  File() = default;
  File(FileSystem* fs, int handle) : fs_(fs), handle_(handle) {}
  File(File&& other) noexcept : fs_(other.fs_), handle_(other.handle_) { other.fs_ = nullptr; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return fs_ != nullptr; }
  int handle() const noexcept { return handle_; }

  // Reads up to out.size() bytes at offset; returns the count (short only at end of file).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out);
  // Reads exactly out.size() bytes at offset, or fails with Io ("failed to fill whole buffer").
  Result<void> read_exact_at(std::uint64_t offset, std::span<std::byte> out);
  // Writes all of data at offset.
  Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data);
  // Writes all of data at the end of the file.
  Result<void> append(std::span<const std::byte> data);
  // Forces contents and size to stable storage (fsync on Linux, full sync on macOS; EINTR retried).
  Result<void> sync();
  Result<void> truncate(std::uint64_t size);
  Result<std::uint64_t> size();
  // Maps the first `length` bytes (length <= size). A length of 0 gives an empty mapping.
  Result<Mapping> map(std::size_t length, MapMode mode);
  // Closes now and reports the error of the close.
  Result<void> close();
  // Takes an advisory lock without waiting: shared locks coexist, an exclusive one excludes every
  // other open description (of this process too). Io (EWOULDBLOCK) when refused. Released on close.
  Result<void> try_lock(LockKind kind);
  // What the descriptor holds (fstat): which file it is, however its names changed since the open.
  Result<FileStat> stat();

 private:
  FileSystem* fs_ = nullptr;
  int handle_ = -1;
};

// Every operation reports failures as IlvarenError::Io carrying the errno (os_errno()).
// Implementations are thread-safe for operations on different handles.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens regular files only, and never waits to do so: a FIFO, socket or device at `path` fails
  // with not_regular_file, a directory with EISDIR.
  virtual Result<File> open(const std::string& path, OpenMode mode) = 0;
  // Replaces `to` if it exists.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` only where no entry has the name `to` (a link that leads nowhere counts as
  // one): EEXIST, both names left as they were, where one has. Atomic: a file another process puts at
  // `to` meanwhile is never replaced.
  virtual Result<void> rename_no_replace(const std::string& from, const std::string& to) = 0;
  // Swaps the files named `a` and `b` in one step: ENOENT, nothing changed, where either name holds
  // nothing; EINVAL or ENOSYS where the file system cannot (the caller then does without).
  virtual Result<void> rename_exchange(const std::string& a, const std::string& b) = 0;
  virtual Result<void> unlink(const std::string& path) = 0;
  // Creates one directory level (0777 & ~umask); EEXIST is an error.
  virtual Result<void> mkdir(const std::string& path) = 0;
  virtual Result<FileStat> stat(const std::string& path) = 0;
  // As stat, but a symbolic link is described itself, never followed, so a dangling one is found.
  // File systems without links need not override it.
  virtual Result<FileStat> lstat(const std::string& path) { return stat(path); }
  // `path` made independent of the working directory: a relative one led by the working directory
  // (not otherwise resolved: its links are followed where it is used), others as they are. File
  // systems without a working directory (every name from their root) need not override it. Errors:
  // Io where the working directory cannot be told (it was removed).
  virtual Result<std::string> absolute(const std::string& path);
  // What the symbolic link at `path` holds (its target, as written). Io EINVAL where `path` is no
  // link; file systems without links need not override it.
  virtual Result<std::string> read_link(const std::string& path);
  // Forces a directory's entries (creations, deletions, renames) to stable storage.
  virtual Result<void> sync_dir(const std::string& dir) = 0;
  // A watch on the entries of the directory `dir`. Where none can be set up (no support, no room for
  // one, a file system whose entries other machines change unseen), and on file systems that cannot
  // watch, the watch always answers changed.
  virtual std::unique_ptr<DirectoryWatch> watch_directory(const std::string& dir);

 protected:
  friend class File;
  virtual Result<std::size_t> pread(int handle, std::uint64_t offset, std::span<std::byte> out) = 0;
  virtual Result<void> pwrite(int handle, std::uint64_t offset, std::span<const std::byte> data) = 0;
  virtual Result<void> append(int handle, std::span<const std::byte> data) = 0;
  virtual Result<void> fsync(int handle) = 0;
  virtual Result<void> ftruncate(int handle, std::uint64_t size) = 0;
  virtual Result<std::uint64_t> fsize(int handle) = 0;
  virtual Result<Mapping> mmap(int handle, std::size_t length, MapMode mode) = 0;
  virtual Result<void> close(int handle) = 0;
  // File systems without advisory locks refuse every request (ENOSYS).
  virtual Result<void> try_lock(int handle, LockKind kind);
  // File systems without advisory locks need not tell (ENOSYS): only a lock's holder asks.
  virtual Result<FileStat> fstat(int handle);
};

// The process's real file system. Stateless; safe to share between threads.
FileSystem& posix();

// The calls posix().rename_no_replace makes, each answering as the kernel's (0, or -1 with errno set):
// passed in, so that a test can stand for a file system that refuses some of them.
struct NoReplaceCalls {
  int (*rename_no_replace)(const char* from, const char* to);  // renameat2 with RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
};

// posix().rename_no_replace through `calls`. Where the file system refuses the no-replace rename
// (EINVAL, ENOSYS): a second name made with link, which fails with EEXIST where `to` is taken, then
// `from` removed (one that cannot be removed stays as a second name of the moved file, taking no room
// of its own, until the next save that writes a file at that temporary name clears it). Where it has no hard links either (link gives EPERM, EOPNOTSUPP
// or ENOSYS): `to` looked at (lstat) and, where free, a plain rename; a file put there between the two
// is replaced.
Result<void> move_no_replace(const std::string& from, const std::string& to, const NoReplaceCalls& calls);

// The directory that holds `path`: its parent, or "." for a bare file name.
std::string parent_dir(const std::string& path);

// Creates `dir` and every missing ancestor (0777 before the process mask), forcing each new entry to
// stable storage through its parent; existing directories are no error. Errors: Io naming the
// directory that could not be made or examined (io_on_file).
Result<void> create_dirs(FileSystem& fs, const std::string& dir);

// Io (ENXIO) naming `path`, where a FIFO, socket or device stands in place of a database file.
IlvarenError not_regular_file(std::string_view path);

// True when the error is an Io error for a missing file or directory.
bool is_not_found(const IlvarenError& error);

// True when the error says that no file has the name: ENOENT, or ENOTDIR (a component of the path is
// no directory, so nothing can be there). Every other failure to look leaves the question open.
bool is_absent(const IlvarenError& error);
// After a look at `path` failed with an is_absent error: whether the name is free. A name that leads
// nowhere (a dangling link, a link to an unmounted volume) is not; failing to look again is an Io error
// naming the file.
Result<bool> is_free_name(FileSystem& fs, const std::string& path);

// What is at `path`, following symbolic links; nothing when no file has the name (is_absent). Any other
// failure is an Io error naming the file: a name that cannot be looked at or followed (a link loop, a
// link that leads nowhere) is never taken for a free one.
Result<std::optional<FileStat>> stat_if_present(FileSystem& fs, const std::string& path);
// Whether `path` is a symbolic link that cannot be followed (one that leads nowhere, or a loop). Io
// naming the file when the link itself cannot be looked at.
Result<bool> leads_nowhere(FileSystem& fs, const std::string& path);
// As stat_if_present, but a symbolic link is described itself: a dangling link is present.
Result<std::optional<FileStat>> lstat_if_present(FileSystem& fs, const std::string& path);

// An Io `error` met opening or reading the file at `path`, named by io_on_file.
IlvarenError cannot_read(IlvarenError error, std::string_view path);

// An Io `error` met on `path`, its text led by `what` (what was being done, Chinese then English)
// and the path, so that the user learns which file failed: "{what}: {path}: {error's text}". The
// errno is kept; an error of another kind comes back unchanged.
IlvarenError io_on_file(IlvarenError error, std::string_view what, std::string_view path);

// io_on_file for a file that could not be created: "无法创建文件 (Cannot create the file): {path}: ...".
IlvarenError cannot_create(IlvarenError error, std::string_view path);
// io_on_file, except that an error whose text names `path` already (a refused rename, a file that is
// not a regular one) is only led by `what`: "{what}: {error's text}", so the file is named once.
IlvarenError io_on_file_named_once(IlvarenError error, std::string_view what, std::string_view path);
// io_on_file_named_once for a file that could not be opened for writing or written: "无法写入文件
// (Cannot write the file): {path}: ...".
IlvarenError cannot_write(IlvarenError error, std::string_view path);

// The error a reader found in the contents of the file at `path` (CorruptedFile, UnsupportedWalVersion,
// ImmutableGenerationInvalid), with the file named after its text, "{text}: {path}", so that the user
// learns which file is damaged while callers still match the text's beginning. An error of another
// kind comes back unchanged: an Io error is named by io_on_file, the others concern no file's bytes.
IlvarenError damage_in_file(IlvarenError error, std::string_view path);

// `result` with its error passed through damage_in_file: a reader's result at the file's boundary.
template <class T>
Result<T> read_from_file(Result<T> result, std::string_view path) {
  if (!result) return fail(damage_in_file(std::move(result.error()), path));
  return result;
}

// fs.sync_dir(dir), its error an Io naming the directory (io_on_file).
Result<void> sync_dir_named(FileSystem& fs, const std::string& dir);

// Durable replace: renames the finished temporary file `from` over `to`, then forces the parent
// directory of `to` (the current directory for a bare name) to stable storage. A failed rename
// leaves both files as they were; a failed directory sync is reported although the rename happened.
// Errors: Io naming `to` or the directory (io_on_file).
Result<void> robust_rename_and_sync(FileSystem& fs, const std::string& from, const std::string& to);

// Durable delete: unlinks each of `paths` (all in one directory; a missing one is no error), then
// forces that directory, so that no power cut brings them back. Every unlink is tried, and the
// directory forced, whatever fails. Errors: the first failed unlink, else the directory sync, as Io
// naming the file or the directory (io_on_file).
Result<void> remove_durably(FileSystem& fs, std::span<const std::string> paths);

// Creates `path` afresh for writing: removes whatever is left under the name (a symbolic link itself,
// never its target), then creates it with OpenMode::CreateExclusive. Every temporary file is made
// this way, so nothing planted at a temporary name is ever written through or renamed into place.
// Errors: the failed unlink (a missing name is none) or the failed creation, as Io naming the file.
Result<File> create_exclusive(FileSystem& fs, const std::string& path);

// Writes `contents` to `path` + ".tmp" (made by create_exclusive), forces it, closes it and moves it
// over `path` with robust_rename_and_sync.
Result<void> write_file_durably(FileSystem& fs, const std::string& path, std::span<const std::byte> contents);
// write_file_durably that, when it fails, also removes the temporary it may have left; the error is
// the write's.
Result<void> write_file_durably_or_discard(FileSystem& fs, const std::string& path,
                                           std::span<const std::byte> contents);

// Reads a whole file into memory; fails with Io when it cannot be opened or read.
Result<std::string> read_file(FileSystem& fs, const std::string& path);

// The whole file mapped read-only (MapMode::SharedRead); an empty file gives an empty mapping. Fails
// with Io when it cannot be opened, sized or mapped.
Result<Mapping> map_whole_file(FileSystem& fs, const std::string& path);

}  // namespace dazevizer::storage::fs
