// FaultFs: an in-memory FileSystem for crash and fault tests.
//
// Model. Every file (inode) has current bytes and durable bytes (as of its last fsync). Every
// directory has a current set of entries and a durable set (as of its last sync_dir). A power cut
// reverts every file to its durable bytes and every directory to its durable entries, so:
//   - bytes written but not fsynced are lost;
//   - a file or directory created without a sync of its parent directory disappears;
//   - an unlink or rename not followed by a sync of the directories involved is undone (a file renamed
//     over another shows the old one again);
//   - a failed fsync loses the write-back of what was dirty then, as Linux may: those bytes are marked
//     clean, so a later fsync that succeeds does not persist them (the file keeps showing them until a
//     power cut), only what was written after the failure.
//
// Paths. Relative paths start at the root ".", absolute ones at the root "/"; both roots exist from the
// start and are separate. Empty and "." components are ignored ("./a//b" is "a/b"); ".." is refused
// (EINVAL). A missing parent directory gives ENOENT, a file used as a directory ENOTDIR.
//
// Faults. Every FileSystem call counts as one call: open, read, write, append, sync, truncate, size,
// map, close (also the implicit close of a File's destructor), try_lock, fstat, rename, rename_no_replace,
// rename_exchange, unlink, mkdir, stat, sync_dir.
//   fail_call(k)          the k-th call from now fails with Io ("injected fault", EIO); later calls work.
//                         A failing write/append first applies `torn_prefix` of its bytes (a torn write).
//                         With `count`, the calls k to k + count - 1 all fail.
//   power_cut_at_call(k)  at the k-th call from now the power goes: that call and every later one fail
//                         with Io ("injected power cut", EIO) until reboot().
//   reboot()              the machine comes back: applies the power cut (state reverts to durable),
//                         invalidates every handle (EBADF from then on), resets the call counter and
//                         disarms both faults.
//   power_cut()           the power goes and comes back at once: the same as reboot().
//   reboot(n) / power_cut(n)  as above, but a file whose current bytes extend its durable bytes keeps
//                         up to n bytes of that unsynced tail (a log's torn last record reaching disk).
//
// Differences from a real file system worth knowing: a mapping is a private heap copy of the bytes at
// map time (a SharedRead mapping does not see later writes); map longer than the file fails with
// EINVAL; DontNeed advice on a PrivateCopyOnWrite mapping reloads it from the file, as Linux does.
// Read-only handles refuse writes and write-only handles (CreateTruncate, CreateExclusive, Append)
// refuse reads (EBADF); write_at on an Append handle goes to the end, as on Linux. CreateExclusive
// fails with EEXIST on any existing name.
//
// Thread-safe: one mutex guards everything. The FaultFs must outlive its Files and Mappings.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs/fs.hpp"

namespace dazevizer::storage::fs {

class FaultFs final : public FileSystem {
 public:
  FaultFs();

  Result<File> open(const std::string& path, OpenMode mode) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override;
  Result<void> rename_exchange(const std::string& a, const std::string& b) override;
  Result<void> unlink(const std::string& path) override;
  Result<void> mkdir(const std::string& path) override;
  Result<FileStat> stat(const std::string& path) override;
  Result<void> sync_dir(const std::string& dir) override;

  // --- Fault injection (k is 1-based and counts calls made after arming) ---
  void fail_call(std::uint64_t k, std::size_t torn_prefix = 0, std::uint64_t count = 1);
  void power_cut_at_call(std::uint64_t k);
  void reboot(std::size_t unsynced_tail_kept = 0);
  void power_cut(std::size_t unsynced_tail_kept = 0) { reboot(unsynced_tail_kept); }
  // Calls made since construction or the last reboot.
  std::uint64_t call_count() const;
  // True once an armed power cut has struck and until reboot().
  bool is_powered_off() const;

