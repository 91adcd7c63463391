// Similarity kernels on every path this processor has: (a) one similarity with both vectors in L1;
// (b) one query streamed against 1 GiB of stored vectors (out of cache), one pair call per vector, in
// bytes of stored vectors per second; (c) the same stream through the batch form a scan uses; and
// (d) this machine's single-thread read bandwidth from plain read loops over the same buffer, measured
// in the same run. Each streaming figure is also printed as a ratio to (d); a table closes the run.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <fmt/core.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console.hpp"
#include "vector/dispatch.hpp"
#include "vector/kernels.hpp"
#include "vector/vector.hpp"

namespace {

using dazevizer::f16;
using dazevizer::KernelPath;
using dazevizer::VectorType;

constexpr std::size_t kStoreBytes = std::size_t{1} << 30;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr int kReadPasses = 5;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Deterministic and fast enough to fill a gibibyte in well under a second.
struct XorShift {
  std::uint64_t s;
  std::uint64_t next() noexcept {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float unit() noexcept { return static_cast<float>(next() >> 40) * 0x1p-23f - 1.0f; }  // [-1, 1)
};

template <class T>
void fill(std::span<T> out, std::uint64_t seed) {
  XorShift rng{seed};
  if constexpr (std::same_as<T, std::uint64_t>) {
    for (auto& w : out) w = rng.next();
  } else if constexpr (std::same_as<T, float>) {
    for (auto& x : out) x = rng.unit();
  } else {
    float chunk[4096];
    for (std::size_t i = 0; i < out.size(); i += std::size(chunk)) {
      const std::size_t len = std::min(std::size(chunk), out.size() - i);
      for (std::size_t k = 0; k < len; ++k) chunk[k] = rng.unit();
      VectorType<f16>::from_f32(std::span<const float>(chunk, len), out.subspan(i, len));
    }
  }
}

template <class T>
std::vector<T> random_vector(std::size_t dim, std::uint64_t seed) {
  std::vector<T> v(dim);
  fill<T>(v, seed);
  return v;
}

// The 1 GiB of stored vectors, refilled when a benchmark asks for another element type.
class Store {
 public:
  Store() : bytes_(static_cast<std::byte*>(std::aligned_alloc(kHugePage, kStoreBytes))) {
    if (!bytes_) {
      fmt::print(stderr, "cannot allocate the 1 GiB store\n");
      std::exit(1);
    }
    madvise(bytes_.get(), kStoreBytes, MADV_HUGEPAGE);  // fewer TLB misses, for the kernels and the read loop alike
  }

  template <class T>
  std::span<const T> as() {
    const std::span<T> all(reinterpret_cast<T*>(bytes_.get()), kStoreBytes / sizeof(T));
    if (filled_for_ != VectorType<T>::name) {
      fill<T>(all, 0x9E3779B97F4A7C15u);
      filled_for_ = VectorType<T>::name;
    }
    return all;
  }

 private:
  std::unique_ptr<std::byte, FreeDeleter> bytes_;
  std::string_view filled_for_;
};

Store& store() {
  static Store s;
  return s;
}

// Plain read loops. Several independent sums keep them bound by memory, not by adds; the 64-byte
// form issues one load per cache line, which on some processors reads measurably faster.
std::uint64_t read_words(std::span<const std::uint64_t> words) {
  std::uint64_t acc[8] = {};
  for (std::size_t i = 0; i + 8 <= words.size(); i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += words[i + k];
  }
  std::uint64_t total = 0;
  for (std::uint64_t a : acc) total += a;
  return total;
}

__attribute__((target("avx512f"))) std::uint64_t read_lines_avx512(std::span<const std::uint64_t> words) {
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  for (std::size_t i = 0; i + 32 <= words.size(); i += 32) {
    for (std::size_t k = 0; k < 4; ++k) acc[k] = _mm512_add_epi64(acc[k], _mm512_loadu_si512(words.data() + i + 8 * k));
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(acc[0], acc[1]), _mm512_add_epi64(acc[2], acc[3])));
  std::uint64_t total = 0;
  for (std::uint64_t lane : lanes) total += lane;
  return total;
}

// Best of a few passes over the whole store, in bytes per second.
template <class Read>
double best_read_rate(Read read, std::span<const std::uint64_t> words) {
  benchmark::DoNotOptimize(read(words));  // warm the page tables
  double best = 0;
  for (int pass = 0; pass < kReadPasses; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read(words));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(kStoreBytes) / took.count());
  }
  return best;
}

