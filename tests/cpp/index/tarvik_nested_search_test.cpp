// A search started from inside another search's candidate callback on the same thread must not share
// the outer search's scratch: both answers stay what they are when run alone.
#include <gtest/gtest.h>

#include "index/tarvik/tarvik.hpp"
#include "tarvik_fixture.hpp"

namespace dazevizer::index::testing {
namespace {

std::vector<std::uint64_t> ids(const std::vector<TarvikHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST(TarvikNestedSearchTest, InnerSearchGetsItsOwnScratch) {
  for (const std::size_t dim : {std::size_t{32}, std::size_t{384}}) {
    const auto data = clustered(400, dim, 11);
    const Tarvik index = inserted_index(data, dim);
    const std::span<const float> outer_query(&data[5 * dim], dim), inner_query(&data[200 * dim], dim);
    const auto outer_alone = ids(index.search(outer_query, 10, serve(data, dim)));
    const auto inner_alone = ids(index.search(inner_query, 10, serve(data, dim)));
    std::vector<std::vector<std::uint64_t>> inner_runs;
    auto nesting = [&](std::uint64_t slot, std::vector<float>& buffer) {
      if (inner_runs.size() < 3) inner_runs.push_back(ids(index.search(inner_query, 10, serve(data, dim))));
      buffer.assign(data.begin() + slot * dim, data.begin() + (slot + 1) * dim);
      return true;
    };
    EXPECT_EQ(ids(index.search(outer_query, 10, nesting)), outer_alone) << dim;
    ASSERT_EQ(inner_runs.size(), 3u);
    for (const auto& run : inner_runs) EXPECT_EQ(run, inner_alone) << dim;
    EXPECT_EQ(ids(index.search(outer_query, 10, serve(data, dim))), outer_alone) << dim;  // the flag was released
  }
}

}  // namespace
}  // namespace dazevizer::index::testing
