#include "database/pipeline/exact_scan.hpp"


#include <algorithm>
#include <array>
#include <numeric>

#include "numeric.hpp"
#include "parallel.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database::pipeline {
namespace {

constexpr std::uint64_t kBlockRows = 64;
// A payload filter's test of a row costs about what scoring this many elements does.
constexpr std::uint64_t kFilterTestElements = 96;

// Signing a loaded payload takes about a microsecond, mostly waiting on memory, and a parallel loop
// costs a few microseconds to hand out: a chunk of 64 slots is worth handing to a worker, and below
// four chunks the signing left to the one searching thread costs too little to be worth a loop.
constexpr std::size_t kSignChunkSlots = 64;
constexpr std::size_t kParallelSignSlots = 4 * kSignChunkSlots;
// How far ahead of signing a slot its reads are started (PayloadWarmer's three steps, and one more).
constexpr std::size_t kSignWarmAhead = 2 * PayloadWarmer<float>::kStepCalls + 1;

// Scores `count` rows of `dim` elements laid back to back.
template <VectorElement T>
void score_rows(std::span<const T> query, std::span<const T> rows, std::uint64_t dim, std::uint64_t count,
                std::array<float, kBlockRows>& scores) {
  if (query.size() == dim) {
    VectorType<T>::similarity_rows(query, rows, dim, std::span<float>(scores.data(), count));
  } else {  // the batch kernel needs the query's length; another length is scored pair by pair
    for (std::uint64_t i = 0; i < count; ++i) scores[i] = VectorType<T>::similarity(query, rows.subspan(i * dim, dim));
  }
}

// A hit of the scan, with its slot: equal scores rank in slot order.
struct SlotHit {
  std::uint64_t slot = 0;
  std::uint64_t id = 0;
  float score = 0.0f;
};

// Whether a ranks before b as sort_and_truncate ranks the scan's hits: higher score, then earlier slot.
bool ranks_before(const SlotHit& a, const SlotHit& b) noexcept {
  if (score_before(a.score, b.score)) return true;
  if (score_before(b.score, a.score)) return false;
  return a.slot < b.slot;
}

// The best `count` hits of one chunk, offered in ascending slot order. Until it is full the list is in
// slot order; once full it is a heap whose root is the worst kept hit. A hit ties a kept one only from
// a later slot, so it enters only with a strictly better score.
class ChunkBest {
 public:
  ChunkBest(std::uint64_t count, std::vector<SlotHit>& kept) noexcept : count_(count), kept_(kept) {}

  bool admits(float score) const noexcept {
    return kept_.size() < count_ || score_before(score, kept_.front().score);
  }

  // For a hit that admits() let in.
  void add(std::uint64_t slot, std::uint64_t id, float score) {
    if (kept_.size() < count_) {
      kept_.push_back({slot, id, score});
      if (kept_.size() == count_) std::ranges::make_heap(kept_, ranks_before);
      return;
    }
    std::ranges::pop_heap(kept_, ranks_before);
    kept_.back() = {slot, id, score};
    std::ranges::push_heap(kept_, ranks_before);
  }

  // Puts the kept hits back in slot order.
  void finish() {
    if (kept_.size() == count_) std::ranges::sort(kept_, {}, &SlotHit::slot);
  }

