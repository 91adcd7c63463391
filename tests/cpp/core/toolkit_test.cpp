// The shared toolkit: error forwarding, saturating sizes, the order of scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "numeric.hpp"

namespace dazevizer {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A value that can only move: forwarding it must never copy.
Result<std::unique_ptr<int>> make_owned(bool ok, int* calls) {
  ++*calls;
  if (!ok) return fail(IlvarenError::io("owned failed"));
  return std::make_unique<int>(7);
}

Result<std::string> describe(bool ok, int* calls) {
  DAZEVIZER_TRY(auto owned, make_owned(ok, calls));
  return std::to_string(*owned);
}

Result<void> check(bool ok, int* calls) {
  DAZEVIZER_TRY_VOID(make_owned(ok, calls));
  return {};
}

// Another error type than IlvarenError: the macros work for any expected.
std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

std::expected<int, std::string> sum_digits(char a, char b) {
  DAZEVIZER_TRY(const int x, parse_digit(a));
  DAZEVIZER_TRY(const int y, parse_digit(b));
  return x + y;
}

TEST(ToolkitTest, TryUnwrapsOrForwardsTheErrorAndEvaluatesOnce) {
  int calls = 0;
  auto good = describe(true, &calls);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "7");
  EXPECT_EQ(calls, 1);

  auto bad = describe(false, &calls);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), IlvarenError::io("owned failed"));
  EXPECT_EQ(calls, 2);

  EXPECT_TRUE(check(true, &calls).has_value());
  auto void_bad = check(false, &calls);
  ASSERT_FALSE(void_bad.has_value());
  EXPECT_EQ(void_bad.error(), IlvarenError::io("owned failed"));
  EXPECT_EQ(calls, 4);

  EXPECT_EQ(sum_digits('3', '4'), 7);
  EXPECT_EQ(sum_digits('3', 'x').error(), "not a digit: x");
  EXPECT_EQ(sum_digits('y', 'x').error(), "not a digit: y") << "the first failure returns at once";
}

TEST(ToolkitTest, SaturatingArithmeticStopsAtTheTop) {
  struct Case {
    std::uint64_t a, b, sum, product;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {3, 4, 7, 12},
      {kU64Max, 0, kU64Max, 0},
      {kU64Max, 1, kU64Max, kU64Max},
      {kU64Max - 1, 1, kU64Max, kU64Max - 1},
      {kU64Max / 2 + 1, kU64Max / 2 + 1, kU64Max, kU64Max},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, kU64Max},
      {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, kU64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
    EXPECT_EQ(saturating_mul(c.b, c.a), c.product);
  }
}

TEST(ToolkitTest, ScoresOrderDescendingWithNaNLastAsATotalOrder) {
  const float values[] = {kNaN, -kInf, -1.0f, -0.0f, 0.0f, 0.5f, 1.0f, kInf};
  // Rank in the expected order: higher first, the two zeros tie, NaN after everything.
  const int rank[] = {6, 5, 4, 3, 3, 2, 1, 0};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (std::size_t j = 0; j < std::size(values); ++j) {
      SCOPED_TRACE(::testing::Message() << values[i] << " vs " << values[j]);
      EXPECT_EQ(score_before(values[i], values[j]), rank[i] < rank[j]);
    }
  }
}

TEST(ToolkitTest, TotalOrderRanksZerosAndNaNsBySign) {
  const float neg_nan = -kNaN;
  // Best first: a NaN with its sign clear ranks above +inf, one with its sign set below -inf.
  const float ordered[] = {kNaN, kInf, 1.0f, 0.0f, -0.0f, -1.0f, -kInf, neg_nan};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      SCOPED_TRACE(::testing::Message() << i << " vs " << j);
      EXPECT_EQ(total_order_before(ordered[i], ordered[j]), i < j);
    }
  }
}

TEST(ToolkitTest, ScoreThenIdSortsDeterministically) {
  struct Hit {
    std::uint64_t id;
    float score;
  };
  std::vector<Hit> hits = {{5, 0.5f}, {9, -0.0f}, {2, 0.9f}, {4, 0.5f}, {1, 0.0f}, {3, 0.5f}, {8, -kInf}, {7, 0.0f}};
  std::sort(hits.begin(), hits.end(), ScoreThenIdBefore{});
  std::vector<std::uint64_t> ids;
  for (const Hit& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 4, 5, 1, 7, 9, 8}));
}

}  // namespace
}  // namespace dazevizer
