// Data sets of the Tarvik benchmark: generated clustered vectors or .fvecs files, and exact answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Row-major vectors, each scaled to unit length so that inner product is cosine.
struct DataSet {
  std::size_t dim = 0;
  std::vector<float> rows;
  std::size_t size() const { return dim == 0 ? 0 : rows.size() / dim; }
  const float* row(std::size_t i) const { return rows.data() + i * dim; }
};

struct ClusterShape {
  std::size_t clusters = 256;  // mixture components
  std::size_t latent = 64;     // intrinsic dimension of the mixture
  float spread = 1.0f;         // component standard deviation (centres have 1)
  float noise = 0.5f;          // isotropic noise added after the linear map
};

// n + extra vectors drawn from one seeded mixture: a Gaussian mixture in `latent` dimensions, mapped to
// `dim` by a fixed random matrix, plus noise. The first n are the base, the rest the queries.
std::pair<DataSet, DataSet> generate_clustered(std::size_t n, std::size_t queries, std::size_t dim,
                                               std::uint64_t seed, const ClusterShape& shape);

// The shape of data that behaves like sentence embeddings rather than isotropic clusters (with the
// defaults at 384 dimensions: random pairs have a mean cosine of 0.15, a query's true 1st and 10th
// neighbours 0.68 and 0.54):
//  - every vector shares one mean direction, so two unrelated vectors have a cosine around 0.15;
//  - the spread around it has a decaying spectrum: latent direction k (of `latent`) has standard
//    deviation (k + 1)^(-decay / 2), mapped to `dim` by a fixed random matrix;
//  - vectors belong to many small topics (topic centres drawn from the same spectrum) of uneven sizes;
//  - a `duplicates` fraction of the vectors are near-copies of an earlier vector (its latent point
//    plus `duplicate_noise` of fresh spread), as repeated or paraphrased passages are.
struct EmbeddingShape {
  std::size_t latent = 256;     // latent directions with a decaying variance
  float decay = 0.5f;           // variance of latent direction k is (k + 1)^-decay
  std::size_t topics = 2000;    // topic centres; sizes follow a Zipf-like law (weight 1 / (rank + 10))
  float topic_weight = 1.0f;    // topic centre's share of a vector's spread, against `1` for its own
  float mean_weight = 0.42f;    // length of the shared mean direction relative to the spread's norm
  float duplicates = 0.1f;      // fraction of vectors that are near-copies of an earlier one
  float duplicate_noise = 0.15f;  // spread of a near-copy around its original, relative to a vector's own
  float noise = 0.05f;          // isotropic noise in `dim`, relative to the spread
};

// n + extra vectors with that shape, seeded; the first n are the base, the rest the queries (drawn
// the same way, so some of them are near-copies of base vectors).
std::pair<DataSet, DataSet> generate_embedding_like(std::size_t n, std::size_t queries, std::size_t dim,
                                                    std::uint64_t seed, const EmbeddingShape& shape);

// The mean cosine of `pairs` random pairs of distinct vectors (a check of the common direction).
double mean_random_pair_cosine(const DataSet& data, std::size_t pairs, std::uint64_t seed);

// Reads an .fvecs file (per vector: int32 dimension, then that many floats); at most `limit` vectors.
std::optional<DataSet> read_fvecs(const std::string& path, std::size_t limit);

void normalize(DataSet& data);

// The indices of the k most similar base rows for each query, by exact cosine; parallel over queries.
std::vector<std::vector<std::uint32_t>> exact_top_k(const DataSet& base, const DataSet& queries, std::size_t k);

}  // namespace bench
