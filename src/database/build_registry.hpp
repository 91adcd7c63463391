// The index builds running for one database, by key (the table's vector_mutation_count when the
// build's input was taken): a search builds a missing index only when no build of that key is
// running, and never waits for one that is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

#include "grow_safe_hash.hpp"
#include "lock.hpp"

namespace dazevizer::database {

struct BuildRegistry {
  PoisonableMutex mutex;
  std::condition_variable released;  // notified after every guard's release
  GrowSafeHashSet<std::uint64_t> keys;
};

using BuildRegistryHandle = std::shared_ptr<BuildRegistry>;

// The right to run the build of one key; releasing it removes the key and wakes waiters. Move-only.
class TarvikBuildGuard {
 public:
  TarvikBuildGuard(TarvikBuildGuard&& other) noexcept = default;
  TarvikBuildGuard& operator=(TarvikBuildGuard&&) = delete;
  TarvikBuildGuard(const TarvikBuildGuard&) = delete;
  ~TarvikBuildGuard();

  std::uint64_t key() const noexcept { return key_; }

 private:
  friend std::optional<TarvikBuildGuard> try_start_tarvik_build(const BuildRegistryHandle& registry,
                                                                std::uint64_t key);
  TarvikBuildGuard(BuildRegistryHandle registry, std::uint64_t key) noexcept
      : registry_(std::move(registry)), key_(key) {}
  BuildRegistryHandle registry_;  // empty once moved from
  std::uint64_t key_;
};

BuildRegistryHandle new_build_registry();

// Registers `key`: a guard when no build of that key was running, nothing otherwise. Thread-safe.
std::optional<TarvikBuildGuard> try_start_tarvik_build(const BuildRegistryHandle& registry, std::uint64_t key);

// True while a guard for `key` is alive.
bool build_running(BuildRegistry& registry, std::uint64_t key);

}  // namespace dazevizer::database
