// Loaded ahead of the C library (LD_PRELOAD) by the generation tests: replaces open so that a test can
// hold the n-th open of one file name, made after arming, until the test lets it go. An immutable open
// is so caught between two of the files it reads while another process writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

char g_held_path[4096] = {};  // the name whose n-th open is held, while armed
std::atomic<bool> g_armed{false};
std::atomic<int> g_opens_left{0};  // opens of the name still to go before the held one
int g_entered_fd = -1;             // a byte is written here once the open is held
int g_release_fd = -1;             // the held open goes on once a byte can be read here

bool takes_the_hold(const char* path) {
  if (!g_armed.load(std::memory_order_acquire) || std::strcmp(path, g_held_path) != 0) return false;
  if (g_opens_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  g_armed.store(false, std::memory_order_release);
  return true;
}

void hold() {
  char byte = 0;
  if (::write(g_entered_fd, &byte, 1) == 1) (void)!::read(g_release_fd, &byte, 1);
}

mode_t mode_of(int flags, va_list arguments) {
  const bool takes_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return takes_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

// The `nth` open of `path` (1 the next one) writes a byte to `entered_fd`, then waits for one from
// `release_fd`. Opens after it go straight on.
__attribute__((visibility("default"))) int held_open_arm(const char* path, int nth, int entered_fd, int release_fd) {
  if (std::strlen(path) >= sizeof g_held_path || nth < 1) return -1;
  std::strcpy(g_held_path, path);
  g_entered_fd = entered_fd;
  g_release_fd = release_fd;
  g_opens_left.store(nth, std::memory_order_release);
  g_armed.store(true, std::memory_order_release);
  return 0;
}

// The module opens every database file through open (never open64 or openat).
__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  if (takes_the_hold(path)) hold();
  return next(path, flags, mode);
}

}  // extern "C"
