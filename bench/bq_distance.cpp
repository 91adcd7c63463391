// The binary-code distances per form, over a store of codes larger than the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "console.hpp"
#include "index/bq.hpp"

namespace {

using namespace dazevizer::index;
using dazevizer::KernelPath;
namespace vector = dazevizer::vector;

// One data set per dimension: a store of 100,000 codes, the query's code, and the store's indices
// 0..99,999 in shuffled order.
struct Codes {
  Bq2Store store;
  Bq2QueryCode query;
  std::vector<std::uint32_t> order;
};

// Builds the codes for `dim` on its first call and keeps them in a static list, found by a linear
// scan; later calls with the same `dim` return that entry without rebuilding.
const Codes& codes(std::uint64_t dim) {
  static std::vector<std::pair<std::uint64_t, Codes>> made;
  for (const auto& [d, c] : made) {
    if (d == dim) return c;
  }
  // A fixed seed gives every run and every form the same codes, so their timings compare like with
  // like.
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  Codes c{Bq2Store(dim), {}, {}};
  std::vector<float> v(dim);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    for (float& x : v) x = normal(rng);
    c.store.push_from_vector(v);
    c.order.push_back(i);
  }
  // The shuffled indices make each batch touch scattered codes, as a beam search does, instead of
  // streaming neighbouring ones.
  std::shuffle(c.order.begin(), c.order.end(), rng);
  // `v` still holds the last vector pushed, so the query equals the store's last code.
  c.query = Bq2QueryCode::from_vector(v);
  made.emplace_back(dim, std::move(c));
  return made.back().second;
}

// A beam search's access pattern: batches of 32 random codes.
void run_batch(benchmark::State& state, BqBatchDistance batch) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  const Codes& c = codes(dim);
  std::vector<std::uint32_t> out(32);
  std::size_t at = 0;
  for (auto _ : state) {
    batch(c.query, c.store, dim, c.order.data() + at, 32, out.data());
    benchmark::DoNotOptimize(out.data());
    // Steps 32 indices and wraps modulo size − 32, so the slice [at, at + 32) never runs past the
    // end: with 100,000 indices `at` stays below 99,968.
    at = (at + 32) % (c.order.size() - 32);
  }
  // Each iteration computes 32 distances, so items per second counts distances.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
}

// Uses the kernel set that `bq_kernels` picks for this dimension.
void BM_RawBatch(benchmark::State& state) { run_batch(state, bq_kernels(state.range(0)).raw_batch); }
void BM_CheapBatch(benchmark::State& state) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  run_batch(state, bq_kernels_of(vector::code_path(), dim, false)->cheap_batch);
}
void BM_CheapBatch384Path(benchmark::State& state) {
  // Asks for the 384 kernel set with the last argument true; a null result becomes a skip instead
  // of a crash.
  const auto kernels = bq_kernels_of(vector::code_path(), 384, true);
  if (!kernels) {
    state.SkipWithError("the 384 route needs POPCNT");
    return;
  }
  run_batch(state, kernels->cheap_batch);
}

// One form on two codes in cache.
void run_form(benchmark::State& state, BqDistanceForm form) {
  // A null form is reported as a skip, so the benchmark still shows in the table on every
  // processor.
  if (form == nullptr) {
    state.SkipWithError("form not available on this processor");
    return;
  }
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  const Codes& c = codes(dim);
  for (auto _ : state) {
    // The query and code 7 are the same two codes on every iteration and stay in cache, so this
    // times the form's arithmetic, not memory.
    benchmark::DoNotOptimize(form(c.query.pos(), c.query.strong(), c.store.pos_ptr(7), c.store.strong_ptr(7), dim));
  }
}

// The raw form of the kernel set for `path` and `dim`, or null when there is no set, which
// `run_form` turns into a skip.
BqDistanceForm raw_form_of(KernelPath path, std::uint64_t dim) {
  const auto kernels = bq_kernels_of(path, dim, false);
  return kernels ? kernels->raw : nullptr;
}

void BM_RawPortable(benchmark::State& state) { run_form(state, &bq2_distance_raw_portable); }
void BM_RawAvx2(benchmark::State& state) {
  // The form is passed only when the processor supports that path; otherwise null leads to a skip.
  run_form(state, vector::code_path_supported(KernelPath::Avx2) ? &bq2_distance_raw_avx2 : nullptr);
}
void BM_RawAvx512(benchmark::State& state) {
  run_form(state, vector::code_path_supported(KernelPath::Avx512) ? &bq2_distance_raw_avx512 : nullptr);
}
// The AVX-512 tier's form for this dimension: the fixed-width one at 384 and 768.
void BM_RawAvx512Fixed(benchmark::State& state) { run_form(state, raw_form_of(KernelPath::Avx512, state.range(0))); }
// Any null returned here is skipped by `run_form`.
void BM_CheapPortable(benchmark::State& state) { run_form(state, bq_cheap_form_of(KernelPath::Portable)); }
void BM_CheapPopcnt(benchmark::State& state) { run_form(state, bq_cheap_form_of(KernelPath::Avx2)); }
void BM_CheapAvx512(benchmark::State& state) { run_form(state, bq_cheap_form_of(KernelPath::Avx512)); }

}  // namespace

BENCHMARK(BM_RawBatch)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapBatch)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapBatch384Path)->Arg(384);
BENCHMARK(BM_RawPortable)->Arg(384)->Arg(768);
// The single-form tiers also run at 64, 128 and 192, below the batch sizes.
BENCHMARK(BM_RawAvx2)->Arg(64)->Arg(128)->Arg(192)->Arg(384)->Arg(768);
BENCHMARK(BM_RawAvx512)->Arg(64)->Arg(128)->Arg(192)->Arg(384)->Arg(768);
BENCHMARK(BM_RawAvx512Fixed)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapPortable)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapPopcnt)->Arg(64)->Arg(128)->Arg(192)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapAvx512)->Arg(64)->Arg(128)->Arg(192)->Arg(384)->Arg(768);
// `run_benchmarks` turns the library's colour off unless standard output is a terminal.
int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
