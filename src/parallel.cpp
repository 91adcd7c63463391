#include "parallel.hpp"

#include <pthread.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dazevizer::parallel {

namespace {

std::atomic<bool> g_used{false};       // work went to the runtime in this process or before its fork
std::atomic<bool> g_inherited{false};  // ... and this process is a child forked since

void in_child() { g_inherited.store(g_used.load()); }

// The runtime's own exit handler, in a child, takes over the bookkeeping it inherited: a lock that a
// thread of the parent held at the fork, or workers it counts and waits for, would keep the child from
// ever ending. Such a child ends here instead, with its buffered output written out, once the exit
// handlers registered after this one have run and before the runtime's (registered when it loaded).
void end_before_the_runtime_in_a_child(int status, void*) {
  if (!g_inherited.load()) return;
  std::fflush(nullptr);
  ::_exit(status);
}

bool watch_forks() {
  const bool watching = ::pthread_atfork(nullptr, nullptr, &in_child) == 0;
  return ::on_exit(&end_before_the_runtime_in_a_child, nullptr) == 0 && watching;
}

}  // namespace

bool runtime_usable() noexcept {
  // Installed at the first call, before any work reaches the runtime.
  static const bool watching = watch_forks();
  (void)watching;
  if (g_inherited.load()) return false;
  g_used.store(true);
  return true;
}

int max_concurrency() noexcept { return runtime_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace dazevizer::parallel
