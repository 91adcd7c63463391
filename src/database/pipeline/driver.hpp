// The search pipeline driver: one staged vector search over one database. Upkeep and a possible
// automatic index build first; then, under the table's read lock for the rest of the search: query
// checks, configuration sanitising, the pre-search hook, recall (a hook's custom recall, or keyword
// recall, vector recall, rank fusion and the residual query), seed aggregation, the post-recall hook,
// payload refresh, the pre-expansion hook, graph expansion, the re-rank hook, the payload filter,
// diversification or the cut, and the post-search hook. Each step records its figures in the search's
// HookContext.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "database/build_registry.hpp"
#include "error.hpp"
#include "hook/context.hpp"
#include "hook/depth.hpp"
#include "hook/hook.hpp"
#include "node.hpp"
#include "search_config.hpp"
#include "storage/shared.hpp"

namespace dazevizer::database::pipeline {

struct PipelineOutput {
  std::vector<SearchHit> hits;           // the final hits
  std::vector<SearchHit> semantic_hits;  // the refreshed seeds before graph expansion, cut to top_k
  std::vector<SearchHit> graph_hits;     // final candidates that graph expansion added, cut to top_k
};

// The lists of PipelineOutput a caller reads: all three, or the final hits alone (the seed and graph
// lists are then left empty, and nothing is spent on them).
enum class PipelineLists { kAll, kFinalHits };

// The one way into a hook: runs `call` with the calling thread's hook depth raised, so a write that the
// hook attempts on this thread is refused instead of waiting for the read lock this thread holds. The
// depth is restored however the call ends.
template <class Call>
decltype(auto) call_hook(Call&& call) {
  hook::DepthGuard depth;
  return std::forward<Call>(call)();
}

// Runs one search. The caller holds no lock of the table; `hook` is the installed one (null: none).
// `config` is read only: the driver sanitises its own copy, which hooks may change. Errors, in the order
// they can occur: InvalidInput when hooks on this thread already nest searches too deep
// (hook::refuse_deep_nesting); the automatic build's memory-limit InvalidInput; DimensionMismatch
// {dim, query length}; InvalidVector for a non-finite float query; the configuration errors (before and
// after the pre-search hook); the hook query's DimensionMismatch or InvalidVector (also when it
// overflows the element type); graph expansion's InvalidInput past its work budget. A hook's abort
// gives three empty lists. `lists` says which lists the caller reads.
// Thread-safe; runs on the calling thread.
template <class T>
Result<PipelineOutput> execute_pipeline_with_limit(const storage::TableHandle<T>& table,
                                                   const BuildRegistryHandle& tarvik_builds,
                                                   std::uint64_t memory_limit, const std::shared_ptr<SearchHook>& hook,
                                                   std::optional<std::string_view> query_text,
                                                   std::span<const T> query, const SearchConfig& config,
                                                   HookContext& ctx, PipelineLists lists = PipelineLists::kAll);

}  // namespace dazevizer::database::pipeline
