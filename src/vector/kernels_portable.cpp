// The portable forms: plain C++ with no processor-specific instruction.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// The portable forms run on any processor: no target attribute.
#define DAZEVIZER_KERNEL_TARGET
#include "vector/cosine_forms.hpp"
#include "vector/kernels.hpp"
#include "vector/kernels_internal.hpp"

namespace dazevizer::vector {
namespace {

// Binary16 inputs of the portable form are widened this many elements at a time: a multiple of the lanes.
constexpr std::size_t kWidenChunk = 256;

// Four lanes: the compiler's generic vector type, which maps onto whatever the baseline instruction
// set offers and keeps each lane's rounded product and rounded add apart.
struct Isa {
  typedef float Vec __attribute__((vector_size(4 * sizeof(float))));
  static constexpr std::size_t kLanes = 4;

  static Vec zero() noexcept { return Vec{}; }
  static Vec load(const float* p) noexcept {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void load_two(const float* p, Vec& lo, Vec& hi) noexcept {
    lo = load(p);
    hi = load(p + kLanes);
  }
  static Vec mul_add(Vec x, Vec y, Vec acc) noexcept { return acc + x * y; }
  static float reduce(Vec l) noexcept { return (l[0] + l[1]) + (l[2] + l[3]); }
};

float equal_bits_portable_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept {
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  return equal_bits_from_differing(n, differ);
}

}  // namespace

float cosine_similarity_portable(std::span<const float> a, std::span<const float> b) noexcept {
  return cosine_pair<Isa>(a, b);
}

// Binary16 is widened a stack chunk at a time with the bulk conversion (per-element conversion would
// dominate), then summed exactly as the float form sums it: same lanes, same order.
float cosine_similarity_portable(std::span<const f16> a, std::span<const f16> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t full = n / Isa::kLanes * Isa::kLanes;
  BlockSums<Isa> s{Isa::zero(), Isa::zero(), Isa::zero()};
  float wa[kWidenChunk];
  float wb[kWidenChunk];
  for (std::size_t start = 0; start < full; start += kWidenChunk) {
    const std::size_t len = std::min(kWidenChunk, full - start);
    f16_to_f32(a.subspan(start, len), std::span(wa, len));
    f16_to_f32(b.subspan(start, len), std::span(wb, len));
    for (std::size_t i = 0; i < len; i += Isa::kLanes) add_block(s, Isa::load(wa + i), Isa::load(wb + i));
  }
  const CosineSums sums{Isa::reduce(s.dot), Isa::reduce(s.na), Isa::reduce(s.nb)};
  return finish_cosine(sums, a.data() + full, b.data() + full, n - full);
}

void cosine_rows_portable(std::span<const float> query, std::span<const float> rows, std::size_t dim,
                          std::span<float> out) noexcept {
  cosine_rows<Isa>(query, rows, dim, out);
}

void cosine_rows_portable(std::span<const f16> query, std::span<const f16> rows, std::size_t dim,
                          std::span<float> out) noexcept {
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = cosine_similarity_portable(query, rows.subspan(r * dim, dim));
}

float equal_bits_portable(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
  return equal_bits_portable_words(a.data(), b.data(), std::min(a.size(), b.size()));
}

void equal_bits_rows_portable(std::span<const std::uint64_t> query, std::span<const std::uint64_t> rows,
                              std::size_t dim, std::span<float> out) noexcept {
  const std::size_t n = std::min(query.size(), dim);
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (r % kRowsTogether == 0) prefetch_group(rows, r, dim);
    out[r] = equal_bits_portable_words(query.data(), rows.data() + r * dim, n);
  }
}

}  // namespace dazevizer::vector
