/*
 * Holds each similarity kernel path to a scalar model. The model repeats that path's lane count,
 * its use of fused multiply-add and its reduction order, so results must match bit for bit. Random
 * data spread over many binades makes the orders distinguishable. Further checks cover closeness
 * to a double-precision reference, zero norms, NaN and unequal lengths, the dispatcher's choice of
 * path, batch row forms, the fixed 384-element AVX2 forms and exact 64-bit equal-bit counts. The
 * last group checks that fitting large or integer vectors before the cosine changes no finite
 * result. Paths for which similarity_kernel returns nullptr on this machine are skipped
 * everywhere.
 */
#include "vector/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "vector/dispatch.hpp"
#include "vector/scaling.hpp"
#include "vector/vector.hpp"

namespace dazevizer::vector {
namespace {

// Comparing bit patterns catches last-bit and sign-of-zero differences, which a float compare with
// tolerance or == on zero would miss.
std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

// ---- Scalar models of each form's summation order ----

std::size_t lanes_of(KernelPath path) {
  // Portable keeps 4 accumulator lanes, AVX2 keeps 8 and AVX-512 keeps 16.
  switch (path) {
    case KernelPath::Portable:
      return 4;
    case KernelPath::Avx2:
      return 8;
    case KernelPath::Avx512:
      return 16;
  }
  return 0;
}

// Halves the lanes (l_k + l_(k+half)) down to four, then (x0 + x1) + (x2 + x3).
float model_reduce(std::vector<float> l) {
  // For 16 lanes: 16 to 8 with l0+l8 through l7+l15, then 8 to 4 the same way, then the final
  // pairwise sum. For 4 lanes only the final sum runs.
  while (l.size() > 4) {
    const std::size_t half = l.size() / 2;
    for (std::size_t k = 0; k < half; ++k) l[k] = l[k] + l[k + half];
    l.resize(half);
  }
  return (l[0] + l[1]) + (l[2] + l[3]);
}

float model_finish(float dot, float na, float nb) {
  // The zero test comes before the division, so a zero vector gives 0 rather than NaN, even
  // against a vector that holds NaN.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

float model_cosine(KernelPath path, const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t lanes = lanes_of(path);
  // Only the vector paths fuse: the product and the sum are rounded once. The portable path rounds
  // the product first and then the sum.
  const bool fused = path != KernelPath::Portable;
  std::vector<float> dot(lanes, 0.0f), na(lanes, 0.0f), nb(lanes, 0.0f);
  // For n = 19 with 8 lanes, full is 16; elements 16 to 18 are added after the reduction.
  const std::size_t full = n / lanes * lanes;
  for (std::size_t i = 0; i < full; ++i) {
    const std::size_t k = i % lanes;
    if (fused) {
      dot[k] = std::fma(a[i], b[i], dot[k]);
      na[k] = std::fma(a[i], a[i], na[k]);
      nb[k] = std::fma(b[i], b[i], nb[k]);
    } else {
      dot[k] = dot[k] + a[i] * b[i];
      na[k] = na[k] + a[i] * a[i];
      nb[k] = nb[k] + b[i] * b[i];
    }
  }
  float sd = model_reduce(dot), sa = model_reduce(na), sb = model_reduce(nb);
  // The tail is added in order, unfused, on top of the reduced sums, for every path.
  for (std::size_t i = full; i < n; ++i) {
    sd = sd + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  return model_finish(sd, sa, sb);
}

// Four 8-lane accumulators, block k into k mod 4, combined (acc0 + acc1) + (acc2 + acc3), reduced as AVX2.
float model_sum_384(const std::vector<float>& x, const std::vector<float>& y) {
  std::vector<std::vector<float>> acc(4, std::vector<float>(8, 0.0f));
  for (std::size_t i = 0; i < kRerankDim; ++i) {
    // Element i falls in 8-element block i/8, which goes to accumulator (i/8) mod 4, lane i mod 8.
    // The 48 blocks of 384 elements give each accumulator 12 blocks.
    float& lane = acc[(i / 8) % 4][i % 8];
    lane = std::fma(x[i], y[i], lane);
  }
  std::vector<float> s(8);
  for (std::size_t k = 0; k < 8; ++k) s[k] = (acc[0][k] + acc[1][k]) + (acc[2][k] + acc[3][k]);
  return model_reduce(s);
}

double reference_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  // Products and sums are taken in double, with the same zero-norm rule as the kernels.
  return na == 0 || nb == 0 ? 0.0 : dot / (std::sqrt(na) * std::sqrt(nb));
}

float model_equal_bits(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::uint32_t agree = 0;
  // Each word adds 64 minus the popcount of the XOR: equal words add 64, and 0 against all ones
  // adds 0. Only the shorter length counts.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) agree += 64 - std::popcount(a[i] ^ b[i]);
  return static_cast<float>(agree);
}

// ---- Data ----

// Values spread over many binades so that a different grouping of the sums shows in the last bits.
std::vector<float> random_floats(std::mt19937& rng, std::size_t n) {
  // Each value is a number in [-1, 1) scaled by 2^-8 to 2^8.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-8, 8);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(unit(rng), scale(rng));
  return v;
}

std::vector<f16> to_halves(const std::vector<float>& v) {
  std::vector<f16> h(v.size());
  // The rounding to binary16 happens here; widened then gives back exactly the values the f16
  // kernels see, so the f16 models need no rounding of their own.
  f16_from_f32(v, h);
  return h;
}

std::vector<float> widened(const std::vector<f16>& h) {
  std::vector<float> v(h.size());
  f16_to_f32(h, v);
  return v;
}

std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  // Lengths 0 to 40 cover every remainder modulo 4, 8 and 16, lengths shorter than one full group,
  // and two full AVX-512 groups. The longer lengths sit around 384 and 768 and include 1536.
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {383, 384, 385, 767, 768, 769, 1536});
  return lengths;
}

template <class T>
std::vector<KernelPath> available_paths() {
  std::vector<KernelPath> paths;
  for (KernelPath p : kAllKernelPaths) {
    if (similarity_kernel<T>(p) != nullptr) paths.push_back(p);
  }
  return paths;
}

// ---- Cosine forms ----

TEST(KernelsTest, EveryCosineFormFollowsItsSummationOrderBitForBit) {
  std::mt19937 rng(2024);
  int portable_vs_avx512_differences = 0;
  for (std::size_t n : test_lengths()) {
    // With extra = 3 the first vector is longer, and the result must match the model over the
    // shorter length.
    for (std::size_t extra : {std::size_t{0}, std::size_t{3}}) {
      const auto a = random_floats(rng, n + extra);  // the longer side's extra elements must not count
      const auto b = random_floats(rng, n);
      const auto ha = to_halves(a), hb = to_halves(b);
      const auto wa = widened(ha), wb = widened(hb);
      for (KernelPath path : available_paths<float>()) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " extra=" << extra << " path=" << kernel_name<float>(path));
        EXPECT_EQ(bits_of(similarity_kernel<float>(path)(a, b)), bits_of(model_cosine(path, a, b)));
        // The reversed call checks that the longer side can be either argument.
        EXPECT_EQ(bits_of(similarity_kernel<float>(path)(b, a)), bits_of(model_cosine(path, b, a)));
      }
      for (KernelPath path : available_paths<f16>()) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " extra=" << extra << " f16 path=" << kernel_name<f16>(path));
        EXPECT_EQ(bits_of(similarity_kernel<f16>(path)(ha, hb)), bits_of(model_cosine(path, wa, wb)));
      }
      portable_vs_avx512_differences +=
          model_cosine(KernelPath::Portable, a, b) != model_cosine(KernelPath::Avx512, a, b);
    }
  }
  // The data must be able to tell the orders apart, or the bit-for-bit checks prove little.
  EXPECT_GT(portable_vs_avx512_differences, 10);
}