struct ReadBandwidth {
  double words = 0;  // 8-byte loads
  double lines = 0;  // 64-byte loads, 0 without AVX-512F
  double best() const { return std::max(words, lines); }
};

ReadBandwidth measure_read_bandwidth() {
  const auto words = store().as<std::uint64_t>();
  ReadBandwidth bw;
  bw.words = best_read_rate(read_words, words);
  if (dazevizer::vector::cpu_features().avx512f) bw.lines = best_read_rate(read_lines_avx512, words);
  return bw;
}

ReadBandwidth g_read;
// The reference for the ratios: the faster of the two read loops.
double g_read_bandwidth = 0;

// Scorers hold one query and score a stored vector of its dimension; no std::function in the loop, so
// the short u64 vectors measure the kernel call rather than a wrapper.
template <class T>
struct KernelScorer {
  dazevizer::SimilarityKernel<T> kernel;
  std::span<const T> query;
  float operator()(const T* stored) const noexcept { return kernel(query, {stored, query.size()}); }
};

struct Rerank384Scorer {
  dazevizer::vector::Rerank384 rerank;
  float operator()(const float* stored) const noexcept { return rerank.score(stored); }
};

template <class T>
auto make_scorer(dazevizer::SimilarityKernel<T> kernel, const std::vector<T>& query) {
  return KernelScorer<T>{kernel, query};
}

auto make_scorer(std::nullptr_t, const std::vector<float>& query) {
  return Rerank384Scorer{dazevizer::vector::Rerank384(query.data())};
}

// `Kernel` is a similarity kernel, or nullptr for the fixed-384 re-rank.
template <class T, class Kernel>
void bench_l1(benchmark::State& state, Kernel kernel, std::size_t dim) {
  const auto query = random_vector<T>(dim, 1);
  const auto stored = random_vector<T>(dim, 2);
  const auto score = make_scorer(kernel, query);
  for (auto _ : state) benchmark::DoNotOptimize(score(stored.data()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dim * sizeof(T)));
}

template <class T, class Kernel>
void bench_stream(benchmark::State& state, Kernel kernel, std::size_t dim) {
  const auto all = store().as<T>();
  const std::size_t count = all.size() / dim;
  const auto query = random_vector<T>(dim, 1);
  const auto score = make_scorer(kernel, query);
  for (auto _ : state) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += score(all.data() + i * dim);
    benchmark::DoNotOptimize(sum);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(count * dim * sizeof(T));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["of_read_bw"] = benchmark::Counter(bytes / g_read_bandwidth, benchmark::Counter::kIsRate);
}

// A scan hands the batch form a few MiB of rows at a time (as a parallel scan's task would).
constexpr std::size_t kScanChunkBytes = std::size_t{4} << 20;