 private:
  std::uint64_t count_;
  std::vector<SlotHit>& kept_;
};

// The best hits of slots lo .. hi - 1. Without a filter every block is scored and only the rows at or
// above min_score that would be kept are then checked. With one, eligibility comes first and only the
// eligible rows are read, gathered together unless the whole block is: a selective filter then reads a
// small part of the vectors instead of all of them. A row scores the same bits wherever it lies, so the
// order changes no result.
template <VectorElement T>
void scan_slots(std::span<const index::exact::RowRun<T>> runs, std::uint64_t dim, std::uint64_t lo,
                std::uint64_t hi, std::span<const T> query, float min_score, bool eligible_first,
                absl::FunctionRef<std::optional<std::uint64_t>(std::uint64_t)> eligible,
                absl::FunctionRef<void(std::uint64_t)> warm, ChunkBest& best) {
  std::array<float, kBlockRows> scores{};
  std::array<std::uint64_t, kBlockRows> ids{};  // of the eligible rows, and where they lie in the block
  std::array<std::uint64_t, kBlockRows> at{};
  std::vector<T> gathered;
  for (const auto& run : index::exact::runs_from(runs, dim, lo)) {
    if (run.first_slot >= hi) break;
    const std::uint64_t run_end = run.first_slot + run.rows.size() / dim;
    const std::uint64_t from = std::max(lo, run.first_slot);
    const std::uint64_t to = std::min(hi, run_end);
    for (std::uint64_t block = from; block < to; block += kBlockRows) {
      const std::uint64_t count = std::min(kBlockRows, to - block);
      const auto rows = run.rows.subspan((block - run.first_slot) * dim, count * dim);
      if (!eligible_first) {
        score_rows(query, rows, dim, count, scores);
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!(scores[i] >= min_score) || !best.admits(scores[i])) continue;
          if (auto id = eligible(block + i)) best.add(block + i, *id, scores[i]);
        }
        continue;
      }
      // The next block's lookups start while this block is tested: their memory reads overlap.
      if (block == from) {
        for (std::uint64_t s = block; s < block + count; ++s) warm(s);
      }
      for (std::uint64_t s = block + count; s < std::min(to, block + count + kBlockRows); ++s) warm(s);
      std::uint64_t kept = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (const auto id = eligible(block + i)) {
          ids[kept] = *id;
          at[kept++] = i;
        }
      }
      if (kept == 0) continue;
      if (kept == count) {
        score_rows(query, rows, dim, count, scores);
      } else {
        gathered.clear();
        for (std::uint64_t i = 0; i < kept; ++i) {
          const auto row = rows.subspan(at[i] * dim, dim);
          gathered.insert(gathered.end(), row.begin(), row.end());
        }
        score_rows(query, std::span<const T>(gathered), dim, kept, scores);
      }
      for (std::uint64_t i = 0; i < kept; ++i) {
        if (scores[i] >= min_score && best.admits(scores[i])) best.add(block + at[i], ids[i], scores[i]);
      }
    }
  }
  best.finish();
}

}  // namespace

std::uint64_t candidate_count(const SearchConfig& config) noexcept {
  if (config.recall_k != 0) return std::max<std::uint64_t>(config.recall_k, config.top_k);
  return std::max<std::uint64_t>(saturating_mul(8, config.top_k), 64);
}

namespace {

// Whether eligible_node_id looks up the payload of `slot`: a live slot whose tag the mask does not reject.
template <class T>
bool payload_looked_up(const MemTable<T>& table, std::uint64_t mask, std::uint64_t slot) noexcept {
  const auto& slot_ids = table.slot_ids();
  if (slot >= slot_ids.size() || slot_ids[slot] == 0) return false;
  return mask == 0 || slot >= table.slot_tags().size() || (table.payload_tag(slot) & mask) == mask;
}

}  // namespace

template <class T>
void prefetch_payload_lookup(const MemTable<T>& table, std::uint64_t mask, std::uint64_t slot) {
  if (payload_looked_up(table, mask, slot)) table.payloads().prefetch(table.slot_ids()[slot]);
}

template <class T>
void PayloadWarmer<T>::operator()(std::uint64_t slot) noexcept {
  if (slot < table_.slot_ids().size()) __builtin_prefetch(&table_.slot_ids()[slot]);
  if (slot < table_.slot_tags().size()) __builtin_prefetch(&table_.slot_tags()[slot]);
  ring_[calls_ % kRing] = slot;
  if (const std::uint64_t looked_up = heard_before(kStepCalls); looked_up != kNoSlot) {
    prefetch_payload_lookup(table_, mask_, looked_up);
  }
  if (const std::uint64_t read = heard_before(2 * kStepCalls);
      read != kNoSlot && payload_looked_up(table_, mask_, read)) {
    const auto found = table_.payloads().find(table_.slot_ids()[read]);
    if (found != table_.payloads().end()) {
      // Its first and last bytes' lines: the whole of a text up to 65 bytes, most of a longer one.
      const std::string_view text = found->second.raw();
      __builtin_prefetch(text.data());
      if (!text.empty()) __builtin_prefetch(text.data() + text.size() - 1);
    }
  }
  ++calls_;
}

