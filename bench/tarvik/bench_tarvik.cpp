// Tarvik against hnswlib (M=16, ef_construction=128) on the same data in the same run: parallel build
// time with all threads, then single-thread recall@10 against exact cosine and queries/s across a sweep
// of settings. The last line is the ratio of Tarvik's queries/s to hnswlib's at recall@10 = 0.95.
//
//   bench_tarvik [--n N] [--nq Q] [--dims 384,768] [--threads T] [--data base.fvecs [--queries q.fvecs]]
#include <hnswlib/hnswlib.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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
#include "index/tarvik/tarvik.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kTopK = 10;
constexpr double kTargetRecall = 0.95;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  std::size_t n = 100000;
  std::size_t nq = 1000;
  std::vector<std::size_t> dims = {384, 768};
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  std::string data_path, queries_path;
};

struct Point {
  std::size_t setting;
  double recall;
  double qps;
};

struct Run {
  std::string label;
  std::size_t dim = 0;
  double build_tarvik = 0, build_alpha1 = 0, build_hnsw = 0;
  std::vector<Point> tarvik, alpha1, hnsw;
  std::optional<double> ratio, ratio_alpha1;
};

// Recall@10 and queries/s of `search` (query index -> found base indices) over all queries, one thread;
// the best of three passes, since other processes share the machine.
template <class SearchFn>
Point measure(std::size_t setting, const bench::DataSet& queries,
              const std::vector<std::vector<std::uint32_t>>& truth, SearchFn&& search) {
  std::vector<std::vector<std::uint32_t>> found(queries.size());
  double elapsed = std::numeric_limits<double>::max();
  for (int pass = 0; pass < 3; ++pass) {
    const Clock::time_point start = Clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) found[q] = search(q);
    elapsed = std::min(elapsed, seconds_since(start));
  }
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::set<std::uint32_t> want(truth[q].begin(), truth[q].end());
    for (std::size_t i = 0; i < std::min(kTopK, found[q].size()); ++i) hits += want.count(found[q][i]);
  }
  return {setting, double(hits) / double(queries.size() * kTopK), double(queries.size()) / elapsed};
}

// One untimed pass over every query, so the first timed setting does not pay for cold pages and caches.
template <class SearchFn>
void warm_up(const bench::DataSet& queries, SearchFn&& search) {
  for (std::size_t q = 0; q < queries.size(); ++q) search(q);
}

// queries/s at the target recall, interpolated linearly between the two settings that bracket it.
std::optional<double> qps_at_target(std::vector<Point> points) {
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.recall < b.recall; });
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Point &lo = points[i], &hi = points[i + 1];
    if (lo.recall <= kTargetRecall && hi.recall >= kTargetRecall) {
      if (hi.recall == lo.recall) return std::max(lo.qps, hi.qps);
      const double t = (kTargetRecall - lo.recall) / (hi.recall - lo.recall);
      return lo.qps + t * (hi.qps - lo.qps);
    }
  }
  if (!points.empty() && points.front().recall >= kTargetRecall) return points.front().qps;
  return std::nullopt;
}

std::vector<Point> sweep_tarvik(const bench::DataSet& base, const bench::DataSet& queries,
                                const std::vector<std::vector<std::uint32_t>>& truth, int threads, float alpha,
                                double& build_s) {
  using namespace dazevizer::index;
  std::vector<std::uint64_t> ids(base.size()), slots(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  TarvikParams params;
  params.alpha = alpha;
  Tarvik index(base.dim, params);
  tbb::task_arena arena(threads);
  const Clock::time_point start = Clock::now();
  arena.execute([&] { (void)index.batch_build_experimental_v2(base.rows, ids, slots); });
  build_s = seconds_since(start);
  const std::size_t dim = base.dim;
  const auto fetch = [&](std::uint64_t slot, std::vector<float>& buffer) {
    buffer.assign(base.row(slot), base.row(slot) + dim);
    return true;
  };
  const auto search_with = [&](std::size_t k) {
    return [&, k](std::size_t q) {
      const auto hits = index.search(std::span(queries.row(q), dim), k, fetch);
      std::vector<std::uint32_t> out;
      for (const auto& hit : hits) out.push_back(static_cast<std::uint32_t>(hit.id - 1));
      return out;
    };
  };
  warm_up(queries, search_with(10));
  std::vector<Point> points;
  for (const std::size_t k : {3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 32, 48, 64, 96, 128}) {
    points.push_back(measure(k, queries, truth, search_with(k)));
  }
  return points;
}

std::vector<Point> sweep_hnswlib(const bench::DataSet& base, const bench::DataSet& queries,
                                 const std::vector<std::vector<std::uint32_t>>& truth, int threads, double& build_s) {
  hnswlib::InnerProductSpace space(base.dim);
  hnswlib::HierarchicalNSW<float> index(&space, base.size(), 16, 128);
  tbb::task_arena arena(threads);
  const Clock::time_point start = Clock::now();
  index.addPoint(base.row(0), 0);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{1}, base.size(), [&](std::size_t i) { index.addPoint(base.row(i), i); });
  });
  build_s = seconds_since(start);
  const auto search = [&](std::size_t q) {
    auto heap = index.searchKnn(queries.row(q), kTopK);
    std::vector<std::uint32_t> out(heap.size());
    for (std::size_t i = heap.size(); i-- > 0; heap.pop()) out[i] = static_cast<std::uint32_t>(heap.top().second);
    return out;
  };
  index.setEf(32);
  warm_up(queries, search);
  std::vector<Point> points;
  for (const std::size_t ef : {10, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256}) {
    index.setEf(ef);
    points.push_back(measure(ef, queries, truth, search));
  }
  return points;
}

