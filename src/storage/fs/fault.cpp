/*
 * Implements FaultFs, an in-memory file system for tests, as a map of numbered nodes (files and
 * directories) plus a map of open handles, guarded by one mutex that each method callable from
 * outside the class takes. Each path or handle operation first goes through count_call, which
 * advances the call counter and decides whether an armed fault or power cut makes it fail. Only
 * then is the path resolved or the handle looked up, so a call with a bad path or handle still
 * uses up a call number. Writes change only a node's current bytes and entries; fsync and sync_dir
 * copy them into the durable copies. reboot discards everything else and drops the nodes no root
 * reaches. Mappings are heap copies owned by MappingOwner, which calls back into the file system
 * only to reload a private mapping.
 */
#include "storage/fs/fault.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ranges>
#include <utility>

namespace dazevizer::storage::fs {

namespace {

// Keeps a stray offset in a test from allocating the machine away.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 32;

// Every path-level failure below is reported through this, carrying the errno a real system call
// would set.
IlvarenError os_error(int os_errno) { return IlvarenError::io_errno(os_errno); }

// A path reduced to its meaningful components: empty and "." pieces are already dropped, and
// absolute picks the root to start from.
struct ParsedPath {
  bool absolute = false;
  std::vector<std::string> parts;
};

// Splits on '/' and keeps the non-empty pieces, so "./a//b" gives {a, b} and "/" gives an absolute
// path with no parts. An empty string is ENOENT and any ".." is EINVAL.
Result<ParsedPath> parse(const std::string& path) {
  if (path.empty()) return fail(os_error(ENOENT));
  ParsedPath parsed;
  parsed.absolute = path.front() == '/';
  std::size_t at = 0;
  // The <= lets the piece after the last slash be read. For "a", the piece "a" ends at slash = 1,
  // at becomes 2 and the loop stops; a trailing slash just yields one more empty piece.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved, so a node never needs a pointer to its parent.
    if (part == "..") return fail(os_error(EINVAL));
    parsed.parts.push_back(std::move(part));
  }
  return parsed;
}

}  // namespace

// A heap copy of the mapped bytes. DontNeed on a private mapping drops its changes, as on Linux.
class FaultFs::MappingOwner final : public Mapping::Owner {
 public:
  // Copies the first `bytes.size()` bytes at map time, so later writes to the file never show
  // through this mapping.
  MappingOwner(FaultFs* fs, NodeId node, bool is_private, std::string_view bytes)
      : fs_(fs), node_(node), private_(is_private), buffer_(bytes.size()) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  }
  std::byte* data() noexcept { return buffer_.data(); }

  // Only DontNeed on a private mapping does anything; other advice, and DontNeed on a shared
  // mapping, leave the copy as it is.
  void advise(std::byte* data, std::size_t size, Advice advice) override {
    if (advice == Advice::DontNeed && private_) fs_->reload_private(node_, data, size);
  }

 private:
  FaultFs* fs_;
  NodeId node_;
  bool private_;
  std::vector<std::byte> buffer_;
};

// Both roots are created here, with ids below next_node_'s starting value of 3, so new_node can
// never hand out a root's id.
FaultFs::FaultFs() {
  nodes_[kCurrentDirRoot].is_dir = true;
  nodes_[kSlashRoot].is_dir = true;
}

// ---------------------------------------------------------------------------------------------
// Counting and faults

FaultFs::Verdict FaultFs::count_call() {
  // Every counted call passes here once. A power cut is checked before the injected fault, so it
  // wins when both are armed for the same call.
  ++calls_;
  if (power_cut_at_ && calls_ >= *power_cut_at_) {
    power_cut_at_.reset();
    powered_off_ = true;
  }
  if (powered_off_) return {IlvarenError::io("injected power cut", EIO), 0};
  if (fail_at_ && calls_ >= *fail_at_) {
    // The window is calls fail_at_ to fail_at_ + fail_count_ - 1. With calls_ at 10, fail_call(2,
    // 0, 3) sets fail_at_ = 12; calls 12, 13 and 14 fail, and at 14 the test gives 3 >= 3, which
    // disarms it.
    if (calls_ - *fail_at_ + 1 >= fail_count_) fail_at_.reset();
    return {IlvarenError::io("injected fault", EIO), torn_prefix_};
  }
  return {};
}

