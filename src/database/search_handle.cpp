/*
 * Runs searches on a detached handle. search_one runs one pipeline search with a fresh context.
 * search_batch checks the settings and every query up front, runs the first query on the calling
 * thread and hands the rest to pool workers, which claim small ranges from a shared counter. Each
 * result lands at its query's index, and the first error recorded by any worker fails the whole
 * batch.
 */
#include "database/search_handle.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "database/locks.hpp"
#include "database/pipeline/driver.hpp"
#include "parallel.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database {
namespace {

// The first error any chunk of a batch recorded; once set, chunks not yet started are skipped.
class FirstError {
 public:
  // A lock-free check that workers poll between takes; the acquire pairs with the release in
  // record.
  bool set() const noexcept { return failed_.load(std::memory_order_acquire); }
  void record(IlvarenError error) {
    std::lock_guard lock(mutex_);
    // Later errors are dropped under the mutex, so the batch reports the first one recorded.
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }
  // Valid only after set() is true; it moves the error out, so it is called once.
  IlvarenError take() { return std::move(*error_); }

 private:
  std::mutex mutex_;
  std::optional<IlvarenError> error_;
  std::atomic<bool> failed_{false};
};

// Queries a batch worker takes at a time: few, so the workers finish together.
constexpr std::uint64_t kQueriesPerTake = 4;

// Workers for the queries after the first: the wanted number (0: the available processors), at most
// one per query, at least one.
std::uint64_t worker_count(std::uint64_t parallelism, std::uint64_t remaining) {
  // Example: parallelism 0 on 8 processors with 3 remaining queries gives 3 workers; parallelism 2
  // with 10 remaining gives 2.
  const std::uint64_t wanted = parallelism != 0 ? parallelism : parallel::counted_processors();
  return std::max<std::uint64_t>(std::min(wanted, remaining), 1);
}

}  // namespace

template <class T>
SearchHandle<T>::SearchHandle(storage::TableHandle<T> memtable, std::shared_ptr<SearchHook> hook,
                              BuildRegistryHandle tarvik_builds, LifecycleHandle lifecycle,
                              std::uint64_t memory_limit_bytes) noexcept
    : memtable_(std::move(memtable)),
      hook_(std::move(hook)),
      tarvik_builds_(std::move(tarvik_builds)),
      lifecycle_(std::move(lifecycle)),
      memory_limit_bytes_(memory_limit_bytes) {}

// Resetting in this order releases the table first; implicit member destruction would run in
// reverse declaration order, with the lifecycle first.
template <class T>
SearchHandle<T>::~SearchHandle() {
  memtable_.reset();
  hook_.reset();
  tarvik_builds_.reset();
  lifecycle_.reset();
}

template <class T>
Result<OperationGuard> SearchHandle<T>::enter_operation() const {
  return database::enter_operation(lifecycle_);
}

template <class T>
Result<std::vector<SearchHit>> SearchHandle<T>::search_one(std::span<const T> query, const SearchConfig& config) const {
  // Each call gets a new context, so concurrent batch searches share no hook state through it.
  HookContext ctx;
  DAZEVIZER_TRY(auto output, pipeline::execute_pipeline_with_limit(memtable_, tarvik_builds_, memory_limit_bytes_,
                                                                    hook_, std::nullopt, query, config, ctx,
                                                                    pipeline::PipelineLists::kFinalHits));
  return std::move(output.hits);
}

template <class T>
std::uint64_t SearchHandle<T>::dim() const {
  auto guard = read_or_recover(memtable_->lock);
  return memtable_->table.dim();
}

template <class T>
Result<void> SearchHandle<T>::check_queries(std::span<const std::vector<T>> queries) const {
  const std::uint64_t dim = this->dim();
  for (const std::vector<T>& query : queries) {
    if (query.size() != dim) return fail(IlvarenError::dimension_mismatch(dim, query.size()));
    if constexpr (!std::same_as<T, std::uint64_t>) {
      // Values are converted to f32 before isfinite so that f16 is checked too; u64 queries skip
      // this check.
      if (!std::ranges::all_of(query, [](T x) { return std::isfinite(VectorType<T>::to_f32(x)); })) {
        return fail(IlvarenError::invalid_vector("查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"));
      }
    }
  }
  return {};
}

