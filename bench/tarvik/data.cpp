/*
 * Builds the benchmark's vector sets and their exact answers. Both generators draw base and query
 * vectors from one pool, so both come from the same distribution. normalize then makes every row
 * unit length, and the first n rows become the base and the rest the queries. read_fvecs loads
 * stored vectors instead, also normalized, and mean_random_pair_cosine measures how strongly a set
 * shares one direction. exact_top_k ranks base rows by inner product, which equals cosine only
 * because of that normalization.
 */
#include "data.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace bench {

std::pair<DataSet, DataSet> generate_clustered(std::size_t n, std::size_t queries, std::size_t dim,
                                               std::uint64_t seed, const ClusterShape& shape) {
  // One generator drives every draw in sequence, so a seed fixes the whole data set; reordering
  // any draw below changes the vectors a given seed produces.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t l = shape.latent;
  std::vector<float> centres(shape.clusters * l), map(dim * l);
  for (float& x : centres) x = normal(rng);
  // Dividing by sqrt(l) keeps each mapped coordinate, a sum of l products, near the scale of one
  // latent coordinate instead of growing with latent.
  for (float& x : map) x = normal(rng) / std::sqrt(static_cast<float>(l));
  DataSet all{dim, std::vector<float>((n + queries) * dim)};
  std::vector<float> z(l);
  for (std::size_t i = 0; i < n + queries; ++i) {
    const std::size_t c = rng() % shape.clusters;
    for (std::size_t j = 0; j < l; ++j) z[j] = centres[c * l + j] + shape.spread * normal(rng);
    float* out = all.rows.data() + i * dim;
    for (std::size_t d = 0; d < dim; ++d) {
      float s = 0.0f;
      // map holds dim rows of l weights, so output coordinate d is the dot product of row d with
      // the latent point z.
      for (std::size_t j = 0; j < l; ++j) s += map[d * l + j] * z[j];
      out[d] = s + shape.noise * normal(rng);
    }
  }
  // Normalizing before the split gives base and queries the same unit-length rows, so inner
  // product is cosine in both.
  normalize(all);
  DataSet base{dim, std::vector<float>(all.rows.begin(), all.rows.begin() + n * dim)};
  DataSet query{dim, std::vector<float>(all.rows.begin() + n * dim, all.rows.end())};
  return {std::move(base), std::move(query)};
}