TEST(KernelsTest, EveryCosineFormIsCloseToTheDoubleReference) {
  std::mt19937 rng(99);
  for (std::size_t n : test_lengths()) {
    const auto a = random_floats(rng, n), b = random_floats(rng, n);
    // Sequential float sums err by at most about n ulps of the magnitudes; Cauchy-Schwarz bounds the rest.
    const double tolerance = (2.0 * static_cast<double>(n) + 8.0) * FLT_EPSILON;
    const double reference = reference_cosine(a, b);
    for (KernelPath path : available_paths<float>()) {
      EXPECT_NEAR(similarity_kernel<float>(path)(a, b), reference, tolerance)
          << "n=" << n << " path=" << kernel_name<float>(path);
    }
    const auto ha = to_halves(a), hb = to_halves(b);
    // The f16 reference uses the widened values, so rounding to binary16 is not counted as kernel
    // error.
    const double half_reference = reference_cosine(widened(ha), widened(hb));
    for (KernelPath path : available_paths<f16>()) {
      EXPECT_NEAR(similarity_kernel<f16>(path)(ha, hb), half_reference, tolerance)
          << "n=" << n << " f16 path=" << kernel_name<f16>(path);
    }
  }
}

TEST(KernelsTest, ZeroNormsNaNAndInfinityOnEveryForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> a, b;
    float expected;  // NaN means "is NaN"
  };
  const std::vector<float> ones(17, 1.0f), zeros(17, 0.0f);
  std::vector<float> with_nan = ones, with_inf = ones;
  with_nan[16] = nan;
  with_inf[5] = inf;
  // Infinity against ones gives inf in the dot product and in one norm, and inf / inf is NaN. With
  // b of length 16, the NaN at index 16 of a is never read, and all-ones vectors give 1. For
  // lengths 5 and 3 only the matching first three elements count, which also gives 1.
  const Case cases[] = {
      {"empty", {}, {}, 0.0f},
      {"zeros against ones", zeros, ones, 0.0f},
      {"ones against zeros", ones, zeros, 0.0f},
      {"NaN against zeros: the zero test comes first", with_nan, zeros, 0.0f},
      {"NaN against ones", with_nan, ones, nan},
      {"infinity against ones", with_inf, ones, nan},
      {"NaN beyond the compared length", with_nan, std::vector<float>(16, 1.0f), 1.0f},
      {"lengths 5 and 3", {1, 2, 3, 100, -100}, {1, 2, 3}, 1.0f},
  };
  for (const Case& c : cases) {
    for (KernelPath path : available_paths<float>()) {
      const float got = similarity_kernel<float>(path)(c.a, c.b);
      const auto trace = ::testing::Message() << c.what << " path=" << kernel_name<float>(path);
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << trace << " got " << got;
      } else {
        EXPECT_NEAR(got, c.expected, 4 * FLT_EPSILON) << trace;
      }
    }
  }
}

