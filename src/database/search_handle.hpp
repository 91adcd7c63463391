// SearchHandle: a detached view of a database that carries exactly what a search needs (the table,
// the hook installed when it was made, the index-build registry, the lifecycle and the memory limit).
// Batch searches run on it, so their workers never touch the engine object. It can search but not
// write, flush or run a refractory-fatigue search. Every member is safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "database/build_registry.hpp"
#include "database/lifecycle.hpp"
#include "error.hpp"
#include "hook/context.hpp"
#include "hook/hook.hpp"
#include "node.hpp"
#include "search_config.hpp"
#include "storage/shared.hpp"

namespace dazevizer::database {

// The largest `parallelism` a batch search accepts.
inline constexpr std::uint64_t kMaxBatchParallelism = 64;

// What Database::search_grouped returns: the seeds before graph expansion and the hits it added.
struct GroupedHits {
  std::vector<SearchHit> semantic_hits;
  std::vector<SearchHit> graph_hits;
};

// What Database::search_with_context returns: the final hits and the context the search filled.
struct ContextHits {
  std::vector<SearchHit> hits;
  HookContext context;
};

template <class T>
class SearchHandle {
 public:
  SearchHandle(storage::TableHandle<T> memtable, std::shared_ptr<SearchHook> hook, BuildRegistryHandle tarvik_builds,
               LifecycleHandle lifecycle, std::uint64_t memory_limit_bytes) noexcept;
  SearchHandle(SearchHandle&&) noexcept = default;
  SearchHandle& operator=(SearchHandle&&) noexcept = default;
  SearchHandle(const SearchHandle&) = delete;
  SearchHandle& operator=(const SearchHandle&) = delete;
  // Gives up the shares in field order: table, hook, registry, lifecycle.
  ~SearchHandle();

  // Registers an operation with the database's lifecycle (close waits for it). Errors: DatabaseClosed,
  // the lifecycle's count overflow.
  Result<OperationGuard> enter_operation() const;

  // One hit list per query, in query order: each what a pipeline search of that query with no text
  // gives. The first query runs on the calling thread, the rest in consecutive chunks on the
  // process-wide batch pool (parallelism 0: one worker per available processor). Checks, in order:
  // DatabaseClosed; InvalidInput for refractory fatigue, top_k 0, parallelism above 64; then every
  // query's length (DimensionMismatch) and, for float types, finiteness (InvalidVector), before any
  // search runs. A failing search fails the whole batch with the first error recorded; no partial result.
  Result<std::vector<std::vector<SearchHit>>> search_batch(std::span<const std::vector<T>> queries,
                                                           const SearchConfig& config,
                                                           std::uint64_t parallelism) const;

  // The checks search_batch makes before its first search, for a batch of `rows` queries that all
  // hold `row_length` elements, so that a caller can refuse such a batch before building its queries:
  // DatabaseClosed; InvalidInput for refractory fatigue, top_k 0, parallelism above 64; then, when
  // `rows` is not 0, DimensionMismatch unless `row_length` is the dimension.
  Result<void> check_batch_shape(const SearchConfig& config, std::uint64_t parallelism, std::uint64_t rows,
                                 std::uint64_t row_length) const;

  // One pipeline search with no query text and a fresh context: the final hits.
  Result<std::vector<SearchHit>> search_one(std::span<const T> query, const SearchConfig& config) const;

  const storage::TableHandle<T>& memtable() const noexcept { return memtable_; }
  const std::shared_ptr<SearchHook>& hook() const noexcept { return hook_; }
  std::uint64_t memory_limit_bytes() const noexcept { return memory_limit_bytes_; }

 private:
  // Registers the batch's operation after the checks of its settings (fatigue, top_k, parallelism).
  Result<OperationGuard> enter_batch(const SearchConfig& config, std::uint64_t parallelism) const;
  // The table's dimension, read under its read lock.
  std::uint64_t dim() const;
  // The checks every query passes before any search: length, then float finiteness.
  Result<void> check_queries(std::span<const std::vector<T>> queries) const;

  storage::TableHandle<T> memtable_;
  std::shared_ptr<SearchHook> hook_;
  BuildRegistryHandle tarvik_builds_;
  LifecycleHandle lifecycle_;
  std::uint64_t memory_limit_bytes_;
};

extern template class SearchHandle<f16>;
extern template class SearchHandle<float>;
extern template class SearchHandle<std::uint64_t>;

}  // namespace dazevizer::database
