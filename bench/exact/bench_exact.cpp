// Exact top-k (k = 10) for one query per call over every stored vector, one thread and all threads,
// beside faiss IndexFlatIP (one query per call) on the same vectors and beside the machine's read
// bandwidth measured in the same run. Also the exact scan with a selective payload filter (0.1% of the
// nodes), which the pipeline uses. Every figure is the best of several calls: the machine is shared,
// so figures are noisy, but each ratio compares runs made moments apart.
//
//   bench_exact [--quick]     (--quick: 200k x 384 instead of 1M x 384)
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/pipeline/exact_scan.hpp"
#include "filter/filter.hpp"
#include "index/exact/exact.hpp"
#include "parallel.hpp"
#include "storage/memtable/memtable.hpp"

namespace {

using namespace dazevizer;
using Clock = std::chrono::steady_clock;
// The k of both our exact search and the faiss search, so the two return the same number of
// results.
constexpr std::uint64_t kTopK = 10;
constexpr int kRepeats = 5;

// The best time of kRepeats calls, in seconds.
double best_of(const std::function<void()>& call) {
  // Starts at the largest double so the first timed call always replaces it.
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    // The call's result is discarded; only its duration counts.
    call();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Reads every byte of `bytes` once (the sum keeps the compiler from dropping the loop): GB/s.
double read_bandwidth(std::span<const std::uint64_t> words, int threads) {
  std::uint64_t sink = 0;
  // The cap is held across all the timed calls, as `exact_in` and `scan_in` hold theirs, so the
  // bandwidth is read with the same thread count the search is given.
  const dazevizer::parallel::ThreadCap cap(static_cast<std::size_t>(threads));
  const double seconds = best_of([&] {
    // Splits the words into ranges of 65,536, and each range fills its own sum; the sums are added
    // afterwards.
    const auto sums = dazevizer::parallel::chunk_parts<std::uint64_t>(
        0, words.size(), 1 << 16, [&](std::uint64_t& sum, std::size_t begin, std::size_t end) {
          // Four independent sums, so each add does not wait on the one before it and the loads
          // can overlap.
          std::uint64_t a = 0, b = 0, c = 0, d = 0;
          std::size_t i = begin;
          for (; i + 4 <= end; i += 4) {
            a += words[i];
            b += words[i + 1];
            c += words[i + 2];
            d += words[i + 3];
          }
          // Adds the tail of fewer than four words left after the unrolled loop.
          for (; i < end; ++i) a += words[i];
          sum = a + b + c + d;
        });
    for (const std::uint64_t sum : sums) sink += sum;
  });
  // Using `sink` in a test keeps the reads from being dropped; the print itself almost never
  // fires.
  if (sink == 42) std::printf(" ");
  // Bytes over best seconds over 1e9: for example, 1.536 GB read in 0.1 s gives 15.36 GB/s.
  return static_cast<double>(words.size_bytes()) / seconds / 1e9;
}

// The 64-bit type gets raw random words; every other type gets a standard normal value converted
// from f32.
template <class T>
T element(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return rng();
  } else {
    std::normal_distribution<float> d(0.0f, 1.0f);
    return VectorType<T>::from_f32(d(rng));
  }
}

// One printed line: the label, the best time, the GB/s it implies, and the ratio to the figure
// named in `versus`.
struct Row {
  std::string label;
  double seconds = 0;
  double gbps = 0;
  std::string versus;
  double ratio = 0;
};

void print(const Row& r) {
  std::printf("  %-44s %9.2f ms %8.2f GB/s   %-26s %6.2f\n", r.label.c_str(), r.seconds * 1e3, r.gbps,
              r.versus.c_str(), r.ratio);
}

// Faiss time over our time for one thread, used in the closing summary; it stays 0 when faiss is
// not run.
struct Figures {
  double single_vs_faiss = 0;
};

// One data set: n vectors of `dim` elements of T, payload {"g": id % 1000}.
template <class T>
Figures run(std::uint64_t n, std::uint64_t dim, bool with_faiss) {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  std::printf("\n%s  n = %lu  dim = %lu  (%.2f GB of vectors)\n", std::string(VectorType<T>::name).c_str(),
              static_cast<unsigned long>(n), static_cast<unsigned long>(dim),
              static_cast<double>(n * dim * sizeof(T)) / 1e9);
  storage::MemTable<T> table(dim);
  (void)table.try_reserve_for_insert(n);
  std::unique_ptr<faiss::IndexFlatIP> flat;
  if (with_faiss) flat = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(dim));
  // The seed depends on the dimension and element size, so each data set is different but
  // repeatable: 384 × 7 + 4 = 2,692 for 384-d f32.
  std::mt19937_64 rng(dim * 7 + sizeof(T));
  std::vector<T> row(dim);
  std::vector<float> chunk;
  for (std::uint64_t id = 1; id <= n; ++id) {
    for (auto& x : row) x = element<T>(rng);
    (void)table.insert_with_id(id, row, json::Value{{"g", id % 1000}});
    if (flat) {
      // faiss scores inner products: give it unit vectors, so its ranking is the cosine ranking.
      std::vector<float> f(dim);
      VectorType<T>::to_f32(row, f);
      float norm = 0;
      for (float x : f) norm += x * x;
      norm = std::sqrt(norm);
      for (float& x : f) chunk.push_back(x / norm);
      // Hands faiss the rows once the buffer reaches 4 Mi floats, or at the last id. Each row adds
      // `dim` floats, so the buffer always holds whole rows: at 384-d it flushes after 10,923
      // rows.
      if (chunk.size() >= (1u << 20) * 4 || id == n) {
        flat->add(static_cast<faiss::Index::idx_t>(chunk.size() / dim), chunk.data());
        chunk.clear();
      }
    }
  }
  std::vector<T> query(dim);
  for (auto& x : query) x = element<T>(rng);
  // The table's vectors viewed as 64-bit words, so the bandwidth figure reads the same bytes the
  // search scans.
  const auto rows = table.vec_pool().flat_vectors();
  const std::span<const std::uint64_t> words(reinterpret_cast<const std::uint64_t*>(rows.data()),
                                             rows.size_bytes() / sizeof(std::uint64_t));
  const double bytes = static_cast<double>(rows.size_bytes());
  const double bw1 = read_bandwidth(words, 1);
  const double bw_all = read_bandwidth(words, all);
  std::printf("  %-44s %20.2f GB/s\n", "read bandwidth, 1 thread", bw1);
  std::printf("  %-44s %20.2f GB/s\n", ("read bandwidth, " + std::to_string(all) + " threads").c_str(), bw_all);

