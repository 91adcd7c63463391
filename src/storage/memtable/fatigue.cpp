/*
 * Reads one node's level under the read lock, 0 when absent or poisoned, and clears all levels
 * through update.
 */
#include "storage/memtable/fatigue.hpp"

namespace dazevizer::storage {

std::uint8_t FatigueMap::get(std::uint64_t id) {
  const auto guard = lock_.read();
  if (guard.was_poisoned()) return 0;
  const auto it = levels_.find(id);
  return it == levels_.end() ? 0 : it->second;
}

void FatigueMap::clear() {
  update([](Levels& levels) { levels.clear(); });
}

}  // namespace dazevizer::storage
