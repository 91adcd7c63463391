// The parallel bulk build: a single-layer graph connected in waves of 256 nodes on the data-parallel
// pool, rows guarded by striped one-byte spin locks, then a final prune of every oversized row and a
// pass that links every node the entry cannot reach. Neighbours are found and chosen by the link
// distance, under which a code is nearest to itself.
#include "index/tarvik/bulk_build.hpp"


#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "index/tarvik/beam.hpp"
#include "index/tarvik/build_profile.hpp"
#include "index/tarvik/tarvik.hpp"
#include "parallel.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer::index {
namespace {

constexpr std::uint64_t kWave = 256;
// Nodes a thread prunes at a time in the final pass: enough to make a claim cheap, few enough to share.
constexpr std::uint64_t kFinalPruneNodes = 64;
constexpr std::uint64_t kBuildLevelSeed = 12345;

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ns(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// One-byte spin locks; stripe(v) = (v * golden) & mask. A worker never holds two at once.
class StripeLocks {
 public:
  StripeLocks(std::uint64_t n, std::uint64_t max_degree) {
    const std::uint64_t want = std::max<std::uint64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(n, 256), 65536), 64 * max_degree);
    const std::uint64_t count = std::bit_ceil(want);
    locks_ = std::make_unique<std::atomic<std::uint8_t>[]>(count);
    mask_ = count - 1;
  }

  std::atomic<std::uint8_t>& of(std::uint32_t v) const noexcept { return locks_[(v * kGoldenRatio64) & mask_]; }

  bool try_lock(std::uint32_t v) const noexcept {
    std::uint8_t expected = 0;
    return of(v).compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void lock(std::uint32_t v) const noexcept {
    while (!try_lock(v)) vector::spin_pause();
  }
  void unlock(std::uint32_t v) const noexcept { of(v).store(0, std::memory_order_release); }
  void prefetch(std::uint32_t v) const noexcept { __builtin_prefetch(&of(v), 1); }

 private:
  std::unique_ptr<std::atomic<std::uint8_t>[]> locks_;
  std::uint64_t mask_ = 0;
};

// Holds one stripe until it goes: the work under a stripe grows vectors, and a stripe left taken by an
// allocation that failed would keep every other worker spinning on it for ever.
class StripeHold {
 public:
  StripeHold(const StripeLocks& locks, std::uint32_t v) noexcept : locks_(locks), v_(v) { locks_.lock(v); }
  // Takes over a stripe the caller has already locked.
  StripeHold(const StripeLocks& locks, std::uint32_t v, std::adopt_lock_t) noexcept : locks_(locks), v_(v) {}
  StripeHold(const StripeHold&) = delete;
  StripeHold& operator=(const StripeHold&) = delete;
  ~StripeHold() { locks_.unlock(v_); }

 private:
  const StripeLocks& locks_;
  std::uint32_t v_;
};

// Sorts by index, drops repeated indices, then sorts by distance.
void sort_dedup(std::vector<Candidate>& c) {
  if (c.size() < 2) return;
  std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.node < b.node; });
  c.erase(std::unique(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.node == b.node; }),
          c.end());
  std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
}

std::uint64_t splitmix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Marks every node that layer 0 leads to from `from` (itself included) and `reached` does not hold yet.
void mark_reachable(const Tarvik& index, std::uint32_t from, Bitset& reached, std::vector<std::uint32_t>& stack) {
  reached.set(from);
  stack.assign(1, from);
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (const std::uint32_t c : index.l0_neighbors(v)) {
      if (c >= index.node_count() || reached.test(c)) continue;
      reached.set(c);
      stack.push_back(c);
    }
  }
}

}  // namespace

// The workers' shared, read-mostly context. The rows live in the index's own layer0 (same stride);
// every row access outside the final prune holds the row's stripe lock.
class BulkBuild {
 public:
  BulkBuild(Tarvik& index, BuildProfile& profile, bool eager_prune)
      : index_(index), locks_(index.node_count_, index.m0_), profile_(profile), eager_prune_(eager_prune),
        n_(index.node_count_) {}