// For calls that write nothing, so any torn prefix in the verdict is dropped.
Result<void> FaultFs::count_plain_call() {
  Verdict verdict = count_call();
  if (verdict.error) return fail(std::move(*verdict.error));
  return {};
}

void FaultFs::fail_call(std::uint64_t k, std::size_t torn_prefix, std::uint64_t count) {
  DAZEVIZER_INVARIANT(k >= 1 && count >= 1, "fail_call counts from 1");
  std::lock_guard lock(mutex_);
  // k counts from the calls already made, and arming again replaces an earlier fault.
  fail_at_ = calls_ + k;
  fail_count_ = count;
  torn_prefix_ = torn_prefix;
}

void FaultFs::power_cut_at_call(std::uint64_t k) {
  DAZEVIZER_INVARIANT(k >= 1, "power_cut_at_call counts from 1");
  std::lock_guard lock(mutex_);
  power_cut_at_ = calls_ + k;
}

void FaultFs::reboot(std::size_t unsynced_tail_kept) {
  std::lock_guard lock(mutex_);
  for (auto& [id, node] : nodes_) {
    // Only a file that grew past its durable bytes, without rewriting any of them and with no
    // write-back dropped, may keep part of its unsynced tail.
    const bool appended_only = node.lost.empty() && node.bytes.size() > node.durable_bytes.size() &&
                               node.bytes.starts_with(node.durable_bytes);
    if (appended_only && unsynced_tail_kept > 0) {
      // With durable "abc", current "abcdef" and unsynced_tail_kept 2, the file becomes "abcde".
      node.bytes.resize(std::min(node.bytes.size(), node.durable_bytes.size() + unsynced_tail_kept));
    } else {
      node.bytes = node.durable_bytes;
    }
    // Whatever survived is now what stable storage holds, so a second reboot leaves it unchanged.
    node.durable_bytes = node.bytes;
    node.lost.clear();
    node.entries = node.durable_entries;
  }
  // Handle numbers are not reset, so every handle from before stays unknown and fails with EBADF.
  handles_.clear();
  // Must run after entries have been reverted, so nodes named only by unsynced entries, or only by
  // open handles, are dropped.
  collect_unreachable();
  calls_ = 0;
  fail_at_.reset();
  torn_prefix_ = 0;
  power_cut_at_.reset();
  powered_off_ = false;
}

std::uint64_t FaultFs::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FaultFs::is_powered_off() const {
  std::lock_guard lock(mutex_);
  return powered_off_;
}

void FaultFs::collect_unreachable() {
  // Depth-first from both roots over the current entries, which reboot has just set to the durable
  // ones.
  std::vector<NodeId> pending{kCurrentDirRoot, kSlashRoot};
  std::map<NodeId, Node> reachable;
  while (!pending.empty()) {
    const NodeId id = pending.back();
    pending.pop_back();
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    for (const auto& [name, child] : it->second.entries) pending.push_back(child);
    // Extracting moves the node out of nodes_, so a node named by two entries is found missing the
    // second time and skipped.
    reachable.insert(nodes_.extract(it));
  }
  nodes_ = std::move(reachable);
}

// ---------------------------------------------------------------------------------------------
// Paths

Result<FaultFs::Location> FaultFs::locate(const std::string& path, bool durable) const {
  // Walks every component but the last, so "a/b/c" checks that a and b are directories and returns
  // b's node with the name "c", which need not exist. With durable set, the walk follows the
  // durable entries instead.
  DAZEVIZER_TRY(auto parsed, parse(path));
  NodeId dir = parsed.absolute ? kSlashRoot : kCurrentDirRoot;
  if (parsed.parts.empty()) return Location{dir, {}};
  for (std::size_t i = 0; i + 1 < parsed.parts.size(); ++i) {
    const Node& node = nodes_.at(dir);
    const Entries& entries = durable ? node.durable_entries : node.entries;
    auto it = entries.find(parsed.parts[i]);
    if (it == entries.end()) return fail(os_error(ENOENT));
    if (!nodes_.at(it->second).is_dir) return fail(os_error(ENOTDIR));
    dir = it->second;
  }
  return Location{dir, std::move(parsed.parts.back())};
}

