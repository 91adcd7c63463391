/*
 * Tracks per-thread hook depth through DepthGuard and refuses writes inside hooks or searches
 * nested too deeply.
 */
#include "hook/depth.hpp"

#include <fmt/format.h>

namespace dazevizer::hook {

namespace {

thread_local std::size_t t_depth = 0;

}  // namespace

std::size_t depth() noexcept { return t_depth; }

DepthGuard::DepthGuard() noexcept { ++t_depth; }

DepthGuard::~DepthGuard() {
  // Guards against wrapping below zero.
  if (t_depth > 0) --t_depth;
}

Result<void> refuse_inside_hook() {
  if (t_depth > 0) return fail(IlvarenError::invalid_input("Hook 在检索读锁内禁止重入同一线程的数据库写操作"));
  return {};
}

Result<void> refuse_deep_nesting() {
  // With the limit at 64, depths 0 to 63 pass; depth 64 refuses.
  if (t_depth < kMaxNestedSearches) return {};
  return fail(IlvarenError::invalid_input(fmt::format(
      "Hook 内嵌套的检索超过 {0} 层 (searches nested inside hooks exceed {0} levels on one thread)", kMaxNestedSearches)));
}

}  // namespace dazevizer::hook
