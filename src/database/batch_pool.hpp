// The batch-search pool: one process-wide arena of worker threads, one per processor this process may
// use (its affinity, as the worker library counts it when it starts) and at most 64,
// created when the first batch of two or more queries needs it and never shut down. Every database of
// the process shares it. A child forked from a process that had used oneTBB never makes or uses one: its
// batches run on the calling thread (parallel.hpp). Workers appear in logs as "dazevizer-query-{index}";
// their OS thread names are shortened to fit Linux's 15 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <absl/functional/function_ref.h>

#include "error.hpp"

namespace dazevizer::database {

// The pool never has more threads than this.
inline constexpr std::size_t kMaxBatchThreads = 64;

class BatchPool {
 public:
  explicit BatchPool(std::size_t threads);
  ~BatchPool();
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  std::size_t threads() const noexcept;

  // Runs chunk(0) .. chunk(count - 1) on the pool and returns once all have finished. The calling
  // thread helps; on a worker of this pool (a nested batch) it runs chunks itself instead of blocking.
  // Each chunk runs isolated: a thread waiting inside one never picks up another batch's chunk.
  // An exception of a chunk is rethrown here after the others have finished.
  void run_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk);

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
};

// The pool, created on first use by one caller while concurrent first callers wait for it.
// Errors: InvalidInput "创建批量查询线程池失败: {}" with the text of the failure that prevented
// building it; the build is never tried again in this process. Throws std::bad_alloc, leaving the
// pool to be built by a later call, when the build runs out of memory.
Result<BatchPool*> batch_search_pool();

// Runs chunk(0) .. chunk(count - 1) as BatchPool::run_chunks on the pool, or one after another on the
// calling thread in a process that cannot use the pool's runtime. Errors: those of batch_search_pool.
// Throws std::bad_alloc when the runtime fails to build the pool or to start its threads; from then on
// this process runs its batches on the calling thread (parallel::HandOver).
Result<void> run_batch_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk);

// Whether the pool (or its failure) exists yet in this process.
bool batch_search_pool_created() noexcept;

// The pool's size: the processors this process may use, capped at 64. An arena asking for more
// workers than the runtime may run would have the worker library warn on stderr.
std::size_t batch_pool_size() noexcept;

// Processors available to this process (its affinity), 1 when the count cannot be read.
std::size_t available_processors() noexcept;

// "dazevizer-query-{index}", the worker's name in logs, and the shortened OS thread name.
std::string batch_worker_name(std::size_t index);
std::string batch_worker_os_name(std::size_t index);

}  // namespace dazevizer::database
