#include "storage/fs/descriptors.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <unordered_set>

namespace dazevizer::storage::fs {

namespace {

// One per process, made on first use; its fork handlers are installed with it, before the first
// descriptor exists.
class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  int open(const char* path, int flags) {
    const std::lock_guard lock(mutex_);
    int fd;
    do {
      fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) open_.insert(fd);
    return fd;
  }

  int close(int fd) {
    const std::lock_guard lock(mutex_);
    if (open_.erase(fd) == 0) return 0;
    return ::close(fd);
  }

  pid_t process_id() const noexcept { return process_id_.load(std::memory_order_relaxed); }

 private:
  Registry() { ::pthread_atfork(&before_fork, &in_parent, &in_child); }

  // The forking thread holds the lock across the fork, so the set is whole in the child. The parent
  // returns from the fork only once the child has closed its copies (the child closes its end of a
  // pipe after them, or dies): until then a copy would still hold the locks the parent may be
  // about to release and take again.
  static void before_fork() {
    Registry& registry = instance();
    registry.mutex_.lock();
    if (registry.open_.empty() || ::pipe2(registry.handshake_, O_CLOEXEC) != 0) registry.handshake_[0] = -1;
  }
  static void in_parent() {
    Registry& registry = instance();
    if (registry.handshake_[0] >= 0) {
      ::close(registry.handshake_[1]);
      char byte;
      while (::read(registry.handshake_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(registry.handshake_[0]);
    }
    registry.mutex_.unlock();
  }
  static void in_child() {
    Registry& registry = instance();
    for (const int fd : registry.open_) ::close(fd);
    registry.open_.clear();
    if (registry.handshake_[0] >= 0) {
      ::close(registry.handshake_[0]);
      ::close(registry.handshake_[1]);
    }
    registry.process_id_.store(::getpid(), std::memory_order_relaxed);
    registry.mutex_.unlock();
  }

  std::mutex mutex_;
  std::unordered_set<int> open_;
  int handshake_[2] = {-1, -1};  // read and write ends, while a fork is under way
  std::atomic<pid_t> process_id_{::getpid()};
};

}  // namespace

int open_recorded(const char* path, int flags) { return Registry::instance().open(path, flags); }

int close_recorded(int fd) { return Registry::instance().close(fd); }

pid_t current_process_id() noexcept { return Registry::instance().process_id(); }

}  // namespace dazevizer::storage::fs