  // --- Inspection and tampering for tests; not counted as calls, they work while the power is off ---
  // Current bytes of a file, or nullopt when there is no such file.
  std::optional<std::string> file_bytes(const std::string& path) const;
  // The bytes a power cut now would leave under `path` (following durable entries), or nullopt.
  std::optional<std::string> durable_file_bytes(const std::string& path) const;
  // Replaces a file's bytes, creating it and any missing parent directories. With `durable` the bytes
  // and the new entries are also durable; without it they are lost at the next power cut.
  void set_file_bytes(const std::string& path, std::string_view bytes, bool durable = true);
  // True when the path currently names a file or directory.
  bool exists(const std::string& path) const;
  // Current entry names of a directory in sorted order (empty when it does not exist).
  std::vector<std::string> list_dir(const std::string& path) const;
  std::size_t open_handle_count() const;

 protected:
  Result<std::size_t> pread(int handle, std::uint64_t offset, std::span<std::byte> out) override;
  Result<void> pwrite(int handle, std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> append(int handle, std::span<const std::byte> data) override;
  Result<void> fsync(int handle) override;
  Result<void> ftruncate(int handle, std::uint64_t size) override;
  Result<std::uint64_t> fsize(int handle) override;
  Result<Mapping> mmap(int handle, std::size_t length, MapMode mode) override;
  Result<void> close(int handle) override;
  Result<void> try_lock(int handle, LockKind kind) override;
  Result<FileStat> fstat(int handle) override;

 private:
  using NodeId = std::uint64_t;
  using Entries = std::map<std::string, NodeId, std::less<>>;

  struct Node {
    bool is_dir = false;
    std::string bytes;          // files: current contents
    std::string durable_bytes;  // files: contents as of the last fsync
    std::vector<bool> lost;     // files: bytes whose write-back a failed fsync dropped (empty: none)
    Entries entries;            // directories: current entries
    Entries durable_entries;    // directories: entries as of the last sync_dir
  };

  struct Handle {
    NodeId node;
    bool readable;
    bool writable;
    bool append_only;  // every write goes to the end
    std::optional<LockKind> lock = std::nullopt;  // advisory lock held through this handle
  };

  // A path split into the directory that holds its last component and that component's name.
  struct Location {
    NodeId dir;
    std::string name;  // empty for a root
  };

  // What a counted call may do: go ahead, or fail (after writing `torn_prefix` bytes, for writes).
  struct Verdict {
    std::optional<IlvarenError> error;
    std::size_t torn_prefix = 0;
  };

  class MappingOwner;

  // rename, or with `replace` false rename_no_replace.
  Result<void> move(const std::string& from, const std::string& to, bool replace);
  Verdict count_call();
  Result<void> count_plain_call();
  Result<Location> locate(const std::string& path, bool durable) const;
  Result<NodeId> resolve(const std::string& path, bool durable) const;
  std::optional<NodeId> lookup(const std::string& path, bool durable) const;
  Result<Handle*> handle_for(int handle);
  // Count the call, then resolve its path or handle.
  Result<Location> count_and_locate(const std::string& path);
  Result<Handle*> count_and_find(int handle);
  Result<void> write_bytes(Handle& h, std::uint64_t offset, std::span<const std::byte> data, const Verdict& verdict);
  NodeId new_node(bool is_dir);
  FileStat stat_of(NodeId id) const;
  NodeId ensure_dirs(const std::string& path, bool durable);
  void collect_unreachable();
  void reload_private(NodeId node, std::byte* data, std::size_t size);
  static void drop_write_back(Node& node);
  static void persist(Node& node);

  static constexpr NodeId kCurrentDirRoot = 1;  // "."
  static constexpr NodeId kSlashRoot = 2;       // "/"

  mutable std::mutex mutex_;
  std::map<NodeId, Node> nodes_;
  std::map<int, Handle> handles_;
  NodeId next_node_ = 3;
  int next_handle_ = 3;  // never reused, so a handle from before a reboot stays invalid
  std::uint64_t calls_ = 0;
  std::optional<std::uint64_t> fail_at_;
  std::uint64_t fail_count_ = 0;  // calls from fail_at_ on that fail
  std::size_t torn_prefix_ = 0;
  std::optional<std::uint64_t> power_cut_at_;
  bool powered_off_ = false;
};

}  // namespace dazevizer::storage::fs
