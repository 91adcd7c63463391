// Sums of 32-bit floats keyed by a small dense index, kept in the order each key was first added:
// the expansion's next frontier and a node's label vote. Insertion order makes ties resolve the
// same way from run to run, where a hash map's order would not.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace dazevizer::graph {

class OrderedSums {
 public:
  struct Entry {
    std::uint32_t key;
    float sum;
  };

  // Adds `amount` to the key's sum, which starts at 0 when the key is new.
  void add(std::uint32_t key, float amount) {
    if (key >= slot_.size()) slot_.resize(static_cast<std::size_t>(key) + 1, kAbsent);
    std::uint32_t& slot = slot_[key];
    if (slot == kAbsent) {
      slot = static_cast<std::uint32_t>(entries_.size());
      entries_.push_back({key, 0.0f});
    }
    entries_[slot].sum += amount;
  }

  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Hands the entries over and starts afresh.
  std::vector<Entry> take() {
    forget_keys();
    return std::exchange(entries_, {});
  }

  void clear() {
    forget_keys();
    entries_.clear();
  }

 private:
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

  void forget_keys() {
    for (const Entry& e : entries_) slot_[e.key] = kAbsent;
  }

  std::vector<std::uint32_t> slot_;  // key → index in entries_, or kAbsent
  std::vector<Entry> entries_;
};

}  // namespace dazevizer::graph