Result<FaultFs::NodeId> FaultFs::resolve(const std::string& path, bool durable) const {
  DAZEVIZER_TRY(auto loc, locate(path, durable));
  // An empty name means the path was a root, which is its own node.
  if (loc.name.empty()) return loc.dir;
  const Node& dir = nodes_.at(loc.dir);
  const Entries& entries = durable ? dir.durable_entries : dir.entries;
  auto it = entries.find(loc.name);
  if (it == entries.end()) return fail(os_error(ENOENT));
  return it->second;
}

// Folds every error, ENOENT or ENOTDIR or a bad path alike, into nullopt for the inspection
// helpers.
std::optional<FaultFs::NodeId> FaultFs::lookup(const std::string& path, bool durable) const {
  auto id = resolve(path, durable);
  if (!id) return std::nullopt;
  return *id;
}

Result<FaultFs::Location> FaultFs::count_and_locate(const std::string& path) {
  DAZEVIZER_TRY_VOID(count_plain_call());
  return locate(path, false);
}

FaultFs::NodeId FaultFs::new_node(bool is_dir) {
  // Ids only grow, so a node dropped at reboot never has its id reused.
  const NodeId id = next_node_++;
  nodes_[id].is_dir = is_dir;
  return id;
}

// ---------------------------------------------------------------------------------------------
// Name operations

Result<File> FaultFs::open(const std::string& path, OpenMode mode) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto loc, count_and_locate(path));
  if (loc.name.empty()) return fail(os_error(EISDIR));
  // std::map keeps references valid across inserts, so this reference survives the new_node call
  // below.
  Entries& entries = nodes_.at(loc.dir).entries;
  NodeId id;
  if (auto it = entries.find(loc.name); it != entries.end()) {
    if (mode == OpenMode::CreateExclusive) return fail(os_error(EEXIST));
    id = it->second;
    if (nodes_.at(id).is_dir) return fail(os_error(EISDIR));
  } else {
    // Only the create modes make a missing name.
    if (mode == OpenMode::Read || mode == OpenMode::ReadWrite) return fail(os_error(ENOENT));
    id = new_node(false);
    entries.emplace(loc.name, id);
  }
  // Clears only the current bytes; the durable bytes stay, so a power cut before an fsync brings
  // back the old contents.
  if (mode == OpenMode::CreateTruncate) {
    nodes_.at(id).bytes.clear();
    nodes_.at(id).lost.clear();
  }
  // CreateTruncate, CreateExclusive and Append are write-only, and Read is the only mode that
  // cannot write.
  const bool readable = mode == OpenMode::Read || mode == OpenMode::ReadWrite || mode == OpenMode::CreateReadWrite;
  const bool writable = mode != OpenMode::Read;
  const int handle = next_handle_++;
  handles_.emplace(handle, Handle{id, readable, writable, mode == OpenMode::Append});
  return File(this, handle);
}

Result<void> FaultFs::rename(const std::string& from, const std::string& to) { return move(from, to, true); }

Result<void> FaultFs::rename_no_replace(const std::string& from, const std::string& to) { return move(from, to, false); }

