// Edges of the memory table: the four structures kept in step through link, relink, unlink, unlink by
// label and delete; the checks of a link and their order; the order of incoming edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "memtable_test_support.hpp"

namespace dazevizer::storage {
namespace {

using namespace memtable_test;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every label's pairs in their order, labels whose pairs all went included.
std::map<std::string, Pairs> label_lists(const MemTableBase& t) {
  std::map<std::string, Pairs> lists;
  const LabelIndex& index = t.label_index();
  for (LabelIndex::LabelId id = 0; id < index.label_count(); ++id) {
    Pairs& pairs = lists[std::string(index.text(id))];
    index.for_each_pair(id, [&](std::uint64_t src, std::uint64_t dst) { pairs.emplace_back(src, dst); });
  }
  return lists;
}

std::vector<std::uint64_t> sources_of(const Incoming& into) {
  return {into.sources().begin(), into.sources().end()};
}

std::vector<Edge> edges_of(const Outgoing& out) { return {out.edges().begin(), out.edges().end()}; }

// The four structures in ordered maps, so whole states compare: the counts and source lists are the
// incoming index's.
struct EdgeState {
  std::map<std::uint64_t, std::vector<Edge>> out_edges;
  std::map<std::uint64_t, std::uint64_t> in_degree;
  std::map<std::uint64_t, std::vector<std::uint64_t>> incoming;
  std::map<std::string, Pairs> label_index;
  bool operator==(const EdgeState&) const = default;
};

EdgeState state_of(const MemTableBase& t) {
  EdgeState state{{}, {}, {}, label_lists(t)};
  for (const auto& [node, out] : t.out_edges()) state.out_edges[node] = edges_of(out);
  for (const auto& [node, into] : t.incoming()) {
    state.in_degree[node] = into.edges().size();
    state.incoming[node] = sources_of(into);
  }
  return state;
}

// The counts, source lists, incoming index and label lists agree with the edges themselves, and no
// edge names a node that is gone.
void expect_consistent(const MemTableBase& t) {
  std::map<std::uint64_t, std::uint64_t> degree;
  std::map<std::uint64_t, std::set<std::uint64_t>> sources;
  std::map<std::uint64_t, std::multiset<std::tuple<std::uint64_t, std::string, float>>> into;
  std::map<std::string, std::multiset<std::pair<std::uint64_t, std::uint64_t>>> labels;
  for (const auto& [src, edges] : t.out_edges()) {
    ASSERT_TRUE(t.contains(src)) << "edges of deleted node " << src;
    std::set<std::pair<std::uint64_t, std::string>> seen;
    EXPECT_EQ(edges.edges().size(), edges_of(edges).size()) << "edge count of " << src;
    for (const Edge& e : edges.edges()) {
      ASSERT_TRUE(t.contains(e.target_id)) << src << " -> deleted " << e.target_id;
      EXPECT_TRUE(seen.emplace(e.target_id, e.label).second) << "two edges " << src << " -> " << e.target_id;
      ++degree[e.target_id];
      sources[e.target_id].insert(src);
      into[e.target_id].emplace(src, e.label, e.weight);
      labels[e.label].emplace(src, e.target_id);
    }
  }
  for (const auto& [node, count] : degree) EXPECT_EQ(t.in_degree_of(node), count) << node;
  for (const auto& [node, entry] : t.incoming()) {
    const std::vector<std::uint64_t> listed_sources = sources_of(entry);
    const std::set<std::uint64_t> distinct(listed_sources.begin(), listed_sources.end());
    EXPECT_EQ(distinct, sources[node]) << "incoming of " << node;
    EXPECT_EQ(distinct.size(), listed_sources.size()) << "repeated source in incoming of " << node;
    EXPECT_TRUE(t.contains(node)) << "incoming index of deleted node " << node;
    EXPECT_FALSE(entry.empty()) << "empty incoming list kept for " << node;
    std::multiset<std::tuple<std::uint64_t, std::string, float>> listed;
    for (const InEdge& e : entry.edges()) listed.emplace(e.source_id, t.label_text(e.label), e.weight);
    EXPECT_EQ(listed, into[node]) << "incoming index of " << node;
  }
  for (const auto& [node, edges] : into) EXPECT_TRUE(t.incoming().contains(node)) << node;
  const std::map<std::string, Pairs> lists = label_lists(t);
  std::uint64_t pair_count = 0;
  for (const auto& [label, pairs] : lists) {
    const std::multiset<std::pair<std::uint64_t, std::uint64_t>> listed(pairs.begin(), pairs.end());
    EXPECT_EQ(listed, labels[label]) << "label " << label;
    pair_count += pairs.size();
  }
  for (const auto& [label, pairs] : labels) EXPECT_TRUE(lists.contains(label)) << label;
  EXPECT_EQ(t.label_index().pair_count(), pair_count);
}

// Nodes 1 .. n of dimension 1.
MemTable<float> graph(std::uint64_t n) {
  MemTable<float> table(1);
  for (std::uint64_t id = 1; id <= n; ++id) EXPECT_TRUE(table.insert_with_id(id, std::vector<float>{1}, J("{}")).has_value());
  return table;
}

TEST(MemTableLinkTest, RefusalsInCheckOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string too_long(kMaxLabelBytes + 1, 'x');
  const std::string weight_text = "边权重必须是有限浮点数 (Edge weight must be finite)";
  const std::string label_text = "边标签过长：65536 字节，上限 65535 字节 (Edge label too long: 65536 bytes, limit 65535)";
  struct Case {
    const char* name;
    std::uint64_t src, dst;
    std::string label;
    float weight;
    IlvarenError error;
  };
  const std::vector<Case> cases = {
      {"missing source first", 9, 8, too_long, inf, IlvarenError::node_not_found(9)},
      {"then missing target", 1, 8, too_long, nan, IlvarenError::node_not_found(8)},
      {"weight before label", 1, 2, too_long, inf, IlvarenError::invalid_input(weight_text)},
      {"NaN weight", 1, 2, "x", nan, IlvarenError::invalid_input(weight_text)},
      {"label past 16 bits", 1, 2, too_long, 1.0f, IlvarenError::invalid_input(label_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> table = graph(2);
    ASSERT_TRUE(table.link(1, 2, "keep", 1.0f).has_value());
    const EdgeState before = state_of(table);
    EXPECT_EQ(table.validate_link(c.src, c.dst, c.label, c.weight).error(), c.error);
    EXPECT_EQ(table.link(c.src, c.dst, c.label, c.weight).error(), c.error);
    EXPECT_EQ(state_of(table), before);
  }
  MemTable<float> table = graph(2);
  EXPECT_TRUE(table.link(1, 2, std::string(kMaxLabelBytes, 'y'), 1.0f).has_value());
}

TEST(MemTableLinkTest, RelinkChangesOnlyTheWeight) {
  MemTable<float> table = graph(2);
  ASSERT_TRUE(table.link(1, 2, "x", 0.5f).has_value());
  ASSERT_TRUE(table.link(1, 2, "x", 0.75f).has_value());
  EdgeState expected{{{1, {Edge{"x", 2, 0.75f}}}}, {{2, 1}}, {{2, {1}}}, {{"x", {{1, 2}}}}};
  EXPECT_EQ(state_of(table), expected);
  EXPECT_EQ(table.get_incoming_edges(2), (std::vector<IncomingEdge>{{"x", 1, 2, 0.75f}}));
  // -0.0 equals 0.0: the stored sign stays.
  ASSERT_TRUE(table.link(1, 2, "z", 0.0f).has_value());
  ASSERT_TRUE(table.link(1, 2, "z", -0.0f).has_value());
  EXPECT_FALSE(std::signbit(edges_of(table.out_edges().at(1)).back().weight));
  EXPECT_FALSE(std::signbit(table.incoming().at(2).edges().back().weight));
}

TEST(MemTableLinkTest, TwoLabelsThenUnlinkByLabel) {
  MemTable<float> table = graph(3);
  ASSERT_TRUE(table.link(1, 2, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 3, "x", 2.0f).has_value());
  ASSERT_TRUE(table.link(1, 2, "y", 3.0f).has_value());
  EXPECT_EQ(table.in_degree_of(2), 2u);
  EXPECT_EQ(sources_of(table.incoming().at(2)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(label_lists(table).at("x"), (Pairs{{1, 2}, {1, 3}}));
  EXPECT_EQ(label_lists(table).at("y"), (Pairs{{1, 2}}));

  ASSERT_TRUE(table.unlink_label(1, 2, "x").has_value());
  EdgeState expected{{{1, {Edge{"x", 3, 2.0f}, Edge{"y", 2, 3.0f}}}},
                     {{2, 1}, {3, 1}},
                     {{2, {1}}, {3, {1}}},
                     {{"x", {{1, 3}}}, {"y", {{1, 2}}}}};
  EXPECT_EQ(state_of(table), expected);

  ASSERT_TRUE(table.unlink_label(1, 2, "y").has_value());
  expected = {{{1, {Edge{"x", 3, 2.0f}}}}, {{3, 1}}, {{3, {1}}}, {{"x", {{1, 3}}}, {"y", {}}}};
  EXPECT_EQ(state_of(table), expected);  // an emptied incoming entry goes
  // Nothing left to match: success, no change.
  ASSERT_TRUE(table.unlink_label(1, 2, "y").has_value());
  ASSERT_TRUE(table.unlink_label(1, 3, "nope").has_value());
  EXPECT_EQ(state_of(table), expected);
}

TEST(MemTableLinkTest, UnlinkRemovesEveryLabelAndKeepsTheOthersInOrder) {
  MemTable<float> table = graph(4);
  ASSERT_TRUE(table.link(1, 3, "a", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 2, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 4, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 2, "y", 1.0f).has_value());
  ASSERT_TRUE(table.link(3, 2, "x", 1.0f).has_value());
  ASSERT_TRUE(table.unlink(1, 2).has_value());
  EdgeState expected{{{1, {Edge{"a", 3, 1.0f}, Edge{"x", 4, 1.0f}}}, {3, {Edge{"x", 2, 1.0f}}}},
                     {{2, 1}, {3, 1}, {4, 1}},
                     {{2, {3}}, {3, {1}}, {4, {1}}},
                     {{"a", {{1, 3}}}, {"x", {{1, 4}, {3, 2}}}, {"y", {}}}};
  EXPECT_EQ(state_of(table), expected);
  // A source that loses its last edge to a node and links again goes to the end of the list.
  ASSERT_TRUE(table.link(1, 2, "z", 1.0f).has_value());
  EXPECT_EQ(sources_of(table.incoming().at(2)), (std::vector<std::uint64_t>{3, 1}));
}

TEST(MemTableLinkTest, UnlinkReportsOnlyAMissingSource) {
  for (const bool by_label : {false, true}) {
    SCOPED_TRACE(by_label ? "unlink_label" : "unlink");
    MemTable<float> table = graph(2);
    auto unlink = [&](std::uint64_t src, std::uint64_t dst) {
      return by_label ? table.unlink_label(src, dst, "x") : table.unlink(src, dst);
    };
    EXPECT_TRUE(unlink(1, 2).has_value());   // live source without edges
    EXPECT_TRUE(unlink(1, 99).has_value());  // a missing target is never reported
    EXPECT_EQ(unlink(99, 1).error(), IlvarenError::node_not_found(99));
    ASSERT_TRUE(table.link(1, 2, "x", 1.0f).has_value());
    EXPECT_TRUE(unlink(1, 99).has_value());
    EXPECT_EQ(table.out_edges().at(1).size(), 1u);
  }
}

TEST(MemTableIncomingTest, SortedBySourceThenLabelBytes) {
  MemTable<float> table = graph(3);
  const std::uint64_t a = 1, b = 2, c = 3;
  ASSERT_TRUE(table.link(b, c, "z", 1.0f).has_value());
  ASSERT_TRUE(table.link(a, c, "y", 2.0f).has_value());
  ASSERT_TRUE(table.link(b, c, "a", 3.0f).has_value());
  ASSERT_TRUE(table.link(c, a, "q", 4.0f).has_value());
  EXPECT_EQ(table.get_incoming_edges(c), (std::vector<IncomingEdge>{{"y", a, c, 2.0f}, {"a", b, c, 3.0f}, {"z", b, c, 1.0f}}));
  EXPECT_EQ(table.get_incoming_edges(c, "z"), (std::vector<IncomingEdge>{{"z", b, c, 1.0f}}));
  EXPECT_TRUE(table.get_incoming_edges(c, "missing").empty());
  EXPECT_TRUE(table.get_incoming_edges(b).empty());
  EXPECT_TRUE(table.get_incoming_edges(42).empty());

  // Labels compare as unsigned bytes, a prefix first.
  ASSERT_TRUE(table.link(a, b, "\xC3\xA9", 1.0f).has_value());
  ASSERT_TRUE(table.link(a, b, "zz", 1.0f).has_value());
  ASSERT_TRUE(table.link(a, b, "z", 1.0f).has_value());
  std::vector<std::string> labels;
  for (const IncomingEdge& e : table.get_incoming_edges(b)) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"z", "zz", "\xC3\xA9"}));
}

TEST(MemTableDeleteEdgesTest, NothingNamesTheDeletedNode) {
  MemTable<float> table = graph(4);
  ASSERT_TRUE(table.link(2, 2, "self", 1.0f).has_value());
  ASSERT_TRUE(table.link(2, 1, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(2, 3, "y", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 2, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(1, 3, "x", 1.0f).has_value());
  ASSERT_TRUE(table.link(3, 2, "y", 1.0f).has_value());
  ASSERT_TRUE(table.link(3, 2, "z", 1.0f).has_value());
  ASSERT_TRUE(table.link(3, 4, "z", 1.0f).has_value());
  ASSERT_TRUE(table.delete_node(2).has_value());
  EdgeState expected{{{1, {Edge{"x", 3, 1.0f}}}, {3, {Edge{"z", 4, 1.0f}}}},
                     {{3, 1}, {4, 1}},
                     {{3, {1}}, {4, {3}}},
                     {{"self", {}}, {"x", {{1, 3}}}, {"y", {}}, {"z", {{3, 4}}}}};
  EXPECT_EQ(state_of(table), expected);
  expect_consistent(table);
}

bool has_edge(const MemTableBase& t, std::uint64_t src, std::uint64_t dst, const std::string& label) {
  return std::ranges::any_of(t.edges_from(src), [&](const Edge& e) { return e.target_id == dst && e.label == label; });
}

// A long random mix of edge writes and node deletes and inserts keeps the four structures in step, and
// every label's pairs in the order the edges were added, as lists that erase their pairs in place
// keep them.
TEST(MemTableEdgesTest, RandomWritesStayConsistent) {
  MemTable<float> table = graph(12);
  std::map<std::string, Pairs> model;
  const auto erase_pairs = [&](auto drop) {
    for (auto& [label, pairs] : model) std::erase_if(pairs, drop);
  };
  std::mt19937 rng(7);
  const std::vector<std::string> labels = {"a", "b", "c"};
  auto node = [&] { return std::uint64_t{rng() % 13 + 1}; };  // 13 is never inserted
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t src = node(), dst = node();
    const std::string& label = labels[rng() % labels.size()];
    const std::pair<std::uint64_t, std::uint64_t> pair{src, dst};
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const bool added = !has_edge(table, src, dst, label);
        if (table.link(src, dst, label, static_cast<float>(rng() % 5)).has_value() && added) {
          model[label].push_back(pair);
        }
        break;
      }
      case 3:
        if (table.unlink(src, dst).has_value()) erase_pairs([&](const auto& p) { return p == pair; });
        break;
      case 4:
        if (table.unlink_label(src, dst, label).has_value() && model.contains(label)) std::erase(model[label], pair);
        break;
      case 5:
        if (table.delete_node(src).has_value()) {
          erase_pairs([&](const auto& p) { return p.first == src || p.second == src; });
        }
        break;
      default:
        if (src != 13) (void)table.insert_with_id(src, std::vector<float>{1}, J("{}"));
    }
    if (step % 100 == 0) expect_consistent(table);
    EXPECT_EQ(label_lists(table), model);
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
  expect_consistent(table);
}

// Batches of links among unlinks and deletes, applied as a transaction applies them (room made for the
// links first, the removals keeping it while the batch lasts), end as the same writes made one by one
// end, on lists short and long (node 1's edges cross in and out of the size of its index of places),
// and leave no emptied incoming list behind.
TEST(MemTableEdgesTest, LinksAppliedWithinTheirRoomAmongRemovalsEndAsWritesOneByOne) {
  constexpr std::uint64_t kNodes = 80;
  const std::vector<std::string> labels = {"a", "b", "c", "a label too long for the string's own buffer"};
  MemTable<float> batched = graph(kNodes);
  MemTable<float> single = graph(kNodes);
  for (std::uint64_t i = 0; i < 250; ++i) {
    for (MemTable<float>* table : {&batched, &single}) {
      ASSERT_TRUE(table->link(1, i % (kNodes - 1) + 2, labels[i / (kNodes - 1)], 1.0f).has_value());
    }
  }
  struct Op {
    unsigned kind;  // 0-5 link, 6-7 unlink, 8 unlink by label, 9 delete; node 1 only loses edges by label
    std::uint64_t src, dst;
    std::string label;
    float weight;
  };
  const auto remove = [](MemTable<float>& table, const Op& op) {
    if (op.kind == 8 || op.src == 1) return table.unlink_label(op.src, op.dst, op.label);
    return op.kind < 8 ? table.unlink(op.src, op.dst) : table.delete_node(op.src);
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Op> ops;
    std::set<std::uint64_t> deleted;
    const auto live = [&] {
      std::uint64_t id;
      do id = rng() % 3 == 0 ? 1 : rng() % kNodes + 1;
      while (deleted.contains(id));
      return id;
    };
    LinkCounts counts;
    for (int i = 0; i < 12; ++i) {
      const Op& op = ops.emplace_back(
          Op{static_cast<unsigned>(rng() % 10), live(), live(), labels[rng() % labels.size()], float(rng() % 3)});
      if (op.kind < 6) batched.count_link(counts, op.src, op.dst, op.label, true);
      if (op.kind == 9 && op.src != 1) deleted.insert(op.src);
    }
    LinkRoom room = batched.make_room_for_links(counts);
    batched.make_room_among_removals(room);
    {
      const MemTableBase::RoomKept kept(batched, room);
      for (const Op& op : ops) {
        if (op.kind < 6) {
          batched.apply_link(op.src, op.dst, op.label, op.weight, room);
        } else {
          ASSERT_TRUE(remove(batched, op).has_value());
        }
      }
    }
    for (const Op& op : ops) {
      ASSERT_TRUE((op.kind < 6 ? single.link(op.src, op.dst, op.label, op.weight) : remove(single, op)).has_value());
    }
    for (const std::uint64_t id : deleted) {
      for (MemTable<float>* table : {&batched, &single}) {
        ASSERT_TRUE(table->insert_with_id(id, std::vector<float>{1}, J("{}")).has_value());
      }
    }
    ASSERT_EQ(state_of(batched), state_of(single)) << "round " << round;
    expect_consistent(batched);
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

// A batch that links among its removals keeps the room of the lists its links go to while it lasts
// (a link after a removal may need it): an emptied incoming list that a link comes back to waits for
// it, one that none comes to goes at once. Once the batch ends, the lists settle as after a single
// removal.
TEST(MemTableEdgesTest, RemovalsAmongLinksKeepTheRoomOfTheirListsWhileTheBatchLasts) {
  MemTable<float> table = graph(4);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(table.link(1, 2, "l" + std::to_string(i), 1.0f).has_value());
  ASSERT_TRUE(table.link(4, 3, "x", 1.0f).has_value());
  const std::size_t room = table.out_edges().at(1).room();
  LinkCounts counts;
  table.count_link(counts, 1, 3, "y", true);
  LinkRoom link_room = table.make_room_for_links(counts);
  table.make_room_among_removals(link_room);
  {
    const MemTableBase::RoomKept kept(table, link_room);
    ASSERT_TRUE(table.unlink(1, 2).has_value());
    ASSERT_TRUE(table.unlink(4, 3).has_value());
    EXPECT_GE(table.out_edges().at(1).room(), room);
    EXPECT_FALSE(table.incoming().contains(2));
    EXPECT_TRUE(table.incoming().contains(3));
    table.apply_link(1, 3, "y", 1.0f, link_room);
  }
  EXPECT_LT(table.out_edges().at(1).room(), room);
  EXPECT_EQ(sources_of(table.incoming().at(3)), std::vector<std::uint64_t>{1});
  expect_consistent(table);
}

// A batch that takes most of the edges out of a long list on each side (node 1's outgoing edges, the
// hub's incoming ones) and links besides, applied as a transaction applies them, leaves the lists, the
// sources and the label's pairs holding the room that the same writes made one by one leave: the
// links going elsewhere, or onto those very lists.
TEST(MemTableEdgesTest, ABatchEmptyingLongListsLeavesTheRoomOfWritesOneByOne) {
  constexpr std::uint64_t kEdges = 2000;
  constexpr std::uint64_t kStaying = 100;
  constexpr std::uint64_t kHub = kEdges + 2;
  constexpr std::uint64_t kSpare = kEdges + 3;
  struct Shape {
    const char* name;
    std::uint64_t src, dst;  // the link among the removals
  };
  for (const Shape& shape : {Shape{"link elsewhere", kSpare, kSpare + 1}, Shape{"link onto both lists", 1, kHub}}) {
    SCOPED_TRACE(shape.name);
    MemTable<float> batched = graph(kSpare + 1);
    MemTable<float> single = graph(kSpare + 1);
    for (MemTable<float>* table : {&batched, &single}) {
      for (std::uint64_t i = 2; i < kEdges + 2; ++i) {
        ASSERT_TRUE(table->link(1, i, "x", 1.0f).has_value());
        ASSERT_TRUE(table->link(i, kHub, "x", 1.0f).has_value());
      }
    }
    const auto removals = [&](MemTable<float>& table) {
      for (std::uint64_t i = 2 + kStaying; i < kEdges + 2; ++i) {
        ASSERT_TRUE(table.unlink(1, i).has_value());
        ASSERT_TRUE(table.unlink(i, kHub).has_value());
      }
    };
    LinkCounts counts;
    batched.count_link(counts, shape.src, shape.dst, "x", true);
    LinkRoom room = batched.make_room_for_links(counts);
    batched.make_room_among_removals(room);
    {
      const MemTableBase::RoomKept kept(batched, room);
      removals(batched);
      batched.apply_link(shape.src, shape.dst, "x", 1.0f, room);
    }
    removals(single);
    ASSERT_TRUE(single.link(shape.src, shape.dst, "x", 1.0f).has_value());
    ASSERT_EQ(state_of(batched), state_of(single));
    const auto held = [&](const MemTableBase& table) {
      const Incoming& into = table.incoming().at(kHub);
      return std::array<std::size_t, 4>{table.out_edges().at(1).room(), into.edge_room(), into.source_room(),
                                        table.label_index().pair_room(*table.label_index().find("x"))};
    };
    const auto left = held(batched);
    const auto bound = held(single);
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_LE(left[i], 2 * bound[i]) << "measure " << i;
    expect_consistent(batched);
  }
}

// Batches that link an edge and take it out again, applied as a transaction applies them (the removal
// keeping the room made for the links), over and over: on short lists, on a source's indexed list and
// on a target's indexed list, the lists, their sources and the label's pairs stay the size that the
// first batches left them.
TEST(MemTableEdgesTest, BatchesLinkingAndUnlinkingOverAndOverHoldBoundedLists) {
  struct Shape {
    const char* name;
    std::uint64_t src, dst;
    std::uint64_t fan_out, fan_in;  // edges 1 -> 2.. and 3.. -> 2 besides
  };
  for (const Shape& shape : {Shape{"short lists", 1, 2, 0, 0}, Shape{"indexed outgoing list", 1, 400, 300, 0},
                             Shape{"indexed incoming list", 400, 2, 0, 300}}) {
    SCOPED_TRACE(shape.name);
    MemTable<float> table = graph(400);
    for (std::uint64_t i = 0; i < shape.fan_out; ++i) ASSERT_TRUE(table.link(1, i + 2, "x", 1.0f).has_value());
    for (std::uint64_t i = 0; i < shape.fan_in; ++i) ASSERT_TRUE(table.link(i + 3, 2, "x", 1.0f).has_value());
    const auto churn = [&](int batches) {
      for (int i = 0; i < batches; ++i) {
        LinkCounts counts;
        table.count_link(counts, shape.src, shape.dst, "y", true);
        LinkRoom room = table.make_room_for_links(counts);
        table.make_room_among_removals(room);
        const MemTableBase::RoomKept kept(table, room);
        table.apply_link(shape.src, shape.dst, "y", 1.0f, room);
        ASSERT_TRUE(table.unlink(shape.src, shape.dst).has_value());
      }
    };
    const auto held = [&] {
      const auto out = table.out_edges().find(shape.src);
      const auto into = table.incoming().find(shape.dst);
      return std::array<std::size_t, 3>{out == table.out_edges().end() ? 0 : out->second.room(),
                                        into == table.incoming().end() ? 0 : into->second.source_room(),
                                        table.label_index().held_pairs(*table.label_index().find("y"))};
    };
    churn(400);
    const auto settled = held();
    churn(4000);
    const auto after = held();
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_LE(after[i], 2 * settled[i] + 1) << "measure " << i;
    expect_consistent(table);
  }
}

// One label over many edges: taking pairs out here and there, then adding more, keeps the rest in the
// order added, through the sweeps that drop the marked ones.
TEST(MemTableEdgesTest, LabelOrderSurvivesInterleavedRemovals) {
  MemTable<float> table = graph(400);
  Pairs expected;
  for (std::uint64_t round = 0; round < 3; ++round) {
    for (std::uint64_t src = 1; src <= 400; ++src) {
      const std::uint64_t dst = (src * 7 + round * 13) % 400 + 1;
      if (has_edge(table, src, dst, "r")) continue;
      ASSERT_TRUE(table.link(src, dst, "r", 1.0f).has_value());
      expected.emplace_back(src, dst);
    }
    // Every third pair of this round's order goes, by either kind of unlink.
    for (std::size_t i = round; i < expected.size(); i += 3) {
      const auto [src, dst] = expected[i];
      ASSERT_TRUE((i % 2 == 0 ? table.unlink(src, dst) : table.unlink_label(src, dst, "r")).has_value());
      expected[i] = {0, 0};
    }
    std::erase(expected, std::pair<std::uint64_t, std::uint64_t>{0, 0});
    ASSERT_EQ(label_lists(table).at("r"), expected) << "round " << round;
  }
  expect_consistent(table);
}

// The room make_room gives a list is the room its links then take: adding that many edges from new
// sources moves neither list (a list moved is an allocation, which could fail once the commit's record
// is written), whether the list is searched in place, keeps its indexes, or keeps them with gaps
// among its sources, which the indexes built for the room pack.
TEST(IncomingTest, LinksWithinTheRoomMadeMoveNoList) {
  struct Shape {
    const char* name;
    std::uint64_t sources;
    bool indexed;
    std::uint64_t taken_out;
  };
  for (const Shape& shape : {Shape{"searched in place", 100, false, 0}, Shape{"indexed", 300, true, 0},
                             Shape{"indexed with gaps", 300, true, 100}}) {
    for (const std::uint64_t more : {std::uint64_t{1}, std::uint64_t{40}, std::uint64_t{1000}}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(more) + " more");
      Incoming into;
      for (std::uint64_t src = 1; src <= shape.sources; ++src) into.add_edge(InEdge{src, src, 1.0f, 0}, true);
      if (shape.indexed) {
        ASSERT_NE(into.find_edge(1, 0), nullptr);
      }
      ASSERT_EQ(into.indexed(), shape.indexed);
      for (std::uint64_t src = 1; src <= shape.taken_out; ++src) {
        into.take_edges(src, std::nullopt, false, [](const InEdge&) {});
        into.remove_source(src, false);
      }
      into.make_room(more);
      const std::size_t source_room = into.source_room();
      const std::size_t edge_room = into.edge_room();
      for (std::uint64_t src = 10'000; src < 10'000 + more; ++src) into.add_edge(InEdge{src, src, 1.0f, 0}, true);
      EXPECT_EQ(into.source_room(), source_room);
      EXPECT_EQ(into.edge_room(), edge_room);
      EXPECT_EQ(sources_of(into).size(), shape.sources - shape.taken_out + more);
      EXPECT_EQ(into.find_edge(10'000, 0)->source_id, 10'000u);
    }
  }
}

// A node that every round's edges point at, then lose again: the incoming index keeps no room for
// the edges that went, whether unlinked one by one, by label or with their sources' deletion.
TEST(MemTableEdgesTest, EmptiedIncomingListsGiveTheirRoomBack) {
  constexpr std::uint64_t kSources = 1000;
  MemTable<float> table = graph(kSources + 6);
  for (std::uint64_t round = 0; round < 6; ++round) {
    const std::uint64_t target = kSources + 1 + round;
    for (std::uint64_t src = 1; src <= kSources; ++src) ASSERT_TRUE(table.link(src, target, "hub", 1.0f).has_value());
    // Nine in ten go first: what stays holds at most four times its room.
    for (std::uint64_t src = 1; src <= kSources; ++src) {
      if (src % 10 == 0) continue;
      ASSERT_TRUE((round % 2 == 0 ? table.unlink(src, target) : table.unlink_label(src, target, "hub")).has_value());
    }
    const Incoming& left = table.incoming().at(target);
    EXPECT_LT(left.edge_room(), 4 * left.edges().size()) << "round " << round;
    EXPECT_LT(left.source_room(), 4 * sources_of(left).size()) << "round " << round;
    for (std::uint64_t src = 10; src <= kSources; src += 10) {
      if (round == 5) {
        ASSERT_TRUE(table.delete_node(src).has_value());
        ASSERT_TRUE(table.insert_with_id(src, std::vector<float>{1}, J("{}")).has_value());
      } else {
        ASSERT_TRUE(table.unlink(src, target).has_value());
      }
    }
    EXPECT_FALSE(table.incoming().contains(target)) << "round " << round;
  }
  EXPECT_TRUE(table.incoming().empty());
  EXPECT_EQ(label_lists(table).at("hub"), Pairs{});
  expect_consistent(table);
}


// A node that links to many others each round, then loses those edges again: its outgoing list keeps
// no room for the edges that went, whether unlinked one by one, by label or with their targets'
// deletion, and the edges that stay keep their order.
TEST(MemTableEdgesTest, EmptiedOutgoingListsGiveTheirRoomBack) {
  constexpr std::uint64_t kTargets = 1000;
  MemTable<float> table = graph(kTargets + 6);
  for (std::uint64_t round = 0; round < 6; ++round) {
    const std::uint64_t source = kTargets + 1 + round;
    for (std::uint64_t dst = 1; dst <= kTargets; ++dst) ASSERT_TRUE(table.link(source, dst, "hub", 1.0f).has_value());
    // Nine in ten go first: what stays holds at most four times its room.
    std::vector<Edge> expected;
    for (std::uint64_t dst = 1; dst <= kTargets; ++dst) {
      if (dst % 10 == 0) {
        expected.push_back(Edge{"hub", dst, 1.0f});
        continue;
      }
      if (round == 4) {
        ASSERT_TRUE(table.delete_node(dst).has_value());
        ASSERT_TRUE(table.insert_with_id(dst, std::vector<float>{1}, J("{}")).has_value());
      } else {
        ASSERT_TRUE((round % 2 == 0 ? table.unlink(source, dst) : table.unlink_label(source, dst, "hub")).has_value());
      }
    }
    const Outgoing& left = table.out_edges().at(source);
    EXPECT_EQ(edges_of(left), expected) << "round " << round;
    EXPECT_LT(left.room(), 4 * left.size()) << "round " << round;
    for (std::uint64_t dst = 10; dst <= kTargets; dst += 10) ASSERT_TRUE(table.unlink(source, dst).has_value());
    EXPECT_FALSE(table.out_edges().contains(source)) << "round " << round;
  }
  expect_consistent(table);
}

// Sources that each linked their own target and lost the edge again, by either unlink or the deletion
// of the target: the emptied lists go, their maps' slots with them once a map is an eighth full, and
// the edges kept stay whole.
TEST(MemTableEdgesTest, EmptiedListsLeaveNoEntriesBehind) {
  constexpr std::uint64_t kSources = 20'000;
  enum class Removal { Unlink, UnlinkLabel, DeleteTarget };
  for (const Removal removal : {Removal::Unlink, Removal::UnlinkLabel, Removal::DeleteTarget}) {
    SCOPED_TRACE(static_cast<int>(removal));
    MemTable<float> table = graph(2 * kSources);
    for (std::uint64_t src = 1; src <= kSources; ++src) ASSERT_TRUE(table.link(src, kSources + src, "x", 1.0f).has_value());
    // Each map holds a list per edge kept, in fewer than eight slots a list once past the slots kept.
    const auto maps_hold_their_entries = [&] {
      EXPECT_EQ(table.incoming().size(), table.out_edges().size());
      for (const std::size_t capacity : {table.out_edges().capacity(), table.incoming().capacity()}) {
        EXPECT_TRUE(capacity <= MemTableBase::EdgeLists::kKeptSlots || capacity < 8 * table.out_edges().size())
            << capacity << " slots for " << table.out_edges().size() << " lists";
      }
    };
    const auto remove = [&](std::uint64_t src) {
      switch (removal) {
        case Removal::Unlink: return table.unlink(src, kSources + src).has_value();
        case Removal::UnlinkLabel: return table.unlink_label(src, kSources + src, "x").has_value();
        case Removal::DeleteTarget: return table.delete_node(kSources + src).has_value();
      }
      return false;
    };
    // Every 64th edge stays while the others go, then those go too.
    for (std::uint64_t src = 1; src <= kSources; ++src) {
      if (src % 64 != 0) {
        ASSERT_TRUE(remove(src));
      }
    }
    EXPECT_EQ(table.out_edges().size(), kSources / 64);
    maps_hold_their_entries();
    expect_consistent(table);
    for (std::uint64_t src = 64; src <= kSources; src += 64) ASSERT_TRUE(remove(src));
    EXPECT_TRUE(table.out_edges().empty());
    EXPECT_TRUE(table.incoming().empty());
    maps_hold_their_entries();
  }
}

// `count` labels: one letter each while there are letters enough.
std::vector<std::string> label_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(count <= 26 ? std::string(1, static_cast<char>('a' + i)) : "l" + std::to_string(i));
  }
  return names;
}

// Nodes with hundreds of incoming edges, linked and taken out at random so that their lists pass the
// size where they keep an index beside them and fall below it again: every order a caller sees (the
// distinct sources, the sorted incoming edges, each label's pairs) is the one of a plain model that
// appends and erases in place. Few labels over many sources, or many labels between few pairs.
void long_incoming_lists_keep_their_orders(std::uint64_t source_count, std::size_t label_count) {
  constexpr std::uint64_t kHubs = 3;
  MemTable<float> table = graph(source_count + kHubs);
  const std::vector<std::string> labels = label_names(label_count);
  std::map<std::uint64_t, std::vector<std::uint64_t>> sources;  // hub → distinct sources in order
  std::map<std::uint64_t, std::map<std::pair<std::uint64_t, std::string>, float>> edges;  // hub → edges
  std::map<std::string, Pairs> pairs;
  std::mt19937 rng(13);
  const auto forget = [&](std::uint64_t src, std::uint64_t hub, std::optional<std::string> label) {
    auto& into = edges[hub];
    std::erase_if(into, [&](const auto& e) { return e.first.first == src && (!label || e.first.second == *label); });
    for (auto& [text, list] : pairs) {
      if (!label || text == *label) std::erase(list, std::pair{src, hub});
    }
    if (std::ranges::none_of(into, [&](const auto& e) { return e.first.first == src; })) std::erase(sources[hub], src);
  };
  std::map<std::uint64_t, bool> was_indexed;
  int index_dropped = 0;
  for (int step = 0; step < 40000; ++step) {
    const std::uint64_t hub = source_count + 1 + rng() % kHubs;
    std::string label = labels[rng() % labels.size()];
    // Each hub in turn fills up, then drains towards empty, so its list crosses the index sizes.
    const bool filling = (step / 4000 + hub) % 2 == 0;
    const unsigned roll = rng() % 100;
    const bool adds = roll < (filling ? 70u : 25u);
    // Removals mostly name a source that has an edge to the hub, so that a draining hub empties.
    const std::vector<std::uint64_t>& linked = sources[hub];
    std::uint64_t src =
        !adds && !linked.empty() && rng() % 4 != 0 ? linked[rng() % linked.size()] : rng() % source_count + 1;
    // With many labels to a pair, a removal names one of its edges, and one that takes the pair's or the
    // node's edges all at once is rare, so that the lists still grow long.
    const unsigned kind = label_count <= 26 ? roll % 8 : (rng() % 256 == 0 ? rng() % 2 * 7 : 5);
    if (!adds && label_count > 26 && !edges[hub].empty()) {
      const auto& [pair, weight] = *std::next(edges[hub].begin(), static_cast<std::ptrdiff_t>(rng() % edges[hub].size()));
      std::tie(src, label) = pair;
    }
    if (adds) {
      const float weight = static_cast<float>(rng() % 7);
      ASSERT_TRUE(table.link(src, hub, label, weight).has_value());
      if (!edges[hub].contains({src, label})) {
        pairs[label].emplace_back(src, hub);
        if (std::ranges::find(sources[hub], src) == sources[hub].end()) sources[hub].push_back(src);
      }
      edges[hub][{src, label}] = weight;
    } else if (kind < 5) {
      ASSERT_TRUE(table.unlink(src, hub).has_value());
      forget(src, hub, std::nullopt);
    } else if (kind < 7) {
      ASSERT_TRUE(table.unlink_label(src, hub, label).has_value());
      forget(src, hub, label);
    } else {
      ASSERT_TRUE(table.delete_node(src).has_value());
      ASSERT_TRUE(table.insert_with_id(src, std::vector<float>{1}, J("{}")).has_value());
      for (std::uint64_t h = source_count + 1; h <= source_count + kHubs; ++h) forget(src, h, std::nullopt);
    }
    const auto hub_entry = table.incoming().find(hub);
    const bool indexed = hub_entry != table.incoming().end() && hub_entry->second.indexed();
    index_dropped += was_indexed[hub] && !indexed;
    was_indexed[hub] = indexed;
    if (step % 97 != 0) continue;
    for (std::uint64_t h = source_count + 1; h <= source_count + kHubs; ++h) {
      const SourceRange listed = table.sources_into(h);
      EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), sources[h]) << "hub " << h;
      std::vector<IncomingEdge> expected;
      for (const auto& [key, weight] : edges[h]) expected.push_back(IncomingEdge{key.second, key.first, h, weight});
      EXPECT_EQ(table.get_incoming_edges(h), expected) << "hub " << h;
      EXPECT_EQ(table.in_degree_of(h), edges[h].size()) << "hub " << h;
    }
    for (const auto& [text, list] : label_lists(table)) EXPECT_EQ(list, pairs[text]) << "label " << text;
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
  EXPECT_GE(index_dropped, 3) << "the lists never fell back below their index size";
  expect_consistent(table);
}

TEST(MemTableEdgesTest, LongIncomingListsKeepTheirOrders) { long_incoming_lists_keep_their_orders(400, 3); }

TEST(MemTableEdgesTest, ManyLabelsFromFewSourcesKeepTheirOrders) { long_incoming_lists_keep_their_orders(4, 400); }

// Nodes with hundreds of outgoing edges, linked, relinked and taken out at random so that their lists
// pass the size where they keep an index and leave gaps, and fall below it again: each list reads as a
// plain model that appends, replaces a weight in place and erases in place. Few labels over many
// targets, or many labels to few targets.
void long_outgoing_lists_keep_their_order(std::uint64_t target_count, std::size_t label_count) {
  constexpr std::uint64_t kHubs = 3;
  MemTable<float> table = graph(target_count + kHubs);
  const std::vector<std::string> labels = label_names(label_count);
  std::map<std::uint64_t, std::vector<Edge>> model;  // hub → its edges in order
  std::mt19937 rng(17);
  std::map<std::uint64_t, bool> was_indexed;
  int index_dropped = 0;
  for (int step = 0; step < 40000; ++step) {
    const std::uint64_t hub = target_count + 1 + rng() % kHubs;
    std::string label = labels[rng() % labels.size()];
    const bool filling = (step / 4000 + hub) % 2 == 0;
    const unsigned roll = rng() % 100;
    std::vector<Edge>& edges = model[hub];
    const bool adds = roll < (filling ? 70u : 25u);
    std::uint64_t dst =
        !adds && !edges.empty() && rng() % 4 != 0 ? edges[rng() % edges.size()].target_id : rng() % target_count + 1;
    const unsigned kind = label_count <= 26 ? roll % 8 : (rng() % 256 == 0 ? rng() % 2 * 7 : 5);
    if (!adds && label_count > 26 && !edges.empty()) {
      const Edge& named = edges[rng() % edges.size()];
      std::tie(dst, label) = std::pair(named.target_id, named.label);
    }
    const auto same = [&](const Edge& e) { return e.target_id == dst && e.label == label; };
    if (adds) {
      const float weight = static_cast<float>(rng() % 7);
      ASSERT_TRUE(table.link(hub, dst, label, weight).has_value());
      const auto it = std::ranges::find_if(edges, same);
      if (it == edges.end()) edges.push_back(Edge{label, dst, weight});
      else it->weight = weight;
    } else if (kind < 5) {
      ASSERT_TRUE(table.unlink(hub, dst).has_value());
      std::erase_if(edges, [&](const Edge& e) { return e.target_id == dst; });
    } else if (kind < 7) {
      ASSERT_TRUE(table.unlink_label(hub, dst, label).has_value());
      std::erase_if(edges, same);
    } else {
      ASSERT_TRUE(table.delete_node(dst).has_value());
      ASSERT_TRUE(table.insert_with_id(dst, std::vector<float>{1}, J("{}")).has_value());
      for (auto& [h, list] : model) std::erase_if(list, [&](const Edge& e) { return e.target_id == dst; });
    }
    const auto out = table.out_edges().find(hub);
    const bool indexed = out != table.out_edges().end() && out->second.indexed();
    index_dropped += was_indexed[hub] && !indexed;
    was_indexed[hub] = indexed;
    if (step % 97 != 0) continue;
    for (const auto& [h, list] : model) {
      const EdgeRange listed = table.edges_from(h);
      EXPECT_EQ(std::vector<Edge>(listed.begin(), listed.end()), list) << "hub " << h;
      EXPECT_EQ(listed.size(), list.size()) << "hub " << h;
    }
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
  EXPECT_GE(index_dropped, 3) << "the lists never fell back below their index size";
  expect_consistent(table);
}

TEST(MemTableEdgesTest, LongOutgoingListsKeepTheirOrder) { long_outgoing_lists_keep_their_order(400, 3); }

TEST(MemTableEdgesTest, ManyLabelsToFewTargetsKeepTheirOrder) { long_outgoing_lists_keep_their_order(4, 400); }

}  // namespace
}  // namespace dazevizer::storage