template <class T>
std::optional<std::uint64_t> eligible_node_id(const MemTable<T>& table, const std::optional<Filter>& filter,
                                              std::uint64_t mask, std::uint64_t slot) {
  const auto& slot_ids = table.slot_ids();
  if (slot >= slot_ids.size()) return std::nullopt;
  const std::uint64_t id = slot_ids[slot];
  if (id == 0) return std::nullopt;
  const bool tagged = mask != 0 && slot < table.slot_tags().size();
  const std::uint64_t tag = tagged ? table.payload_tag(slot) : 0;
  if (tagged && (tag & mask) != mask) return std::nullopt;
  // A live slot's node always has a payload: only a filter needs the lookup.
  if (!filter) return id;
  const auto* entry = table.payload_of(id);
  if (entry == nullptr) return std::nullopt;
  // A loaded node met for the first time is signed now, once: the check above could not reject it.
  if (tagged && tag == storage::kUnhashedPayloadTag && (table.sign_loaded_payload(slot, *entry) & mask) != mask) {
    return std::nullopt;
  }
  if (!entry->passes(*filter)) return std::nullopt;
  return id;
}

template <class T>
void sign_loaded_candidates(const MemTable<T>& table, std::uint64_t mask, std::span<const std::uint64_t> candidates) {
  if (candidates.size() < kParallelSignSlots || parallel::concurrency() < 2) return;  // nothing worth a loop
  const std::uint64_t tagged = table.slot_tags().size();
  std::vector<std::uint64_t> unsigned_slots;  // stays empty, unallocated, once the candidates are signed
  for (const std::uint64_t slot : candidates) {
    if (slot < tagged && table.payload_tag(slot) == storage::kUnhashedPayloadTag) unsigned_slots.push_back(slot);
  }
  if (unsigned_slots.size() < kParallelSignSlots) return;
  parallel::for_chunks(0, unsigned_slots.size(), kSignChunkSlots, [&](std::size_t first, std::size_t stop) {
    PayloadWarmer<T> warmer(table, mask);
    for (std::size_t i = first; i < std::min(stop, first + kSignWarmAhead); ++i) warmer(unsigned_slots[i]);
    for (std::size_t i = first; i < stop; ++i) {
      if (i + kSignWarmAhead < stop) warmer(unsigned_slots[i + kSignWarmAhead]);
      const std::uint64_t slot = unsigned_slots[i];
      const std::uint64_t id = table.slot_ids()[slot];
      const auto* entry = id == 0 ? nullptr : table.payload_of(id);
      if (entry != nullptr) table.sign_loaded_payload(slot, *entry);
    }
  });
}

bool matches_payload_filter(const MemTableBase& table, const std::optional<Filter>& filter, std::uint64_t id) {
  if (id == 0) return false;
  const auto* entry = table.payload_of(id);
  if (entry == nullptr) return false;
  return !filter || entry->passes(*filter);
}