Result<void> FaultFs::move(const std::string& from, const std::string& to, bool replace) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY_VOID(count_plain_call());
  DAZEVIZER_TRY(auto src, locate(from, false));
  DAZEVIZER_TRY(auto dst, locate(to, false));
  if (src.name.empty() || dst.name.empty()) return fail(os_error(EBUSY));
  Entries& src_entries = nodes_.at(src.dir).entries;
  auto moving_it = src_entries.find(src.name);
  if (moving_it == src_entries.end()) return fail(os_error(ENOENT));
  const NodeId moving = moving_it->second;
  const bool moving_dir = nodes_.at(moving).is_dir;

  Entries& dst_entries = nodes_.at(dst.dir).entries;
  if (auto target = dst_entries.find(dst.name); target != dst_entries.end()) {
    if (!replace) return fail(os_error(EEXIST));
    // Renaming a name onto another entry for the same node succeeds and changes nothing, and both
    // names stay.
    if (target->second == moving) return {};
    const Node& replaced = nodes_.at(target->second);
    if (moving_dir && !replaced.is_dir) return fail(os_error(ENOTDIR));
    if (!moving_dir && replaced.is_dir) return fail(os_error(EISDIR));
    // The replaced node is only unlinked from this name; it stays in nodes_ until a reboot
    // collects it.
    if (replaced.is_dir && !replaced.entries.empty()) return fail(os_error(ENOTEMPTY));
  }
  if (moving_dir) {
    // A directory moved into itself would be cut off from both roots.
    std::vector<NodeId> pending{moving};
    while (!pending.empty()) {
      const NodeId id = pending.back();
      pending.pop_back();
      // Searches the moved directory's whole subtree, itself included. Moving "a" to "a/b/x" finds
      // a/b here and fails with EINVAL.
      if (id == dst.dir) return fail(os_error(EINVAL));
      for (const auto& [name, child] : nodes_.at(id).entries) {
        if (nodes_.at(child).is_dir) pending.push_back(child);
      }
    }
  }
  src_entries.erase(moving_it);
  // Both entry sets change only in memory; without sync_dir on both parents a power cut undoes the
  // move.
  dst_entries[dst.name] = moving;
  return {};
}

Result<void> FaultFs::rename_exchange(const std::string& a, const std::string& b) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY_VOID(count_plain_call());
  DAZEVIZER_TRY(auto first, locate(a, false));
  DAZEVIZER_TRY(auto second, locate(b, false));
  if (first.name.empty() || second.name.empty()) return fail(os_error(EBUSY));
  auto first_it = nodes_.at(first.dir).entries.find(first.name);
  auto second_it = nodes_.at(second.dir).entries.find(second.name);
  if (first_it == nodes_.at(first.dir).entries.end() || second_it == nodes_.at(second.dir).entries.end()) {
    return fail(os_error(ENOENT));
  }
  // Only two files can be exchanged; a directory on either side gives EINVAL.
  if (nodes_.at(first_it->second).is_dir || nodes_.at(second_it->second).is_dir) return fail(os_error(EINVAL));
  // Swapping the ids inside the two entries is the whole exchange, so both names exist throughout.
  std::swap(first_it->second, second_it->second);
  return {};
}

Result<void> FaultFs::unlink(const std::string& path) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto loc, count_and_locate(path));
  if (loc.name.empty()) return fail(os_error(EISDIR));
  Entries& entries = nodes_.at(loc.dir).entries;
  auto it = entries.find(loc.name);
  if (it == entries.end()) return fail(os_error(ENOENT));
  if (nodes_.at(it->second).is_dir) return fail(os_error(EISDIR));
  // The node itself stays: open handles and durable entries may still refer to it.
  entries.erase(it);
  return {};
}

Result<void> FaultFs::mkdir(const std::string& path) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto loc, count_and_locate(path));
  // An empty name is a root, which already exists.
  if (loc.name.empty() || nodes_.at(loc.dir).entries.contains(loc.name)) return fail(os_error(EEXIST));
  const NodeId id = new_node(true);
  nodes_.at(loc.dir).entries.emplace(loc.name, id);
  return {};
}

Result<FileStat> FaultFs::stat(const std::string& path) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY_VOID(count_plain_call());
  DAZEVIZER_TRY(auto id, resolve(path, false));
  return stat_of(id);
}