void print_run(const Run& run, int threads) {
  std::printf("\n== %s\n", run.label.c_str());
  const bool tarvik_faster = run.build_tarvik <= run.build_hnsw;
  std::printf("build (%d threads): tarvik %.2f s, hnswlib %.2f s  (tarvik %.2fx %s); tarvik alpha 1.0 %.2f s\n",
              threads, run.build_tarvik, run.build_hnsw,
              tarvik_faster ? run.build_hnsw / run.build_tarvik : run.build_tarvik / run.build_hnsw,
              tarvik_faster ? "faster" : "slower", run.build_alpha1);
  std::printf("%-8s %8s %10s %12s\n", "index", "setting", "recall@10", "queries/s");
  for (const Point& p : run.tarvik) std::printf("%-8s %6s%-3zu %10.4f %12.0f\n", "tarvik", "k=", p.setting, p.recall, p.qps);
  for (const Point& p : run.alpha1) std::printf("%-8s %6s%-3zu %10.4f %12.0f\n", "tarvik*", "k=", p.setting, p.recall, p.qps);
  for (const Point& p : run.hnsw) std::printf("%-8s %6s%-3zu %10.4f %12.0f\n", "hnswlib", "ef=", p.setting, p.recall, p.qps);
  const auto text = [](const std::optional<double>& qps) {
    return qps ? std::to_string(static_cast<long>(*qps)) : std::string("not reached");
  };
  std::printf("tarvik: the system's parameters (m 16, ef_construction 128, alpha 1.2); tarvik*: alpha 1.0\n");
  std::printf("queries/s at recall@10 %.2f: tarvik %s, tarvik* %s, hnswlib %s\n", kTargetRecall,
              text(qps_at_target(run.tarvik)).c_str(), text(qps_at_target(run.alpha1)).c_str(),
              text(qps_at_target(run.hnsw)).c_str());
  std::fflush(stdout);
}

Run run_one(std::string label, const bench::DataSet& base, const bench::DataSet& queries, int threads) {
  Run run{std::move(label), base.dim};
  const auto truth = bench::exact_top_k(base, queries, kTopK);
  run.tarvik = sweep_tarvik(base, queries, truth, threads, dazevizer::index::TarvikParams{}.alpha, run.build_tarvik);
  run.alpha1 = sweep_tarvik(base, queries, truth, threads, 1.0f, run.build_alpha1);
  run.hnsw = sweep_hnswlib(base, queries, truth, threads, run.build_hnsw);
  const auto t = qps_at_target(run.tarvik), a = qps_at_target(run.alpha1), h = qps_at_target(run.hnsw);
  if (t && h) run.ratio = *t / *h;
  if (a && h) run.ratio_alpha1 = *a / *h;
  print_run(run, threads);
  return run;
}

std::string ratio_text(const std::optional<double>& r) {
  if (!r) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", *r);
  return text;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--n") o.n = std::stoul(value);
    else if (flag == "--nq") o.nq = std::stoul(value);
    else if (flag == "--threads") o.threads = std::stoi(value);
    else if (flag == "--data") o.data_path = value;
    else if (flag == "--queries") o.queries_path = value;
    else if (flag == "--dims") {
      o.dims.clear();
      for (std::size_t at = 0; at < value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        o.dims.push_back(std::stoul(value.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<Run> runs;
  if (!o.data_path.empty()) {
    auto base = bench::read_fvecs(o.data_path, o.queries_path.empty() ? o.n + o.nq : o.n);
    if (!base) {
      std::fprintf(stderr, "cannot read %s\n", o.data_path.c_str());
      return 1;
    }
    std::optional<bench::DataSet> queries;
    if (o.queries_path.empty()) {
      const std::size_t held_out = std::min(o.nq, base->size() / 10);
      queries = bench::DataSet{base->dim, {base->rows.end() - held_out * base->dim, base->rows.end()}};
      base->rows.resize(base->rows.size() - held_out * base->dim);
    } else {
      queries = bench::read_fvecs(o.queries_path, o.nq);
      if (!queries || queries->dim != base->dim) {
        std::fprintf(stderr, "cannot read %s or its dimension differs\n", o.queries_path.c_str());
        return 1;
      }
    }
    runs.push_back(run_one(o.data_path, *base, *queries, o.threads));
  } else {
    const bench::ClusterShape shape;
    for (const std::size_t dim : o.dims) {
      auto [base, queries] = bench::generate_clustered(o.n, o.nq, dim, 42, shape);
      char label[160];
      std::snprintf(label, sizeof label, "%zu x %zu generated (%zu clusters in %zu latent dims), %zu queries", o.n,
                    dim, shape.clusters, shape.latent, o.nq);
      runs.push_back(run_one(label, base, queries, o.threads));
    }
  }
  std::string last = "ratio tarvik/hnswlib queries/s at recall@10 0.95:";
  for (const Run& run : runs) {
    char part[96];
    std::snprintf(part, sizeof part, " %zud %s (alpha 1.0: %s)", run.dim, ratio_text(run.ratio).c_str(),
                  ratio_text(run.ratio_alpha1).c_str());
    last += part;
  }
  std::printf("\n%s\n", last.c_str());
  return 0;
}