// The batch form over the same store, a chunk of rows at a time as a scan keeping the best hits would.
template <class T>
void bench_scan(benchmark::State& state, dazevizer::RowsKernel<T> rows_kernel, std::size_t dim) {
  const auto all = store().as<T>();
  const std::size_t count = all.size() / dim;
  const auto query = random_vector<T>(dim, 1);
  const std::size_t chunk_rows = kScanChunkBytes / (dim * sizeof(T));
  std::vector<float> out(chunk_rows);
  for (auto _ : state) {
    float sum = 0;
    for (std::size_t first = 0; first < count; first += chunk_rows) {
      const std::size_t n = std::min(chunk_rows, count - first);
      rows_kernel(query, all.subspan(first * dim, n * dim), dim, std::span(out).first(n));
      for (std::size_t i = 0; i < n; ++i) sum += out[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(count * dim * sizeof(T));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["of_read_bw"] = benchmark::Counter(bytes / g_read_bandwidth, benchmark::Counter::kIsRate);
}

template <class T, class Kernel>
void register_pair(std::string_view path, Kernel kernel, std::size_t dim) {
  const std::string suffix = fmt::format("{}/{}/{}", VectorType<T>::name, dim, path);
  benchmark::RegisterBenchmark(("l1/" + suffix).c_str(), bench_l1<T, Kernel>, kernel, dim);
  benchmark::RegisterBenchmark(("stream/" + suffix).c_str(), bench_stream<T, Kernel>, kernel, dim)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

template <class T>
void register_type(std::initializer_list<std::size_t> dims) {
  for (KernelPath path : dazevizer::kAllKernelPaths) {
    const auto kernel = dazevizer::similarity_kernel<T>(path);
    if (kernel == nullptr) continue;
    const auto rows = dazevizer::rows_kernel<T>(path);
    for (std::size_t dim : dims) {
      register_pair<T>(dazevizer::kernel_name<T>(path), kernel, dim);
      const std::string name = fmt::format("scan/{}/{}/{}", VectorType<T>::name, dim, dazevizer::kernel_name<T>(path));
      benchmark::RegisterBenchmark(name.c_str(), bench_scan<T>, rows, dim)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Keeps every run so the closing table can put L1 time, streaming rate and ratio side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      if (name.ends_with("/real_time")) name.resize(name.size() - std::string_view("/real_time").size());
      Row& row = rows_[name.substr(name.find('/') + 1)];
      if (name.starts_with("l1/")) row.l1_ns = r.GetAdjustedRealTime();
      if (name.starts_with("stream/")) {
        row.stream_bytes_per_s = r.counters.at("bytes_per_second").value;
        row.stream_ratio = r.counters.at("of_read_bw").value;
      }
      if (name.starts_with("scan/")) {
        row.scan_bytes_per_s = r.counters.at("bytes_per_second").value;
        row.scan_ratio = r.counters.at("of_read_bw").value;
      }
    }
  }

  void print_summary() const {
    fmt::print("\nsingle-thread read bandwidth, plain read loops over the same 1 GiB (best of {} passes):\n",
               kReadPasses);
    fmt::print("  8-byte loads {:.2f} GB/s, 64-byte loads {:.2f} GB/s; ratios below are to {:.2f} GB/s\n\n",
               g_read.words / 1e9, g_read.lines / 1e9, g_read_bandwidth / 1e9);
    fmt::print("| type/dim/path | L1 ns/call | pairs GB/s | of read bw | batch scan GB/s | of read bw |\n");
    fmt::print("|---|---:|---:|---:|---:|---:|\n");
    for (const auto& [key, row] : rows_) {
      fmt::print("| {} | {:.1f} | {:.2f} | {:.2f} | {} | {} |\n", key, row.l1_ns, row.stream_bytes_per_s / 1e9,
                 row.stream_ratio, row.scan_bytes_per_s > 0 ? fmt::format("{:.2f}", row.scan_bytes_per_s / 1e9) : "-",
                 row.scan_bytes_per_s > 0 ? fmt::format("{:.2f}", row.scan_ratio) : "-");
    }
  }

 private:
  struct Row {
    double l1_ns = 0;
    double stream_bytes_per_s = 0;
    double stream_ratio = 0;
    double scan_bytes_per_s = 0;
    double scan_ratio = 0;
  };
  std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_read = measure_read_bandwidth();
  g_read_bandwidth = g_read.best();

  register_type<float>({128, 384, 768, 1536});
  const auto& cpu = dazevizer::vector::cpu_features();
  if (cpu.avx2 && cpu.fma) register_pair<float>("avx2-fixed384", nullptr, dazevizer::vector::kRerankDim);
  register_type<f16>({128, 384, 768, 1536});
  register_type<std::uint64_t>({6, 24});

  SummaryReporter reporter(bench::console_options(benchmark::ConsoleReporter::OO_Tabular));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
