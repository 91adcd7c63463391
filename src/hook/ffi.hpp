// The search hook backed by a C shared library that may export
//   int32_t ilvaren_recall(const float* query, size_t dim, size_t top_k, FfiSearchHit* out, size_t* out_len);
//   int32_t ilvaren_rerank(FfiSearchHit* records, size_t n);
// Both return 0 on success. The library must be safe for concurrent calls; the hook has no mutable state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "error.hpp"
#include "hook/hook.hpp"
#include "hook/shared_library.hpp"

namespace dazevizer {

// The 16-byte record exchanged with the library, in native (little-endian) byte order.
struct FfiSearchHit {
  std::uint64_t id;     // 0 marks a record to ignore
  float score;
  std::uint32_t padding;  // unspecified, never read
};
static_assert(sizeof(FfiSearchHit) == 16 && offsetof(FfiSearchHit, score) == 8);

class FfiHook final : public SearchHook {
 public:
  using RecallFn = std::int32_t (*)(const float*, std::size_t, std::size_t, FfiSearchHit*, std::size_t*);
  using RerankFn = std::int32_t (*)(FfiSearchHit*, std::size_t);

  // Loads the library and looks up both functions (either may be missing). HookLoad
  // "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '<path>': <loader text>" on failure.
  static Result<std::unique_ptr<FfiHook>> load(std::string_view path);

  // Up to 2 x top_k records from the library, without id 0 or non-finite scores, payloads null.
  // Nothing without a recall function, on a non-zero code (logged as a warning) or when the buffer
  // for 2 x top_k records cannot be had (also a warning).
  std::optional<std::vector<SearchHit>> on_custom_recall(const std::vector<float>& query,
                                                         const SearchConfig& config,
                                                         HookContext& ctx) override;
  // Each hit takes the score the library left at its position; records zeroed or non-finite drop
  // their hit; the rest sorted by score, highest first, ties in input order.
  std::optional<std::vector<SearchHit>> on_rerank(const std::vector<SearchHit>& hits, HookContext& ctx) override;

  bool has_recall() const noexcept { return recall_ != nullptr; }
  bool has_rerank() const noexcept { return rerank_ != nullptr; }

 private:
  FfiHook(hook::SharedLibrary library, RecallFn recall, RerankFn rerank)
      : library_(std::move(library)), recall_(recall), rerank_(rerank) {}

  hook::SharedLibrary library_;  // unloaded with the hook, after the function pointers are gone
  RecallFn recall_;
  RerankFn rerank_;
};

}  // namespace dazevizer
