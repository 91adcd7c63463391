// The two guards of the search pipeline: the options of one search checked and normalised, and the
// query that the pre-search hook may have replaced checked again.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "search_config.hpp"

namespace dazevizer::database::pipeline {

// Refuses non-finite numbers and a malformed diffusion bias, then fills in the derived candidate sizes
// (top_k >= 1, recall_k >= top_k, top_k <= rerank_k <= recall_k; products saturate) and clamps the
// tuning values into their ranges. Every check precedes every change, so a refused configuration is
// left as it was; sanitising twice changes nothing more. `dim` is the query length.
// Errors: InvalidInput naming the first non-finite field, DimensionMismatch {dim, bias length},
// InvalidVector for a bias component that is not finite.
Result<void> sanitize_config(SearchConfig& config, std::uint64_t dim);

// The hook query must have `dim` components (DimensionMismatch), all finite (InvalidVector).
Result<void> validate_hooked_query(std::span<const float> query, std::uint64_t dim);

}  // namespace dazevizer::database::pipeline
