#include "index/exact/exact.hpp"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "parallel.hpp"

namespace dazevizer::index::exact {
namespace {

// Rows scored per batch-kernel call: large enough to amortise the call, small enough for the stack.
constexpr std::uint64_t kBlockRows = 64;

// Restores the heap order after the root was replaced: moves it down while a child is worse.
void sift_down(std::vector<Candidate>& heap, std::size_t i) {
  const std::size_t n = heap.size();
  while (true) {
    std::size_t worst = i;
    for (std::size_t child : {2 * i + 1, 2 * i + 2}) {
      if (child < n && better(heap[worst], heap[child])) worst = child;
    }
    if (worst == i) return;
    std::swap(heap[i], heap[worst]);
    i = worst;
  }
}

void sift_up(std::vector<Candidate>& heap, std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!better(heap[parent], heap[i])) return;
    std::swap(heap[i], heap[parent]);
    i = parent;
  }
}

// Folds the slots [lo, hi) of one run into the heap, scoring kBlockRows rows per kernel call. The
// node-existence test (a hash lookup) runs only for a candidate that would enter the heap.
template <VectorElement T>
void scan_run(const ScanInput<T>& input, const RowRun<T>& run, std::uint64_t lo, std::uint64_t hi,
              std::span<const T> query, std::size_t k, std::vector<Candidate>& heap) {
  std::array<float, kBlockRows> scores{};
  for (std::uint64_t block = lo; block < hi; block += kBlockRows) {
    const std::uint64_t count = std::min(kBlockRows, hi - block);
    const auto rows = run.rows.subspan((block - run.first_slot) * input.dim, count * input.dim);
    VectorType<T>::similarity_rows(query, rows, input.dim, std::span<float>(scores.data(), count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t id = input.slot_ids[block + i];
      const float score = scores[i];
      if (id == 0 || !std::isfinite(score)) continue;
      if (heap.size() >= k && !better({id, score}, heap.front())) continue;
      if (!input.has_node(id)) continue;
      insert_candidate(heap, id, k, score);
    }
  }
}

template <VectorElement T>
void scan_range(const ScanInput<T>& input, std::uint64_t lo, std::uint64_t hi, std::span<const T> query,
                std::size_t k, std::vector<Candidate>& heap) {
  if (heap.capacity() == 0) heap.reserve(std::min<std::uint64_t>(k, hi - lo));
  for (const auto& run : runs_from(input.runs, input.dim, lo)) {
    if (run.first_slot >= hi) break;
    const std::uint64_t run_end = run.first_slot + run.rows.size() / input.dim;
    const std::uint64_t from = std::max(lo, run.first_slot);
    const std::uint64_t to = std::min(hi, run_end);
    if (from < to) scan_run(input, run, from, to, query, k, heap);
  }
}

}  // namespace

void insert_candidate(std::vector<Candidate>& heap, std::uint64_t id, std::size_t k, float score) {
  const Candidate candidate{id, score};
  if (heap.size() < k) {
    heap.push_back(candidate);
    sift_up(heap, heap.size() - 1);
    return;
  }
  if (k == 0 || !better(candidate, heap.front())) return;
  heap.front() = candidate;
  sift_down(heap, 0);
}

namespace {

// One piece's heap. The pool hands a body consecutive ranges, and joins it with the body of a later
// range; bodies are split off empty. (The functional form would copy the heap at every range.)
template <VectorElement T>
struct TopKBody {
  const ScanInput<T>& input;
  std::span<const T> query;
  std::size_t k;
  std::vector<Candidate> heap;

  TopKBody(const ScanInput<T>& in, std::span<const T> q, std::size_t keep) : input(in), query(q), k(keep) {}
  TopKBody(TopKBody& other, tbb::split) : input(other.input), query(other.query), k(other.k) {}
  void operator()(const tbb::blocked_range<std::uint64_t>& range) {
    scan_range(input, range.begin(), range.end(), query, k, heap);
  }
  void join(TopKBody& right) {
    if (heap.size() < right.heap.size()) std::swap(heap, right.heap);
    for (const auto& c : right.heap) insert_candidate(heap, c.id, k, c.score);
  }
};

}  // namespace

template <VectorElement T>
std::vector<Candidate> top_candidates(const ScanInput<T>& input, std::span<const T> query, std::size_t k) {
  const std::uint64_t n = input.slot_ids.size();
  if (n == 0 || k == 0 || input.dim == 0) return {};
  TopKBody<T> body(input, query, k);
  parallel::reduce_ranges(tbb::blocked_range<std::uint64_t>(0, n, kBlockRows), body);
  std::ranges::sort(body.heap, better);
  return std::move(body.heap);
}

template std::vector<Candidate> top_candidates(const ScanInput<f16>&, std::span<const f16>, std::size_t);
template std::vector<Candidate> top_candidates(const ScanInput<float>&, std::span<const float>, std::size_t);
template std::vector<Candidate> top_candidates(const ScanInput<std::uint64_t>&, std::span<const std::uint64_t>,
                                               std::size_t);

}  // namespace dazevizer::index::exact
