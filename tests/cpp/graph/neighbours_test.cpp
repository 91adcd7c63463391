// The neighbourhood walk: nearest first, then by id; depth, label filters, cycles, repeats.
#include "graph/neighbours.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph_test_support.hpp"

namespace dazevizer::graph {
namespace {

using namespace graph_test;
using Ids = std::vector<std::uint64_t>;
using Labels = std::optional<std::vector<std::string>>;

TEST(NeighbourhoodTest, Walks) {
  storage::MemTable<float> table(1);
  add_nodes(table, {1, 2, 3, 4, 5, 7, 8});
  link(table, 1, 7, "a");
  link(table, 7, 3, "a");
  link(table, 1, 7, "b");  // a second edge to the same target
  link(table, 1, 1, "a");  // a self-loop adds nothing
  link(table, 3, 1, "a");  // a cycle back to the start
  link(table, 4, 1, "a");  // incoming: never followed
  link(table, 1, 8, "A");
  link(table, 1, 5, "ab");
  struct Case {
    const char* name;
    std::uint64_t start, depth;
    Labels labels;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"depth 1", 1, 1, std::nullopt, {5, 7, 8}},
      {"distance before id", 1, 2, std::nullopt, {5, 7, 8, 3}},
      {"deep cycle never lists the start", 1, 9, std::nullopt, {5, 7, 8, 3}},
      {"depth 0", 1, 0, std::nullopt, {}},
      {"unknown start", 42, 3, std::nullopt, {}},
      {"exact labels only", 1, 2, Labels(std::vector<std::string>{"a"}), {7, 3}},
      {"empty label list", 1, 2, Labels(std::vector<std::string>{}), {}},
      {"chain", 7, 2, std::nullopt, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_neighbourhood(table, c.start, c.depth, c.labels), c.expected);
  }
}

}  // namespace
}  // namespace dazevizer::graph
