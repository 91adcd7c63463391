// The binary-code distances per form, over a store of codes larger than the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "console.hpp"
#include "index/bq.hpp"

namespace {

using namespace dazevizer::index;

struct Codes {
  Bq2Store store;
  Bq2QueryCode query;
  std::vector<std::uint32_t> order;
};

const Codes& codes(std::uint64_t dim) {
  static std::vector<std::pair<std::uint64_t, Codes>> made;
  for (const auto& [d, c] : made) {
    if (d == dim) return c;
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  Codes c{Bq2Store(dim), {}, {}};
  std::vector<float> v(dim);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    for (float& x : v) x = normal(rng);
    c.store.push_from_vector(v);
    c.order.push_back(i);
  }
  std::shuffle(c.order.begin(), c.order.end(), rng);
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
    at = (at + 32) % (c.order.size() - 32);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
}

void BM_RawBatch(benchmark::State& state) { run_batch(state, bq_raw_batch(state.range(0))); }
void BM_CheapBatch(benchmark::State& state) { run_batch(state, bq_cheap_batch(state.range(0), false)); }
void BM_CheapBatch384Path(benchmark::State& state) { run_batch(state, bq_cheap_batch(384, true)); }

// One form on two codes in cache.
enum class Family { Raw, RawFixed, Cheap };

void run_form(benchmark::State& state, std::size_t form_index, Family family) {
  const auto dim = static_cast<std::uint64_t>(state.range(0));
  const Codes& c = codes(dim);
  const auto forms = family == Family::Raw        ? bq_raw_forms_available()
                     : family == Family::RawFixed ? bq_raw_fixed_forms_available(dim)
                                                  : bq_cheap_forms_available();
  if (form_index >= forms.size()) {
    state.SkipWithError("form not available on this processor");
    return;
  }
  const auto form = forms[form_index];
  for (auto _ : state) {
    benchmark::DoNotOptimize(form(c.query.pos(), c.query.strong(), c.store.pos_ptr(7), c.store.strong_ptr(7), dim));
  }
}

void BM_RawPortable(benchmark::State& state) { run_form(state, 0, Family::Raw); }
void BM_RawAvx2(benchmark::State& state) { run_form(state, 1, Family::Raw); }
void BM_RawAvx512(benchmark::State& state) { run_form(state, 2, Family::Raw); }
void BM_RawAvx512Fixed(benchmark::State& state) { run_form(state, 0, Family::RawFixed); }
void BM_CheapPortable(benchmark::State& state) { run_form(state, 0, Family::Cheap); }
void BM_CheapAvx512(benchmark::State& state) { run_form(state, 1, Family::Cheap); }

}  // namespace

BENCHMARK(BM_RawBatch)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapBatch)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapBatch384Path)->Arg(384);
BENCHMARK(BM_RawPortable)->Arg(384)->Arg(768);
BENCHMARK(BM_RawAvx2)->Arg(384)->Arg(768);
BENCHMARK(BM_RawAvx512)->Arg(384)->Arg(768);
BENCHMARK(BM_RawAvx512Fixed)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapPortable)->Arg(384)->Arg(768);
BENCHMARK(BM_CheapAvx512)->Arg(384)->Arg(768);
int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
