// The graph algorithms against igraph on one generated planted-partition graph, in the same run:
// community detection (time and NMI against the planted communities) against igraph's label
// propagation, reachability visits/s against igraph's breadth-first search, and graph-expansion
// edges/s at depth 2 and 3; first, the time and memory of a walk to the end of a long chain. Each
// timing is the best of a few runs (the machine is shared).
// The last line is the community-detection speed ratio, ours over igraph's.
//
//   bench_graph [--nodes N] [--communities K] [--degree D] [--p-in P]
#include <igraph/igraph.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/communities.hpp"
#include "graph/expansion.hpp"
#include "graph/reachability.hpp"
#include "storage/memtable/memtable.hpp"

namespace {

using namespace dazevizer;
using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 3;

struct Options {
  std::uint64_t nodes = 100000;
  std::uint64_t communities = 100;
  std::uint64_t degree = 10;
  double p_in = 0.8;
};

struct PlantedGraph {
  std::vector<std::uint32_t> truth;  // community of node i (id i + 1)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<float> weights;
};

// Every node has `degree` out-edges: with probability p_in to a node of its own community (weight in
// [1, 2)), otherwise to any node (weight in [0.1, 0.5)). No self-loops, no repeated pairs.
PlantedGraph generate(const Options& o) {
  std::mt19937_64 rng(20261214);
  PlantedGraph g;
  const std::uint64_t size = o.nodes / o.communities;
  g.truth.resize(o.nodes);
  for (std::uint64_t i = 0; i < o.nodes; ++i) g.truth[i] = static_cast<std::uint32_t>(std::min(i / size, o.communities - 1));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::uint64_t u = 0; u < o.nodes; ++u) {
    const std::uint64_t first = g.truth[u] * size;
    const std::uint64_t members = g.truth[u] == o.communities - 1 ? o.nodes - first : size;
    std::vector<std::uint32_t> chosen;
    while (chosen.size() < o.degree) {
      const bool inside = unit(rng) < o.p_in;
      const std::uint64_t v = inside ? first + rng() % members : rng() % o.nodes;
      if (v == u || std::find(chosen.begin(), chosen.end(), v) != chosen.end()) continue;
      chosen.push_back(static_cast<std::uint32_t>(v));
      g.edges.emplace_back(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
      g.weights.push_back(static_cast<float>(inside ? 1.0 + unit(rng) : 0.1 + 0.4 * unit(rng)));
    }
  }
  return g;
}

storage::MemTable<float> build_table(const PlantedGraph& g, std::uint64_t nodes) {
  constexpr std::uint64_t kDim = 8;
  storage::MemTable<float> table(kDim);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> row(kDim);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    for (float& x : row) x = normal(rng);
    if (!table.insert_with_id(i + 1, row, json::Value::object())) std::abort();
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    if (!table.link(g.edges[e].first + 1, g.edges[e].second + 1, "e", g.weights[e])) std::abort();
  }
  return table;
}

struct IgraphGraph {
  igraph_t graph;
  igraph_vector_t weights;
  IgraphGraph(const PlantedGraph& g, std::uint64_t nodes) {
    igraph_vector_int_t edges;
    igraph_vector_int_init(&edges, static_cast<igraph_integer_t>(2 * g.edges.size()));
    for (std::size_t e = 0; e < g.edges.size(); ++e) {
      VECTOR(edges)[2 * e] = g.edges[e].first;
      VECTOR(edges)[2 * e + 1] = g.edges[e].second;
    }
    igraph_create(&graph, &edges, static_cast<igraph_integer_t>(nodes), IGRAPH_DIRECTED);
    igraph_vector_int_destroy(&edges);
    igraph_vector_init(&weights, static_cast<igraph_integer_t>(g.weights.size()));
    for (std::size_t e = 0; e < g.weights.size(); ++e) VECTOR(weights)[e] = g.weights[e];
  }
  ~IgraphGraph() {
    igraph_vector_destroy(&weights);
    igraph_destroy(&graph);
  }
  IgraphGraph(const IgraphGraph&) = delete;
  IgraphGraph& operator=(const IgraphGraph&) = delete;
};