  // Resets every field of `index` for the n nodes of `store`; levels come from the fixed seed and no
  // upper layer is built.
  static void reset(Tarvik& index, std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                    Bq2Store store);
  // Connects every node in waves, then prunes every oversized row.
  static void connect_all(Tarvik& index, const BulkBuildOptions& options);

  void connect_node_fast(std::uint32_t v, Bitset& visited, BeamHeaps& heaps);
  void final_prune(std::uint32_t v);
  // Links each node the entry cannot reach from the nearest node it can, one node at a time.
  void link_unreached();

 private:
  // Row v's valid neighbours (the first min(stride - 1, degree) cells that are below n).
  void neighbors_raw(std::uint32_t v, std::vector<std::uint32_t>& out) const;
  // Starts loading row v and its stripe lock, which the beam search takes next.
  void prefetch_row(std::uint32_t v) const noexcept;
  std::uint32_t link_to_entry(const Bq2QueryCode& query) const {
    std::uint32_t d = 0;
    const std::uint32_t entry = 0;
    index_.link_batch(query, &entry, 1, &d);
    return d;
  }
  std::vector<ResultPair> beam_search_l0_locked(const Bq2QueryCode& query, Bitset& visited, BeamHeaps& heaps);
  // v's forward candidates by ascending distance, each node once: the beam results merged with the
  // long-range draws. Consumes `visited`, which still marks every node the beam search scored.
  void forward_candidates(std::uint32_t v, const std::vector<ResultPair>& found, Bitset& visited,
                          std::vector<Candidate>& out) const;
  void long_range_candidates(std::uint32_t v, const std::vector<ResultPair>& found, Bitset& visited,
                             std::vector<Candidate>& out) const;
  void reselect(std::uint32_t u, std::vector<std::uint32_t>& list);
  void add_reverse_edge(std::uint32_t u, std::uint32_t v);

  Tarvik& index_;
  StripeLocks locks_;
  BuildProfile& profile_;
  bool eager_prune_;
  std::uint64_t n_;
};

void BulkBuild::neighbors_raw(std::uint32_t v, std::vector<std::uint32_t>& out) const {
  out.clear();
  for (const std::uint32_t c : index_.l0_neighbors(v)) {
    if (c != kEmptySlot && c < n_) out.push_back(c);
  }
}

void BulkBuild::prefetch_row(std::uint32_t v) const noexcept {
  locks_.prefetch(v);
  // Rows may grow to the full stride before the final prune, so the whole row is loaded.
  const char* row = reinterpret_cast<const char*>(index_.layer0_.data() + v * index_.stride_);
  for (std::uint64_t at = 0; at < 4 * index_.stride_; at += 64) __builtin_prefetch(row + at);
}

std::vector<ResultPair> BulkBuild::beam_search_l0_locked(const Bq2QueryCode& query, Bitset& visited,
                                                         BeamHeaps& heaps) {
  const std::uint64_t ef = index_.ef_construction_;
  heaps.candidates.reserve(2 * std::min(ef, n_));
  heaps.results.reserve(std::min(ef, n_) + 1);
  std::vector<std::uint32_t> row;
  std::uint64_t scored = 0;
  BitsetVisited marks{visited};
  beam_loop(
      0, link_to_entry(query), ef, marks,
      [&](std::uint32_t c) {
        const StripeHold hold(locks_, c);
        neighbors_raw(c, row);
        return std::span<const std::uint32_t>(row);
      },
      [&](const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
        index_.link_batch(query, nodes, count, out);
        scored += count;
      },
      heaps, [this](std::uint32_t next) { prefetch_row(next); });
  BuildProfile::add(profile_.codes_scored, scored);
  return sorted_results(heaps.results);
}