// The node's id is its inode; its links are the current entries that name it.
FileStat FaultFs::stat_of(NodeId id) const {
  std::uint64_t links = 0;
  // Scans every node's entries, so an unlinked file still open through a handle reports 0 links.
  for (const auto& [dir_id, dir] : nodes_) links += std::ranges::count(dir.entries | std::views::values, id);
  const Node& node = nodes_.at(id);
  return FileStat{node.bytes.size(), node.is_dir, 0, id, false, links};
}

Result<void> FaultFs::sync_dir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY_VOID(count_plain_call());
  DAZEVIZER_TRY(auto id, resolve(dir, false));
  Node& node = nodes_.at(id);
  if (!node.is_dir) return fail(os_error(ENOTDIR));
  // Covers only this directory's own entries; a file's bytes still need their own fsync, and child
  // directories need their own sync_dir.
  node.durable_entries = node.entries;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Handle operations

Result<FaultFs::Handle*> FaultFs::handle_for(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return fail(os_error(EBADF));
  return &it->second;
}

Result<FaultFs::Handle*> FaultFs::count_and_find(int handle) {
  DAZEVIZER_TRY_VOID(count_plain_call());
  return handle_for(handle);
}

Result<std::size_t> FaultFs::pread(int handle, std::uint64_t offset, std::span<std::byte> out) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto h, count_and_find(handle));
  if (!h->readable) return fail(os_error(EBADF));
  const std::string& bytes = nodes_.at(h->node).bytes;
  // Reading at or past the end returns 0 bytes, as at end of file.
  if (offset >= bytes.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - offset);
  std::memcpy(out.data(), bytes.data() + offset, n);
  return n;
}

Result<void> FaultFs::write_bytes(Handle& h, std::uint64_t offset, std::span<const std::byte> data,
                                  const Verdict& verdict) {
  // A refused write still fails with the injected error when there is one, and writes no torn
  // bytes.
  if (!h.writable) return fail(verdict.error ? *verdict.error : os_error(EBADF));
  // Written so neither side can overflow: offset is bounded first, then the size is compared with
  // the room left below 4 GiB.
  if (offset > kMaxFileSize || data.size() > kMaxFileSize - offset) return fail(os_error(EFBIG));
  // A failing call writes only its torn prefix. With torn_prefix 3 and 10 bytes to write, 3 bytes
  // land and the call still fails.
  const std::size_t n = verdict.error ? std::min(verdict.torn_prefix, data.size()) : data.size();
  Node& node = nodes_.at(h.node);
  std::string& bytes = node.bytes;
  if (n > 0) {
    // Writing past the end zero-fills the gap.
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, data.data(), n);
    // Rewritten bytes are dirty again: the next fsync persists them.
    const std::uint64_t lost_end = std::min<std::uint64_t>(offset + n, node.lost.size());
    // With lost of size 10, a write of 5 bytes at offset 8 clears marks 8 and 9; the bytes past
    // the old end had no mark.
    for (std::uint64_t i = offset; i < lost_end; ++i) node.lost[i] = false;
  }
  if (verdict.error) return fail(*verdict.error);
  return {};
}

Result<void> FaultFs::pwrite(int handle, std::uint64_t offset, std::span<const std::byte> data) {
  std::lock_guard lock(mutex_);
  Verdict verdict = count_call();
  auto h = handle_for(handle);
  // The injected fault is reported ahead of EBADF, so a call on a closed handle still fails as
  // armed.
  if (!h) return fail(verdict.error ? std::move(*verdict.error) : std::move(h.error()));
  // Linux appends positional writes on an append-only descriptor too.
  if ((*h)->append_only) offset = nodes_.at((*h)->node).bytes.size();
  return write_bytes(**h, offset, data, verdict);
}

Result<void> FaultFs::append(int handle, std::span<const std::byte> data) {
  std::lock_guard lock(mutex_);
  Verdict verdict = count_call();
  auto h = handle_for(handle);
  if (!h) return fail(verdict.error ? std::move(*verdict.error) : std::move(h.error()));
  return write_bytes(**h, nodes_.at((*h)->node).bytes.size(), data, verdict);
}

