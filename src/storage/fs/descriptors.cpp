#include "storage/fs/descriptors.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "log.hpp"

namespace dazevizer::storage::fs {

namespace {

// Removes `path` where it still names the file `fd` holds.
void remove_if_still_at(const char* path, int fd) noexcept {
  struct stat made {};
  struct stat named {};
  if (::fstat(fd, &made) != 0 || ::lstat(path, &named) != 0) return;
  if (made.st_dev == named.st_dev && made.st_ino == named.st_ino) (void)::unlink(path);
}

using Clock = std::chrono::steady_clock;

// The longest a fork waits for opens and closes under way, and then for the child to close its copies.
constexpr std::chrono::milliseconds kForkWaitLimit{1000};
// How often a fork looks again whether the opens and closes under way have ended.
constexpr std::chrono::microseconds kCallPollInterval{50};

// Waits until the child has closed its end of the handshake pipe (or died), at most until `deadline`.
// The child never writes, so any event on the read end is that close. False when the deadline passed.
bool wait_for_child_close(int read_end, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{.fd = read_end, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // nothing left to wait on
  }
}

// After a fork whose child did not close its copies of the database descriptors in time: it holds
// them, with the locks that go with them, until it runs or exits.
void warn_child_held_its_copies() {
  log::warn("dazevizer::storage::fs",
            "子进程在 {} 毫秒内未关闭其继承的数据库文件；在它运行或退出之前，本进程重新打开这些数据库可能遇到 "
            "Database locked (A forked child did not close its copies of the database files within {} ms; "
            "until it runs or exits, reopening those databases here may meet \"Database locked\")",
            kForkWaitLimit.count(), kForkWaitLimit.count());
}

// After a fork that went ahead while another thread's open or close of a database file was still
// under way: the child may hold a copy of that descriptor that its handler never saw.
void warn_child_may_hold_a_copy_under_way() {
  log::warn("dazevizer::storage::fs",
            "另一线程打开或关闭数据库文件在 {} 毫秒后仍未结束，进程仍然 fork 了：子进程可能持有该文件的副本；在它退出之前，"
            "本进程重新打开该数据库可能遇到 Database locked (Another thread's open or close of a database file "
            "was still under way after {} ms when the process forked: the child may hold a copy of that file; "
            "until it exits, reopening that database here may meet \"Database locked\")",
            kForkWaitLimit.count(), kForkWaitLimit.count());
}

// One per process, made on first use; its fork handlers are installed with it, before the first
// descriptor exists.
//
// What is at stake in a fork. A descriptor the child does not close keeps the parent's open file
// description, and with it any advisory lock the parent takes or holds on it, alive for as long as the
// child lives (until it exits or execs, as every descriptor here is close-on-exec); the child writes
// through none of them, since every call on a database object refuses in a child. So a fork must not
// happen between open(2) returning and the recording, nor between the forgetting and close(2). Those
// calls run without the lock, as either can block (a slow or hung file system), so each counts as under
// way from before it starts until its descriptor is recorded or closed, and a fork waits until none is
// under way, for kForkWaitLimit at most; meanwhile no new one starts. A call still under way after
// that wait can leave a copy in the child: the parent's lock on that file then lasts until the child
// exits, which a reopen in the parent meets as "Database locked".
class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  int open(const char* path, int flags) {
    begin_call();
    int fd;
    do {
      fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    const int open_errno = errno;
    try {
      end_call(fd);
    } catch (const std::bad_alloc&) {
      // No room to record it: it is closed again, its call ending only then, so that neither this
      // process nor a child forked meanwhile keeps a copy that no one closes. A file this call made
      // goes again where the name still leads to it: no caller knows it as its own.
      if (fd >= 0 && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) remove_if_still_at(path, fd);
      ::close(fd);
      end_call(-1);
      throw;
    }
    errno = open_errno;
    return fd;
  }

  int close(int fd) {
    {
      std::unique_lock lock = lock_between_forks();
      if (open_.erase(fd) == 0) return 0;
      ++under_way_;
    }
    const int closed = ::close(fd);
    const int close_errno = errno;
    end_call(-1);
    errno = close_errno;
    return closed;
  }