// A draw is new when the beam search never scored it (one bit test); the rare draw it did score is
// looked up in the results and in the draws so far, which keeps every node once without a sort.
void BulkBuild::long_range_candidates(std::uint32_t v, const std::vector<ResultPair>& found, Bitset& visited,
                                      std::vector<Candidate>& out) const {
  const std::size_t first_draw = out.size();
  const auto already_taken = [&](std::uint32_t c) {
    return std::any_of(found.begin(), found.end(), [c](const ResultPair& r) { return r.node == c; }) ||
           std::any_of(out.begin() + static_cast<std::ptrdiff_t>(first_draw), out.end(),
                       [c](const Candidate& x) { return x.node == c; });
  };
  const std::uint64_t draws = std::max<std::uint64_t>(std::min<std::uint64_t>(index_.ef_construction_, 128), 2 * index_.m0_);
  // The draws land anywhere in the store, so every code is requested before the first is scored:
  // the cache misses overlap instead of stalling one distance each.
  std::vector<std::uint32_t> drawn;
  drawn.reserve(draws);
  std::uint64_t state = v * kGoldenRatio64 + 0xbf58476d1ce4e5b9ULL;
  for (std::uint64_t i = 0; i < draws; ++i) {
    state = splitmix(state);
    const auto c = static_cast<std::uint32_t>(state % n_);
    if (c == v) continue;
    index_.bq_.prefetch(c);
    drawn.push_back(c);
  }
  for (const std::uint32_t c : drawn) {
    if (visited.test(c)) {
      if (already_taken(c)) continue;
    } else {
      visited.set(c);
    }
    out.push_back({index_.link_distance(v, c), c});
  }
}

void BulkBuild::forward_candidates(std::uint32_t v, const std::vector<ResultPair>& found, Bitset& visited,
                                   std::vector<Candidate>& out) const {
  const auto nearer = [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; };
  out.clear();
  out.reserve(found.size() + 2 * index_.m0_ + 128);
  // The beam results are distinct and already ascending.
  for (const ResultPair& r : found) {
    if (r.node != v) out.push_back({static_cast<std::uint32_t>(r.distance), r.node});
  }
  const auto beam_end = static_cast<std::ptrdiff_t>(out.size());
  long_range_candidates(v, found, visited, out);
  std::sort(out.begin() + beam_end, out.end(), nearer);
  std::inplace_merge(out.begin(), out.begin() + beam_end, out.end(), nearer);
}

// Re-selects row u from `list` (its neighbours plus the new one); the caller holds u's lock.
void BulkBuild::reselect(std::uint32_t u, std::vector<std::uint32_t>& list) {
  std::vector<Candidate> candidates;
  candidates.reserve(list.size());
  // A row's neighbours are scattered over the store: their codes are all requested up front.
  for (const std::uint32_t w : list) index_.bq_.prefetch(w);
  for (const std::uint32_t w : list) {
    if (w != u) candidates.push_back({index_.link_distance(u, w), w});
  }
  sort_dedup(candidates);
  index_.write_l0_row(u, index_.vamana_select(u, candidates, index_.m0_, index_.alpha_, index_.dim_));
}

// Adds v to row u; the caller holds u's lock. Lazy: append while the row has room, re-select when full.
void BulkBuild::add_reverse_edge(std::uint32_t u, std::uint32_t v) {
  std::uint32_t* row = index_.layer0_.data() + u * index_.stride_;
  const std::uint64_t degree = row[0];
  const std::uint64_t k = std::min(index_.stride_ - 1, degree);
  const bool present = std::find(row + 1, row + 1 + k, v) != row + 1 + k;
  if (eager_prune_ || (!present && k >= index_.stride_ - 1)) {
    std::vector<std::uint32_t> list;
    neighbors_raw(u, list);
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    reselect(u, list);
    return;
  }
  if (present) return;
  if (degree + 1 < index_.stride_) {
    row[degree + 1] = v;
    row[0] = static_cast<std::uint32_t>(degree + 1);
  }
}