TEST(KernelsTest, ActivePathFollowsFeaturesAndSwitch) {
  const CpuFeatures& cpu = cpu_features();
  // The AVX-512 float path needs avx512f and the AVX2 path needs both avx2 and fma. For 64-bit
  // words, AVX-512 needs avx512_vpopcntdq and popcnt alone selects the Avx2 path. The
  // FORCE_NO_AVX512 switch rules out AVX-512 for both.
  const bool avx512_allowed = !vector::FORCE_NO_AVX512.get();
  const KernelPath expected_float = avx512_allowed && cpu.avx512f ? KernelPath::Avx512
                                    : cpu.avx2 && cpu.fma         ? KernelPath::Avx2
                                                                  : KernelPath::Portable;
  EXPECT_EQ(active_path<float>(), expected_float);
  const KernelPath expected_u64 = avx512_allowed && cpu.avx512_vpopcntdq ? KernelPath::Avx512
                                  : cpu.popcnt                           ? KernelPath::Avx2
                                                                         : KernelPath::Portable;
  EXPECT_EQ(active_path<std::uint64_t>(), expected_u64);

  std::mt19937 rng(5);
  const auto a = random_floats(rng, 100), b = random_floats(rng, 100);
  // The public entry points must give exactly the bits of the active path's kernel.
  EXPECT_EQ(bits_of(cosine_similarity_f32(a, b)), bits_of(similarity_kernel<float>(active_path<float>())(a, b)));
  EXPECT_EQ(bits_of(VectorType<float>::similarity(a, b)), bits_of(cosine_similarity_f32(a, b)));
  const auto ha = to_halves(a), hb = to_halves(b);
  // The binary16 similarity is the float similarity of the widened vectors.
  EXPECT_EQ(bits_of(VectorType<f16>::similarity(ha, hb)), bits_of(cosine_similarity_f32(widened(ha), widened(hb))));
}

