// The production FileSystem: thin wrappers over the POSIX calls, every descriptor close-on-exec,
// opened without blocking and recorded for the fork handler (descriptors.hpp), every call that can be
// interrupted retried.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include "storage/fs/descriptors.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::fs {

namespace {

IlvarenError last_error() { return IlvarenError::io_errno(errno); }

int kernel_rename_no_replace(const char* from, const char* to) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Forces a descriptor's data and metadata to stable storage. macOS's fsync only reaches the drive's
// cache; its full-sync file control reaches the medium.
int full_sync(int fd) {
#if defined(__APPLE__)
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

Result<void> sync_retrying(int fd) {
  while (full_sync(fd) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  return {};
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    case OpenMode::CreateReadWrite: return O_RDWR | O_CREAT;
    case OpenMode::CreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::CreateExclusive: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  DAZEVIZER_INVARIANT(false, "unknown open mode");
}

// Opens `path` with `flags`; a mode that creates makes a new file only where the name is free. An
// O_CREAT without O_NOFOLLOW follows a symbolic link that leads nowhere and creates its target (on a
// mount point whose volume is missing, say), so the name is opened as it is first and created, never
// through a link, only when nothing was there. Creating without O_EXCL opens a file another process
// made meanwhile, however often others make and remove it; a link found there is opened as it is, so
// one that still leads nowhere fails as ENOENT.
int open_without_creating_through_links(const std::string& path, int flags) {
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) return open_recorded(path.c_str(), flags);
  const int existing = open_recorded(path.c_str(), flags & ~O_CREAT);
  if (existing >= 0 || errno != ENOENT) return existing;
  const int created = open_recorded(path.c_str(), flags | O_NOFOLLOW);
  if (created >= 0 || errno != ELOOP) return created;
  return open_recorded(path.c_str(), flags & ~O_CREAT);
}

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

FileStat file_stat(const struct stat& st) {
  return FileStat{static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino), is_special(st.st_mode),
                  static_cast<std::uint64_t>(st.st_nlink)};
}

// A descriptor just opened is kept only when it is a regular file. It was opened without blocking so
// that a FIFO could not hold up the open; the flag goes again, so reads and writes behave as ever.
Result<void> keep_regular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (S_ISDIR(st.st_mode)) return fail(IlvarenError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file(path));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_error());
  return {};
}

int advice_flag(Advice advice) {
  switch (advice) {
    case Advice::Normal: return MADV_NORMAL;
    case Advice::Sequential: return MADV_SEQUENTIAL;
    case Advice::Random: return MADV_RANDOM;
    case Advice::DontNeed: return MADV_DONTNEED;
  }
  return MADV_NORMAL;
}

// Unmaps its region exactly once. DontNeed on a private mapping discards modified pages on Linux:
// callers give it only when the mapping holds no changes.
class PosixMappingOwner final : public Mapping::Owner {
 public:
  PosixMappingOwner(void* data, std::size_t size) : data_(data), size_(size) {}
  PosixMappingOwner(const PosixMappingOwner&) = delete;
  PosixMappingOwner& operator=(const PosixMappingOwner&) = delete;
  ~PosixMappingOwner() override { ::munmap(data_, size_); }

  void advise(std::byte* data, std::size_t size, Advice advice) override {
    (void)::madvise(data, size, advice_flag(advice));
  }

 private:
  void* data_;
  std::size_t size_;
};

#if defined(__linux__)

// File systems whose entries other machines (or a server behind the mount) may change without this
// kernel seeing it: a watch there would miss removals, so none is set up. NFS, SMB, CIFS, SMB2,
// FUSE, Ceph, AFS, 9P, GFS2, OCFS2, Lustre.
constexpr std::array<std::uint32_t, 11> kUnwatchableFileSystems{
    0x6969,     0x517b,     0xff534d42, 0xfe534d42, 0x65735546, 0x00c36400,
    0x5346414f, 0x01021997, 0x01161970, 0x7461636f, 0x0bd00bd0,
};

bool entries_change_unseen(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return true;
  const auto type = static_cast<std::uint32_t>(st.f_type);
  return std::ranges::find(kUnwatchableFileSystems, type) != kUnwatchableFileSystems.end();
}

