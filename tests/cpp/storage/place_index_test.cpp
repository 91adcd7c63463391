// The index of places: every history of inserts and erases keeps look-ups exact, and a history that
// inserts and erases the same keys again and again does not lengthen the runs a look-up walks; the
// places of edges by node and label stay exact as nodes gain and lose labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "storage/memtable/place_index.hpp"

namespace dazevizer::storage {
namespace {

using Place = PlaceIndex::Place;

// The index beside a plain model of what it files, built again by its owner's rule when full.
class Indexed {
 public:
  explicit Indexed(std::size_t count) : index_(count) {}

  void insert(std::uint64_t key) {
    const Place place = next_place_++;
    keys_[place] = key;
    places_[key].insert(place);
    if (index_.has_room()) {
      index_.insert(key, place);
    } else {
      rebuild();
    }
  }
  // Takes out the first place of `key`, which must hold one.
  void erase(std::uint64_t key) {
    std::set<Place>& held = places_.at(key);
    const Place place = *held.begin();
    index_.erase(key, place);
    keys_.erase(place);
    held.erase(held.begin());
    if (held.empty()) places_.erase(key);
  }
  // A place filed under one key moves, as an item of a list that fills the hole its last item left.
  void move(Place from) {
    const std::uint64_t key = keys_.at(from);
    const Place to = next_place_++;
    keys_.erase(from);
    keys_[to] = key;
    places_.at(key).erase(from);
    places_.at(key).insert(to);
    index_.move(key, from, to);
  }

  // The places the index finds under `key` are exactly the model's.
  void expect_exact(std::uint64_t key) const {
    const auto held = places_.find(key);
    const std::set<Place> expected = held == places_.end() ? std::set<Place>() : held->second;
    std::set<Place> found;
    index_.for_each_candidate(key, [&](Place place) {
      if (keys_.at(place) == key) {
        EXPECT_TRUE(found.insert(place).second) << "place " << place << " twice";
      }
    });
    EXPECT_EQ(found, expected) << "key " << key;
    const auto first = index_.find(key, [&](Place place) { return keys_.at(place) == key; });
    EXPECT_EQ(first.has_value(), !expected.empty()) << "key " << key;
  }
  const std::map<Place, std::uint64_t>& keys() const { return keys_; }
  bool holds(std::uint64_t key) const { return places_.contains(key); }
  const PlaceIndex& index() const { return index_; }
  int rebuilds() const { return rebuilds_; }

 private:
  void rebuild() {
    PlaceIndex fresh(2 * keys_.size());
    for (const auto& [place, key] : keys_) fresh.insert(key, place);
    index_ = std::move(fresh);
    ++rebuilds_;
  }