// ---- Batch forms ----

std::vector<std::uint64_t> random_words(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint64_t> v(n);
  // mt19937 yields 32 bits per call, so two calls fill one 64-bit word.
  for (auto& w : v) w = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  return v;
}

// Each row of the batch form gives exactly the pair form's bits, whatever the group/remainder split.
template <class T, class Make>
void expect_rows_match_pairs(Make make) {
  std::mt19937 rng(77);
  // The dimensions sit on and around multiples of 8 and 16, plus 0 and 384.
  const std::size_t dims[] = {0, 1, 7, 8, 15, 16, 17, 31, 33, 40, 383, 384, 385, 769};
  for (KernelPath path : available_paths<T>()) {
    const auto pair = similarity_kernel<T>(path);
    const auto rows_fn = rows_kernel<T>(path);
    ASSERT_NE(rows_fn, nullptr);
    for (std::size_t dim : dims) {
      for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{9}, std::size_t{13}}) {
        // A query shorter, as long as, or longer than the rows.
        for (std::size_t query_len : {dim / 2, dim, dim + 5}) {
          const std::vector<T> query = make(rng, query_len);
          const std::vector<T> rows = make(rng, dim * count);
          // Each slot is filled with -7 first, so a row the batch form never writes fails the
          // comparison.
          std::vector<float> out(count, -7.0f);
          rows_fn(query, rows, dim, out);
          for (std::size_t r = 0; r < count; ++r) {
            // Rows are packed one after another, so row r starts at r * dim.
            const std::span<const T> row(rows.data() + r * dim, dim);
            ASSERT_EQ(bits_of(out[r]), bits_of(pair(query, row)))
                << VectorType<T>::name << " " << kernel_name<T>(path) << " dim=" << dim << " count=" << count
                << " query_len=" << query_len << " row=" << r;
          }
        }
      }
    }
  }
}

TEST(KernelsTest, BatchFormsGiveThePairFormsBits) {
  expect_rows_match_pairs<float>(random_floats);
  expect_rows_match_pairs<f16>([](std::mt19937& rng, std::size_t n) { return to_halves(random_floats(rng, n)); });
  expect_rows_match_pairs<std::uint64_t>(random_words);
}

TEST(KernelsTest, SimilarityRowsChecksTheShapeAndUsesTheActiveForm) {
  std::mt19937 rng(8);
  const auto query = random_floats(rng, 20), rows = random_floats(rng, 20 * 6);
  std::vector<float> out(6);
  // similarity_rows must go through the same active form as similarity, row by row.
  VectorType<float>::similarity_rows(query, rows, 20, out);
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(bits_of(out[r]), bits_of(VectorType<float>::similarity(query, std::span(rows).subspan(r * 20, 20))));
  }
  std::vector<float> wrong(5);
  // Throws if out's length differs from the row count, if dim does not divide the rows (120 is not
  // a multiple of 7), or if dim is 0 with rows present.
  EXPECT_THROW(VectorType<float>::similarity_rows(query, rows, 20, wrong), InvariantViolation);
  EXPECT_THROW(VectorType<float>::similarity_rows(query, rows, 7, out), InvariantViolation);
  EXPECT_THROW(VectorType<float>::similarity_rows(query, rows, 0, out), InvariantViolation);
  std::vector<float> none;
  // With no rows and dim 0 the call succeeds and sets all six outputs to 0.
  VectorType<float>::similarity_rows(query, {}, 0, out);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
  // No rows with an empty output is accepted for any dim.
  VectorType<float>::similarity_rows(query, {}, 20, none);
}

