#include "data.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace bench {

std::pair<DataSet, DataSet> generate_clustered(std::size_t n, std::size_t queries, std::size_t dim,
                                               std::uint64_t seed, const ClusterShape& shape) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t l = shape.latent;
  std::vector<float> centres(shape.clusters * l), map(dim * l);
  for (float& x : centres) x = normal(rng);
  for (float& x : map) x = normal(rng) / std::sqrt(static_cast<float>(l));
  DataSet all{dim, std::vector<float>((n + queries) * dim)};
  std::vector<float> z(l);
  for (std::size_t i = 0; i < n + queries; ++i) {
    const std::size_t c = rng() % shape.clusters;
    for (std::size_t j = 0; j < l; ++j) z[j] = centres[c * l + j] + shape.spread * normal(rng);
    float* out = all.rows.data() + i * dim;
    for (std::size_t d = 0; d < dim; ++d) {
      float s = 0.0f;
      for (std::size_t j = 0; j < l; ++j) s += map[d * l + j] * z[j];
      out[d] = s + shape.noise * normal(rng);
    }
  }
  normalize(all);
  DataSet base{dim, std::vector<float>(all.rows.begin(), all.rows.begin() + n * dim)};
  DataSet query{dim, std::vector<float>(all.rows.begin() + n * dim, all.rows.end())};
  return {std::move(base), std::move(query)};
}

std::optional<DataSet> read_fvecs(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  DataSet data;
  std::int32_t d = 0;
  while (data.size() < limit && in.read(reinterpret_cast<char*>(&d), 4)) {
    if (d <= 0 || (data.dim != 0 && static_cast<std::size_t>(d) != data.dim)) return std::nullopt;
    data.dim = static_cast<std::size_t>(d);
    const std::size_t at = data.rows.size();
    data.rows.resize(at + data.dim);
    if (!in.read(reinterpret_cast<char*>(data.rows.data() + at), static_cast<std::streamsize>(4 * data.dim))) {
      return std::nullopt;
    }
  }
  if (data.size() == 0) return std::nullopt;
  normalize(data);
  return data;
}

void normalize(DataSet& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    float* v = data.rows.data() + i * data.dim;
    double norm = 0;
    for (std::size_t d = 0; d < data.dim; ++d) norm += double(v[d]) * v[d];
    if (norm == 0) continue;
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < data.dim; ++d) v[d] *= scale;
  }
}

std::vector<std::vector<std::uint32_t>> exact_top_k(const DataSet& base, const DataSet& queries, std::size_t k) {
  std::vector<std::vector<std::uint32_t>> out(queries.size());
  tbb::parallel_for(std::size_t{0}, queries.size(), [&](std::size_t q) {
    std::vector<std::pair<float, std::uint32_t>> scored(base.size());
    const float* qv = queries.row(q);
    for (std::size_t i = 0; i < base.size(); ++i) {
      const float* v = base.row(i);
      float dot = 0.0f;
      for (std::size_t d = 0; d < base.dim; ++d) dot += qv[d] * v[d];
      scored[i] = {-dot, static_cast<std::uint32_t>(i)};
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
    for (std::size_t i = 0; i < k; ++i) out[q].push_back(scored[i].second);
  });
  return out;
}

}  // namespace bench