Result<void> FaultFs::fsync(int handle) {
  std::lock_guard lock(mutex_);
  Verdict verdict = count_call();
  auto h = handle_for(handle);
  if (!h) return fail(verdict.error ? std::move(*verdict.error) : std::move(h.error()));
  Node& node = nodes_.at((*h)->node);
  if (verdict.error) {
    // After a power cut nothing is marked: the coming reboot reverts the file anyway.
    if (!powered_off_) drop_write_back(node);
    return fail(std::move(*verdict.error));
  }
  persist(node);
  return {};
}

// Every byte that differs from stable storage now is marked clean without having been written.
void FaultFs::drop_write_back(Node& node) {
  // Keeps marks already set and extends the vector to the current length.
  node.lost.resize(node.bytes.size(), false);
  for (std::size_t i = 0; i < node.bytes.size(); ++i) {
    // With durable "abc" and current "abXde", bytes 2, 3 and 4 are marked lost.
    if (i >= node.durable_bytes.size() || node.bytes[i] != node.durable_bytes[i]) node.lost[i] = true;
  }
}

// Stable storage takes the current bytes, except those whose write-back was dropped: they keep what
// stable storage held there (zeros where the file has grown since).
void FaultFs::persist(Node& node) {
  std::string durable = node.bytes;
  for (std::size_t i = 0; i < node.lost.size() && i < durable.size(); ++i) {
    // Continuing the example, a later successful fsync stores "abc" followed by two zero bytes,
    // although the file still reads "abXde".
    if (node.lost[i]) durable[i] = i < node.durable_bytes.size() ? node.durable_bytes[i] : '\0';
  }
  node.durable_bytes = std::move(durable);
  node.lost.clear();
}

Result<void> FaultFs::ftruncate(int handle, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto h, count_and_find(handle));
  if (!h->writable) return fail(os_error(EINVAL));
  if (size > kMaxFileSize) return fail(os_error(EFBIG));
  Node& node = nodes_.at(h->node);
  // Growing zero-fills; lost only shrinks, and bytes past its end count as not lost.
  node.bytes.resize(size);
  if (node.lost.size() > size) node.lost.resize(size);
  return {};
}

Result<std::uint64_t> FaultFs::fsize(int handle) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto h, count_and_find(handle));
  return std::uint64_t{nodes_.at(h->node).bytes.size()};
}

Result<Mapping> FaultFs::mmap(int handle, std::size_t length, MapMode mode) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto h, count_and_find(handle));
  if (!h->readable) return fail(os_error(EACCES));
  const std::string& bytes = nodes_.at(h->node).bytes;
  // Only the current bytes can be mapped, so a length past the end is EINVAL rather than a
  // zero-filled tail.
  if (length > bytes.size()) return fail(os_error(EINVAL));
  // An empty mapping has no owner, so advice on it never reaches reload_private.
  if (length == 0) return Mapping();
  auto owner = std::make_unique<MappingOwner>(this, h->node, mode == MapMode::PrivateCopyOnWrite,
                                              std::string_view(bytes.data(), length));
  std::byte* data = owner->data();
  return Mapping(data, length, std::move(owner));
}

Result<void> FaultFs::close(int handle) {
  std::lock_guard lock(mutex_);
  // Counted before the handle is looked up, so EBADF on an unknown handle takes precedence over an
  // injected fault.
  auto counted = count_plain_call();
  // As on Linux, a close that reports an error has still released the descriptor and its lock.
  if (handles_.erase(handle) == 0) return fail(os_error(EBADF));
  return counted;
}

Result<void> FaultFs::try_lock(int handle, LockKind kind) {
  std::lock_guard lock(mutex_);
  auto h = count_and_find(handle);
  if (!h) return fail(std::move(h.error()));
  for (const auto& [other_handle, other] : handles_) {
    if (other_handle == handle || other.node != (*h)->node || !other.lock) continue;
    // Shared locks coexist, and any pair involving Exclusive conflicts, also between two handles
    // of this one file system on the same file.
    if (kind == LockKind::Exclusive || *other.lock == LockKind::Exclusive) return fail(os_error(EWOULDBLOCK));
  }
  (*h)->lock = kind;
  return {};
}

