#include "graph/visited_ids.hpp"

#include <algorithm>

namespace dazevizer::graph {

namespace {

// A bitmap of 64 bits per live node covers the ids of any table whose ids are mostly handed out in
// order, at 8 bytes per node; tables with far scattered ids keep to the hash set.
constexpr std::uint64_t kBitsPerLiveNode = 64;
constexpr std::uint64_t kMinDenseLimit = 1 << 16;
// Zeroing the bitmap costs about as much as hashing one id per 1024 bits of range.
constexpr std::uint64_t kRangePerHashedId = 1024;
constexpr std::uint64_t kMinSwitchAfter = 32;
constexpr std::uint64_t kInitialSparse = 64;

std::uint64_t words_for(std::uint64_t bits) { return (bits + 63) / 64; }

}  // namespace

VisitedIds::VisitedIds(std::uint64_t live_nodes)
    : dense_limit_(std::max(kMinDenseLimit, live_nodes * kBitsPerLiveNode)),
      switch_after_(std::max(kMinSwitchAfter, live_nodes / kRangePerHashedId)) {
  sparse_.reserve(kInitialSparse);
}

bool VisitedIds::insert(std::uint64_t id) {
  if (!bits_.empty() && id < dense_limit_) {
    if (!set_bit(id)) return false;
    ++count_;
    return true;
  }
  if (!sparse_.insert(id).second) return false;
  ++count_;
  if (bits_.empty() && sparse_.size() >= switch_after_) make_bitmap();
  return true;
}

bool VisitedIds::contains(std::uint64_t id) const {
  if (!bits_.empty() && id < dense_limit_) {
    const std::uint64_t word = id / 64;
    return word < bits_.size() && (bits_[word] >> (id % 64) & 1) != 0;
  }
  return sparse_.contains(id);
}

// Moves the hashed ids in range to a bitmap sized for the largest of them, with room to grow.
void VisitedIds::make_bitmap() {
  std::uint64_t largest = 0;
  for (const std::uint64_t id : sparse_) {
    if (id < dense_limit_) largest = std::max(largest, id);
  }
  bits_.assign(words_for(std::min(dense_limit_, 2 * largest + 64)), 0);
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    if (*it < dense_limit_) {
      set_bit(*it);
      sparse_.erase(it++);
    } else {
      ++it;
    }
  }
}

// Sets the bit of an id below dense_limit_, growing the bitmap when needed; true when it was clear.
bool VisitedIds::set_bit(std::uint64_t id) {
  const std::uint64_t word = id / 64;
  if (word >= bits_.size()) bits_.resize(std::max(word + 1, std::min(words_for(dense_limit_), 2 * bits_.size())), 0);
  const std::uint64_t mask = std::uint64_t{1} << (id % 64);
  if ((bits_[word] & mask) != 0) return false;
  bits_[word] |= mask;
  return true;
}

}  // namespace dazevizer::graph
