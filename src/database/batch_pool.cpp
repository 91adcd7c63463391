#include "database/batch_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>

#include "database/locks.hpp"
#include "exception_state.hpp"
#include "log.hpp"
#include "parallel.hpp"

namespace dazevizer::database {
namespace {

// Linux keeps 15 bytes of a thread's name plus the terminator.
constexpr std::size_t kOsNameBytes = 15;

// Names each worker thread when it joins the pool's arena. TBB workers may serve other arenas too, so
// a worker gets its name back when it leaves.
class WorkerNamer final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~WorkerNamer() override { observe(false); }

  // Runs on the worker outside any task, where an exception would end the process: a worker that
  // cannot be named for want of memory works unnamed.
  void on_scheduler_entry(bool is_worker) override {
    make_exception_state();
    if (!is_worker) return;
    const int index = tbb::this_task_arena::current_thread_index();
    if (index < 0) return;
    try {
      name(static_cast<std::size_t>(index));
    } catch (const std::bad_alloc&) {
    }
  }

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker || !saved_name()) return;
    pthread_setname_np(pthread_self(), saved_name()->c_str());
    saved_name().reset();
  }

 private:
  static void name(std::size_t index) {
    char previous[kOsNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), previous, sizeof previous) == 0) saved_name() = previous;
    pthread_setname_np(pthread_self(), batch_worker_os_name(index).c_str());
    log::debug(kDatabaseTarget, "批量查询工作线程 {} 已启动 (Batch query worker {} started)", batch_worker_name(index),
               batch_worker_name(index));
  }

  static std::optional<std::string>& saved_name() {
    thread_local std::optional<std::string> name;
    return name;
  }
};

// The process-wide value: the pool, or the text of the failure that prevented building it.
struct PoolSlot {
  std::unique_ptr<BatchPool> pool;
  std::string error;
};

std::once_flag g_pool_once;
std::atomic<PoolSlot*> g_pool_slot{nullptr};

// The slot is never destroyed: the pool lives until the process ends, and tearing down the arena in
// the exit sequence would race with workers that another library's exit handler may still be using.
// Running out of memory is no lasting failure: std::bad_alloc leaves the slot unbuilt, so a later
// call, once memory is back, builds it.
PoolSlot* build_pool_slot() {
  auto slot = std::make_unique<PoolSlot>();
  try {
    slot->pool = std::make_unique<BatchPool>(batch_pool_size());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    slot->error = e.what();
  }
  return slot.release();
}

}  // namespace

struct BatchPool::Arena {
  explicit Arena(std::size_t threads)
      // One slot is kept for the thread that hands in a batch: it helps while it waits.
      : arena(static_cast<int>(threads), 1), namer((arena.initialize(), arena)) {}
  tbb::task_arena arena;
  WorkerNamer namer;
};

BatchPool::BatchPool(std::size_t threads) : arena_(std::make_unique<Arena>(std::max<std::size_t>(threads, 1))) {}

BatchPool::~BatchPool() = default;

std::size_t BatchPool::threads() const noexcept { return static_cast<std::size_t>(arena_->arena.max_concurrency()); }

void BatchPool::run_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk) {
  // On a worker of this arena execute runs in place, so a nested batch's wait runs its own chunks. A
  // loop rather than a task group: a group whose run() fails to allocate its task has counted that task
  // already, and its teardown waits for it for ever.
  arena_->arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& chunks) {
          for (std::size_t i = chunks.begin(); i != chunks.end(); ++i) {
            tbb::this_task_arena::isolate([&] { chunk(i); });
          }
        },
        tbb::simple_partitioner{});
  });
}

Result<BatchPool*> batch_search_pool() {
  std::call_once(g_pool_once, [] { g_pool_slot.store(build_pool_slot(), std::memory_order_release); });
  PoolSlot* slot = g_pool_slot.load(std::memory_order_acquire);
  if (slot->pool) return slot->pool.get();
  return fail(IlvarenError::invalid_input("创建批量查询线程池失败: " + slot->error));
}

Result<void> run_batch_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk) {
  if (!parallel::runtime_usable()) {
    for (std::size_t i = 0; i < count; ++i) chunk(i);
    return {};
  }
  // Building the pool starts the runtime too: a failure there is the runtime's.
  parallel::HandOver hand_over;
  Result<BatchPool*> pool{nullptr};
  hand_over([&] { pool = batch_search_pool(); });
  if (!pool) return fail(std::move(pool.error()));
  hand_over([&] { (*pool)->run_chunks(count, [&](std::size_t i) { hand_over.piece([&] { chunk(i); }); }); });
  return {};
}

bool batch_search_pool_created() noexcept { return g_pool_slot.load(std::memory_order_acquire) != nullptr; }

std::size_t batch_pool_size() noexcept {
  return std::min<std::size_t>(static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1)),
                               kMaxBatchThreads);
}

std::size_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

std::string batch_worker_name(std::size_t index) { return fmt::format("dazevizer-query-{}", index); }

std::string batch_worker_os_name(std::size_t index) {
  std::string name = fmt::format("dazevizer-q-{}", index);
  if (name.size() > kOsNameBytes) name.resize(kOsNameBytes);
  return name;
}

}  // namespace dazevizer::database
