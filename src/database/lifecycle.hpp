// The operation lifecycle of one database: running operations register and are counted, close
// refuses new ones and waits until the running ones have ended. Shared by the database, its search
// handles and every live OperationGuard, so an operation may outlive the database object.
// Every wait here may be entered without the interpreter lock: nothing calls back into a host.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "lock.hpp"

namespace dazevizer::database {

enum class LifecyclePhase : std::uint8_t { Open = 0, Closing = 1, Closed = 2 };

struct LifecycleState {
  std::size_t active_operations = 0;  // live OperationGuards
  LifecyclePhase state = LifecyclePhase::Open;
};

// The state behind its mutex, and the condition variable close waits on.
struct Lifecycle {
  PoisonableMutex mutex;
  std::condition_variable changed;
  LifecycleState state;
};

using LifecycleHandle = std::shared_ptr<Lifecycle>;

// The token of one running operation; the operation ends when it is destroyed. Move-only.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

 private:
  friend Result<OperationGuard> enter_operation(const LifecycleHandle& lifecycle);
  explicit OperationGuard(LifecycleHandle lifecycle) noexcept : lifecycle_(std::move(lifecycle)) {}
  LifecycleHandle lifecycle_;  // empty once moved from
};

LifecycleHandle new_lifecycle();

// Registers an operation. Errors: DatabaseClosed once close has begun, InvalidInput
// "数据库活动操作计数溢出" when the count is at its largest value. Thread-safe.
Result<OperationGuard> enter_operation(const LifecycleHandle& lifecycle);

// Open -> Closing; DatabaseClosed when close is under way or done.
Result<void> begin_close(Lifecycle& lifecycle);
// Blocks until no operation is running.
void wait_for_operations(Lifecycle& lifecycle);
// Closing -> Open after a failed close, or Closing -> Closed; wakes every waiter.
void end_close(Lifecycle& lifecycle, LifecyclePhase to);

LifecyclePhase phase(Lifecycle& lifecycle);

}  // namespace dazevizer::database