template <class F>
double best_seconds(F&& run) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Normalised mutual information (arithmetic-mean normalisation) of two labellings of the same nodes.
double nmi(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const double n = static_cast<double>(a.size());
  std::map<std::uint64_t, double> ca, cb;
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> joint;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ca[a[i]] += 1;
    cb[b[i]] += 1;
    joint[{a[i], b[i]}] += 1;
  }
  const auto entropy = [n](const std::map<std::uint64_t, double>& c) {
    double h = 0;
    for (const auto& [k, count] : c) h -= count / n * std::log(count / n);
    return h;
  };
  double mi = 0;
  for (const auto& [key, count] : joint) mi += count / n * std::log(count * n / (ca[key.first] * cb[key.second]));
  const double ha = entropy(ca), hb = entropy(cb);
  return ha + hb == 0 ? 1.0 : 2 * mi / (ha + hb);
}

// Our labelling of nodes 1 .. n; nodes of dropped communities each count as their own group.
std::vector<std::uint64_t> labelling(const graph::LeidenResult& r, std::uint64_t nodes) {
  std::vector<std::uint64_t> out(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) out[i] = (std::uint64_t{1} << 40) + i;
  for (const auto& [id, community] : r.node_community) {
    if (id >= 1 && id <= nodes) out[id - 1] = community;
  }
  return out;
}

