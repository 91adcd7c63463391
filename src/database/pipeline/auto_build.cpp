/*
 * Builds a missing Tarvik index in three phases tied together by the table's
 * vector_mutation_count. prepare_table_for_search plans and copies a snapshot under the read lock,
 * claims the build in the registry, and builds with no table lock held. It then installs the index
 * under the write lock only if the count still matches the snapshot's key. After that it refreshes
 * stale binary signatures, checking under the read lock before taking the write lock.
 */
#include "database/pipeline/auto_build.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "database/locks.hpp"
#include "database/pipeline/recall.hpp"
#include "hook/depth.hpp"
#include "index/tarvik/tarvik.hpp"
#include "numeric.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database::pipeline {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The snapshot when a build is wanted and the table has rows, nothing otherwise; the limit error when
// the build would not fit the memory limit. Runs under the read lock.
template <class T>
Result<std::optional<TarvikBuildSnapshot>> plan_build(const storage::MemTable<T>& table, std::uint64_t memory_limit) {
  // The memory check runs only when a build is wanted, so a table that wants no build never gets
  // the limit error.
  if (!auto_build_wanted(table)) return std::nullopt;
  const std::uint64_t peak = auto_build_peak_estimate(table);
  // A limit of 0 means no limit.
  if (memory_limit != 0 && peak > memory_limit) {
    return fail(IlvarenError::invalid_input(
        fmt::format("Tarvik 自动构建预计峰值 {}MB 超过内存上限 {}MB", peak / kMiB, memory_limit / kMiB)));
  }
  if (table.vec_pool().slot_count() == 0 || table.payloads().empty()) return std::nullopt;
  TarvikBuildSnapshot snapshot = take_build_snapshot(table);
  // The bulk build numbers nodes in 32 bits; past that, searches take the exact scan.
  if (snapshot.ids.empty() || snapshot.ids.size() >= index::kEmptySlot) return std::nullopt;
  return snapshot;
}

template <class T>
Result<void> auto_build_tarvik(storage::LockedTable<T>& locked, const BuildRegistryHandle& builds,
                               std::uint64_t memory_limit) {
  std::optional<TarvikBuildSnapshot> snapshot;
  {
    // The read lock ends with this scope, before the build starts, so writers are not held off
    // while it runs.
    auto guard = read_or_recover(locked.lock);
    DAZEVIZER_TRY(snapshot, plan_build(locked.table, memory_limit));
  }
  if (!snapshot) return {};
  // Released at return, after install_if_unchanged has given up the write lock.
  std::optional<TarvikBuildGuard> running = try_start_tarvik_build(builds, snapshot->key);
  // A build of the same key is already claimed; this search goes on without waiting for it.
  if (!running) return {};
  const std::uint64_t key = snapshot->key;
  std::optional<index::Tarvik> tarvik = build_from_snapshot(std::move(*snapshot));
  // A refused build or a stale key leaves the table unchanged, and the search still succeeds.
  if (tarvik) install_if_unchanged(locked, std::move(*tarvik), key);
  return {};
}

template <class T>
void refresh_signatures(storage::LockedTable<T>& locked) {
  {
    auto guard = read_or_recover(locked.lock);
    // Testing under the read lock first avoids the write lock when the signatures are current.
    if (!locked.table.bq_signatures_stale()) return;
  }
  auto guard = write_or_recover(locked.lock);
  // Rechecked because another thread may have refreshed them between releasing the read lock and
  // taking the write lock.
  if (locked.table.bq_signatures_stale()) locked.table.refresh_bq_signatures();
}

}  // namespace

template <class T>
std::uint64_t auto_build_peak_estimate(const storage::MemTable<T>& table) noexcept {
  const std::uint64_t n = table.payloads().size();
  // Binary code length in 64-bit words, at least one: dim 100 gives (100 + 63) / 64 = 2 words.
  const std::uint64_t words = std::max<std::uint64_t>((table.dim() + 63) / 64, 1);
  std::uint64_t peak = table.estimated_memory_bytes();
  peak = saturating_add(peak, saturating_mul(saturating_mul(n, words), 16));
  peak = saturating_add(peak, saturating_mul(n, 520));
  peak = saturating_add(peak, saturating_mul(n, 45));
  // Example: 10,000 nodes at 2 words add 320,000 + 5,200,000 + 450,000 + 80,000 bytes to the
  // table's estimate. Saturating arithmetic caps the sum at the uint64 maximum instead of
  // wrapping.
  return saturating_add(peak, saturating_mul((n + 7) / 8, 64));
}

