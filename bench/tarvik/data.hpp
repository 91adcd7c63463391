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

// Reads an .fvecs file (per vector: int32 dimension, then that many floats); at most `limit` vectors.
std::optional<DataSet> read_fvecs(const std::string& path, std::size_t limit);

void normalize(DataSet& data);

// The indices of the k most similar base rows for each query, by exact cosine; parallel over queries.
std::vector<std::vector<std::uint32_t>> exact_top_k(const DataSet& base, const DataSet& queries, std::size_t k);

}  // namespace bench
