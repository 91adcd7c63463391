// Payload filter evaluation over one million cached payloads, and the signature pre-check that lets a
// scan skip payloads which cannot match. Rates are payloads per second (items_per_second).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "console.hpp"
#include "filter/filter.hpp"
#include "json_scan.hpp"
#include "payload_json.hpp"
#include "storage/memtable/payload.hpp"

namespace {

using dazevizer::Filter;
using dazevizer::json::Value;
using dazevizer::storage::PayloadEntry;

constexpr std::size_t kPayloads = 1'000'000;

// `signatures[i]` is the signature of `entries[i]`; the pre-check relies on the two staying in the
// same order.
struct Corpus {
  std::vector<PayloadEntry> entries;
  std::vector<std::uint64_t> signatures;
};

// {"category": "c0".."c99", "price": 0..100 float, "count": 0..999, "user": {"age": 18..80}}
const Corpus& corpus() {
  // Built once, on the first call, and shared by every benchmark, so building a million payloads
  // is never part of a timing.
  static const Corpus c = [] {
    Corpus out;
    out.entries.reserve(kPayloads);
    out.signatures.reserve(kPayloads);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kPayloads; ++i) {
      Value v = Value::object();
      // `rng() % 100` gives c0..c99, so "c42" matches about 1% of payloads.
      v["category"] = fmt::format("c{}", rng() % 100);
      // Prices run from 0.00 to 99.99 in steps of 0.01, so the range [10, 20) holds about 10% of
      // them.
      v["price"] = static_cast<double>(rng() % 10000) / 100.0;
      v["count"] = rng() % 1000;
      v["user"] = Value::object({{"age", 18 + rng() % 63}});
      std::uint64_t signature = 0;
      // Hashes the payload from the empty prefix into its signature before the value is moved into
      // the entry.
      dazevizer::flatten_and_hash_json("", v, signature);
      out.signatures.push_back(signature);
      out.entries.push_back(PayloadEntry::from_value(std::move(v)));
    }
    return out;
  }();
  return c;
}

// `.value()` takes the filter directly; each text passed here is a fixed constant.
Filter parse(const char* text) { return Filter::from_json(Value::parse(text)).value(); }

const char* const kSelectiveEq = R"({"category": "c42"})";
const char* const kRange = R"({"price": {"$gte": 10.0, "$lt": 20.0}})";
const char* const kNested =
    R"({"$or": [{"$and": [{"category": "c1"}, {"count": {"$gt": 500}}]},
                {"$and": [{"category": "c2"}, {"price": {"$lt": 5.0}}]}]})";
const char* const kEqAndRange = R"({"category": "c42", "count": {"$gt": 100}})";

// Every payload goes through `matches`, with no pre-check.
void full_evaluation(benchmark::State& state, const char* text) {
  const Corpus& c = corpus();
  const Filter f = parse(text);
  std::size_t matched = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the matches of one pass.
    matched = 0;
    for (const auto& entry : c.entries) matched += f.matches(entry.get());
    benchmark::DoNotOptimize(matched);
  }
  // Counts every payload, including those the pre-check skips, so full and pre-checked rates
  // compare per payload.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPayloads));
  state.counters["matched"] = static_cast<double>(matched);
}

void precheck_then_evaluation(benchmark::State& state, const char* text) {
  const Corpus& c = corpus();
  const Filter f = parse(text);
  // Bits that every matching payload's signature must contain.
  const std::uint64_t mask = f.extract_must_have_mask();
  std::size_t matched = 0, evaluated = 0;
  for (auto _ : state) {
    matched = evaluated = 0;
    for (std::size_t i = 0; i < kPayloads; ++i) {
      // A payload whose signature lacks any mask bit is skipped: mask 0b101 against signature
      // 0b100 leaves 0b001, so it is skipped. A mask of 0 skips nothing.
      if ((mask & ~c.signatures[i]) != 0) continue;
      ++evaluated;
      matched += f.matches(c.entries[i].get());
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPayloads));
  state.counters["matched"] = static_cast<double>(matched);
  // Shows how many payloads passed the pre-check and were evaluated.
  state.counters["evaluated"] = static_cast<double>(evaluated);
}

