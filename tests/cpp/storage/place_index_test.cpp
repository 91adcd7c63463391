// The index of places: every history of inserts and erases keeps look-ups exact, and a history that
// inserts and erases the same keys again and again does not lengthen the runs a look-up walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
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

}  // namespace
}  // namespace dazevizer::storage