namespace {

// Scrambles a 64-bit value with xor-shifts and multiplications, so seeds built from consecutive
// indices yield unrelated per-vector generators.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::pair<DataSet, DataSet> generate_embedding_like(std::size_t n, std::size_t queries, std::size_t dim,
                                                    std::uint64_t seed, const EmbeddingShape& shape) {
  const std::size_t l = shape.latent, total = n + queries;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> sigma(l), map(dim * l), centres(shape.topics * l), mean(dim);
  // Standard deviation of latent direction j; with decay 0.5, j = 3 gives 4^-0.25 ≈ 0.71, so later
  // directions carry less variance.
  for (std::size_t j = 0; j < l; ++j) sigma[j] = std::pow(static_cast<float>(j + 1), -shape.decay / 2.0f);
  for (float& x : map) x = normal(rng) / std::sqrt(static_cast<float>(l));
  for (float& x : centres) x = shape.topic_weight * normal(rng);
  double mean_norm = 0;
  for (float& x : mean) {
    x = normal(rng);
    mean_norm += double(x) * x;
  }
  // Scales the mean direction to unit length, so its final length is set by mean_length alone.
  for (float& x : mean) x = static_cast<float>(x / std::sqrt(mean_norm));
  std::vector<double> topic_cdf(shape.topics);
  double weight_sum = 0;
  // Running sum of weights 1 / (t + 10): topic 0 reaches 0.1 and topic 1 about 0.191, so earlier
  // topics are drawn more often.
  for (std::size_t t = 0; t < shape.topics; ++t) topic_cdf[t] = weight_sum += 1.0 / static_cast<double>(t + 10);

  // Pass 1, in parallel and seeded per vector: each vector's own spread around the mean direction.
  DataSet all{dim, std::vector<float>(total * dim)};
  // Each vector gets its own generator seeded from seed and i, so its values do not depend on how
  // run_chunks splits or schedules the work. The shared rng is not touched here, and each call
  // writes only row i.
  dazevizer::parallel::run_chunks(total, [&](std::size_t i) {
    std::mt19937_64 own(mix(seed ^ (i * 0x2545f4914f6cdd1dULL)));
    std::normal_distribution<float> g(0.0f, 1.0f);
    // Picks a topic by inverse CDF: lower_bound finds the first running sum not below the draw,
    // and the min keeps the index in range if rounding puts the draw past the last sum.
    const double pick = std::uniform_real_distribution<double>(0.0, weight_sum)(own);
    const std::size_t t = std::min<std::size_t>(
        std::lower_bound(topic_cdf.begin(), topic_cdf.end(), pick) - topic_cdf.begin(), shape.topics - 1);
    std::vector<float> z(l);
    // sigma scales both the topic centre and the vector's own draw, so topic centres follow the
    // same decaying spectrum.
    for (std::size_t j = 0; j < l; ++j) z[j] = sigma[j] * (centres[t * l + j] + g(own));
    float* out = all.rows.data() + i * dim;
    for (std::size_t d = 0; d < dim; ++d) {
      float s = 0.0f;
      for (std::size_t j = 0; j < l; ++j) s += map[d * l + j] * z[j];
      out[d] = s;
    }
    double norm = 0;
    for (std::size_t d = 0; d < dim; ++d) norm += double(out[d]) * out[d];
    // Noise is scaled by the row's root-mean-square coordinate, so noise 0.05 adds noise at 5% of
    // the row's typical coordinate size.
    const float noise = shape.noise * static_cast<float>(std::sqrt(norm / static_cast<double>(dim)));
    for (std::size_t d = 0; d < dim; ++d) out[d] += noise * g(own);
  });
  // The mean direction's length, relative to the typical spread.
  double spread = 0;
  // The typical spread is the mean norm of at most the first 1000 rows, measured after pass 1 and
  // before any mean is added.
  const std::size_t sample = std::min<std::size_t>(total, 1000);
  for (std::size_t i = 0; i < sample; ++i) {
    double norm = 0;
    for (std::size_t d = 0; d < dim; ++d) norm += double(all.rows[i * dim + d]) * all.rows[i * dim + d];
    spread += std::sqrt(norm);
  }
  const float mean_length = shape.mean_weight * static_cast<float>(spread / static_cast<double>(sample));
  // Pass 2, in order: a fresh vector adds the mean; a near-copy is an earlier vector (of the base, for
  // a query) plus a small share of its own spread.
  for (std::size_t i = 0; i < total; ++i) {
    // This pass runs sequentially on the shared rng because a near-copy reads an earlier row that
    // must already hold its final values.
    float* out = all.rows.data() + i * dim;
    // For a query, earlier stays at n, so it can only copy base rows; row 0 has no earlier row.
    // The short-circuit below skips the random draw in that case.
    const std::size_t earlier = std::min(i, n);
    const bool copy = earlier > 0 && std::uniform_real_distribution<float>(0.0f, 1.0f)(rng) < shape.duplicates;
    if (copy) {
      const float* original = all.rows.data() + std::uniform_int_distribution<std::size_t>(0, earlier - 1)(rng) * dim;
      // out still holds this row's pass-1 spread, so the copy is the original's final vector (mean
      // included) plus duplicate_noise times that spread; with 0.15 it keeps 15% of its own
      // spread.
      for (std::size_t d = 0; d < dim; ++d) out[d] = original[d] + shape.duplicate_noise * out[d];
    } else {
      for (std::size_t d = 0; d < dim; ++d) out[d] += mean_length * mean[d];
    }
  }
  normalize(all);
  DataSet base{dim, std::vector<float>(all.rows.begin(), all.rows.begin() + n * dim)};
  DataSet query{dim, std::vector<float>(all.rows.begin() + n * dim, all.rows.end())};
  return {std::move(base), std::move(query)};
}

