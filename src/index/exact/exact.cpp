#include "index/exact/exact.hpp"


#include <algorithm>
#include <array>
#include <cmath>

#include "parallel.hpp"

namespace dazevizer::index::exact {
namespace {

// Rows scored per batch-kernel call: large enough to amortise the call, small enough for the stack.
constexpr std::uint64_t kBlockRows = 64;
// Elements scored in about the time a sleeping worker takes to wake and to spin down again.
constexpr std::uint64_t kChunkElements = std::uint64_t{1} << 17;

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

std::uint64_t chunk_rows(std::uint64_t row_cost, std::uint64_t block_rows) noexcept {
  const std::uint64_t rows = kChunkElements / std::max<std::uint64_t>(row_cost, 1);
  return std::max(block_rows, rows / block_rows * block_rows);
}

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

template <VectorElement T>
std::vector<Candidate> top_candidates(const ScanInput<T>& input, std::span<const T> query, std::size_t k) {
  const std::uint64_t n = input.slot_ids.size();
  if (n == 0 || k == 0 || input.dim == 0) return {};
  // One heap per chunk, the others merged into the largest.
  auto heaps = parallel::chunk_parts<std::vector<Candidate>>(
      0, n, chunk_rows(input.dim, kBlockRows), [&](std::vector<Candidate>& heap, std::size_t begin, std::size_t end) {
        scan_range(input, begin, end, query, k, heap);
      });
  std::ranges::swap(heaps.front(), *std::ranges::max_element(heaps, {}, &std::vector<Candidate>::size));
  std::vector<Candidate>& heap = heaps.front();
  for (const auto& part : std::span(heaps).subspan(1)) {
    for (const auto& c : part) insert_candidate(heap, c.id, k, c.score);
  }
  std::ranges::sort(heap, better);
  return std::move(heap);
}

template std::vector<Candidate> top_candidates(const ScanInput<f16>&, std::span<const f16>, std::size_t);
template std::vector<Candidate> top_candidates(const ScanInput<float>&, std::span<const float>, std::size_t);
template std::vector<Candidate> top_candidates(const ScanInput<std::uint64_t>&, std::span<const std::uint64_t>,
                                               std::size_t);

}  // namespace dazevizer::index::exact