// ---- Fixed 384 forms ----

TEST(KernelsTest, Fixed384FormsFollowTheirSummationOrder) {
  const CpuFeatures& cpu = cpu_features();
  if (!(cpu.avx2 && cpu.fma)) GTEST_SKIP() << "no AVX2 and FMA";
  std::mt19937 rng(384);
  for (int round = 0; round < 20; ++round) {
    const auto q = random_floats(rng, kRerankDim), s = random_floats(rng, kRerankDim);
    // The query norm must follow the same four-accumulator order as the dot product.
    const float qn = norm_squared_avx2_384(q.data());
    EXPECT_EQ(bits_of(qn), bits_of(model_sum_384(q, q)));
    const float expected = model_finish(model_sum_384(q, s), qn, model_sum_384(s, s));
    EXPECT_EQ(bits_of(cosine_similarity_avx2_384_with_query_norm(q.data(), s.data(), qn)), bits_of(expected));
    // The precomputed-norm form and Rerank384::score must both produce the model's bits.
    EXPECT_EQ(bits_of(Rerank384(q.data()).score(s.data())), bits_of(expected));
    EXPECT_NEAR(expected, reference_cosine(q, s), (2.0 * kRerankDim + 8.0) * FLT_EPSILON);
  }
  const std::vector<float> zeros(kRerankDim, 0.0f), ones(kRerankDim, 1.0f);
  // A zero candidate, or a query norm of 0 passed in, gives 0 through the zero-norm rule.
  EXPECT_EQ(cosine_similarity_avx2_384_with_query_norm(ones.data(), zeros.data(), norm_squared_avx2_384(ones.data())),
            0.0f);
  EXPECT_EQ(cosine_similarity_avx2_384_with_query_norm(zeros.data(), ones.data(), 0.0f), 0.0f);
}

// ---- Unsigned 64-bit equal bits ----

TEST(KernelsTest, EqualBitsIsExactOnEveryForm) {
  std::mt19937_64 rng(64);
  const auto all_ones = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> a, b;
    float expected;
  };
  const std::vector<std::uint64_t> three = {1, 2, all_ones};
  // Three equal words agree on 192 bits. 0 against all ones agrees on none. A two-word second
  // vector compares only the first two words, giving 128.
  const Case named[] = {
      {three, three, 192.0f},
      {{0}, {all_ones}, 0.0f},
      {three, {1, 2}, 128.0f},
      {{}, {}, 0.0f},
  };
  for (KernelPath path : available_paths<std::uint64_t>()) {
    const auto kernel = similarity_kernel<std::uint64_t>(path);
    SCOPED_TRACE(kernel_name<std::uint64_t>(path));
    for (const Case& c : named) EXPECT_EQ(kernel(c.a, c.b), c.expected);
    for (std::size_t n : test_lengths()) {
      std::vector<std::uint64_t> a(n + 2), b(n);
      for (auto& w : a) w = rng();
      // AND of two draws sets each bit with odds of one in four, so a and b agree on varying
      // numbers of bits.
      for (auto& w : b) w = rng() & rng();
      EXPECT_EQ(kernel(a, b), model_equal_bits(a, b)) << "n=" << n;
      // A vector compared with itself agrees on all 64 * n bits.
      EXPECT_EQ(kernel(b, b), 64.0f * static_cast<float>(n)) << "n=" << n;
    }
  }
}

// ---- Fitting converted values for the cosine ----

// The cosine of a and b on every form, and on the 384 re-rank for vectors of 384 elements.
std::vector<float> every_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out;
  for (KernelPath path : available_paths<float>()) out.push_back(similarity_kernel<float>(path)(a, b));
  // The fixed 384 form is included only when both vectors have exactly kRerankDim elements.
  if (a.size() == kRerankDim && b.size() == kRerankDim) out.push_back(Rerank384(a.data()).score(b.data()));
  return out;
}

