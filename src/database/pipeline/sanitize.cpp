/*
 * Checks and normalises a search config before a search, and checks a query that a hook has
 * rewritten. sanitize_config fails on the first non-finite field in a fixed order, or on a
 * diffusion bias of the wrong length or with non-finite values, before it changes anything. It
 * then derives recall_k and rerank_k from top_k and clamps four fields into range.
 * validate_hooked_query applies the same length and finiteness rules to the query.
 */
#include "database/pipeline/sanitize.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string_view>
#include <utility>

#include "numeric.hpp"

namespace dazevizer::database::pipeline {
namespace {

bool all_finite(std::span<const float> values) noexcept {
  return std::ranges::all_of(values, [](float x) { return std::isfinite(x); });
}

// The finiteness checks, in the order in which the first failure is reported.
Result<void> check_finite_fields(const SearchConfig& config) {
  // The array order is the reporting order: only the first non-finite field is named in the error.
  const std::pair<std::string_view, float> fields[] = {
      {"min_score", config.min_score},           {"fista_lambda", config.fista_lambda},
      {"teleport_alpha", config.teleport_alpha}, {"dpp_quality_weight", config.dpp_quality_weight},
      {"fista_threshold", config.fista_threshold}, {"text_boost", config.text_boost},
      {"bm25_k1", config.bm25_k1},               {"bm25_b", config.bm25_b},
  };
  for (const auto& [name, value] : fields) {
    if (!std::isfinite(value)) {
      return fail(IlvarenError::invalid_input(fmt::format("检索配置 {} 必须是有限数值 (Search config {} must be finite)", name, name)));
    }
  }
  return {};
}

Result<void> check_bias(const SearchConfig& config, std::uint64_t dim) {
  // A config without a bias passes; a bias that is present must match the table's dimension
  // exactly.
  if (!config.diffusion_bias) return {};
  const auto& bias = *config.diffusion_bias;
  if (bias.size() != dim) return fail(IlvarenError::dimension_mismatch(dim, bias.size()));
  if (!all_finite(bias)) {
    return fail(IlvarenError::invalid_vector("扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)"));
  }
  return {};
}

float clamp_to(float value, float low, float high) noexcept { return std::min(std::max(value, low), high); }

}  // namespace

Result<void> sanitize_config(SearchConfig& config, std::uint64_t dim) {
  // Both checks run before any field is written, so a failed call leaves the config as it was.
  DAZEVIZER_TRY_VOID(check_finite_fields(config));
  DAZEVIZER_TRY_VOID(check_bias(config, dim));
  // A top_k of 0 becomes 1.
  config.top_k = std::max<std::uint64_t>(config.top_k, 1);
  // For example, top_k 10 with recall_k 0 gives max(80, 64) = 80, and top_k 5 gives 64. A recall_k
  // of 3 with top_k 10 is raised to 10.
  config.recall_k = config.recall_k != 0 ? std::max(config.recall_k, config.top_k)
                                         : std::max<std::uint64_t>(saturating_mul(8, config.top_k), 64);
  const std::uint64_t rerank = config.rerank_k != 0 ? std::max(config.rerank_k, config.top_k)
                                                    : std::max<std::uint64_t>(saturating_mul(4, config.top_k), 32);
  // rerank_k never exceeds recall_k. For example, top_k 10 gives a default of 40, which stays 40
  // under a recall_k of 80; a requested rerank_k of 100 is cut to 80.
  config.rerank_k = std::min<std::uint64_t>(rerank, config.recall_k);
  config.teleport_alpha = clamp_to(config.teleport_alpha, 0.0f, 1.0f);
  config.fista_lambda = clamp_to(config.fista_lambda, 1e-5f, 100.0f);
  // The threshold is already finite here, so this only raises a negative one to 0.
  config.fista_threshold = clamp_to(config.fista_threshold, 0.0f, std::numeric_limits<float>::max());
  config.dpp_quality_weight = clamp_to(config.dpp_quality_weight, 0.0f, 10.0f);
  return {};
}

Result<void> validate_hooked_query(std::span<const float> query, std::uint64_t dim) {
  // The query must have exactly the table's dimension; a shorter or longer one is rejected, not
  // truncated.
  if (query.size() != dim) return fail(IlvarenError::dimension_mismatch(dim, query.size()));
  if (!all_finite(query)) {
    return fail(IlvarenError::invalid_vector(
        "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)"));
  }
  return {};
}

}  // namespace dazevizer::database::pipeline
