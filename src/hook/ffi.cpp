/*
 * Loads a C shared library as a search hook and converts between SearchHit lists and the fixed
 * 16-byte records it exchanges. load resolves the two optional entry points once; each hook call
 * then checks its own pointer and declines with nullopt when it is absent or the library returns a
 * non-zero code. Recall hands the library a zeroed buffer of twice top_k records and keeps only
 * valid ones; rerank copies the hits into records, lets the library rewrite scores in place, then
 * re-sorts the survivors.
 */
#include "hook/ffi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "log.hpp"
#include "numeric.hpp"

namespace dazevizer {

namespace {

constexpr std::string_view kTarget = "dazevizer::hook";

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using RecordBuffer = std::unique_ptr<FfiSearchHit[], FreeDeleter>;

// Zeroed room for `count` records (at least one, so the pointer is never null), or null when the
// byte size overflows or the memory cannot be had.
RecordBuffer zeroed_records(std::size_t count) {
  // Even a top_k of zero gets one record, so the library never receives a null pointer.
  count = std::max<std::size_t>(count, 1);
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(FfiSearchHit), &bytes)) return nullptr;
  return RecordBuffer(static_cast<FfiSearchHit*>(std::calloc(count, sizeof(FfiSearchHit))));
}

// A zero id or a NaN or infinite score marks a record as skipped, in recall and rerank alike.
bool dropped(const FfiSearchHit& record) { return record.id == 0 || !std::isfinite(record.score); }

}  // namespace

Result<std::unique_ptr<FfiHook>> FfiHook::load(std::string_view path) {
  auto library = hook::SharedLibrary::open(path);
  if (!library) {
    return fail(IlvarenError::hook_load(
        fmt::format("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': {}", path, library.error())));
  }
  // Either lookup may yield null; the matching hook stage then declines without failing the load.
  auto recall = reinterpret_cast<RecallFn>(library->symbol("ilvaren_recall"));
  auto rerank = reinterpret_cast<RerankFn>(library->symbol("ilvaren_rerank"));
  log::info(kTarget, "已加载外置 Hook 模块 (FFI Hook loaded): {} (recall={}, rerank={})", path, recall != nullptr,
            rerank != nullptr);
  return std::unique_ptr<FfiHook>(new FfiHook(std::move(*library), recall, rerank));
}

std::optional<std::vector<SearchHit>> FfiHook::on_custom_recall(const std::vector<float>& query,
                                                                const SearchConfig& config,
                                                                HookContext&) {
  if (recall_ == nullptr) return std::nullopt;
  const std::size_t k = config.top_k;
  std::size_t capacity = 0;
  RecordBuffer records;
  // If doubling top_k overflows, records stays null and the warning path below returns nothing;
  // top_k 10 gives room for 20.
  if (!__builtin_mul_overflow(k, std::size_t{2}, &capacity)) records = zeroed_records(capacity);
  if (!records) {
    log::warn(kTarget, "FFI recall 输出缓冲区无法分配 (FFI recall buffer unavailable): top_k={}", k);
    return std::nullopt;
  }
  std::size_t out_len = 0;
  const std::int32_t code = recall_(query.data(), query.size(), k, records.get(), &out_len);
  if (code != 0) {
    log::warn(kTarget, "FFI recall 函数返回错误码 (FFI recall returned error code): {}", code);
    return std::nullopt;
  }
  std::vector<SearchHit> hits;
  // A library reporting more records than the buffer holds is read only up to its capacity.
  const std::size_t filled = std::min(out_len, capacity);
  for (std::size_t i = 0; i < filled; ++i) {
    if (!dropped(records[i])) hits.push_back(SearchHit{records[i].id, records[i].score, nullptr});
  }
  return hits;
}

std::optional<std::vector<SearchHit>> FfiHook::on_rerank(const std::vector<SearchHit>& hits, HookContext&) {
  if (rerank_ == nullptr) return std::nullopt;
  // One slot more than the hits, so the pointer is valid even for none.
  std::vector<FfiSearchHit> records(hits.size() + 1, FfiSearchHit{});
  for (std::size_t i = 0; i < hits.size(); ++i) records[i] = FfiSearchHit{hits[i].id, hits[i].score, 0};
  const std::int32_t code = rerank_(records.data(), hits.size());
  if (code != 0) {
    log::warn(kTarget, "FFI rerank 函数返回错误码 (FFI rerank returned error code): {}", code);
    return std::nullopt;
  }
  // The library's ids only mark drops: each hit keeps its own id and payload and takes its position's score.
  std::vector<SearchHit> kept;
  kept.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (dropped(records[i])) continue;
    kept.push_back(hits[i]);
    kept.back().score = records[i].score;
  }
  // Stable, so hits whose new scores tie keep the order they came in.
  std::ranges::stable_sort(kept, [](const SearchHit& a, const SearchHit& b) { return score_before(a.score, b.score); });
  return kept;
}

}  // namespace dazevizer