template <class T>
Result<OperationGuard> SearchHandle<T>::enter_batch(const SearchConfig& config, std::uint64_t parallelism) const {
  // The operation is entered before the setting checks, so a closed database is reported ahead of
  // bad settings.
  DAZEVIZER_TRY(auto operation, enter_operation());
  if (config.enable_refractory_fatigue) {
    return fail(IlvarenError::invalid_input("批量并行查询不支持 enable_refractory_fatigue"));
  }
  if (config.top_k == 0) return fail(IlvarenError::invalid_input("批量查询 top_k 必须大于 0"));
  if (parallelism > kMaxBatchParallelism) return fail(IlvarenError::invalid_input("批量查询 parallelism 不得超过 64"));
  return operation;
}

template <class T>
Result<void> SearchHandle<T>::check_batch_shape(const SearchConfig& config, std::uint64_t parallelism,
                                                std::uint64_t rows, std::uint64_t row_length) const {
  DAZEVIZER_TRY(auto operation, enter_batch(config, parallelism));
  // An empty batch skips the dimension read, so any row_length passes.
  if (rows == 0) return {};
  const std::uint64_t dim = this->dim();
  if (row_length != dim) return fail(IlvarenError::dimension_mismatch(dim, row_length));
  return {};
}

template <class T>
Result<std::vector<std::vector<SearchHit>>> SearchHandle<T>::search_batch(std::span<const std::vector<T>> queries,
                                                                          const SearchConfig& config,
                                                                          std::uint64_t parallelism) const {
  DAZEVIZER_TRY(auto operation, enter_batch(config, parallelism));
  std::vector<std::vector<SearchHit>> results;
  if (queries.empty()) return results;
  DAZEVIZER_TRY_VOID(check_queries(queries));
  results.reserve(queries.size());
  // A failure on the first query returns before any worker starts.
  DAZEVIZER_TRY(auto first, search_one(queries.front(), config));
  results.push_back(std::move(first));
  if (queries.size() == 1) return results;

  const std::uint64_t remaining = queries.size() - 1;
  const std::uint64_t workers = worker_count(parallelism, remaining);
  // The vector is sized up front so that each worker writes only its own slots and no lock guards
  // results.
  results.resize(queries.size());
  FirstError first_error;
  // Each worker takes the next few queries until none is left, so a worker slowed by other work on
  // its processor (or a parallelism above the processors) delays only the queries it holds.
  std::atomic<std::uint64_t> next_query{1};
  parallel::run_chunks(static_cast<std::size_t>(workers), [&](std::size_t) {
    while (!first_error.set()) {
      // Example with 10 queries: takes begin at 1, 5, 9 and 13, covering [1,5), [5,9) and [9,10);
      // the take at 13 ends that worker. Relaxed order is enough because the counter only splits
      // indices.
      const std::uint64_t begin = next_query.fetch_add(kQueriesPerTake, std::memory_order_relaxed);
      if (begin >= queries.size()) return;
      const std::uint64_t end = std::min<std::uint64_t>(begin + kQueriesPerTake, queries.size());
      for (std::uint64_t i = begin; i < end; ++i) {
        auto hits = search_one(queries[i], config);
        // This worker stops at once; the others finish their current take and stop at their next
        // check of first_error.
        if (!hits) return first_error.record(std::move(hits.error()));
        results[i] = std::move(*hits);
      }
    }
  });
  if (first_error.set()) return fail(first_error.take());
  return results;
}

// Explicit instantiations for f16, float and u64, matching the extern declarations in the header.
template class SearchHandle<f16>;
template class SearchHandle<float>;
template class SearchHandle<std::uint64_t>;

}  // namespace dazevizer::database
