/*
 * Tests the two-plane binary code store and its distances. Each vector becomes a sign plane and a
 * strength plane of 64-bit words, and every kernel form of the raw and cheap distances is checked
 * against the portable one. Encoding cases pin which elements set each bit, including zeros, ties,
 * huge values and NaN. Distance cases cover word-boundary dimensions, each kernel path the CPU
 * supports and the batch forms by node id, and bounds checks must throw InvariantViolation.
 */
#include "index/bq.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer::index {
namespace {

// Draws dim independent standard normal values, so a magnitude ties the mean only by chance; the
// caller's generator keeps each test's data fixed by its seed.
std::vector<float> random_vector(std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// Counts weak dimensions as dim minus the set strong bits, which holds only while no strong bit is
// set past dim in the last word, e.g. dim 65 leaves 63 unused bits in its second word.
std::uint32_t weak_count(const Bq2Store& store, std::uint64_t i, std::uint64_t dim) {
  std::uint32_t strong = 0;
  for (const std::uint64_t w : store.strong_code(i)) strong += std::popcount(w);
  return static_cast<std::uint32_t>(dim) - strong;
}

TEST(BqEncodeTest, SignAndStrengthBits) {
  Bq2Store one_hot(4);
  // The mean magnitude here is 0.75, so only 3.0 is strong; -0.0 does not count as positive, so
  // both planes hold just bit 1.
  one_hot.push_from_vector(std::vector<float>{0.0f, 3.0f, 0.0f, -0.0f});
  EXPECT_EQ(one_hot.pos_code(0)[0], 0b0010u);
  EXPECT_EQ(one_hot.strong_code(0)[0], 0b0010u);

  Bq2Store equal(2);
  equal.push_from_vector(std::vector<float>{1.0f, 1.0f});
  EXPECT_EQ(equal.pos_code(0)[0], 0b11u);
  EXPECT_EQ(equal.strong_code(0)[0], 0u) << "a magnitude equal to the mean is weak";

  // An integer vector [0, 5, 2^40] converted to floats: only the huge element is strong.
  Bq2Store ints(3);
  ints.push_from_vector(std::vector<float>{0.0f, 5.0f, static_cast<float>(1ULL << 40)});
  EXPECT_EQ(ints.pos_code(0)[0], 0b110u);
  EXPECT_EQ(ints.strong_code(0)[0], 0b100u);

  Bq2Store nan(2);
  nan.push_from_vector(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), -1.0f});
  EXPECT_EQ(nan.pos_code(0)[0], 0u);
  EXPECT_EQ(nan.strong_code(0)[0], 0u);
}

TEST(BqEncodeTest, DimensionZeroAndOne) {
  Bq2Store zero(0);
  // Even with no dimensions a plane takes one word, so the empty vector still gets a slot, and
  // both distances over zero dimensions are 0.
  EXPECT_EQ(zero.words_per_plane(), 1u);
  zero.push_from_vector({});
  EXPECT_EQ(zero.count(), 1u);
  EXPECT_EQ(bq2_distance_raw(zero.pos_code(0), zero.strong_code(0), zero.pos_code(0), zero.strong_code(0), 0), 0u);
  EXPECT_EQ(bq2_distance_cheap(zero.pos_code(0), zero.strong_code(0), zero.pos_code(0), zero.strong_code(0), 0), 0u);

  // +2 against -1: 4 * 1 - (2 * -1) = 6.
  const std::uint64_t plus_two_pos[] = {1}, plus_two_strong[] = {1}, minus_one_pos[] = {0}, minus_one_strong[] = {0};
  EXPECT_EQ(bq2_distance_raw(plus_two_pos, plus_two_strong, minus_one_pos, minus_one_strong, 1), 6u);
}

TEST(BqEncodeTest, FromRawAndBoundsAreChecked) {
  // Words per plane follow from the words given and the count: four words over two codes give two
  // each, so strong_code(1)[1] is the eighth value, 8.
  const Bq2Store empty = Bq2Store::from_raw({}, {}, 0);
  EXPECT_EQ(empty.count(), 0u);
  const Bq2Store two = Bq2Store::from_raw({1, 2, 3, 4}, {5, 6, 7, 8}, 2);
  EXPECT_EQ(two.count(), 2u);
  EXPECT_EQ(two.strong_code(1)[1], 8u);
  // Index 2 is one past the last code; unequal plane sizes and a one-word span asked to cover 65
  // dimensions (two words) are rejected the same way.
  EXPECT_THROW(two.pos_code(2), InvariantViolation);
  EXPECT_THROW(Bq2Store::from_raw({1}, {}, 1), InvariantViolation);
  const std::uint64_t short_range[] = {0};
  EXPECT_THROW(bq2_distance_raw(short_range, short_range, short_range, short_range, 65), InvariantViolation);
}

