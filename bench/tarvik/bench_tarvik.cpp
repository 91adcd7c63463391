// Tarvik against hnswlib (M=16, ef_construction=128) on the same data in the same run: build time
// with the given threads, then one-thread recall@10 against exact cosine and queries/s across a sweep
// of settings, one query per call. Per data set it also prints the ceiling of the code distances (how
// much of the true top 10 lies within the best codes by each distance) and the recall of the search
// pipeline's own setting. The last line is the ratio of Tarvik's queries/s to hnswlib's at recall@10 0.95.
//
//   bench_tarvik [--n N] [--nq Q] [--dims 384,768] [--sets clustered,embedding] [--threads T]
//                [--alphas 1.0,1.2] [--ks 10,80] [--peer 0|1] [--embedding name=value,...]
//                [--data base.fvecs [--queries q.fvecs]]
// --embedding overrides parameters of the embedding-like generator (see bench::EmbeddingShape).
#include <hnswlib/hnswlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "data.hpp"
#include "index/bq.hpp"
#include "index/tarvik/tarvik.hpp"
#include "parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Recall and queries/s are reported for the 10 nearest neighbours; the last line compares indexes
// at this recall.
constexpr std::size_t kTopK = 10;
constexpr double kTargetRecall = 0.95;
// The search pipeline's candidate count for top_k 10: max(8 * top_k, 64).
constexpr std::size_t kPipelineK = std::max<std::size_t>(8 * kTopK, 64);

// Wall-clock seconds since `t`, as a double.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Command-line settings. Each default holds unless `parse` reads its flag; `threads` sets only the
// parallel build, since every search pass is single-threaded.
struct Options {
  std::size_t n = 100000;
  std::size_t nq = 1000;
  std::vector<std::size_t> dims = {384, 768};
  std::vector<std::string> sets = {"clustered", "embedding"};
  // By default the sweep uses Tarvik's own default alpha only.
  std::vector<float> alphas = {dazevizer::index::TarvikParams{}.alpha};
  // The k values of the Tarvik sweep include kPipelineK, so the pipeline's own setting always gets
  // a measured point unless --ks replaces the list.
  std::vector<std::size_t> ks = {3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64, kPipelineK, 96, 128};
  bench::EmbeddingShape embedding;
  bool peer = true;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  std::string data_path, queries_path;
};

// One measured setting: k for Tarvik, ef for hnswlib, with its recall@10 and best-pass queries/s.
struct Point {
  std::size_t setting;
  double recall;
  double qps;
  std::uint64_t digest;  // of every returned id and score, to tell identical results apart
};

// One index's sweep: its label, build time and one Point per setting.
struct Curve {
  std::string label;
  double build_s = 0;
  std::vector<Point> points;
};

// Everything measured on one data set: one Tarvik curve per alpha and, with --peer 1, one hnswlib
// curve.
struct Run {
  std::string name;   // short, for the last line
  std::string label;
  std::vector<Curve> tarvik;  // one per alpha
  std::optional<Curve> hnsw;
};

// Folds one value into the running hash by xor and then multiply, so both the order and the value
// of each id and score change the digest.
std::uint64_t digest_step(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ULL; }

// Recall@10 and queries/s of `search` (query index -> found base indices and scores) over all queries,
// one thread; the best of three passes, since other processes share the machine.
template <class SearchFn>
Point measure(std::size_t setting, const bench::DataSet& queries,
              const std::vector<std::vector<std::uint32_t>>& truth, SearchFn&& search) {
  // Results are overwritten on each pass; the last pass's results are the ones scored.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> found(queries.size());
  // Starts at the largest double so the first pass always sets it; the minimum over three passes
  // keeps the least disturbed pass.
  double elapsed = std::numeric_limits<double>::max();
  for (int pass = 0; pass < 3; ++pass) {
    const Clock::time_point start = Clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) found[q] = search(q);
    elapsed = std::min(elapsed, seconds_since(start));
  }
  std::size_t hits = 0;
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::set<std::uint32_t> want(truth[q].begin(), truth[q].end());
    // Only the first ten returned ids count; a search that returns fewer simply scores fewer hits.
    for (std::size_t i = 0; i < std::min(kTopK, found[q].size()); ++i) hits += want.count(found[q][i].first);
    for (const auto& [id, score] : found[q]) {
      std::uint32_t bits;
      // The score's exact bit pattern is hashed, so runs whose scores differ only in the last bit
      // get different digests.
      std::memcpy(&bits, &score, 4);
      digest = digest_step(digest_step(digest, id), bits);
    }
  }
  // Recall is hits over all possible hits, e.g. 9,500 hits over 1,000 queries x 10 gives 0.95;
  // queries/s uses the fastest pass.
  return {setting, double(hits) / double(queries.size() * kTopK), double(queries.size()) / elapsed, digest};
}

