// Loaded ahead of the C library (LD_PRELOAD) by the fork tests: replaces getenv so that a test can hold
// the next read of one environment variable, on whichever thread makes it, until the test lets it go.
// A one-time set-up that reads a variable (the kernel choices read their switches, the parallel
// pool its first worker's start) is so caught half done, and another thread can fork right then. It can
// hold the next thread start (pthread_create) the same way, whichever of the two comes first.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern char** environ;

namespace {

char g_held_name[128] = {};          // the variable whose next read is held, while armed
std::atomic<bool> g_armed{false};
int g_entered_fd = -1;               // a byte is written here once a read is held
int g_release_fd = -1;               // the held read goes on once a byte can be read here

char* lookup(const char* name) {
  const std::size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return nullptr;
}

std::atomic<bool> g_thread_starts_held{false};  // the next pthread_create is held too, while armed

bool takes_the_hold(const char* name) {
  if (!g_armed.load(std::memory_order_acquire) || std::strcmp(name, g_held_name) != 0) return false;
  bool armed = true;
  return g_armed.compare_exchange_strong(armed, false, std::memory_order_acq_rel);
}

void hold() {
  char byte = 0;
  if (::write(g_entered_fd, &byte, 1) == 1) (void)!::read(g_release_fd, &byte, 1);
}

}  // namespace

extern "C" {

// The next read of `name` writes a byte to `entered_fd`, then waits for one from `release_fd`. Reads
// after that one, in this process or in a child forked meanwhile, go straight on.
__attribute__((visibility("default"))) int held_getenv_arm(const char* name, int entered_fd, int release_fd) {
  if (std::strlen(name) >= sizeof g_held_name) return -1;
  std::strcpy(g_held_name, name);
  g_entered_fd = entered_fd;
  g_release_fd = release_fd;
  g_armed.store(true, std::memory_order_release);
  return 0;
}

// As held_getenv_arm; the next thread start, if it comes before that read, is held instead.
__attribute__((visibility("default"))) int held_getenv_or_thread_start_arm(const char* name, int entered_fd,
                                                                            int release_fd) {
  if (held_getenv_arm(name, entered_fd, release_fd) != 0) return -1;
  g_thread_starts_held.store(true, std::memory_order_release);
  return 0;
}

__attribute__((visibility("default"))) char* getenv(const char* name) {
  if (takes_the_hold(name)) {
    g_thread_starts_held.store(false, std::memory_order_release);
    hold();
  }
  return lookup(name);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (g_thread_starts_held.exchange(false, std::memory_order_acq_rel)) {
    g_armed.store(false, std::memory_order_release);
    hold();
  }
  return next(thread, attributes, start, argument);
}

}  // extern "C"
