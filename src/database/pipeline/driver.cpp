#include "database/pipeline/driver.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "database/locks.hpp"
#include "database/pipeline/auto_build.hpp"
#include "database/pipeline/diversify.hpp"
#include "database/pipeline/exact_scan.hpp"
#include "database/pipeline/fusion.hpp"
#include "database/pipeline/recall.hpp"
#include "database/pipeline/residual.hpp"
#include "database/pipeline/sanitize.hpp"
#include "database/pipeline/seeds.hpp"
#include "graph/expansion.hpp"
#include "grow_safe_hash.hpp"
#include "numeric.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNonFiniteQuery = "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";
constexpr std::string_view kNonFiniteHookQuery =
    "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)";

HookDuration since(Clock::time_point start) { return HookDuration::from(Clock::now() - start); }

// Float element types must have finite components (u64 queries have no such test).
template <class T>
bool finite_query(std::span<const T> query) {
  if constexpr (std::same_as<T, std::uint64_t>) {
    return true;
  } else {
    return std::ranges::all_of(query, [](T x) { return std::isfinite(VectorType<T>::to_f32(x)); });
  }
}

void cut(std::vector<SearchHit>& hits, std::uint64_t count) {
  if (hits.size() > count) hits.resize(static_cast<std::size_t>(count));
}

std::vector<SearchHit> first_copies(const std::vector<SearchHit>& hits, std::uint64_t count) {
  const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(hits.size(), count));
  return {hits.begin(), hits.begin() + n};
}

// One search under the table's read lock, step by step.
template <class T>
class Search {
 public:
  // `hooked`: a hook is installed, so every stage's hits may be looked at and must carry their payloads.
  // Without one only the returned lists are seen, and they alone get payload copies, at the end.
  Search(const storage::MemTable<T>& table, SearchHook& hook, bool hooked, PipelineLists lists, SearchConfig config,
         HookContext& ctx)
      : table_(table),
        hook_(hook),
        payloads_(hooked ? SeedPayloads::kCopied : SeedPayloads::kDeferred),
        lists_(lists),
        config_(std::move(config)),
        ctx_(ctx) {}

  Result<PipelineOutput> run(std::optional<std::string_view> query_text, std::span<const T> query) {
    if (query.size() != table_.dim()) return fail(IlvarenError::dimension_mismatch(table_.dim(), query.size()));
    if (!finite_query(query)) return fail(IlvarenError::invalid_vector(std::string(kNonFiniteQuery)));
    DAZEVIZER_TRY_VOID(sanitize_config(config_, query.size()));
    std::vector<float> hook_query(query.size());
    VectorType<T>::to_f32(query, hook_query);
    pre_search(hook_query);
    if (ctx_.aborted) return PipelineOutput{};
    DAZEVIZER_TRY_VOID(sanitize_config(config_, query.size()));
    DAZEVIZER_TRY_VOID(validate_hooked_query(hook_query, query.size()));
    std::vector<T> converted;
    if constexpr (!std::same_as<T, float>) {
      if (changed_by_hook(query, hook_query)) {
        DAZEVIZER_TRY(converted, to_search_query(hook_query));
      }
    }
    const std::span<const T> search_query = search_query_of(query, hook_query, converted);
    record_table_figures();
    std::vector<SearchHit> seeds = recall_seeds(query_text, hook_query, search_query);
    timed_hook("hook_post_recall", [&] { hook_.on_post_recall(seeds, ctx_); });
    if (seeds.empty()) return PipelineOutput{};
    return expand_and_rank(refresh_payloads(seeds));
  }

 private:
  void pre_search(std::vector<float>& hook_query) {
    timed_hook("hook_pre_search", [&] { hook_.on_pre_search(hook_query, config_, ctx_); });
  }