Result<FileStat> FaultFs::fstat(int handle) {
  std::lock_guard lock(mutex_);
  DAZEVIZER_TRY(auto h, count_and_find(handle));
  return stat_of(h->node);
}

void FaultFs::reload_private(NodeId node, std::byte* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  // A node a reboot has collected leaves the mapping's copy untouched.
  if (it == nodes_.end()) return;
  const std::string& bytes = it->second.bytes;
  const std::size_t n = std::min(size, bytes.size());
  std::memcpy(data, bytes.data(), n);
  // Copies up to the current file length and zeroes the rest: an 8-byte mapping of a 5-byte file
  // gets 5 bytes and 3 zeros.
  std::memset(data + n, 0, size - n);
}

// ---------------------------------------------------------------------------------------------
// Inspection for tests

std::optional<std::string> FaultFs::file_bytes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto id = lookup(path, false);
  if (!id || nodes_.at(*id).is_dir) return std::nullopt;
  return nodes_.at(*id).bytes;
}

std::optional<std::string> FaultFs::durable_file_bytes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Follows the durable entries, so a file renamed without sync_dir is still found under its old
  // name here.
  auto id = lookup(path, true);
  if (!id || nodes_.at(*id).is_dir) return std::nullopt;
  return nodes_.at(*id).durable_bytes;
}

FaultFs::NodeId FaultFs::ensure_dirs(const std::string& path, bool durable) {
  auto parsed = parse(path);
  DAZEVIZER_INVARIANT(parsed.has_value(), "set_file_bytes needs a plain path");
  NodeId dir = parsed->absolute ? kSlashRoot : kCurrentDirRoot;
  for (const std::string& part : parsed->parts) {
    auto it = nodes_.at(dir).entries.find(part);
    NodeId child;
    if (it == nodes_.at(dir).entries.end()) {
      child = new_node(true);
      nodes_.at(dir).entries.emplace(part, child);
    } else {
      child = it->second;
      DAZEVIZER_INVARIANT(nodes_.at(child).is_dir, "set_file_bytes: a parent is a file");
    }
    // Marks every directory on the path as durable, existing ones included.
    if (durable) nodes_.at(dir).durable_entries[part] = child;
    dir = child;
  }
  return dir;
}

void FaultFs::set_file_bytes(const std::string& path, std::string_view bytes, bool durable) {
  std::lock_guard lock(mutex_);
  const NodeId dir = ensure_dirs(parent_dir(path), durable);
  auto parsed = parse(path);
  DAZEVIZER_INVARIANT(parsed.has_value() && !parsed->parts.empty(), "set_file_bytes needs a file path");
  const std::string& name = parsed->parts.back();
  Entries& entries = nodes_.at(dir).entries;
  auto it = entries.find(name);
  // An existing file keeps its node, so its open handles see the new bytes.
  const NodeId id = it != entries.end() ? it->second : new_node(false);
  Node& node = nodes_.at(id);
  DAZEVIZER_INVARIANT(!node.is_dir, "set_file_bytes: the path is a directory");
  nodes_.at(dir).entries[name] = id;
  // Clearing lost means none of these bytes are held back from the next fsync.
  node.bytes.assign(bytes);
  node.lost.clear();
  // Without durable, an existing file keeps its old durable bytes and a new one keeps none, which
  // is what a power cut then restores.
  if (durable) {
    node.durable_bytes = node.bytes;
    nodes_.at(dir).durable_entries[name] = id;
  }
}

bool FaultFs::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return lookup(path, false).has_value();
}

std::vector<std::string> FaultFs::list_dir(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  auto id = lookup(path, false);
  if (!id || !nodes_.at(*id).is_dir) return names;
  // Entries is a std::map, so the names come out sorted.
  for (const auto& [name, child] : nodes_.at(*id).entries) names.push_back(name);
  return names;
}

std::size_t FaultFs::open_handle_count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace dazevizer::storage::fs