// Stored texts of the shape the first-filtered-search bench reopens, signed by the text signer one
// after another (what a search does to each loaded payload it meets first): ns a row is the per-row
// cost with the texts streaming in, not the cache misses of a random visit.
void sign_stored_texts(benchmark::State& state) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    out.reserve(kPayloads);
    for (std::size_t rank = 0; rank < kPayloads; ++rank) {
      // Doubled braces are literal braces. For rank 5 this gives c4 "c1", c40 "c5", m40 5, n 5, s
      // "b05-5", and tags "t5", "u1", "any".
      out.push_back(fmt::format(R"({{"c4":"c{}","c40":"c{}","m40":{},"n":{},"s":"{}{:02d}-{}","tags":["t{}","u{}","any"]}})",
                                rank % 4, rank % 40, rank % 40, rank, "abcd"[rank % 4], rank % 40, rank, rank % 40,
                                rank % 4));
    }
    return out;
  }();
  dazevizer::PayloadTextSigner signer;
  std::uint64_t all = 0;
  for (auto _ : state) {
    // A text the signer rejects contributes 0. OR-ing every signature into `all` keeps the signing
    // from being optimised away.
    for (const std::string& text : texts) all |= signer.signature_of(text).value_or(0);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPayloads));
}

BENCHMARK(sign_stored_texts)->Unit(benchmark::kMillisecond);

// Payload texts mostly made of numbers or short texts, as the open reads them: the check alone
// (json::quick_scan) against the check and signature in one pass (PayloadTextSigner::scan). ns a row.
enum class Shape { Floats, ShortFloats, Ints, Strings };

std::string shaped_text(Shape shape, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 100.0);
  // Every shape starts with "g" set to 0..39, then holds either 40 short strings or one array "x"
  // of numbers.
  std::string text = fmt::format(R"({{"g":{},)", rng() % 40);
  if (shape == Shape::Strings) {
    // Only the first field is written without a leading comma.
    for (int k = 0; k < 40; ++k) text += fmt::format(R"({}"s{:02d}":"w{}")", k == 0 ? "" : ",", k, rng() % 1'000'000);
    return text + "}";
  }
  text += R"("x":[)";
  // Ints get 200 values and floats 100.
  const int values = shape == Shape::Ints ? 200 : 100;
  for (int k = 0; k < values; ++k) {
    if (k > 0) text += ',';
    // Ints fall in [−1e9, 1e9 − 1]; floats are uniform in [0, 100) at full precision; short floats
    // are rounded to two decimals.
    Value number = shape == Shape::Ints ? Value(static_cast<std::int64_t>(rng() % 2'000'000'000) - 1'000'000'000)
                   : shape == Shape::Floats ? Value(unit(rng))
                                            : Value(std::round(unit(rng) * 100.0) / 100.0);
    dazevizer::json::append_number(number, text);
  }
  return text + "]}";
}

const std::vector<std::string>& shaped_texts(Shape shape) {
  // One cache per shape, indexed by the enum's value and filled on first use with 20,000 texts
  // from seed 5, so each shape's texts are the same on every run.
  static std::vector<std::string> cache[4];
  std::vector<std::string>& texts = cache[static_cast<int>(shape)];
  if (texts.empty()) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20'000; ++i) texts.push_back(shaped_text(shape, rng));
  }
  return texts;
}

void check_shaped_texts(benchmark::State& state, Shape shape) {
  const auto& texts = shaped_texts(shape);
  std::size_t accepted = 0;
  for (auto _ : state) {
    // The acceptance count is used, so the scan cannot be dropped.
    for (const std::string& text : texts) accepted += dazevizer::json::quick_scan(text).accepted;
    benchmark::DoNotOptimize(accepted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

void sign_shaped_texts(benchmark::State& state, Shape shape) {
  const auto& texts = shaped_texts(shape);
  dazevizer::PayloadTextSigner signer;
  std::uint64_t all = 0;
  for (auto _ : state) {
    // A rejected text yields a default `SignedText`, so it adds that default signature to `all`.
    for (const std::string& text : texts) all |= signer.scan(text).value_or(dazevizer::SignedText{}).signature;
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

// Each shape's check and sign benchmarks sit side by side, so their ns per row compare directly.
BENCHMARK_CAPTURE(check_shaped_texts, floats, Shape::Floats)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_shaped_texts, floats, Shape::Floats)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check_shaped_texts, short_floats, Shape::ShortFloats)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_shaped_texts, short_floats, Shape::ShortFloats)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check_shaped_texts, ints, Shape::Ints)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_shaped_texts, ints, Shape::Ints)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check_shaped_texts, strings, Shape::Strings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sign_shaped_texts, strings, Shape::Strings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_evaluation, selective_eq, kSelectiveEq)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_evaluation, range, kRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_evaluation, nested_and_or, kNested)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_evaluation, eq_and_range, kEqAndRange)->Unit(benchmark::kMillisecond);
// Only three filters run with the pre-check; the nested filter runs only in full evaluation.
BENCHMARK_CAPTURE(precheck_then_evaluation, selective_eq, kSelectiveEq)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(precheck_then_evaluation, eq_and_range, kEqAndRange)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(precheck_then_evaluation, range_mask_0, kRange)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs with colour off unless standard output is a terminal.
int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
