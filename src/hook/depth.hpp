// The per-thread hook depth: raised while a search runs a hook on this thread, which holds the memory
// table's read lock, so operations that take the write lock refuse to run there instead of deadlocking.
#pragma once

#include <cstddef>

#include "error.hpp"

namespace dazevizer::hook {

// The calling thread's depth; 0 outside hooks.
std::size_t depth() noexcept;

// The most searches that hooks may nest on one thread (a hook searching, its search's hook searching
// again, ...). Every level keeps the host interpreter's and the search's frames on that thread's
// stack, about 5 KiB; this many stay well inside the smallest stack a search runs on (a 2 MiB thread).
inline constexpr std::size_t kMaxNestedSearches = 64;

// Raises the calling thread's depth for its lifetime. Not movable: it must die on the thread it was made.
class DepthGuard {
 public:
  DepthGuard() noexcept;
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Invalid input "Hook 在检索读锁内禁止重入同一线程的数据库写操作" when called inside a hook, success otherwise.
Result<void> refuse_inside_hook();

// Invalid input when the calling thread already runs kMaxNestedSearches hooks, so a search started
// there would nest one level too deep; success otherwise.
Result<void> refuse_deep_nesting();

}  // namespace dazevizer::hook
