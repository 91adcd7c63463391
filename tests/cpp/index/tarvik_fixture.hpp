// Small data sets and an exact scan for the index tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "index/tarvik/tarvik.hpp"

namespace dazevizer::index::testing {

// n vectors of `dim` floats around `clusters` random centres, node after node.
inline std::vector<float> clustered(std::size_t n, std::size_t dim, std::uint32_t seed, std::size_t clusters = 8,
                                    float spread = 0.5f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = normal(rng);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % clusters;
    for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = centres[c * dim + d] + spread * normal(rng);
  }
  return out;
}

inline float cosine(const float* a, const float* b, std::size_t dim) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t d = 0; d < dim; ++d) {
    dot += double(a[d]) * b[d];
    na += double(a[d]) * a[d];
    nb += double(b[d]) * b[d];
  }
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// The ids (index + 1) of the k vectors most similar to the query.
inline std::set<std::uint64_t> exact_top(const std::vector<float>& data, std::size_t dim, const float* query,
                                         std::size_t k) {
  std::vector<std::pair<float, std::uint64_t>> scored;
  for (std::size_t i = 0; i < data.size() / dim; ++i) scored.push_back({-cosine(&data[i * dim], query, dim), i + 1});
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
  std::set<std::uint64_t> out;
  for (std::size_t i = 0; i < k; ++i) out.insert(scored[i].second);
  return out;
}

// A callback serving the vectors in place by slot (slot = index), every slot eligible.
inline auto serve(const std::vector<float>& data, std::size_t dim) {
  return [&data, dim](std::uint64_t slot, std::vector<float>&) { return std::span(data).subspan(slot * dim, dim); };
}

// The same vectors served through the search's buffer, as a converting caller would.
inline auto serve_copied(const std::vector<float>& data, std::size_t dim) {
  return [&data, dim](std::uint64_t slot, std::vector<float>& buffer) {
    buffer.assign(data.begin() + slot * dim, data.begin() + (slot + 1) * dim);
    return std::span<const float>(buffer);
  };
}

// Mean recall@k of `queries` against the exact scan.
inline double recall_at(const Tarvik& index, const std::vector<float>& data, const std::vector<float>& queries,
                        std::size_t dim, std::size_t k, std::uint64_t candidates) {
  const std::size_t nq = queries.size() / dim;
  double hits = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    const auto truth = exact_top(data, dim, &queries[q * dim], k);
    const auto found = index.search(std::span(&queries[q * dim], dim), candidates, serve(data, dim));
    for (std::size_t i = 0; i < std::min(k, found.size()); ++i) hits += truth.count(found[i].id);
  }
  return hits / double(nq * k);
}

// The index built at once from every row of `data` (ids index + 1, slots index).
inline Tarvik bulk_built(const std::vector<float>& data, std::size_t dim) {
  const std::size_t n = data.size() / dim;
  std::vector<std::uint64_t> ids(n), slots(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  Tarvik index(dim);
  EXPECT_TRUE(index.batch_build_experimental_v2(data, ids, slots).has_value());
  return index;
}

inline Tarvik inserted_index(const std::vector<float>& data, std::size_t dim) {
  Tarvik index(dim);
  for (std::size_t i = 0; i < data.size() / dim; ++i) {
    std::uint64_t seed = (i + 1) * kGoldenRatio64;
    EXPECT_TRUE(index.insert(std::span(&data[i * dim], dim), i + 1, i, seed).has_value());
  }
  return index;
}

}  // namespace dazevizer::index::testing