// queries/s at the target recall, interpolated linearly between the two settings that bracket it.
std::optional<double> qps_at_target(std::vector<Point> points) {
  // The copy is sorted by recall so neighbouring points bracket the target. The order of equal
  // recalls is not fixed.
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.recall < b.recall; });
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Point &lo = points[i], &hi = points[i + 1];
    // Example: recall 0.94 at 5,000 q/s and 0.96 at 3,000 q/s give t = 0.5 and 4,000 q/s.
    if (lo.recall <= kTargetRecall && hi.recall >= kTargetRecall) {
      // Both recalls then equal the target exactly. The faster one is taken, since their order
      // after the sort is arbitrary.
      if (hi.recall == lo.recall) return std::max(lo.qps, hi.qps);
      const double t = (kTargetRecall - lo.recall) / (hi.recall - lo.recall);
      return lo.qps + t * (hi.qps - lo.qps);
    }
  }
  // If even the lowest recall already meets the target, that point's queries/s is returned. If
  // every point falls short, there is no value.
  if (!points.empty() && points.front().recall >= kTargetRecall) return points.front().qps;
  return std::nullopt;
}

Curve sweep_tarvik(const bench::DataSet& base, const bench::DataSet& queries,
                   const std::vector<std::vector<std::uint32_t>>& truth, const Options& o, float alpha) {
  // The build's thread cap is set before the build and lasts until the function returns.
  const int threads = o.threads;
  using namespace dazevizer::index;
  std::vector<std::uint64_t> ids(base.size()), slots(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Base row i gets id i + 1; the search lambda subtracts 1 to get back to row indices that
    // match `truth`.
    ids[i] = i + 1;
    slots[i] = i;
  }
  TarvikParams params;
  params.alpha = alpha;
  Tarvik index(base.dim, params);
  const dazevizer::parallel::ThreadCap cap(static_cast<std::size_t>(threads));
  char label[32];
  std::snprintf(label, sizeof label, "tarvik a%.2f", alpha);
  Curve curve{label};
  const Clock::time_point start = Clock::now();
  (void)index.batch_build_experimental_v2(base.rows, ids, slots);
  curve.build_s = seconds_since(start);
  const std::size_t dim = base.dim;
  // The vectors are read in place, as the search pipeline reads a 32-bit float table.
  const auto fetch = [&](std::uint64_t slot, std::vector<float>&) { return std::span(base.row(slot), dim); };
  std::vector<TarvikHit> hits;
  // Makes a per-query search at a fixed k. Each made lambda shares `hits` and `index` by
  // reference, so calls must not overlap; measure calls them one at a time.
  const auto search_with = [&](std::size_t k) {
    return [&, k](std::size_t q) {
      index.search(std::span(queries.row(q), dim), k, fetch, hits);
      std::vector<std::pair<std::uint32_t, float>> out;
      for (const auto& hit : hits) out.emplace_back(static_cast<std::uint32_t>(hit.id - 1), hit.score);
      return out;
    };
  };
  // An untimed pass at k = 10 before the sweep, so the first measured setting does not pay for
  // cold pages.
  for (std::size_t q = 0; q < queries.size(); ++q) search_with(10)(q);  // warm the pages and caches
  for (const std::size_t k : o.ks) curve.points.push_back(measure(k, queries, truth, search_with(k)));
  return curve;
}