// The out-edges examined by an expansion without a cap over positive weights: in step k every
// node of frontier k spreads, and frontier k + 1 is the seeds plus every target of frontier k.
std::uint64_t edges_examined(const storage::MemTable<float>& table, const std::vector<SearchHit>& seeds,
                             std::uint64_t depth) {
  std::vector<std::uint64_t> frontier;
  for (const SearchHit& s : seeds) frontier.push_back(s.id);
  std::uint64_t edges = 0;
  for (std::uint64_t step = 1; step <= depth; ++step) {
    std::vector<std::uint64_t> next;
    for (const SearchHit& s : seeds) next.push_back(s.id);
    for (const std::uint64_t u : frontier) {
      for (const Edge& e : table.edges_from(u)) {
        ++edges;
        next.push_back(e.target_id);
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    frontier = std::move(next);
  }
  return edges;
}

// The process's peak resident memory so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reachability to the far end of a 10,001-node chain: the walk keeps parent links, so memory grows
// with the nodes, not with nodes times depth (copied paths would need about 2.8 GB here).
void long_chain() {
  constexpr std::uint64_t kNodes = 10001;
  storage::MemTable<float> table(1);
  const std::vector<float> row = {1.0f};
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    if (!table.insert_with_id(id, row, json::Value::object())) std::abort();
  }
  for (std::uint64_t id = 1; id < kNodes; ++id) {
    if (!table.link(id, id + 1, "next", 1.0f)) std::abort();
  }
  const double before = peak_rss_mib();
  const graph::ReachabilityConfig far{std::nullopt, kNodes - 1, kNodes - 1, kNodes, graph::TraversalDirection::Outgoing};
  const double t = best_seconds([&] {
    if (const auto results = graph::traverse(table, 1, far); !results || results->size() != 1) std::abort();
  });
  std::printf("chain of %llu nodes, depth %llu: %.2f ms, peak memory grew %.1f MiB\n",
              static_cast<unsigned long long>(kNodes), static_cast<unsigned long long>(kNodes - 1), t * 1e3,
              peak_rss_mib() - before);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--nodes") o.nodes = std::strtoull(value, nullptr, 10);
    else if (flag == "--communities") o.communities = std::strtoull(value, nullptr, 10);
    else if (flag == "--degree") o.degree = std::strtoull(value, nullptr, 10);
    else if (flag == "--p-in") o.p_in = std::strtod(value, nullptr);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  igraph_rng_seed(igraph_rng_default(), 42);
  long_chain();
  const PlantedGraph g = generate(o);
  std::printf("planted partition: %llu nodes, %zu weighted edges, %llu communities, p_in %.2f\n",
              static_cast<unsigned long long>(o.nodes), g.edges.size(),
              static_cast<unsigned long long>(o.communities), o.p_in);
  const storage::MemTable<float> table = build_table(g, o.nodes);
  IgraphGraph ig(g, o.nodes);
  const std::vector<std::uint64_t> truth(g.truth.begin(), g.truth.end());

  // Community detection: ours from the table (snapshot + propagation, the engine's work under and
  // after its read lock), igraph's label propagation on its own graph, labels flowing from targets
  // to sources as ours do.
  graph::LeidenResult ours;
  const double ours_cd = best_seconds([&] {
    ours = graph::run_leiden(graph::snapshot_adjacency(table), 1, 15);
  });
  igraph_vector_int_t membership;
  igraph_vector_int_init(&membership, 0);
  const double igraph_cd = best_seconds([&] {
    igraph_community_label_propagation(&ig.graph, &membership, IGRAPH_IN, &ig.weights, nullptr, nullptr);
  });
  std::vector<std::uint64_t> theirs(o.nodes);
  std::uint64_t igraph_groups = 0;
  for (std::uint64_t i = 0; i < o.nodes; ++i) {
    theirs[i] = static_cast<std::uint64_t>(VECTOR(membership)[i]);
    igraph_groups = std::max(igraph_groups, theirs[i] + 1);
  }
  igraph_vector_int_destroy(&membership);
  const double ours_nmi = nmi(labelling(ours, o.nodes), truth);
  const double igraph_nmi = nmi(theirs, truth);

  // Reachability from node 1 over everything it reaches, each path kept as a link to its parent.
  graph::ReachabilityConfig reach{std::nullopt, 1, o.nodes, o.nodes + 1, graph::TraversalDirection::Outgoing};
  std::size_t ours_visits = 0;
  const double ours_reach = best_seconds([&] {
    const auto results = graph::traverse(table, 1, reach);
    if (!results) std::abort();
    ours_visits = results->size() + 1;
  });
  igraph_vector_int_t order;
  igraph_vector_int_init(&order, 0);
  std::size_t igraph_visits = 0;
  const double igraph_reach = best_seconds([&] {
    igraph_bfs_simple(&ig.graph, 0, IGRAPH_OUT, &order, nullptr, nullptr);
    igraph_visits = static_cast<std::size_t>(igraph_vector_int_size(&order));
  });
  igraph_vector_int_destroy(&order);

  // Expansion from 10 seeds, hub dampening on, restart share 0.15, no cap.
  std::vector<SearchHit> seeds;
  for (std::uint64_t i = 0; i < 10; ++i) seeds.push_back(SearchHit{1 + i * (o.nodes / 10), 1.0f - 0.05f * i, nullptr});
  std::printf("\n%-34s %12s %12s %10s\n", "measure", "ours", "igraph", "ours/igraph");
  std::printf("%-34s %12.4f %12.4f %10.2f\n", "community detection, seconds", ours_cd, igraph_cd, igraph_cd / ours_cd);
  std::printf("%-34s %12.3f %12.3f\n", "community NMI vs planted", ours_nmi, igraph_nmi);
  std::printf("%-34s %12u %12llu\n", "communities found", ours.num_clusters,
              static_cast<unsigned long long>(igraph_groups));
  const double ours_vps = ours_visits / ours_reach;
  const double igraph_vps = igraph_visits / igraph_reach;
  std::printf("%-34s %12.3g %12.3g %10.2f\n", "reachability visits/s", ours_vps, igraph_vps, ours_vps / igraph_vps);
  for (const std::uint64_t depth : {2, 3}) {
    const double t = best_seconds([&] {
      const auto hits = graph::expand_graph_with_labels(table, seeds, depth, true, 0, 0.15f, false, std::nullopt,
                                                        std::nullopt);
      if (!hits || hits->empty()) std::abort();
    });
    const double edges = static_cast<double>(edges_examined(table, seeds, depth));
    std::printf("%-34s %12.3g %12s   (%.0f edges in %.2f ms)\n",
                ("expansion edges/s, depth " + std::to_string(depth)).c_str(), edges / t, "-", edges, t * 1e3);
  }
  std::printf("\n(shared machine: figures are noisy; both sides ran on the same data in this run)\n");
  std::printf("reachability ratio (ours/igraph visits/s): %.2f\n", ours_vps / igraph_vps);
  std::printf("community detection ratio (igraph time / ours): %.2f\n", igraph_cd / ours_cd);
  return 0;
}
