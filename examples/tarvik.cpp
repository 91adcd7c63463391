// Builds a Tarvik index over generated vectors and compares it with the exact scan: recall@10 and
// queries per second on one thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "index/tarvik/tarvik.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 128;
constexpr std::size_t kNodes = 10000;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kTop = 10;

// Vectors around 64 random centres in a 16-dimensional latent space, mapped to kDim dimensions.
std::vector<float> generate(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr std::size_t kLatent = 16, kCentres = 64;
  // The fixed seed gives both calls, data and queries, the same centres and map, so queries come
  // from the same clusters as the data; only the per-point draws use rng.
  std::mt19937 shape_rng(1);
  std::vector<float> centres(kCentres * kLatent), map(kDim * kLatent);
  for (float& x : centres) x = normal(shape_rng);
  for (float& x : map) x = normal(shape_rng);
  std::vector<float> out(n * kDim), z(kLatent);
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo picks one of the 64 centres for each point.
    const std::size_t c = rng() % kCentres;
    for (std::size_t j = 0; j < kLatent; ++j) z[j] = centres[c * kLatent + j] + normal(rng);
    for (std::size_t d = 0; d < kDim; ++d) {
      float s = 0.0f;
      for (std::size_t j = 0; j < kLatent; ++j) s += map[d * kLatent + j] * z[j];
      // Each output dimension is the projection of the 16 latent values plus noise at half the
      // unit scale.
      out[i * kDim + d] = s + 0.5f * normal(rng);
    }
  }
  return out;
}

float cosine(const float* a, const float* b) {
  float dot = 0, na = 0, nb = 0;
  for (std::size_t d = 0; d < kDim; ++d) {
    dot += a[d] * b[d];
    na += a[d] * a[d];
    nb += b[d] * b[d];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::uint64_t> exact_scan(const std::vector<float>& data, const float* query) {
  std::vector<std::pair<float, std::uint64_t>> scored(kNodes);
  // Scores are negated so the ascending partial sort puts the most similar first, with ties going
  // to the smaller id; id i + 1 matches the ids given to the index in main.
  for (std::size_t i = 0; i < kNodes; ++i) scored[i] = {-cosine(&data[i * kDim], query), i + 1};
  // Only the first kTop entries are ordered, which is all recall needs.
  std::partial_sort(scored.begin(), scored.begin() + kTop, scored.end());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < kTop; ++i) ids.push_back(scored[i].second);
  return ids;
}

double per_second(std::size_t count, Clock::time_point since) {
  return double(count) / std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main() {
  using namespace dazevizer::index;
  std::mt19937 rng(7);
  const std::vector<float> data = generate(kNodes, rng);
  const std::vector<float> queries = generate(kQueries, rng);
  // Ids start at 1 while slots are row numbers into data; fetch and exact_scan rely on this same
  // mapping.
  std::vector<std::uint64_t> ids(kNodes), slots(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }

  Tarvik index(kDim, TarvikParams{});
  Clock::time_point start = Clock::now();
  if (!index.batch_build_experimental_v2(data, ids, slots)) return 1;
  std::printf("built a Tarvik index over %zu vectors of %zu dimensions in %.2f s\n", kNodes, kDim,
              std::chrono::duration<double>(Clock::now() - start).count());

  start = Clock::now();
  std::vector<std::vector<std::uint64_t>> truth;
  for (std::size_t q = 0; q < kQueries; ++q) truth.push_back(exact_scan(data, &queries[q * kDim]));
  // The exact rate includes scoring every node and the partial sort for each query.
  const double exact_qps = per_second(kQueries, start);

  // The index asks for full vectors by slot; this copies row slot of data into the buffer and
  // always reports success.
  const auto fetch = [&](std::uint64_t slot, std::vector<float>& buffer) {
    buffer.assign(data.begin() + static_cast<std::ptrdiff_t>(slot * kDim),
                  data.begin() + static_cast<std::ptrdiff_t>((slot + 1) * kDim));
    return true;
  };
  start = Clock::now();
  std::size_t hits = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const auto found = index.search(std::span(&queries[q * kDim], kDim), kTop, fetch);
    const std::set<std::uint64_t> want(truth[q].begin(), truth[q].end());
    // Recall counts found ids that are in the true top ten; the min guards against a search
    // returning fewer than kTop results.
    for (std::size_t i = 0; i < std::min(kTop, found.size()); ++i) hits += want.count(found[i].id);
  }
  const double index_qps = per_second(kQueries, start);
  std::printf("recall@10 %.3f at %.0f queries/s (exact scan: %.0f queries/s, %.1fx)\n",
              double(hits) / double(kQueries * kTop), index_qps, exact_qps, index_qps / exact_qps);
  return 0;
}