void BulkBuild::connect_node_fast(std::uint32_t v, Bitset& visited, BeamHeaps& heaps) {
  if (v == 0) return;
  const bool timed = profile_.enabled;
  const Bq2QueryCode query =
      Bq2QueryCode::from_code(index_.bq_.pos_ptr(v), index_.bq_.strong_ptr(v), index_.bq_.words_per_plane());
  Clock::time_point t = timed ? Clock::now() : Clock::time_point{};
  const std::vector<ResultPair> found = beam_search_l0_locked(query, visited, heaps);
  if (timed) {
    BuildProfile::add(profile_.beam_search_ns, elapsed_ns(t));
    t = Clock::now();
  }
  std::vector<Candidate> candidates;
  forward_candidates(v, found, visited, candidates);
  if (candidates.empty()) candidates.push_back({index_.link_distance(v, 0), 0});
  const std::vector<std::uint32_t> selected = index_.vamana_select(v, candidates, index_.m0_, index_.alpha_, index_.dim_);
  {
    const StripeHold hold(locks_, v);
    index_.write_l0_row(v, selected);
  }
  if (timed) BuildProfile::add(profile_.forward_select_ns, elapsed_ns(t));
  for (const std::uint32_t u : selected) {
    if (!locks_.try_lock(u)) {
      const Clock::time_point wait = timed ? Clock::now() : Clock::time_point{};
      locks_.lock(u);
      if (timed) BuildProfile::add(profile_.reverse_wait_ns, elapsed_ns(wait));
    }
    const StripeHold hold(locks_, u, std::adopt_lock);
    const Clock::time_point work = timed ? Clock::now() : Clock::time_point{};
    add_reverse_edge(u, v);
    if (timed) BuildProfile::add(profile_.reverse_work_ns, elapsed_ns(work));
  }
  BuildProfile::add(profile_.nodes_connected, 1);
}

void BulkBuild::final_prune(std::uint32_t v) {
  const std::uint32_t degree = index_.layer0_[v * index_.stride_];
  if (std::min<std::uint64_t>(index_.stride_ - 1, degree) <= index_.m0_) return;
  std::vector<std::uint32_t> list;
  neighbors_raw(v, list);
  reselect(v, list);
}

// A beam search from the entry scores only nodes the entry reaches, so the nearest it finds with a free
// cell links u; the final prune left every row at m0 of its 2 * m0 cells, so none is evicted. Should
// every node it finds have a full row, the first reached node with a free cell takes u.
void BulkBuild::link_unreached() {
  if (n_ == 0) return;
  Bitset reached = Bitset::with_bits(n_);
  std::vector<std::uint32_t> stack;
  mark_reachable(index_, 0, reached, stack);
  Bitset visited = Bitset::with_bits(n_);
  BeamHeaps heaps;
  std::uint32_t spare = 0;  // where the fallback scan resumes: the rows before it were full or not yet reached
  for (std::uint32_t u = 0; u < n_; ++u) {
    if (reached.test(u)) continue;
    const Bq2QueryCode query =
        Bq2QueryCode::from_code(index_.bq_.pos_ptr(u), index_.bq_.strong_ptr(u), index_.bq_.words_per_plane());
    visited.clear();
    bool linked = false;
    for (const ResultPair& r : beam_search_l0_locked(query, visited, heaps)) {
      if (reached.test(r.node) && index_.append_l0_neighbor(r.node, u)) {
        linked = true;
        break;
      }
    }
    while (!linked && spare < n_) {
      linked = reached.test(spare) && index_.append_l0_neighbor(spare, u);
      if (!linked) ++spare;
    }
    // A row the scan passed before it was reached is offered once the scan ahead has nothing left; only
    // then, so that the repair does not chain each node it links to the one before.
    for (std::uint32_t row = 0; !linked && row < spare; ++row) {
      linked = reached.test(row) && index_.append_l0_neighbor(row, u);
    }
    // Only when every reached row is full does u stay out; a later unreached node may still lead to it.
    if (linked) mark_reachable(index_, u, reached, stack);
    BuildProfile::add(profile_.nodes_repaired, linked);
  }
}

void BulkBuild::reset(Tarvik& index, std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                      Bq2Store store) {
  const std::uint64_t n = ids.size();
  std::uint64_t cells = 0;
  DAZEVIZER_INVARIANT(!__builtin_mul_overflow(n, index.stride_, &cells), "并发邻接表容量溢出");
  index.levels_.resize(n);
  std::uint64_t seed = kBuildLevelSeed;
  for (std::uint64_t i = 0; i < n; ++i) index.levels_[i] = static_cast<std::uint8_t>(tarvik_draw_level(seed, index.ml_));
  index.node_count_ = n;
  index.bq_ = std::move(store);
  index.count_strong_bits(0);
  index.ids_.assign(ids.begin(), ids.end());
  index.slots_.assign(slots.begin(), slots.end());
  index.id_map_.clear();
  index.id_map_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) index.id_map_[index.ids_[i]] = static_cast<std::uint32_t>(i);
  index.tombstones_.assign(n, 0);
  index.change_count_ = 0;
  index.entry_point_ = 0;
  index.max_level_ = 0;
  index.upper_.clear();
  index.upper_cells_ = 0;
  index.layer0_.assign(cells, kEmptySlot);
  for (std::uint64_t v = 0; v < n; ++v) index.layer0_[v * index.stride_] = 0;
}

