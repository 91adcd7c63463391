/*
 * Counts the running operations of one database under its mutex and moves it from Open to Closing
 * to Closed or back to Open. enter_operation admits an operation only while Open and returns a
 * guard whose destruction lowers the count. Closing runs begin_close, then wait_for_operations
 * until the count is zero, then end_close. Waiters sleep on the condition variable and are woken
 * when the count reaches zero or the phase changes.
 */
#include "database/lifecycle.hpp"

#include <limits>

#include "database/locks.hpp"

namespace dazevizer::database {

OperationGuard::~OperationGuard() {
  if (!lifecycle_) return;
  auto guard = lock_or_recover(lifecycle_->mutex);
  std::size_t& active = lifecycle_->state.active_operations;
  const std::size_t before = active;
  // A count already at zero is left there rather than wrapping.
  if (active > 0) --active;
  guard.unlock();
  // Notifies after unlocking, and only when this guard was the last one (before 1 gives 0), since
  // only then can the wait predicate become true.
  if (before <= 1) lifecycle_->changed.notify_all();
}

LifecycleHandle new_lifecycle() { return std::make_shared<Lifecycle>(); }

Result<OperationGuard> enter_operation(const LifecycleHandle& lifecycle) {
  auto guard = lock_or_recover(lifecycle->mutex);
  LifecycleState& state = lifecycle->state;
  if (state.state != LifecyclePhase::Open) return fail(IlvarenError::database_closed());
  // Checked before the increment, so the count never wraps to zero while operations are live.
  if (state.active_operations == std::numeric_limits<std::size_t>::max()) {
    return fail(IlvarenError::invalid_input("数据库活动操作计数溢出"));
  }
  ++state.active_operations;
  return OperationGuard(lifecycle);
}

Result<void> begin_close(Lifecycle& lifecycle) {
  auto guard = lock_or_recover(lifecycle.mutex);
  if (lifecycle.state.state != LifecyclePhase::Open) return fail(IlvarenError::database_closed());
  lifecycle.state.state = LifecyclePhase::Closing;
  return {};
}

void wait_for_operations(Lifecycle& lifecycle) {
  auto guard = lock_or_recover(lifecycle.mutex);
  // The predicate is rechecked on every wake, so spurious or unrelated notifications do not end
  // the wait.
  guard.wait(lifecycle.changed, [&] { return lifecycle.state.active_operations == 0; });
}

void end_close(Lifecycle& lifecycle, LifecyclePhase to) {
  {
    auto guard = lock_or_recover(lifecycle.mutex);
    lifecycle.state.state = to;
  }
  lifecycle.changed.notify_all();
}

LifecyclePhase phase(Lifecycle& lifecycle) {
  auto guard = lock_or_recover(lifecycle.mutex);
  return lifecycle.state.state;
}

}  // namespace dazevizer::database