Curve sweep_hnswlib(const bench::DataSet& base, const bench::DataSet& queries,
                    const std::vector<std::vector<std::uint32_t>>& truth, int threads) {
  hnswlib::InnerProductSpace space(base.dim);
  // Capacity for every base row, M = 16 and ef_construction = 128, with inner product as the
  // distance.
  hnswlib::HierarchicalNSW<float> index(&space, base.size(), 16, 128);
  Curve curve{"hnswlib"};
  const Clock::time_point start = Clock::now();
  // Row 0 goes in alone before the parallel inserts of rows 1 to n-1, so those inserts begin with
  // a point already in the graph.
  index.addPoint(base.row(0), 0);
  {
    const dazevizer::parallel::ThreadCap cap(static_cast<std::size_t>(threads));
    dazevizer::parallel::run_chunks(base.size() - 1, [&](std::size_t i) { index.addPoint(base.row(i + 1), i + 1); });
  }
  curve.build_s = seconds_since(start);
  // hnswlib's heap has the farthest result on top, so filling `out` from the back leaves it
  // best-first. 1 - distance turns the inner-product distance back into a score.
  const auto search = [&](std::size_t q) {
    auto heap = index.searchKnn(queries.row(q), kTopK);
    std::vector<std::pair<std::uint32_t, float>> out(heap.size());
    for (std::size_t i = heap.size(); i-- > 0; heap.pop()) {
      out[i] = {static_cast<std::uint32_t>(heap.top().second), 1.0f - heap.top().first};
    }
    return out;
  };
  // An untimed warm-up pass at ef 32 before the timed ef sweep.
  index.setEf(32);
  for (std::size_t q = 0; q < queries.size(); ++q) search(q);
  for (const std::size_t ef : {10, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256}) {
    index.setEf(ef);
    curve.points.push_back(measure(ef, queries, truth, search));
  }
  return curve;
}

// How much of the true top 10 lies within the `budget` base codes nearest to the query code, by the
// cheap distance (which steers the layer-0 search) and by the raw distance (which ranks its results).
void print_ceiling(const bench::DataSet& base, const bench::DataSet& queries,
                   const std::vector<std::vector<std::uint32_t>>& truth) {
  using namespace dazevizer::index;
  // Code budgets: the number of nearest codes inside which the true neighbours are counted.
  constexpr std::size_t kBudgets[] = {320, 640, 1024};
  const std::size_t dim = base.dim;
  Bq2Store codes(dim);
  codes.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) codes.push_from_vector(std::span(base.row(i), dim));
  const BqKernels kernels = bq_kernels(dim);
  // The cheap batch kernel comes from the code-path kernel set; the raw batch kernel comes from
  // the default `bq_kernels`.
  const auto cheap_batch = bq_kernels_of(dazevizer::vector::code_path(), dim, false)->cheap_batch;
  // The identity list, so each batch kernel call scores every base code.
  std::vector<std::uint32_t> all(base.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
  std::vector<std::array<std::size_t, 3>> cheap_hits(queries.size()), raw_hits(queries.size());
  // Queries run in parallel. Each writes only its own slot q and owns its distance buffer.
  dazevizer::parallel::run_chunks(queries.size(), [&](std::size_t q) {
    const Bq2QueryCode code = Bq2QueryCode::from_vector(std::span(queries.row(q), dim));
    std::vector<std::uint32_t> distance(base.size());
    for (const bool cheap : {true, false}) {
      (cheap ? cheap_batch : kernels.raw_batch)(code, codes, dim, all.data(), all.size(), distance.data());
      // `distance` must stay in row order for the truth lookup below, so the selection works on a
      // copy.
      std::vector<std::uint32_t> sorted = distance;
      for (std::size_t b = 0; b < 3; ++b) {
        // The budget is capped at the base size, e.g. a 500-row base turns 640 into 500. Reusing
        // `sorted` across budgets is fine, since nth_element needs no particular input order.
        const std::size_t budget = std::min(kBudgets[b], sorted.size());
        std::nth_element(sorted.begin(), sorted.begin() + budget - 1, sorted.end());
        // The cut is the budget-th smallest distance; any row at or under it counts as within the
        // budget.
        const std::uint32_t cut = sorted[budget - 1];
        std::size_t inside = 0;
        // Ties at the cut count as inside: the budget's order among equal distances is not fixed.
        for (const std::uint32_t t : truth[q]) inside += distance[t] <= cut;
        (cheap ? cheap_hits : raw_hits)[q][b] = inside;
      }
    }
  });
  for (const bool cheap : {true, false}) {
    std::printf("ceiling: true top-10 within the best codes by the %s distance:", cheap ? "cheap" : "raw  ");
    for (std::size_t b = 0; b < 3; ++b) {
      std::size_t sum = 0;
      for (const auto& hits : cheap ? cheap_hits : raw_hits) sum += hits[b];
      // The percentage of all true neighbours that fall inside, e.g. 9,000 of 1,000 x 10 prints
      // 90.0%.
      std::printf("  %zu: %.1f%%", kBudgets[b], 100.0 * double(sum) / double(queries.size() * kTopK));
    }
    std::printf("\n");
  }
}