template <class T>
bool auto_build_wanted(const storage::MemTable<T>& table) noexcept {
  return table.dim() <= index::kTarvikMaxDim && index_ranks_rows<T>(table.dim()) && table.auto_build_tarvik() &&
         table.payloads().size() >= kAutoBuildMinNodes && !table.tarvik_index().has_value();
}

template <class T>
TarvikBuildSnapshot take_build_snapshot(const storage::MemTable<T>& table) {
  TarvikBuildSnapshot snapshot{index::Bq2Store(table.dim()), {}, {}, table.dim(), table.vector_mutation_count()};
  const std::uint64_t n = table.payloads().size();
  snapshot.codes.reserve(n);
  snapshot.ids.reserve(n);
  snapshot.slots.reserve(n);
  std::vector<float> row_f32(table.dim());
  const auto& slot_ids = table.slot_ids();
  // Bounded by the shorter of the pool and slot_ids, so neither is indexed past its end.
  const std::uint64_t slots = std::min<std::uint64_t>(table.vec_pool().slot_count(), slot_ids.size());
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    const std::uint64_t id = slot_ids[slot];
    // Slots with id 0, with no payload, or with no row are skipped, keeping codes, ids and slots
    // aligned index for index.
    if (id == 0 || !table.payloads().contains(id)) continue;
    const auto row = table.vec_pool().get(slot);
    if (!row) continue;
    VectorType<T>::to_f32(*row, row_f32);
    snapshot.codes.push_from_vector(row_f32);
    snapshot.ids.push_back(id);
    snapshot.slots.push_back(slot);
  }
  return snapshot;
}

std::optional<index::Tarvik> build_from_snapshot(TarvikBuildSnapshot snapshot) {
  index::Tarvik tarvik(snapshot.dim);
  if (!tarvik.batch_build_from_store(snapshot.ids, snapshot.slots, std::move(snapshot.codes),
                                     index::BulkBuildOptions::from_environment())) {
    return std::nullopt;
  }
  return tarvik;
}

template <class T>
bool install_if_unchanged(storage::LockedTable<T>& locked, index::Tarvik tarvik, std::uint64_t key) {
  auto guard = write_or_recover(locked.lock);
  storage::MemTable<T>& table = locked.table;
  // Vectors changed during the build: the index would describe rows that are gone.
  if (table.vector_mutation_count() != key) return false;
  table.install_tarvik(std::move(tarvik));
  if (table.vec_pool().has_mapping()) table.vec_pool().advise_random();
  return true;
}

template <class T>
Result<void> prepare_table_for_search(const storage::TableHandle<T>& table, const BuildRegistryHandle& builds,
                                      std::uint64_t memory_limit) {
  // A search started from a hook runs while its thread holds the read lock: any write lock here
  // would wait for that same thread.
  if (hook::depth() > 0 || holds_read(table->lock)) return {};
  // A memory-limit refusal returns here, before the signatures are refreshed.
  DAZEVIZER_TRY_VOID(auto_build_tarvik(*table, builds, memory_limit));
  refresh_signatures(*table);
  return {};
}

// Explicit instantiations for the three element types; the file-local templates are instantiated
// through these.
#define DAZEVIZER_AUTO_BUILD(T)                                                                        \
  template std::uint64_t auto_build_peak_estimate(const storage::MemTable<T>&) noexcept;              \
  template bool auto_build_wanted(const storage::MemTable<T>&) noexcept;                              \
  template TarvikBuildSnapshot take_build_snapshot(const storage::MemTable<T>&);                       \
  template bool install_if_unchanged(storage::LockedTable<T>&, index::Tarvik, std::uint64_t);          \
  template Result<void> prepare_table_for_search(const storage::TableHandle<T>&, const BuildRegistryHandle&, \
                                                 std::uint64_t);
DAZEVIZER_AUTO_BUILD(f16)
DAZEVIZER_AUTO_BUILD(float)
DAZEVIZER_AUTO_BUILD(std::uint64_t)
#undef DAZEVIZER_AUTO_BUILD

}  // namespace dazevizer::database::pipeline