  // Runs a hook call through call_hook and records its duration under `name`.
  template <class Call>
  decltype(auto) timed_hook(std::string_view name, Call&& call) {
    const auto start = Clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
      call_hook(std::forward<Call>(call));
      ctx_.record_timing(name, since(start));
    } else {
      auto result = call_hook(std::forward<Call>(call));
      ctx_.record_timing(name, since(start));
      return result;
    }
  }

  // The query the recall stages search with: the checked hook query itself on a 32-bit float table;
  // else the conversion of a query the hook changed, or the caller's own elements when it did not.
  static std::span<const T> search_query_of(std::span<const T> query, const std::vector<float>& hook_query,
                                            const std::vector<T>& converted) {
    if constexpr (std::same_as<T, float>) {
      return hook_query;
    } else {
      return converted.empty() ? query : std::span<const T>(converted);
    }
  }

  // Whether the hook query is no longer the query's own conversion, bit for bit. Converting an
  // untouched query back would cost a 64-bit query every bit below its 24 significant ones.
  static bool changed_by_hook(std::span<const T> query, std::span<const float> hook_query) {
    if (hook_query.size() != query.size()) return true;
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (bits(VectorType<T>::to_f32(query[i])) != bits(hook_query[i])) return true;
    }
    return false;
  }

  // The hook query in the element type. A 16-bit conversion can overflow a finite float to infinity,
  // which no recall could score: that is the hook query's fault.
  Result<std::vector<T>> to_search_query(std::span<const float> hook_query) const {
    std::vector<T> search_query(hook_query.size());
    VectorType<T>::from_f32(hook_query, search_query);
    if (!finite_query<T>(search_query)) return fail(IlvarenError::invalid_vector(std::string(kNonFiniteHookQuery)));
    return search_query;
  }

  void record_table_figures() {
    const std::uint64_t base = table_.vec_pool().base_count();
    const std::uint64_t mapped = saturating_mul(saturating_mul(base, table_.dim()), sizeof(T));
    ctx_.record_observation("estimated_heap_bytes", table_.estimated_memory_bytes());
    ctx_.record_observation("mmap_vector_bytes", mapped);
    ctx_.record_observation("node_count", table_.payloads().size());
  }

  std::vector<SearchHit> recall_seeds(std::optional<std::string_view> query_text, const std::vector<float>& hook_query,
                                      std::span<const T> search_query) {
    auto custom = timed_hook("hook_custom_recall", [&] { return hook_.on_custom_recall(hook_query, config_, ctx_); });
    FusedScores fused;
    RankedList dense;
    RankedList sparse;
    if (custom) {
      for (const SearchHit& hit : *custom) fused.try_emplace(hit.id, 0.0f).first->second += hit.score;
    } else {
      sparse = recall_text_ranked(table_, config_, query_text);
      recall_dense(search_query, dense);
      fuse_rankings_rrf(fused, dense, sparse, config_.text_boost);
      recall_residual(table_, config_, search_query, fused);
    }
    std::vector<SearchHit> seeds;
    aggregate_seeds(table_, config_, std::move(fused), seeds, payloads_);
    ctx_.record_count("dense_recall", dense.size());
    ctx_.record_count("sparse_recall", sparse.size());
    ctx_.record_count("fused_recall", seeds.size());
    return seeds;
  }

  void recall_dense(std::span<const T> search_query, RankedList& dense) {
    const auto start = Clock::now();
    recall_vector_ranked(table_, config_, search_query, dense);
    ctx_.record_timing("vector_recall", since(start));
    ctx_.record_observation("vector_route_tarvik", uses_tarvik(table_, config_) ? 1 : 0);
    ctx_.record_observation("vector_recall_candidates", dense.size());
    ctx_.record_observation("tarvik_ef_search", saturating_mul(8, candidate_count(config_)));
  }

  // The seeds of existing nodes, each with its payload as stored now (a hook may have forged one).
  // Unhooked seeds are fresh already: aggregated just now under this read lock, their payloads deferred.
  std::vector<SearchHit> refresh_payloads(std::vector<SearchHit>& seeds) const {
    if (payloads_ == SeedPayloads::kDeferred) return std::move(seeds);
    std::vector<SearchHit> refreshed;
    refreshed.reserve(seeds.size());
    for (const SearchHit& seed : seeds) {
      const auto entry = table_.payloads().find(seed.id);
      if (entry != table_.payloads().end()) refreshed.push_back(SearchHit{seed.id, seed.score, entry->second.get()});
    }
    return refreshed;
  }

  Result<PipelineOutput> expand_and_rank(std::vector<SearchHit> seeds) {
    timed_hook("hook_pre_graph_expand", [&] { hook_.on_pre_graph_expand(seeds, ctx_); });
    PipelineOutput out;
    GrowSafeHashSet<std::uint64_t> seed_ids;
    if (lists_ == PipelineLists::kAll) {
      out.semantic_hits = first_copies(seeds, config_.top_k);
      seed_ids.reserve(seeds.size());
      for (const SearchHit& seed : seeds) seed_ids.insert(seed.id);
    }
    DAZEVIZER_TRY(std::vector<SearchHit> expanded, expand(std::move(seeds)));
    if (auto reranked = timed_hook("hook_rerank", [&] { return hook_.on_rerank(expanded, ctx_); })) {
      expanded = std::move(*reranked);
    }
    ctx_.record_count("rerank", expanded.size());
    if (config_.payload_filter) {
      std::erase_if(expanded, [&](const SearchHit& hit) {
        return !matches_payload_filter(table_, config_.payload_filter, hit.id);
      });
    }
    for (const SearchHit& hit : expanded) {
      if (lists_ != PipelineLists::kAll || out.graph_hits.size() >= config_.top_k) break;
      if (!seed_ids.contains(hit.id)) out.graph_hits.push_back(hit);
    }
    out.hits = final_list(std::move(expanded));
    if (payloads_ == SeedPayloads::kDeferred) {
      for (auto* list : {&out.hits, &out.semantic_hits, &out.graph_hits}) attach_payloads(*list);
    }
    timed_hook("hook_post_search", [&] { hook_.on_post_search(out.hits, ctx_); });
    return out;
  }

  // Gives the hits whose payload was deferred (null) their stored payload; a copy of a stored null
  // changes nothing.
  void attach_payloads(std::vector<SearchHit>& hits) const {
    for (SearchHit& hit : hits) {
      if (!hit.payload->is_null()) continue;
      if (const storage::PayloadEntry* entry = table_.payload_of(hit.id)) hit.payload = entry->get();
    }
  }

  Result<std::vector<SearchHit>> expand(std::vector<SearchHit> seeds) {
    const auto start = Clock::now();
    auto expanded = graph::expand_graph_with_labels(table_, std::move(seeds), config_.expand_depth,
                                                    config_.enable_hub_dampening, config_.expand_max_frontier,
                                                    config_.teleport_alpha, config_.enable_refractory_fatigue,
                                                    config_.diffusion_bias, config_.expand_labels);
    ctx_.record_timing("graph_expand", since(start));
    return expanded;
  }

  // The diversified list when asked for and there is more than top_k to choose from, else the cut.
  std::vector<SearchHit> final_list(std::vector<SearchHit> expanded) const {
    if (config_.enable_advanced_pipeline && config_.enable_dpp && expanded.size() > config_.top_k) {
      if (auto diverse = apply_dpp(table_, config_.top_k, expanded, config_.dpp_quality_weight)) return *diverse;
    }
    cut(expanded, config_.top_k);
    return expanded;
  }

  const storage::MemTable<T>& table_;
  SearchHook& hook_;
  SeedPayloads payloads_;
  PipelineLists lists_;
  SearchConfig config_;
  HookContext& ctx_;
};

}  // namespace

