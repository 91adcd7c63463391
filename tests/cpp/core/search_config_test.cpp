/*
 * Checks that copying a SearchConfig duplicates its optional filter and vectors: changing a copy
 * leaves the original unchanged, a copy outlives its original, and an empty config copies to an
 * empty one.
 */
#include "search_config.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace dazevizer {
namespace {

using dazevizer::testing::J;

TEST(SearchConfigTest, CopiesAreDeepAndIndependent) {
  std::optional<SearchConfig> original(std::in_place);
  original->payload_filter = Filter::from_json(J(R"({"$or": [{"a": 1}, {"b": {"$in": ["x"]}}]})")).value();
  original->expand_labels = std::vector<std::string>{"knows"};
  original->diffusion_bias = std::vector<float>{0.5f};
  original->top_k = 10;

  // The copy's filter is then replaced and its labels extended; the original's printed filter and
  // single label must stay as they were.
  SearchConfig copy = *original;
  const std::string printed = original->payload_filter->to_string();
  copy.payload_filter = Filter::from_json(J(R"({"c": 2})")).value();
  copy.expand_labels->push_back("likes");
  EXPECT_EQ(original->payload_filter->to_string(), printed);
  EXPECT_EQ(original->expand_labels->size(), 1u);

  SearchConfig second = *original;
  // Destroying the original leaves `second` as the only holder, so its filter must still print and
  // match without anything from the original.
  original.reset();
  EXPECT_EQ(second.payload_filter->to_string(), printed);
  EXPECT_TRUE(second.payload_filter->matches(J(R"({"b": "x"})")));
  EXPECT_EQ(second.top_k, 10u);

  const SearchConfig empty;
  const SearchConfig empty_copy = empty;
  EXPECT_FALSE(empty_copy.expand_labels || empty_copy.diffusion_bias || empty_copy.payload_filter);
}

}  // namespace
}  // namespace dazevizer
