// The options of one search. A plain value: copying it copies the filter tree and the lists, so the
// pipeline can normalise its own copy without touching the caller's record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.hpp"

namespace dazevizer {

struct SearchConfig {
  std::optional<std::vector<std::string>> expand_labels;  // labels graph expansion may follow; absent: all
  std::optional<std::vector<float>> diffusion_bias;        // direction gating expansion targets
  std::optional<Filter> payload_filter;                    // every returned hit satisfies it
  std::size_t top_k = 0;                                   // hits returned
  std::size_t recall_k = 0;                                // candidates per recall route; 0: derived
  std::size_t rerank_k = 0;                                // seeds kept after fusion; 0: derived
  std::size_t expand_depth = 0;                            // graph-expansion steps
  std::size_t expand_max_frontier = 0;                     // frontier cap per step; 0: none
  float min_score = 0.0f;                                  // hits below are dropped
  float teleport_alpha = 0.0f;                             // restart share of graph expansion
  float fista_lambda = 0.0f;                               // sparsity weight of the residual solver
  float fista_threshold = 0.0f;                            // residual norm that triggers the residual query
  float dpp_quality_weight = 0.0f;                         // quality exponent of diversification
  float text_boost = 0.0f;                                 // keyword ranking weight in fusion
  float bm25_k1 = 0.0f;                                    // BM25 term-frequency saturation
  float bm25_b = 0.0f;                                     // BM25 length normalisation
  bool enable_advanced_pipeline = false;                   // allows residual query and diversification
  bool enable_sparse_residual = false;
  bool enable_dpp = false;
  bool enable_refractory_fatigue = false;
  bool enable_hub_dampening = false;
  bool force_brute_force = false;                          // exact scan even when the index exists
  bool enable_text_hybrid_search = false;                  // keyword recall fused with vector ranking
};

// The residual, diversification and keyword-ranking constants the search methods start from; the
// caller sets the sizes, depth, threshold and switches of its own search.
inline SearchConfig stock_search_config() {
  SearchConfig config;
  config.fista_lambda = 0.1f;
  config.fista_threshold = 0.3f;
  config.dpp_quality_weight = 1.0f;
  config.text_boost = 1.5f;
  config.bm25_k1 = 1.2f;
  config.bm25_b = 0.75f;
  return config;
}

}  // namespace dazevizer