template <class T>
Result<PipelineOutput> execute_pipeline_with_limit(const storage::TableHandle<T>& table,
                                                   const BuildRegistryHandle& tarvik_builds,
                                                   std::uint64_t memory_limit, const std::shared_ptr<SearchHook>& hook,
                                                   std::optional<std::string_view> query_text,
                                                   std::span<const T> query, const SearchConfig& config,
                                                   HookContext& ctx, PipelineLists lists) {
  DAZEVIZER_TRY_VOID(hook::refuse_deep_nesting());
  DAZEVIZER_TRY_VOID(prepare_table_for_search(table, tarvik_builds, memory_limit));
  NoopHook no_hook;
  auto guard = read_or_recover(table->lock);
  // The stock hook observes nothing, so it counts as none.
  const bool hooked = hook && dynamic_cast<const NoopHook*>(hook.get()) == nullptr;
  Search<T> search(table->table, hook ? *hook : static_cast<SearchHook&>(no_hook), hooked, lists, config, ctx);
  return search.run(query_text, query);
}

#define DAZEVIZER_DRIVER(T)                                                                                     \
  template Result<PipelineOutput> execute_pipeline_with_limit(                                                  \
      const storage::TableHandle<T>&, const BuildRegistryHandle&, std::uint64_t, const std::shared_ptr<SearchHook>&, \
      std::optional<std::string_view>, std::span<const T>, const SearchConfig&, HookContext&, PipelineLists);
DAZEVIZER_DRIVER(f16)
DAZEVIZER_DRIVER(float)
DAZEVIZER_DRIVER(std::uint64_t)
#undef DAZEVIZER_DRIVER

}  // namespace dazevizer::database::pipeline