double squared_norm(const std::vector<float>& v) {
  double sum = 0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  return sum;
}

// Fitting leaves ordinary vectors as they are and scales large ones by a power of two, which changes
// no bit of any form's cosine wherever the unscaled sums stay finite.
TEST(KernelsTest, FittingForTheCosineChangesNoFiniteResult) {
  std::mt19937 rng(31);
  int scaled = 0;
  for (std::size_t n : test_lengths()) {
    // lift scales the data by 2^lift, so the squared norms climb toward the float limit across the
    // list.
    for (int lift : {0, 40, 44, 48, 50, 52, 54, 56, 58, 60, 62}) {
      std::vector<float> a = random_floats(rng, n), b = random_floats(rng, n);
      for (float& x : a) x = std::ldexp(x, lift);
      for (float& x : b) x = std::ldexp(x, lift);
      if (!(squared_norm(a) < 0x1p126 && squared_norm(b) < 0x1p126)) continue;  // unscaled sums overflow
      std::vector<float> fitted_a = a, fitted_b = b;
      // fit_for_cosine returns how many times it shifted a vector by a power of two; ordinary data
      // must return 0.
      const int shifts = fit_for_cosine(fitted_a) + fit_for_cosine(fitted_b);
      if (lift == 0) {
        EXPECT_EQ(shifts, 0) << "n=" << n;
      }
      // Only the cases where fitting actually scaled something count toward the check at the end.
      scaled += shifts > 0;
      const std::vector<float> want = every_cosine(a, b), got = every_cosine(fitted_a, fitted_b);
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Each form is compared with its own unscaled result, not with the other forms.
        EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "n=" << n << " lift=" << lift << " form " << i;
      }
    }
  }
  // The data must reach the scaled range, or the check proves little.
  EXPECT_GT(scaled, 20);
}

// Unsigned 64-bit codes converted by value square past the float range; fitted, they get the cosine
// of the integers' values on every form.
TEST(KernelsTest, FittedUnsigned64BitCodesGetTheCosineOfTheirValues) {
  std::mt19937 rng(64);
  int overflowed_unfitted = 0;
  for (std::size_t n : test_lengths()) {
    // Length 0 would make the reference divide 0 by 0.
    if (n == 0) continue;
    const auto a = random_words(rng, n), b = random_words(rng, n);
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Each product is taken in double, which holds squares near 2^128 that the float range
      // cannot.
      dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      na += static_cast<double>(a[i]) * static_cast<double>(a[i]);
      nb += static_cast<double>(b[i]) * static_cast<double>(b[i]);
    }
    const double reference = dot / (std::sqrt(na) * std::sqrt(nb));
    const double tolerance = (2.0 * static_cast<double>(n) + 8.0) * FLT_EPSILON;
    std::vector<float> fitted_a(n), fitted_b(n), plain_a(n), plain_b(n);
    // to_f32_for_cosine converts each word and fits the result, so the float sums stay finite.
    to_f32_for_cosine<std::uint64_t>(a, fitted_a);
    to_f32_for_cosine<std::uint64_t>(b, fitted_b);
    for (const float got : every_cosine(fitted_a, fitted_b)) {
      EXPECT_TRUE(std::isfinite(got)) << "n=" << n;
      EXPECT_NEAR(got, reference, tolerance) << "n=" << n;
    }
    VectorType<std::uint64_t>::to_f32(a, plain_a);
    VectorType<std::uint64_t>::to_f32(b, plain_b);
    // Unfitted conversion counts as overflowed when the result is off by more than the tolerance.
    // A NaN result also counts, since the comparison fails.
    overflowed_unfitted += !(std::fabs(cosine_similarity_f32(plain_a, plain_b) - reference) <= tolerance);
  }
  // More than 20 of the 47 non-zero lengths must go wrong without fitting, or the fitted check
  // proves little.
  EXPECT_GT(overflowed_unfitted, 20);
}

}  // namespace
}  // namespace dazevizer::vector