void print_curve(const Curve& curve, const char* setting) {
  for (const Point& p : curve.points) {
    // One line per setting: label, "k=" or "ef=" with the value, recall, queries/s and the digest
    // in 16 hex digits.
    std::printf("%-13s %5s%-4zu %10.4f %12.0f   %016llx\n", curve.label.c_str(), setting, p.setting, p.recall, p.qps,
                static_cast<unsigned long long>(p.digest));
  }
}

std::string qps_text(const std::optional<double>& qps) {
  // Whole queries/s only; a curve that never reaches the target prints "not reached".
  return qps ? std::to_string(static_cast<long>(*qps)) : std::string("not reached");
}

Run run_one(std::string name, std::string label, const bench::DataSet& base, const bench::DataSet& queries,
            const Options& o) {
  Run run{std::move(name), std::move(label)};
  std::printf("\n== %s\n", run.label.c_str());
  // Mean cosine over 20,000 random pairs drawn with seed 7, to show how spread out the data set
  // is.
  std::printf("mean cosine of random pairs: %.3f\n", bench::mean_random_pair_cosine(base, 20000, 7));
  const auto truth = bench::exact_top_k(base, queries, kTopK);
  double first = 0, tenth = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // The dot product in double precision, used as the cosine.
    const auto cosine = [&](std::uint32_t i) {
      double dot = 0;
      for (std::size_t d = 0; d < base.dim; ++d) dot += double(queries.row(q)[d]) * base.row(i)[d];
      return dot;
    };
    // The front and back of each truth list are taken as the 1st and 10th neighbour.
    first += cosine(truth[q].front());
    tenth += cosine(truth[q].back());
  }
  std::printf("mean cosine of the true 1st / 10th neighbour: %.3f / %.3f\n", first / double(queries.size()),
              tenth / double(queries.size()));
  print_ceiling(base, queries, truth);
  std::fflush(stdout);
  // Every alpha gets its own build and sweep on the same data and truth.
  for (const float alpha : o.alphas) run.tarvik.push_back(sweep_tarvik(base, queries, truth, o, alpha));
  if (o.peer) run.hnsw = sweep_hnswlib(base, queries, truth, o.threads);
  std::printf("build (%d threads):", o.threads);
  for (const Curve& c : run.tarvik) {
    std::printf(" %s %.2f s", c.label.c_str(), c.build_s);
    if (run.hnsw) {
      // The ratio is always the larger build time over the smaller one, so it is never below 1;
      // the word says which way it goes.
      const bool faster = c.build_s <= run.hnsw->build_s;
      std::printf(" (%.2fx %s than hnswlib)", faster ? run.hnsw->build_s / c.build_s : c.build_s / run.hnsw->build_s,
                  faster ? "faster" : "slower");
    }
    std::printf(";");
  }
  if (run.hnsw) std::printf(" hnswlib %.2f s", run.hnsw->build_s);
  std::printf("\n%-13s %9s %10s %12s   %s\n", "index", "setting", "recall@10", "queries/s", "results digest");
  for (const Curve& c : run.tarvik) print_curve(c, "k=");
  if (run.hnsw) print_curve(*run.hnsw, "ef=");
  // Finds the pipeline's k among the points. It is absent when --ks leaves kPipelineK out, and
  // then no pipeline recall is printed.
  for (const Curve& c : run.tarvik) {
    const auto pipeline = std::find_if(c.points.begin(), c.points.end(),
                                       [](const Point& p) { return p.setting == kPipelineK; });
    std::printf("%s: queries/s at recall@10 %.2f: %s", c.label.c_str(), kTargetRecall,
                qps_text(qps_at_target(c.points)).c_str());
    if (pipeline != c.points.end()) std::printf("; the pipeline's k=%zu: recall@10 %.4f", kPipelineK, pipeline->recall);
    std::printf("\n");
  }
  if (run.hnsw) std::printf("hnswlib: queries/s at recall@10 %.2f: %s\n", kTargetRecall, qps_text(qps_at_target(run.hnsw->points)).c_str());
  std::fflush(stdout);
  return run;
}