  pid_t process_id() const noexcept { return process_id_.load(std::memory_order_relaxed); }

 private:
  Registry() { ::pthread_atfork(&before_fork, &in_parent, &in_child); }

  // The lock, once no fork is waiting for the calls under way: a call that starts then would keep it
  // waiting.
  std::unique_lock<std::mutex> lock_between_forks() {
    std::unique_lock lock(mutex_);
    while (fork_pending_) {
      lock.unlock();
      std::this_thread::sleep_for(kCallPollInterval);
      lock.lock();
    }
    return lock;
  }

  void begin_call() {
    const std::unique_lock lock = lock_between_forks();
    ++under_way_;
  }

  // Records `fd` (when it is one) and ends its call; never waits for a fork, which may be waiting for it.
  // A record that finds no room throws std::bad_alloc, the call still under way.
  void end_call(int fd) {
    const std::lock_guard lock(mutex_);
    if (fd >= 0) open_.insert(fd);
    --under_way_;
  }

  // The forking thread holds the lock across the fork, so the set is whole in the child. Condition
  // variables are not used: their waiters would come across the fork as threads the child lacks.
  static void before_fork() {
    Registry& registry = instance();
    registry.mutex_.lock();
    const auto deadline = Clock::now() + kForkWaitLimit;  // after another fork's wait, if one held the lock
    registry.fork_pending_ = true;
    while (registry.under_way_ > 0 && Clock::now() < deadline) {
      registry.mutex_.unlock();
      std::this_thread::sleep_for(kCallPollInterval);
      registry.mutex_.lock();
    }
    registry.calls_outlived_wait_ = registry.under_way_ > 0;
    if (registry.open_.empty() || ::pipe2(registry.handshake_, O_CLOEXEC) != 0) registry.handshake_[0] = -1;
  }

  // The parent returns from the fork once the child has closed its copies (it closes its end of the
  // pipe after them, or dies): until then a copy would still hold the locks the parent may be about to
  // release and take again. A child stopped before its handler runs (a debugger that holds new
  // children, an early stop signal) must not stop the parent too, so the wait is bounded. A call that
  // outlived the wait before the fork may have left the child a copy its handler never saw.
  static void in_parent() {
    Registry& registry = instance();
    bool child_held = false;
    if (registry.handshake_[0] >= 0) {
      ::close(registry.handshake_[1]);
      child_held = !wait_for_child_close(registry.handshake_[0], Clock::now() + kForkWaitLimit);
      ::close(registry.handshake_[0]);
    }
    if (child_held) warn_child_held_its_copies();
    if (registry.calls_outlived_wait_) warn_child_may_hold_a_copy_under_way();
    registry.fork_pending_ = false;
    registry.mutex_.unlock();
  }

  static void in_child() {
    Registry& registry = instance();
    for (const int fd : registry.open_) ::close(fd);
    registry.open_.clear();
    registry.under_way_ = 0;  // their threads did not come across
    registry.fork_pending_ = false;
    if (registry.handshake_[0] >= 0) {
      ::close(registry.handshake_[0]);
      ::close(registry.handshake_[1]);
    }
    registry.process_id_.store(::getpid(), std::memory_order_relaxed);
    registry.mutex_.unlock();
  }

  std::mutex mutex_;
  std::unordered_set<int> open_;
  int under_way_ = 0;          // opens and closes between their start and their recording or close
  bool fork_pending_ = false;  // a fork waits for the calls under way
  bool calls_outlived_wait_ = false;  // the fork under way went ahead while some were still under way
  int handshake_[2] = {-1, -1};  // read and write ends, while a fork is under way
  std::atomic<pid_t> process_id_{::getpid()};
};

}  // namespace

int open_recorded(const char* path, int flags) { return Registry::instance().open(path, flags); }

int close_recorded(int fd) { return Registry::instance().close(fd); }

pid_t current_process_id() noexcept { return Registry::instance().process_id(); }

}  // namespace dazevizer::storage::fs
