/*
 * Tracks running index builds by key. Starting a build inserts the key under the registry mutex
 * and returns a guard. The guard's destructor erases the key and wakes the waiters.
 */
#include "database/build_registry.hpp"

#include "database/locks.hpp"

namespace dazevizer::database {

TarvikBuildGuard::~TarvikBuildGuard() {
  // A moved-from guard holds an empty handle and releases nothing.
  if (!registry_) return;
  {
    auto guard = lock_or_recover(registry_->mutex);
    registry_->keys.erase(key_);
  }
  registry_->released.notify_all();
}

BuildRegistryHandle new_build_registry() { return std::make_shared<BuildRegistry>(); }

std::optional<TarvikBuildGuard> try_start_tarvik_build(const BuildRegistryHandle& registry, std::uint64_t key) {
  auto guard = lock_or_recover(registry->mutex);
  // Insertion fails for a key already present, so a second build of a running key gets no guard.
  if (!registry->keys.insert(key).second) return std::nullopt;
  return TarvikBuildGuard(registry, key);
}

bool build_running(BuildRegistry& registry, std::uint64_t key) {
  auto guard = lock_or_recover(registry.mutex);
  return registry.keys.contains(key);
}

}  // namespace dazevizer::database
