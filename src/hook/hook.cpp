/*
 * Gives every SearchHook slot its default body: the in-place slots leave their arguments untouched
 * and the two replacing slots return nullopt, so the search keeps its own recall and its own
 * expanded hits.
 */
#include "hook/hook.hpp"

namespace dazevizer {

void SearchHook::on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) {}

std::optional<std::vector<SearchHit>> SearchHook::on_custom_recall(const std::vector<float>&,
                                                                   const SearchConfig&, HookContext&) {
  return std::nullopt;
}

void SearchHook::on_post_recall(std::vector<SearchHit>&, HookContext&) {}

void SearchHook::on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) {}

std::optional<std::vector<SearchHit>> SearchHook::on_rerank(const std::vector<SearchHit>&, HookContext&) {
  return std::nullopt;
}

void SearchHook::on_post_search(std::vector<SearchHit>&, HookContext&) {}

}  // namespace dazevizer
