// The first steps of every pipeline search: building a missing Tarvik index for a large table, and
// bringing the per-slot binary signatures up to date. These are the only steps of a search that take
// the table's write lock; the build itself runs with no table lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "database/build_registry.hpp"
#include "error.hpp"
#include "index/bq.hpp"
#include "index/tarvik/tarvik.hpp"
#include "search_config.hpp"
#include "storage/shared.hpp"

namespace dazevizer::database::pipeline {

// A table needs at least this many nodes before a search builds its index.
inline constexpr std::uint64_t kAutoBuildMinNodes = 10'000;

// What a build copies out of the table under the read lock: one binary code per live slot with a
// row, its node id and slot, in ascending slot order; `key` is the table's vector_mutation_count then.
struct TarvikBuildSnapshot {
  index::Bq2Store codes;
  index::IndexArray<std::uint64_t> ids;
  index::IndexArray<std::uint64_t> slots;
  std::uint64_t dim = 0;
  std::uint64_t key = 0;
};

// The build's peak estimate in bytes, saturating: the table's heap estimate plus, per node, the codes,
// the graph rows and their bookkeeping.
template <class T>
std::uint64_t auto_build_peak_estimate(const storage::MemTable<T>& table) noexcept;

// Whether a search would build the table's index now: dimension at most 3072, rows the index ranks
// (index_ranks_rows: no search would use it otherwise), the switch on, at least kAutoBuildMinNodes
// nodes, no index yet.
template <class T>
bool auto_build_wanted(const storage::MemTable<T>& table) noexcept;

// Copies the build input; the caller holds the read lock.
template <class T>
TarvikBuildSnapshot take_build_snapshot(const storage::MemTable<T>& table);

// Builds an index from the snapshot, with no table lock needed; nothing when the build refuses.
std::optional<index::Tarvik> build_from_snapshot(TarvikBuildSnapshot snapshot);

// Under the write lock: installs `tarvik` when the table's vector_mutation_count still equals `key`
// (no insert, delete or vector update since the snapshot), else drops it. Returns whether it installed.
template <class T>
bool install_if_unchanged(storage::LockedTable<T>& table, index::Tarvik tarvik, std::uint64_t key);

// Builds the missing index when it is wanted (see auto_build_wanted), then refreshes stale binary
// signatures. The index is installed only when no vector changed while it was built; a build of the
// same key already running elsewhere is not waited for. A thread that already holds the table's read
// lock (a search started from a hook) skips both steps, since the write lock would wait for itself.
// Errors: InvalidInput "Tarvik 自动构建预计峰值 {}MB 超过内存上限 {}MB" when `memory_limit` is not 0
// and the peak estimate exceeds it; nothing has changed then. Takes the table's locks itself.
template <class T>
Result<void> prepare_table_for_search(const storage::TableHandle<T>& table, const BuildRegistryHandle& builds,
                                      std::uint64_t memory_limit);

}  // namespace dazevizer::database::pipeline