  PlaceIndex index_;
  std::map<Place, std::uint64_t> keys_;
  std::map<std::uint64_t, std::set<Place>> places_;
  Place next_place_ = 0;
  int rebuilds_ = 0;
};

double mean_run(const Indexed& indexed, const std::vector<std::uint64_t>& keys) {
  double total = 0;
  for (const std::uint64_t key : keys) total += static_cast<double>(indexed.index().run_length(key));
  return total / static_cast<double>(keys.size());
}

struct ChurnCase {
  const char* name;
  std::size_t places_of_toggled;  // places the toggled key holds besides the one that comes and goes
  bool fresh_keys;                // each round erases an old key and inserts a new one instead
};

class PlaceIndexChurnTest : public ::testing::TestWithParam<ChurnCase> {};

// 40,000 keys held, then 100,000 rounds of one erase and one insert: the run a look-up of the churned
// key walks, and the mean run of the others, stay near what they were before the churn.
TEST_P(PlaceIndexChurnTest, RunsStayShort) {
  constexpr std::size_t kHeld = 40'000;
  constexpr int kRounds = 100'000;
  const ChurnCase c = GetParam();
  std::mt19937_64 rng(29);
  Indexed indexed(kHeld + c.places_of_toggled + 1);
  std::vector<std::uint64_t> others;
  for (std::size_t i = 0; i < kHeld; ++i) {
    others.push_back(rng() | 1);
    indexed.insert(others.back());
  }
  const std::uint64_t toggled = 2;
  for (std::size_t i = 0; i <= c.places_of_toggled; ++i) indexed.insert(toggled);
  const std::vector<std::uint64_t> sample(others.begin(), others.begin() + 2'000);
  const std::size_t toggled_run = indexed.index().run_length(toggled);
  const double others_run = mean_run(indexed, sample);
  std::size_t longest = 0;
  double worst_mean = 0;
  std::size_t oldest = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (c.fresh_keys) {
      indexed.erase(others[oldest++]);
      others.push_back(rng() | 1);
      indexed.insert(others.back());
    } else {
      indexed.erase(toggled);
      indexed.insert(toggled);
    }
    longest = std::max(longest, indexed.index().run_length(toggled));
    if (round % 1'000 == 999) {
      worst_mean = std::max(worst_mean, mean_run(indexed, std::vector(others.end() - 2'000, others.end())));
      indexed.expect_exact(toggled);
      indexed.expect_exact(others.back());
      if (::testing::Test::HasFailure()) FAIL() << "after round " << round;
    }
  }
  EXPECT_LE(longest, 2 * toggled_run + 16) << "the churned key's run grew";
  EXPECT_LE(worst_mean, 2 * others_run + 2) << "the other keys' runs grew";
  for (const std::uint64_t key : std::vector(others.end() - 200, others.end())) indexed.expect_exact(key);
}

INSTANTIATE_TEST_SUITE_P(Histories, PlaceIndexChurnTest,
                         ::testing::Values(ChurnCase{"one_key_toggled", 0, false},
                                           ChurnCase{"one_of_300_places_of_a_key_toggled", 300, false},
                                           ChurnCase{"keys_replaced_in_turn", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A random mix of inserts, erases and moves over few keys, many places each, so that runs of several
// keys overlap and cells are taken out inside them and at their ends: every key's places stay exact.
TEST(PlaceIndexTest, CollidingKeysStayExact) {
  std::mt19937 rng(31);
  Indexed indexed(64);
  for (int step = 0; step < 60'000; ++step) {
    const std::uint64_t key = rng() % 24;
    const unsigned roll = rng() % 10;
    const auto& keys = indexed.keys();
    const bool held = indexed.holds(key);
    if (roll < 4 || (!held && roll < 8)) {
      indexed.insert(key);
    } else if (roll < 8) {
      indexed.erase(key);
    } else if (!keys.empty()) {
      indexed.move(std::next(keys.begin(), static_cast<std::ptrdiff_t>(rng() % keys.size()))->first);
    }
    if (step % 500 == 0) {
      for (std::uint64_t k = 0; k < 24; ++k) indexed.expect_exact(k);
      if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
    }
  }
  EXPECT_GT(indexed.rebuilds(), 0) << "the mix never filled the index";
}

// The places of a list's edges by the node at their far end: a random mix of edges added, taken out
// one by one or all of a node's at once, and moved, over a few nodes, each joined by up to twenty
// labels, so that nodes cross between few edges filed under themselves and an index by label, both
// ways: every edge is found under its node and label, and every candidate walk covers a node's edges.
TEST(EdgePlacesTest, NodesJoinedByFewOrManyLabelsStayExact) {
  struct Item {
    std::uint64_t node, label;
  };
  std::map<Place, Item> items;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Place> place_of;
  Place next_place = 0;
  EdgePlaces index(4096);
  const auto of_node = [&](std::uint64_t node) {
    return [&, node](Place place) { return items.at(place).node == node; };
  };
  const auto label_of = [&](Place place) { return items.at(place).label; };
  const auto erase = [&](std::uint64_t node, std::uint64_t label) {
    const Place place = place_of.at({node, label});
    index.erase(node, label, place, of_node(node), label_of);
    items.erase(place);
    place_of.erase({node, label});
  };
  std::mt19937 rng(5);
  for (int step = 0; step < 20'000; ++step) {
    const std::uint64_t node = rng() % 4 + 1;
    const std::uint64_t label = rng() % 20;
    const unsigned roll = rng() % 100;
    const bool held = place_of.contains({node, label});
    if (roll < 50 && !held) {
      ASSERT_TRUE(index.has_room());
      items[next_place] = {node, label};
      place_of[{node, label}] = next_place;
      index.insert(node, label, next_place++, of_node(node), label_of);
    } else if (roll < 88 && held) {
      erase(node, label);
    } else if (roll < 98 && held) {
      const Place from = place_of.at({node, label});
      items.erase(from);
      items[next_place] = {node, label};
      place_of[{node, label}] = next_place;
      index.move(node, label, from, next_place++);
    } else if (roll >= 98) {
      std::set<Place> taken;
      index.erase_node(node, of_node(node), [&](Place place) { EXPECT_TRUE(taken.insert(place).second); });
      std::set<Place> expected;
      for (std::uint64_t l = 0; l < 20; ++l) {
        if (const auto it = place_of.find({node, l}); it != place_of.end()) {
          expected.insert(it->second);
          items.erase(it->second);
          place_of.erase(it);
        }
      }
      EXPECT_EQ(taken, expected);
    }
    for (std::uint64_t n = 1; n <= 4; ++n) {
      std::set<Place> expected;
      for (std::uint64_t l = 0; l < 20; ++l) {
        const auto it = place_of.find({n, l});
        const auto found = index.find(n, l, [&](Place place) { return label_of(place) == l && of_node(n)(place); });
        EXPECT_EQ(found, it == place_of.end() ? std::nullopt : std::optional<Place>(it->second)) << n << " " << l;
        if (it != place_of.end()) expected.insert(it->second);
      }
      std::set<Place> candidates;
      index.for_each_candidate(n, [&](Place place) {
        if (of_node(n)(place)) candidates.insert(place);
      });
      EXPECT_EQ(candidates, expected) << "node " << n;
      EXPECT_EQ(index.joins(n, of_node(n)), !expected.empty()) << "node " << n;
    }
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
}

}  // namespace
}  // namespace dazevizer::storage
