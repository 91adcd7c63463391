#include "parallel.hpp"

#include <pthread.h>
#include <tbb/task_arena.h>

#include <atomic>

namespace dazevizer::parallel {

namespace {

std::atomic<bool> g_used{false};       // work went to the runtime in this process or before its fork
std::atomic<bool> g_inherited{false};  // ... and this process is a child forked since

void in_child() { g_inherited.store(g_used.load()); }

}  // namespace

bool runtime_usable() noexcept {
  // Installed at the first call, before any work reaches the runtime.
  static const bool watching = ::pthread_atfork(nullptr, nullptr, &in_child) == 0;
  (void)watching;
  if (g_inherited.load()) return false;
  g_used.store(true);
  return true;
}

int max_concurrency() noexcept { return runtime_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace dazevizer::parallel