void BulkBuild::connect_all(Tarvik& index, const BulkBuildOptions& options) {
  const std::uint64_t n = index.node_count_;
  BuildProfile profile;
  profile.enabled = options.profile;
  BulkBuild view(index, profile, options.eager_prune);
  const Clock::time_point start = Clock::now();
  for (std::uint64_t wave = 0; wave * kWave < n; ++wave) {
    const std::uint64_t begin = wave * kWave, end = std::min(n, begin + kWave);
    // One task per node: a wave ends with its slowest node, so idle workers must be able to take any.
    parallel::run_chunks(end - begin, [&](std::size_t node) {
      BeamHeaps heaps;
      const Clock::time_point t = profile.enabled ? Clock::now() : Clock::time_point{};
      Bitset visited = Bitset::with_bits(n);
      if (profile.enabled) BuildProfile::add(profile.bitset_alloc_ns, elapsed_ns(t));
      view.connect_node_fast(static_cast<std::uint32_t>(begin + node), visited, heaps);
    });
  }
  parallel::for_chunks(0, n, kFinalPruneNodes, [&](std::size_t first, std::size_t stop) {
    const Clock::time_point t = profile.enabled ? Clock::now() : Clock::time_point{};
    for (std::uint64_t v = first; v != stop; ++v) view.final_prune(static_cast<std::uint32_t>(v));
    if (profile.enabled) BuildProfile::add(profile.final_prune_ns, elapsed_ns(t));
  });
  // The profile's wall time ends with the final prune; the reach repair is timed on its own.
  const Clock::time_point repair = Clock::now();
  const auto wall = std::chrono::duration<double>(repair - start).count();
  view.link_unreached();
  if (profile.enabled) BuildProfile::add(profile.reach_repair_ns, elapsed_ns(repair));
  profile.report(static_cast<std::uint64_t>(parallel::concurrency()), std::max(wall, 0.0));
}

void link_unreached_nodes(Tarvik& index) {
  BuildProfile profile;
  BulkBuild(index, profile, false).link_unreached();
}

Result<void> Tarvik::batch_build_experimental_v2(std::span<const float> vectors, std::span<const std::uint64_t> new_ids,
                                                 std::span<const std::uint64_t> new_slots,
                                                 const BulkBuildOptions& options) {
  if (dim_ == 0) return fail(IlvarenError::invalid_input("Tarvik 维度为 0，无法构建 (Tarvik dimension is 0)"));
  const std::uint64_t n = new_ids.size();
  DAZEVIZER_INVARIANT(vectors.size() / dim_ == n && vectors.size() % dim_ == 0, "向量数必须与 ids 长度一致");
  Bq2Store store(dim_);
  store.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) store.push_from_vector(vectors.subspan(i * dim_, dim_));
  return batch_build_from_store(new_ids, new_slots, std::move(store), options);
}

Result<void> Tarvik::batch_build_from_store(std::span<const std::uint64_t> new_ids,
                                            std::span<const std::uint64_t> new_slots, Bq2Store codes,
                                            const BulkBuildOptions& options) {
  if (dim_ == 0) return fail(IlvarenError::invalid_input("Tarvik 维度为 0，无法构建 (Tarvik dimension is 0)"));
  const std::uint64_t n = new_ids.size();
  DAZEVIZER_INVARIANT(new_slots.size() == n, "ids 与 slots 长度必须一致");
  DAZEVIZER_INVARIANT(codes.count() == n, "编码数必须与 ids 长度一致");
  DAZEVIZER_INVARIANT(n < kEmptySlot, "Tarvik 节点索引空间已耗尽");
  BulkBuild::reset(*this, new_ids, new_slots, std::move(codes));
  BulkBuild::connect_all(*this, options);
  link_tree();
  if (options.validate_rows) check_l0_rows(*this);
  return {};
}

}  // namespace dazevizer::index