// Every form of each distance agrees on every dimension shape: partial last words, whole blocks,
// blocks plus a tail, and the fixed 384 / 768 forms.
TEST(BqDistanceTest, AllFormsAgreeAcrossDimensions) {
  std::mt19937 rng(7);
  for (const std::uint64_t dim : {1, 63, 64, 65, 200, 384, 500, 768, 1000, 3072}) {
    Bq2Store store(dim);
    for (int i = 0; i < 6; ++i) store.push_from_vector(random_vector(dim, rng));
    // A code with every sign equal to code 0 but all-weak, and one with every sign flipped.
    std::vector<float> flipped = random_vector(dim, rng);
    // Negating keeps every magnitude and so the mean, so these two codes share their strong plane
    // and differ in the sign of every nonzero element.
    store.push_from_vector(flipped);
    for (float& x : flipped) x = -x;
    store.push_from_vector(flipped);
    std::vector<BqDistanceForm> raw_forms, cheap_forms;
    // Paths for which these lookups yield nothing are skipped, so only runnable forms are
    // compared; the AVX2 and AVX-512 raw forms are also added directly when the CPU supports them.
    for (const KernelPath path : kAllKernelPaths) {
      if (const auto kernels = bq_kernels_of(path, dim, false)) raw_forms.push_back(kernels->raw);
      if (const auto cheap = bq_cheap_form_of(path)) cheap_forms.push_back(cheap);
    }
    if (vector::code_path_supported(KernelPath::Avx2)) raw_forms.push_back(&bq2_distance_raw_avx2);
    if (vector::code_path_supported(KernelPath::Avx512)) raw_forms.push_back(&bq2_distance_raw_avx512);
    for (std::uint64_t a = 0; a < store.count(); ++a) {
      for (std::uint64_t b = 0; b < store.count(); ++b) {
        const auto pa = store.pos_code(a), sa = store.strong_code(a), pb = store.pos_code(b), sb = store.strong_code(b);
        const std::uint32_t raw = bq2_distance_raw_portable(pa.data(), sa.data(), pb.data(), sb.data(), dim);
        const std::uint32_t cheap = bq2_distance_cheap(pa, sa, pb, sb, dim);
        for (const auto form : raw_forms) {
          EXPECT_EQ(form(pa.data(), sa.data(), pb.data(), sb.data(), dim), raw) << "dim " << dim;
        }
        for (const auto form : cheap_forms) {
          EXPECT_EQ(form(pa.data(), sa.data(), pb.data(), sb.data(), dim), cheap) << "dim " << dim;
        }
        EXPECT_EQ(bq2_distance_raw(pa, sa, pb, sb, dim), raw);
        EXPECT_EQ(raw, bq2_distance_raw(pb, sb, pa, sa, dim)) << "symmetric";
        // Bounds these tests rely on: raw is at most eight per dimension, cheap at most two, and a
        // code against itself scores three per weak dimension and nothing per strong one.
        EXPECT_LE(raw, 8 * dim);
        EXPECT_LE(cheap, 2 * dim);
        // The fixed 384 and 768 forms take no dimension and run only when the CPU reports the
        // popcount features they use.
        if (dim == 384 && vector::cpu_features().popcnt) {
          EXPECT_EQ(bq2_distance_cheap_popcnt_384(pa.data(), sa.data(), pb.data(), sb.data()), cheap);
        }
        if (dim == 768 && (vector::cpu_features().avx512f && vector::cpu_features().avx512_vpopcntdq)) {
          EXPECT_EQ(bq2_distance_cheap_avx512_768(pa.data(), sa.data(), pb.data(), sb.data()), cheap);
        }
      }
      EXPECT_EQ(bq2_distance_raw(store.pos_code(a), store.strong_code(a), store.pos_code(a), store.strong_code(a), dim),
                3 * weak_count(store, a, dim))
          << "dim " << dim;
    }
  }
}

std::vector<std::pair<KernelPath, bool>> tier_routes() {
  std::vector<std::pair<KernelPath, bool>> out;
  for (const KernelPath path : kAllKernelPaths) {
    for (const bool route_384 : {false, true}) out.emplace_back(path, route_384);
  }
  return out;
}

// The batch forms of every tier, with and without the 384 route, give the single distances.
TEST(BqDistanceTest, BatchFormsMatchSingleDistances) {
  std::mt19937 rng(11);
  for (const std::uint64_t dim : {65, 384, 768, 1000}) {
    Bq2Store store(dim);
    for (int i = 0; i < 20; ++i) store.push_from_vector(random_vector(dim, rng));
    const Bq2QueryCode q = Bq2QueryCode::from_vector(random_vector(dim, rng));
    const std::size_t w = store.words_per_plane();
    const std::span<const std::uint64_t> qp(q.pos(), w), qs(q.strong(), w);
    std::vector<std::uint32_t> nodes(20), cheap(20), raw(20);
    // Nodes are listed in reverse, 19 down to 0, so a batch form that read codes by position
    // rather than by the given node id would disagree with the single distances.
    for (std::uint32_t i = 0; i < 20; ++i) nodes[i] = 19 - i;
    for (const auto& [path, route_384] : tier_routes()) {
      const auto kernels = bq_kernels_of(path, dim, route_384);
      if (!kernels) continue;
      kernels->raw_batch(q, store, dim, nodes.data(), nodes.size(), raw.data());
      kernels->cheap_batch(q, store, dim, nodes.data(), nodes.size(), cheap.data());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto p = store.pos_code(nodes[i]), s = store.strong_code(nodes[i]);
        EXPECT_EQ(cheap[i], bq2_distance_cheap(qp, qs, p, s, dim));
        EXPECT_EQ(raw[i], bq2_distance_raw(qp, qs, p, s, dim));
      }
    }
  }
}

TEST(BqDistanceTest, CheapCountsDifferingBits) {
  const std::uint64_t pos_a[] = {0b101}, strong_a[] = {0b001};
  const std::uint64_t sign_flip[] = {0b100}, strength_flip[] = {0b000};
  // Cheap counts differing bits over both planes: flipping only the third sign gives 1, flipping
  // the first strength bit as well gives 2.
  EXPECT_EQ(bq2_distance_cheap(pos_a, strong_a, sign_flip, strong_a, 3), 1u);
  EXPECT_EQ(bq2_distance_cheap(pos_a, strong_a, sign_flip, strength_flip, 3), 2u);
}

}  // namespace
}  // namespace dazevizer::index
