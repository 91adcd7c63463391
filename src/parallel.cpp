#include "parallel.hpp"

#include <pthread.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace dazevizer::parallel {

namespace {

std::atomic<bool> g_used{false};       // work went to the runtime in this process or before its fork
std::atomic<bool> g_inherited{false};  // ... and this process is a child forked since
std::atomic<bool> g_failed{false};     // the runtime failed in this process (HandOver)

void in_child() { g_inherited.store(g_used.load()); }

// The runtime's own exit handler, in a child, takes over the bookkeeping it inherited: a lock that a
// thread of the parent held at the fork, or workers it counts and waits for, would keep the child from
// ever ending; and so can the bookkeeping a failed start left half made. Such a process ends here
// instead, with its buffered output written out, once the exit handlers registered after this one have
// run and before the runtime's (registered when it loaded).
void end_before_a_runtime_it_cannot_use(int status, void*) {
  if (!g_inherited.load() && !g_failed.load()) return;
  std::fflush(nullptr);
  ::_exit(status);
}

bool watch_forks() {
  const bool watching = ::pthread_atfork(nullptr, nullptr, &in_child) == 0;
  return ::on_exit(&end_before_a_runtime_it_cannot_use, nullptr) == 0 && watching;
}

// Installed while this code is loaded, before any thread can hand work to the runtime: a handler
// installed during a fork that is already under way would miss that child, and a one-time guard
// around the installation could be copied into a child held by a thread the child does not have.
const bool g_watching = watch_forks();

}  // namespace

bool runtime_usable() noexcept {
  if (g_inherited.load() || g_failed.load()) return false;
  g_used.store(true);
  return true;
}

void HandOver::give_up_the_runtime() {
  g_failed.store(true);
  throw std::bad_alloc();
}

int max_concurrency() noexcept { return runtime_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace dazevizer::parallel
