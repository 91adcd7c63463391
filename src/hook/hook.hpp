// The interface a search calls at six points, and the hook that does nothing. Implementations must be
// safe to call from several threads at once (batch searches); one with state protects it itself.
#pragma once

#include <optional>
#include <vector>

#include "hook/context.hpp"
#include "node.hpp"
#include "search_config.hpp"

namespace dazevizer {

// Slots in this fixed order; every operation's default leaves the search as it is.
class SearchHook {
 public:
  virtual ~SearchHook() = default;

  // May replace the query (always 32-bit floats) and change the configuration; may set ctx.aborted.
  virtual void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx);
  // A list, even an empty one, replaces the pipeline's own recall; nothing keeps it.
  virtual std::optional<std::vector<SearchHit>> on_custom_recall(const std::vector<float>& query,
                                                                 const SearchConfig& config,
                                                                 HookContext& ctx);
  virtual void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx);
  virtual void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx);
  // A list replaces the expanded hits; nothing keeps them.
  virtual std::optional<std::vector<SearchHit>> on_rerank(const std::vector<SearchHit>& hits, HookContext& ctx);
  virtual void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx);
};

// Stateless; every database has it until another hook is installed.
class NoopHook final : public SearchHook {};

}  // namespace dazevizer