std::string ratio_text(const Curve& ours, const std::optional<Curve>& peer) {
  // "n/a" when there is no hnswlib curve or when either curve misses the target.
  if (!peer) return "n/a";
  const auto t = qps_at_target(ours.points), h = qps_at_target(peer->points);
  if (!t || !h) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", *t / *h);
  return text;
}

template <class T, class Parse>
std::vector<T> parse_list(const std::string& value, Parse parse) {
  std::vector<T> out;
  // Splits on commas. An empty value gives an empty list, and a trailing comma adds no empty item.
  for (std::size_t at = 0; at < value.size();) {
    // find returns npos when no comma follows, so clamping to the size takes the rest of the
    // string.
    const std::size_t comma = std::min(value.find(',', at), value.size());
    out.push_back(parse(value.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// One "name=value" setting of the embedding-like generator.
bool set_shape_field(bench::EmbeddingShape& shape, const std::string& item) {
  // Items without '=' or with an unknown name return false, and the caller exits with status 2.
  const std::size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = item.substr(0, eq);
  // Every field is parsed as a double and then cast to the field's own type.
  const double value = std::stod(item.substr(eq + 1));
  if (name == "latent") shape.latent = static_cast<std::size_t>(value);
  else if (name == "decay") shape.decay = static_cast<float>(value);
  else if (name == "topics") shape.topics = static_cast<std::size_t>(value);
  else if (name == "topic_weight") shape.topic_weight = static_cast<float>(value);
  else if (name == "mean_weight") shape.mean_weight = static_cast<float>(value);
  else if (name == "duplicates") shape.duplicates = static_cast<float>(value);
  else if (name == "duplicate_noise") shape.duplicate_noise = static_cast<float>(value);
  else if (name == "noise") shape.noise = static_cast<float>(value);
  else return false;
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  // Arguments are read as flag/value pairs, so a final flag without a value is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--n") o.n = std::stoul(value);
    else if (flag == "--nq") o.nq = std::stoul(value);
    else if (flag == "--threads") o.threads = std::stoi(value);
    else if (flag == "--data") o.data_path = value;
    else if (flag == "--queries") o.queries_path = value;
    else if (flag == "--peer") o.peer = value != "0";
    else if (flag == "--dims") o.dims = parse_list<std::size_t>(value, [](const std::string& s) { return std::stoul(s); });
    else if (flag == "--ks") o.ks = parse_list<std::size_t>(value, [](const std::string& s) { return std::stoul(s); });
    else if (flag == "--alphas") o.alphas = parse_list<float>(value, [](const std::string& s) { return std::stof(s); });
    else if (flag == "--sets") o.sets = parse_list<std::string>(value, [](const std::string& s) { return s; });
    else if (flag == "--embedding") {
      for (const std::string& item : parse_list<std::string>(value, [](const std::string& s) { return s; })) {
        if (!set_shape_field(o.embedding, item)) {
          std::fprintf(stderr, "unknown embedding parameter %s\n", item.c_str());
          std::exit(2);
        }
      }
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::optional<std::pair<bench::DataSet, bench::DataSet>> read_data(const Options& o) {
  // With no query file, n + nq rows are read so the queries can be held out from the tail.
  auto base = bench::read_fvecs(o.data_path, o.queries_path.empty() ? o.n + o.nq : o.n);
  if (!base) {
    std::fprintf(stderr, "cannot read %s\n", o.data_path.c_str());
    return std::nullopt;
  }
  if (o.queries_path.empty()) {
    // At most a tenth of what was read is held out, e.g. a 5,000-row file with nq 1,000 holds out
    // 500 and keeps 4,500.
    const std::size_t held_out = std::min(o.nq, base->size() / 10);
    // The held-out queries are the last rows; the resize below removes them from the base so no
    // query is also a base row.
    bench::DataSet queries{base->dim, {base->rows.end() - held_out * base->dim, base->rows.end()}};
    base->rows.resize(base->rows.size() - held_out * base->dim);
    return std::pair{std::move(*base), std::move(queries)};
  }
  auto queries = bench::read_fvecs(o.queries_path, o.nq);
  // A separate query file must match the base dimension.
  if (!queries || queries->dim != base->dim) {
    std::fprintf(stderr, "cannot read %s or its dimension differs\n", o.queries_path.c_str());
    return std::nullopt;
  }
  return std::pair{std::move(*base), std::move(*queries)};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<Run> runs;
  // --data replaces the generated sets entirely, so --sets and --dims are not used then.
  if (!o.data_path.empty()) {
    auto data = read_data(o);
    if (!data) return 1;
    runs.push_back(run_one("data-" + std::to_string(data->first.dim), o.data_path, data->first, data->second, o));
  } else {
    for (const std::string& set : o.sets) {
      for (const std::size_t dim : o.dims) {
        char label[200];
        if (set == "embedding") {
          const bench::EmbeddingShape& shape = o.embedding;
          // Seed 42 for both generators, so each data set is the same from run to run.
          auto [base, queries] = bench::generate_embedding_like(o.n, o.nq, dim, 42, shape);
          std::snprintf(label, sizeof label,
                        "embedding %zu x %zu (latent %zu, decay %.2f, topics %zu, topic_weight %.2f, mean_weight %.2f, "
                        "duplicates %.2f, duplicate_noise %.2f, noise %.2f), %zu queries",
                        o.n, dim, shape.latent, shape.decay, shape.topics, shape.topic_weight, shape.mean_weight,
                        shape.duplicates, shape.duplicate_noise, shape.noise, o.nq);
          runs.push_back(run_one("embedding-" + std::to_string(dim), label, base, queries, o));
        } else {
          const bench::ClusterShape shape;
          auto [base, queries] = bench::generate_clustered(o.n, o.nq, dim, 42, shape);
          std::snprintf(label, sizeof label, "clustered %zu x %zu (%zu clusters in %zu latent dims), %zu queries", o.n,
                        dim, shape.clusters, shape.latent, o.nq);
          runs.push_back(run_one("clustered-" + std::to_string(dim), label, base, queries, o));
        }
      }
    }
  }
  // Builds the summary line with one entry per Tarvik curve of every run.
  std::string last = "ratio tarvik/hnswlib queries/s at recall@10 0.95:";
  for (const Run& run : runs) {
    for (const Curve& c : run.tarvik) {
      char part[96];
      // With more than one alpha, the label after its seven-character "tarvik " prefix tells the
      // curves apart, e.g. " clustered-384 a1.20 1.35x;".
      std::snprintf(part, sizeof part, " %s%s%s %s;", run.name.c_str(), run.tarvik.size() > 1 ? " " : "",
                    run.tarvik.size() > 1 ? c.label.c_str() + 7 : "", ratio_text(c, run.hnsw).c_str());
      last += part;
    }
  }
  std::printf("\n%s\n", last.c_str());
  return 0;
}