  auto exact_in = [&](int threads) {
    const parallel::ThreadCap cap(static_cast<std::size_t>(threads));
    return best_of([&] { (void)index::exact::search(table, query, kTopK); });
  };
  // `min_score` at −infinity lets no score threshold drop a node, so only the payload filter
  // decides which nodes are ranked.
  SearchConfig filtered;
  filtered.top_k = kTopK;
  filtered.recall_k = kTopK;
  filtered.min_score = -std::numeric_limits<float>::infinity();
  // `.value()` takes the parsed filter directly; the filter text is fixed here.
  filtered.payload_filter = Filter::from_json(json::Value{{"g", 7}}).value();
  auto scan_in = [&](int threads) {
    const parallel::ThreadCap cap(static_cast<std::size_t>(threads));
    return best_of([&] { (void)database::pipeline::brute_force_pipeline(table, filtered, std::span<const T>(query)); });
  };

  Figures figures;
  const double ours1 = exact_in(1), ours_all = exact_in(all);
  double faiss1 = 0;
  if (flat) {
    std::vector<float> q(dim);
    VectorType<T>::to_f32(query, q);
    std::vector<float> distances(kTopK);
    std::vector<faiss::Index::idx_t> labels(kTopK);
    // Faiss spreads its search over OpenMP threads, so the thread count is set to 1 for the first
    // timing and to all for the second.
    omp_set_num_threads(1);
    faiss1 = best_of([&] { flat->search(1, q.data(), kTopK, distances.data(), labels.data()); });
    omp_set_num_threads(all);
    const double faiss_all = best_of([&] { flat->search(1, q.data(), kTopK, distances.data(), labels.data()); });
    // Faiss holds an f32 copy, so its bytes are counted as f32 whatever T is; for f16 that is
    // twice the table's bytes.
    const double faiss_bytes = static_cast<double>(n * dim * sizeof(float));
    print({"faiss IndexFlatIP (f32 copy), 1 thread", faiss1, faiss_bytes / faiss1 / 1e9, "of 1-thread bandwidth",
           faiss_bytes / faiss1 / 1e9 / bw1});
    print({"faiss IndexFlatIP (f32 copy), all threads", faiss_all, faiss_bytes / faiss_all / 1e9,
           "of all-thread bandwidth", faiss_bytes / faiss_all / 1e9 / bw_all});
  }
  print({"exact top-10, 1 thread", ours1, bytes / ours1 / 1e9, "of 1-thread bandwidth", bytes / ours1 / 1e9 / bw1});
  print({"exact top-10, all threads", ours_all, bytes / ours_all / 1e9, "of all-thread bandwidth",
         bytes / ours_all / 1e9 / bw_all});
  if (flat) {
    // Above 1 means our exact search is faster than faiss on one thread.
    figures.single_vs_faiss = faiss1 / ours1;
    std::printf("  %-44s %44.2f\n", "exact top-10 speed / faiss, 1 thread", faiss1 / ours1);
  }
  const double scan1 = scan_in(1), scan_all = scan_in(all);
  print({"filtered exact scan (0.1% pass), 1 thread", scan1, bytes / scan1 / 1e9, "of 1-thread bandwidth",
         bytes / scan1 / 1e9 / bw1});
  print({"filtered exact scan (0.1% pass), all threads", scan_all, bytes / scan_all / 1e9, "of all-thread bandwidth",
         bytes / scan_all / 1e9 / bw_all});
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // `--quick` shrinks only the two 384-d sets of `big` rows; the 100,000-row sets stay the same.
  const std::uint64_t big = quick ? 200000 : 1000000;
  std::printf("Exact top-k, one query per call; best of %d calls each. The machine is shared: figures are noisy.\n",
              kRepeats);
  // Only this first data set's figure feeds the closing summary line.
  const Figures f32 = run<float>(big, 384, true);
  run<float>(100000, 768, true);
  run<f16>(big, 384, true);
  // The 64-bit set runs without faiss, so only our figures and the bandwidth are printed for it.
  run<std::uint64_t>(100000, 384, false);
  std::printf("\nsingle-thread exact top-10 speed / faiss IndexFlatIP (f32, %lu x 384): %.2f\n",
              static_cast<unsigned long>(big), f32.single_vs_faiss);
  return 0;
}
