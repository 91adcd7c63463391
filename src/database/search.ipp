// The engine's search entries: pipeline searches with their lifecycle and fatigue lock, the exact
// search, clearing the fatigue state, and search handles with the batch search on them.
#include <utility>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "database/pipeline/driver.hpp"
#include "hook/depth.hpp"
#include "index/exact/exact.hpp"

namespace dazevizer::database {
namespace {

constexpr std::string_view kReaderFatigue = "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue";

// Refractory fatigue writes process-local state that a reader must not keep.
Result<void> refuse_reader_fatigue(bool read_only, const SearchConfig& config) {
  if (config.enable_refractory_fatigue && read_only) return fail(IlvarenError::invalid_input(std::string(kReaderFatigue)));
  return {};
}

// One pipeline search of `db` with its lifecycle registration and, for fatigue, the fatigue lock.
template <class T>
Result<pipeline::PipelineOutput> run_pipeline(Database<T>& db, std::optional<std::string_view> query_text,
                                              std::span<const T> query, const SearchConfig& config, HookContext& ctx,
                                              pipeline::PipelineLists lists) {
  const bool fatigue = config.enable_refractory_fatigue;
  DAZEVIZER_TRY_VOID(refuse_reader_fatigue(db.is_read_only(), config));
  DAZEVIZER_TRY(auto operation, db.enter_operation());
  std::optional<PoisonableMutex::Guard> fatigue_guard;
  if (fatigue) {
    // From a hook, this thread may already hold the fatigue lock: waiting would never end.
    DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
    fatigue_guard.emplace(lock_or_recover(*db.fatigue_lock()));
  }
  return pipeline::execute_pipeline_with_limit(db.memtable(), db.tarvik_builds(), db.memory_limit_bytes(), db.hook(),
                                               query_text, query, config, ctx, lists);
}

}  // namespace

template <class T>
Result<std::vector<SearchHit>> Database<T>::search_hybrid(std::optional<std::string_view> query_text,
                                                          std::span<const T> query, const SearchConfig& config) {
  HookContext ctx;
  DAZEVIZER_TRY(auto output, run_pipeline(*this, query_text, query, config, ctx, pipeline::PipelineLists::kFinalHits));
  return std::move(output.hits);
}

template <class T>
Result<GroupedHits> Database<T>::search_grouped(std::span<const T> query, const SearchConfig& config) {
  HookContext ctx;
  DAZEVIZER_TRY(auto output, run_pipeline(*this, std::nullopt, query, config, ctx, pipeline::PipelineLists::kAll));
  return GroupedHits{std::move(output.semantic_hits), std::move(output.graph_hits)};
}

template <class T>
Result<ContextHits> Database<T>::search_with_context(std::span<const T> query, const SearchConfig& config) {
  HookContext ctx;
  DAZEVIZER_TRY(auto output,
                run_pipeline(*this, std::nullopt, query, config, ctx, pipeline::PipelineLists::kFinalHits));
  return ContextHits{std::move(output.hits), std::move(ctx)};
}

template <class T>
Result<std::vector<SearchHit>> Database<T>::search_exact(std::span<const T> query, std::uint64_t top_k) {
  DAZEVIZER_TRY(auto operation, enter_operation());
  auto guard = read_or_recover(memtable_->lock);
  return index::exact::search(memtable_->table, query, top_k);
}

template <class T>
Result<void> Database<T>::clear_search_state() {
  DAZEVIZER_TRY_VOID(hook::refuse_inside_hook());
  auto fatigue_guard = lock_or_recover(*fatigue_lock_);
  auto guard = read_or_recover(memtable_->lock);
  memtable_->table.fatigue().clear();
  return {};
}

template <class T>
SearchHandle<T> Database<T>::search_handle() const {
  return SearchHandle<T>(memtable_, hook(), tarvik_builds_, lifecycle_, memory_limit_bytes());
}

template <class T>
Result<std::vector<std::vector<SearchHit>>> Database<T>::search_batch(std::span<const std::vector<T>> queries,
                                                                      const SearchConfig& config,
                                                                      std::uint64_t parallelism) {
  DAZEVIZER_TRY_VOID(refuse_reader_fatigue(is_read_only(), config));
  return search_handle().search_batch(queries, config, parallelism);
}

template <class T>
Result<void> Database<T>::check_batch_shape(const SearchConfig& config, std::uint64_t parallelism,
                                            std::uint64_t rows, std::uint64_t row_length) {
  DAZEVIZER_TRY_VOID(refuse_reader_fatigue(is_read_only(), config));
  return search_handle().check_batch_shape(config, parallelism, rows, row_length);
}

}  // namespace dazevizer::database