// Computes each cosine from the raw dot product and both norms, so the data need not be unit
// length.
double mean_random_pair_cosine(const DataSet& data, std::size_t pairs, std::uint64_t seed) {
  // With fewer than two rows no distinct pair exists, and the redraw loop for b would never end.
  if (data.size() < 2) return 0.0;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, data.size() - 1);
  double sum = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t a = pick(rng);
    std::size_t b = pick(rng);
    while (b == a) b = pick(rng);
    double dot = 0, na = 0, nb = 0;
    for (std::size_t d = 0; d < data.dim; ++d) {
      dot += double(data.row(a)[d]) * data.row(b)[d];
      na += double(data.row(a)[d]) * data.row(a)[d];
      nb += double(data.row(b)[d]) * data.row(b)[d];
    }
    sum += dot / std::sqrt(na * nb);
  }
  return sum / static_cast<double>(pairs);
}

// Reads record by record until limit vectors or end of file. A non-positive dimension, a dimension
// differing from the first record's, or a short record makes the whole read return nullopt instead
// of a partial set.
std::optional<DataSet> read_fvecs(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  DataSet data;
  std::int32_t d = 0;
  // The floats are read directly into rows, so the file's byte order must match the machine's.
  while (data.size() < limit && in.read(reinterpret_cast<char*>(&d), 4)) {
    if (d <= 0 || (data.dim != 0 && static_cast<std::size_t>(d) != data.dim)) return std::nullopt;
    data.dim = static_cast<std::size_t>(d);
    const std::size_t at = data.rows.size();
    data.rows.resize(at + data.dim);
    if (!in.read(reinterpret_cast<char*>(data.rows.data() + at), static_cast<std::streamsize>(4 * data.dim))) {
      return std::nullopt;
    }
  }
  // An empty file, or a limit of 0, also yields nullopt.
  if (data.size() == 0) return std::nullopt;
  normalize(data);
  return data;
}

void normalize(DataSet& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    float* v = data.rows.data() + i * data.dim;
    double norm = 0;
    for (std::size_t d = 0; d < data.dim; ++d) norm += double(v[d]) * v[d];
    // All-zero rows stay zero instead of being divided by zero.
    if (norm == 0) continue;
    // Sums in double and multiplies by one reciprocal; for example, (3, 4) has norm 5 and becomes
    // (0.6, 0.8).
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < data.dim; ++d) v[d] *= scale;
  }
}

std::vector<std::vector<std::uint32_t>> exact_top_k(const DataSet& base, const DataSet& queries, std::size_t k) {
  std::vector<std::vector<std::uint32_t>> out(queries.size());
  // Each query fills only its own out[q], so the parallel tasks write disjoint vectors.
  dazevizer::parallel::run_chunks(queries.size(), [&](std::size_t q) {
    std::vector<std::pair<float, std::uint32_t>> scored(base.size());
    const float* qv = queries.row(q);
    for (std::size_t i = 0; i < base.size(); ++i) {
      const float* v = base.row(i);
      float dot = 0.0f;
      for (std::size_t d = 0; d < base.dim; ++d) dot += qv[d] * v[d];
      // Scores are stored negated so the ascending partial_sort puts the highest inner products
      // first; equal scores fall back to the smaller index.
      scored[i] = {-dot, static_cast<std::uint32_t>(i)};
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
    for (std::size_t i = 0; i < k; ++i) out[q].push_back(scored[i].second);
  });
  return out;
}

}  // namespace bench