// An inotify instance, and an epoll instance that watches it for events. Asking the epoll instance
// whether anything is pending, without waiting, costs about half a read of the inotify descriptor that
// finds nothing, and the answer is as fresh: the kernel marks the epoll instance ready inside the call
// that queues an event. Where no epoll instance could be made, the inotify descriptor is read instead.
struct WatchInstance {
  int events = -1;  // the inotify descriptor; -1 when none could be made
  int poller = -1;  // the epoll descriptor watching it; -1 when none could be made

  static WatchInstance make() {
    WatchInstance made{.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    if (made.events < 0) return made;
    made.poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{.events = EPOLLIN, .data = {}};
    if (made.poller >= 0 && ::epoll_ctl(made.poller, EPOLL_CTL_ADD, made.events, &interest) != 0) {
      ::close(made.poller);
      made.poller = -1;
    }
    return made;
  }

  // Whether the inotify queue may hold an event; true where the epoll instance cannot tell.
  bool may_hold_events() const noexcept {
    if (poller < 0) return true;
    epoll_event ready{};
    int n = 0;
    do {
      n = ::epoll_wait(poller, &ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;
  }

  void close() const noexcept {
    if (poller >= 0) ::close(poller);
    if (events >= 0) ::close(events);
  }
};

// Inotify instances of ended watches, kept for the next watch of this process. The kernel ends an
// instance that ever held a watch only after a grace period (7–30 ms here), which a writer's open
// and close would otherwise each wait for; removing a watch from a kept instance costs a microsecond.
// Never destroyed, like the descriptors it keeps: a writer may end its watch while the process exits.
// A forked child never uses an instance it inherited (its queue is shared with the parent, and each
// would read events meant for the other) and keeps none of its own.
class KeptInstances {
 public:
  static KeptInstances& instance();

  KeptInstances() : owner_(current_process_id()) {}

  // A kept instance with nothing pending, or a new one; an instance without its inotify descriptor
  // when none can be made.
  WatchInstance take() {
    if (owner_ == current_process_id()) {
      const std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        const WatchInstance kept = kept_.back();
        kept_.pop_back();
        return kept;
      }
    }
    return WatchInstance::make();
  }

  // Ends `watches` on `instance` and keeps the instance, its queue drained, for the next take(); one
  // beyond the few kept, or that cannot be kept, is closed. Only for an instance this process took.
  void give_back(WatchInstance instance, std::span<const int> watches) noexcept {
    for (const int watch : watches) (void)::inotify_rm_watch(instance.events, watch);
    if (owner_ == current_process_id()) {
      drain(instance.events);
      try {
        const std::lock_guard lock(mutex_);
        if (kept_.size() < kKeptAtMost) {
          kept_.push_back(instance);
          return;
        }
      } catch (const std::exception&) {  // no room to keep it, or a lock that failed
      }
    }
    instance.close();
  }

  // Closes every kept instance, for an open that found no descriptor left: each waits out its grace
  // period here rather than hold two descriptors no one uses. Whether any was kept.
  bool close_all() noexcept {
    std::vector<WatchInstance> closing;
    if (owner_ != current_process_id()) return false;
    try {
      const std::lock_guard lock(mutex_);
      closing.swap(kept_);
    } catch (const std::exception&) {  // a lock that failed
      return false;
    }
    for (const WatchInstance& instance : closing) instance.close();
    return !closing.empty();
  }

 private:
  // Enough for the writers a process usually opens and closes in turn; each kept one holds two
  // descriptors and one of the user's inotify instances.
  static constexpr std::size_t kKeptAtMost = 8;

  static void drain(int fd) noexcept {
    std::array<char, 4096> events{};
    while (::read(fd, events.data(), events.size()) > 0 || errno == EINTR) {
    }
  }

  const pid_t owner_;  // a forked child keeps nothing: the mutex may have been held across the fork
  std::mutex mutex_;
  std::vector<WatchInstance> kept_;
};

union KeptForTheProcess {
  KeptForTheProcess() : instances() {}
  ~KeptForTheProcess() {}
  KeptInstances instances;
};

KeptInstances& KeptInstances::instance() {
  static KeptForTheProcess kept;
  return kept.instances;
}

// Directories watched through one inotify instance. The kernel queues an event inside the call that
// creates, removes or renames an entry, so a change whose call returned before changed() is asked is
// reported by it. Its descriptors are close-on-exec and never block; a child forked with copies never
// reads them, as every call on a database object refuses in a child.
class InotifyWatch final : public DirectoryWatch {
 public:
  static std::unique_ptr<DirectoryWatch> watch(const std::string& dir) {
    if (entries_change_unseen(dir)) return unwatched_directory();
    auto watch = std::make_unique<InotifyWatch>();
    watch->instance_ = KeptInstances::instance().take();
    watch->owner_ = current_process_id();
    if (watch->instance_.events < 0 || !watch->add(dir)) return unwatched_directory();
    return watch;
  }

  InotifyWatch() = default;
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;
  // A copy inherited by a forked child is only closed: ending its watch would end the parent's.
  ~InotifyWatch() override {
    if (instance_.events < 0) return;
    if (owner_ == current_process_id()) {
      KeptInstances::instance().give_back(instance_, wds_);
    } else {
      instance_.close();
    }
  }

  bool watches() const noexcept override { return true; }

  bool covers(const std::string& dir) const noexcept override { return std::ranges::find(dirs_, dir) != dirs_.end(); }

  // Room is made first, so that a watch the kernel added is never left unrecorded.
  bool add(const std::string& dir) override {
    if (covers(dir)) return true;
    if (entries_change_unseen(dir)) return false;
    dirs_.reserve(dirs_.size() + 1);
    wds_.reserve(wds_.size() + 1);
    std::string name = dir;
    constexpr std::uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(instance_.events, dir.c_str(), kEvents);
    if (wd < 0) return false;
    // One directory reached by two names is one watch of the kernel's.
    if (std::ranges::find(wds_, wd) == wds_.end()) wds_.push_back(wd);
    dirs_.push_back(std::move(name));
    return true;
  }

  // Reads until nothing is pending, where anything may be. An overflowed queue reports an event too; a
  // watch the kernel ended (its directory removed, its file system unmounted) or that fails to read
  // answers true from then on.
  bool changed() noexcept override {
    if (ended_) return true;
    if (!instance_.may_hold_events()) return false;
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(instance_.events, events_.data(), events_.size());
      if (n > 0) {
        any = true;
        ended_ = ends_watch(static_cast<std::size_t>(n));
        if (ended_) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return any;
      ended_ = true;
      return true;
    }
  }

 private:
  // Only this watch's ends count: a kept instance may still hold the end of the watch before it.
  bool ends_watch(std::size_t length) const noexcept {
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= length) {
      inotify_event event{};
      std::memcpy(&event, events_.data() + at, sizeof event);
      if ((event.mask & IN_IGNORED) != 0 && std::ranges::find(wds_, event.wd) != wds_.end()) return true;
      at += sizeof event + event.len;
    }
    return false;
  }

  WatchInstance instance_;
  std::vector<std::string> dirs_;  // every name covers() answers for
  std::vector<int> wds_;           // the kernel's watches of those directories
  pid_t owner_ = 0;
  bool ended_ = false;
  std::array<char, 4096> events_{};  // room for many events, and always for one with the longest name
};

#endif

// Closes the descriptors the process keeps for later watches, when an open found none left; whether
// there were any.
bool give_up_kept_watches() noexcept {
#if defined(__linux__)
  return KeptInstances::instance().close_all();
#else
  return false;
#endif
}

// An open refused for want of a descriptor is tried again once the kept watches gave theirs up.
int open_with_room(const std::string& path, int flags) {
  const int fd = open_without_creating_through_links(path, flags);
  if (fd >= 0 || errno != EMFILE || !give_up_kept_watches()) return fd;
  return open_without_creating_through_links(path, flags);
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<File> open(const std::string& path, OpenMode mode) override {
    const int fd = open_with_room(path, open_flags(mode));
    // ENXIO: a FIFO opened for writing while nobody reads it, a socket, a device without its driver.
    if (fd < 0) return fail(errno == ENXIO ? not_regular_file(path) : last_error());
    File file(this, fd);
    DAZEVIZER_TRY_VOID(keep_regular(fd, path));
    return file;
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
    return {};
  }

  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return move_no_replace(from, to, NoReplaceCalls{.rename_no_replace = kernel_rename_no_replace, .link = ::link});
  }

  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return fail(last_error());
    return {};
#else
    return fail(IlvarenError::io("rename_exchange", ENOSYS));
#endif
  }

  Result<void> unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(last_error());
    return {};
  }

  Result<void> mkdir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return fail(last_error());
    return {};
  }

  Result<FileStat> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_error());
    return file_stat(st);
  }

  Result<FileStat> lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
    return file_stat(st);
  }

  Result<std::string> absolute(const std::string& path) override {
    if (path.starts_with('/')) return path;
    std::string dir(256, '\0');
    while (::getcwd(dir.data(), dir.size()) == nullptr) {
      if (errno != ERANGE) return fail(last_error());
      dir.resize(2 * dir.size());
    }
    dir.resize(std::char_traits<char>::length(dir.data()));
    if (!dir.ends_with('/')) dir += '/';
    return dir + path;
  }

  Result<std::string> read_link(const std::string& path) override {
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return fail(last_error());
      // A target that fills the buffer may have been cut: asked again with room to spare.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(2 * target.size());
    }
  }

  Result<void> sync_dir(const std::string& dir) override {
    const int fd = open_with_room(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(last_error());
    auto synced = sync_retrying(fd);
    close_recorded(fd);
    return synced;
  }

  std::unique_ptr<DirectoryWatch> watch_directory(const std::string& dir) override {
#if defined(__linux__)
    return InotifyWatch::watch(dir);
#else
    return unwatched_directory();
#endif
  }

 protected:
  Result<std::size_t> pread(int handle, std::uint64_t offset, std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(handle, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<void> pwrite(int handle, std::uint64_t offset, std::span<const std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          ::pwrite(handle, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void> append(int handle, std::span<const std::byte> data) override {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0) return fail(last_error());
    if ((flags & O_APPEND) == 0) {
      // Without O_APPEND the descriptor's offset is not the end (positional I/O never moves it).
      DAZEVIZER_TRY(auto size, fsize(handle));
      return pwrite(handle, size, data);
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(handle, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void> fsync(int handle) override { return sync_retrying(handle); }

  Result<void> ftruncate(int handle, std::uint64_t size) override {
    while (::ftruncate(handle, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  Result<FileStat> fstat(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return fail(last_error());
    return file_stat(st);
  }

  Result<std::uint64_t> fsize(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return fail(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<Mapping> mmap(int handle, std::size_t length, MapMode mode) override {
    if (length == 0) return Mapping();
    // Touching a page past the end of the file raises SIGBUS, so a mapping never outgrows it.
    DAZEVIZER_TRY(auto size, fsize(handle));
    if (length > size) return fail(IlvarenError::io_errno(EINVAL));
    const bool shared = mode == MapMode::SharedRead;
    void* data = ::mmap(nullptr, length, shared ? PROT_READ : PROT_READ | PROT_WRITE,
                        shared ? MAP_SHARED : MAP_PRIVATE, handle, 0);
    if (data == MAP_FAILED) return fail(last_error());
    return Mapping(static_cast<std::byte*>(data), length, std::make_unique<PosixMappingOwner>(data, length));
  }

  Result<void> try_lock(int handle, LockKind kind) override {
    const int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
      rc = ::flock(handle, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(last_error());
    return {};
  }

  Result<void> close(int handle) override {
    // On Linux the descriptor is released even when close is interrupted; retrying could close another.
    if (close_recorded(handle) != 0 && errno != EINTR) return fail(last_error());
    return {};
  }
};

}  // namespace

namespace {

bool refused_by_file_system(int error) { return error == EINVAL || error == ENOSYS; }

bool without_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// The last way: the name looked at, then a plain rename.
Result<void> rename_if_free(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return fail(IlvarenError::io_errno(EEXIST));
  if (errno != ENOENT) return fail(last_error());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace

Result<void> move_no_replace(const std::string& from, const std::string& to, const NoReplaceCalls& calls) {
  if (calls.rename_no_replace(from.c_str(), to.c_str()) == 0) return {};
  if (!refused_by_file_system(errno)) return fail(last_error());
  if (calls.link(from.c_str(), to.c_str()) != 0) {
    if (without_hard_links(errno)) return rename_if_free(from, to);
    return fail(last_error());
  }
  // The file is at `to` now: a `from` left behind is a spare name of it (no room of its own), cleared by
  // the next save that writes at that temporary name.
  (void)::unlink(from.c_str());
  return {};
}

FileSystem& posix() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace dazevizer::storage::fs