template <VectorElement T>
std::vector<SearchHit> search_filter_map(std::span<const index::exact::RowRun<T>> runs, std::uint64_t dim,
                                         std::span<const T> query, float min_score, std::uint64_t count,
                                         bool eligible_first,
                                         absl::FunctionRef<std::optional<std::uint64_t>(std::uint64_t)> eligible,
                                         absl::FunctionRef<void(std::uint64_t)> warm) {
  if (runs.empty() || dim == 0 || count == 0) return {};
  const std::uint64_t end = runs.back().first_slot + runs.back().rows.size() / dim;
  // Each chunk keeps its best `count` hits in slot order; joined in chunk order they are the whole
  // scan's hits in slot order less those that could not be among the first `count`, so the cut below
  // keeps exactly what it would keep of them all.
  const std::uint64_t grain = index::exact::chunk_rows(dim + (eligible_first ? kFilterTestElements : 0), kBlockRows);
  auto parts = parallel::chunk_parts<std::vector<SlotHit>>(
      0, end, grain, [&](std::vector<SlotHit>& kept, std::size_t begin, std::size_t stop) {
        ChunkBest best(count, kept);
        scan_slots(runs, dim, begin, stop, query, min_score, eligible_first, eligible, warm, best);
      });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<SearchHit> hits;
  hits.reserve(total);
  for (const auto& part : parts) {
    for (const auto& hit : part) hits.push_back({hit.id, hit.score, nullptr});
  }
  sort_and_truncate(hits, count);
  return hits;
}

void sort_and_truncate(std::vector<SearchHit>& hits, std::uint64_t count) {
  // Higher score first, then earlier position: a strict order, so selecting the first `count` and
  // sorting only those equals a stable sort of the whole list.
  std::vector<std::uint64_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  auto before = [&](std::uint64_t a, std::uint64_t b) {
    if (score_before(hits[a].score, hits[b].score)) return true;
    if (score_before(hits[b].score, hits[a].score)) return false;
    return a < b;
  };
  const auto keep = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, hits.size()));
  std::ranges::nth_element(order, order.begin() + keep, before);
  order.resize(static_cast<std::size_t>(keep));
  std::ranges::sort(order, before);
  std::vector<SearchHit> kept;
  kept.reserve(order.size());
  for (auto i : order) kept.push_back(std::move(hits[i]));
  hits = std::move(kept);
}

template <class T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& table, const SearchConfig& config,
                                            std::span<const T> query) {
  const auto& filter = config.payload_filter;
  const std::uint64_t mask = filter ? filter->extract_must_have_mask() : 0;
  const std::uint64_t k = candidate_count(config);
  if (table.dim() == 0) return {};
  const auto runs = index::exact::pool_runs<storage::VecPool<T>, T>(table.vec_pool(), table.slot_ids().size());
  auto eligible = [&](std::uint64_t slot) { return eligible_node_id(table, filter, mask, slot); };
  auto warm = [&](std::uint64_t slot) { prefetch_payload_lookup(table, mask, slot); };
  return search_filter_map<T>(runs, table.dim(), query, config.min_score, k, filter.has_value(), eligible, warm);
}

#define DAZEVIZER_EXACT_SCAN(T)                                                                              \
  template void prefetch_payload_lookup(const MemTable<T>&, std::uint64_t, std::uint64_t);                    \
  template class PayloadWarmer<T>;                                                                            \
  template void sign_loaded_candidates(const MemTable<T>&, std::uint64_t, std::span<const std::uint64_t>);    \
  template std::optional<std::uint64_t> eligible_node_id(const MemTable<T>&, const std::optional<Filter>&,    \
                                                         std::uint64_t, std::uint64_t);                       \
  template std::vector<SearchHit> search_filter_map(std::span<const index::exact::RowRun<T>>, std::uint64_t, \
                                                    std::span<const T>, float, std::uint64_t, bool,          \
                                                    absl::FunctionRef<std::optional<std::uint64_t>(std::uint64_t)>, \
                                                    absl::FunctionRef<void(std::uint64_t)>);                 \
  template std::vector<SearchHit> brute_force_pipeline(const MemTable<T>&, const SearchConfig&, std::span<const T>);
DAZEVIZER_EXACT_SCAN(f16)
DAZEVIZER_EXACT_SCAN(float)
DAZEVIZER_EXACT_SCAN(std::uint64_t)
#undef DAZEVIZER_EXACT_SCAN

}  // namespace dazevizer::database::pipeline
