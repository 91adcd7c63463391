// Upkeep of the Tarvik index: per-write inserts and tombstones, the dirty-index rule, the catch-up
// after a transaction and the rebuild through the bulk build.
#include <variant>

#include "log.hpp"
#include "storage/memtable/memtable.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage {

namespace {

constexpr std::string_view kLogTarget = "dazevizer::storage::memtable";

template <class T>
void append_as_f32(std::span<const T> vector, std::vector<float>& out) {
  const std::size_t start = out.size();
  out.resize(start + vector.size());
  VectorType<T>::to_f32(vector, std::span<float>(out).subspan(start));
}

}  // namespace

std::uint64_t tarvik_level_seed(std::uint64_t id) noexcept { return id * kGoldenRatio64; }

bool tarvik_too_dirty(const index::Tarvik& tarvik) noexcept {
  return tarvik.node_count() != 0 && tarvik.node_count() < saturating_mul(4, tarvik.change_count());
}

template <class T>
bool MemTable<T>::tarvik_insert(std::uint64_t id, std::uint64_t slot, std::span<const T> vector) {
  std::vector<float> converted;
  append_as_f32(vector, converted);
  std::uint64_t seed = tarvik_level_seed(id);
  if (tarvik_index->insert(converted, id, slot, seed)) return true;
  // The index has used up its node indices: without it searches take the exact scan.
  tarvik_index.reset();
  log::debug(kLogTarget, "Tarvik 节点索引空间已耗尽，索引已丢弃 (Tarvik node index space exhausted; index discarded)");
  return false;
}

template <class T>
bool MemTable<T>::drop_tarvik_if_dirty(std::string_view message) {
  if (!tarvik_index || !tarvik_too_dirty(*tarvik_index)) return false;
  tarvik_index.reset();
  log::debug(kLogTarget, "{}", message);
  return true;
}

template <class T>
void MemTable<T>::invalidate_tarvik_for_delete(std::uint64_t id) {
  if (!tarvik_index) return;
  tarvik_index->soft_delete(id);
  drop_tarvik_if_dirty(kTarvikDegradedMessage);
}

template <class T>
void MemTable<T>::tarvik_sync_tx_entries(std::span<const WalEntry<T>> entries) {
  const bool had_index = tarvik_index.has_value();
  for (const WalEntry<T>& entry : entries) {
    if (const auto* insert = std::get_if<wal::Insert<T>>(&entry)) {
      if (!tarvik_index) continue;
      const auto slot = id_to_slot.find(insert->id);
      // A node deleted later in the same transaction has no slot any more; its entry is tombstoned next.
      if (tarvik_insert(insert->id, slot == id_to_slot.end() ? 0 : slot->second, insert->vector)) {
        tarvik_index->count_change();
      }
    } else if (const auto* removal = std::get_if<wal::Delete>(&entry)) {
      invalidate_tarvik_for_delete(removal->id);
    } else if (const auto* update = std::get_if<wal::UpdateVector<T>>(&entry)) {
      if (!tarvik_index) continue;
      tarvik_index->soft_delete(update->id);
      const auto slot = id_to_slot.find(update->id);
      if (tarvik_insert(update->id, slot == id_to_slot.end() ? 0 : slot->second, update->vector)) {
        drop_tarvik_if_dirty(kTarvikDegradedMessage);
      }
    }
  }
  if (!had_index) return;
  if (tarvik_index && !tarvik_too_dirty(*tarvik_index)) return;
  build_tarvik_impl();
}

template <class T>
void MemTable<T>::build_tarvik_impl() {
  tarvik_index.reset();
  if (dim > index::kTarvikMaxDim) return;
  if (bq_signatures_stale()) {
    rebuild_bq_signatures(vec_pool.slot_count());
    bq_dirty = false;
  }
  if (vec_pool.slot_count() == 0 || payloads.empty()) return;
  std::vector<float> vectors;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> slots;
  vectors.reserve(payloads.size() * dim);
  ids.reserve(payloads.size());
  slots.reserve(payloads.size());
  for (std::uint64_t slot = 0; slot < vec_pool.slot_count(); ++slot) {
    const std::uint64_t id = slot < slot_ids.size() ? slot_ids[slot] : 0;
    if (id == 0 || !payloads.contains(id)) continue;
    const auto row = vec_pool.get(slot);
    if (!row) continue;
    append_as_f32(*row, vectors);
    ids.push_back(id);
    slots.push_back(slot);
  }
  // The bulk build numbers nodes in 32 bits; past that, searches take the exact scan.
  if (ids.empty() || ids.size() >= index::kEmptySlot) return;
  tarvik_index.emplace(dim);
  if (!tarvik_index->batch_build_experimental_v2(vectors, ids, slots, index::BulkBuildOptions::from_environment())) {
    tarvik_index.reset();
    return;
  }
  if (vec_pool.has_mapping()) vec_pool.advise_random();
  log::info(kLogTarget, "Tarvik 索引自动构建完成 (Tarvik index auto-built): {} 个节点，dim={}", ids.size(), dim);
}

#define DAZEVIZER_MEMTABLE_UPKEEP(T)                                                                   \
  template bool MemTable<T>::tarvik_insert(std::uint64_t, std::uint64_t, std::span<const T>);         \
  template bool MemTable<T>::drop_tarvik_if_dirty(std::string_view);                                   \
  template void MemTable<T>::invalidate_tarvik_for_delete(std::uint64_t);                              \
  template void MemTable<T>::tarvik_sync_tx_entries(std::span<const WalEntry<T>>);                     \
  template void MemTable<T>::build_tarvik_impl();
DAZEVIZER_MEMTABLE_UPKEEP(f16)
DAZEVIZER_MEMTABLE_UPKEEP(float)
DAZEVIZER_MEMTABLE_UPKEEP(std::uint64_t)
#undef DAZEVIZER_MEMTABLE_UPKEEP

}  // namespace dazevizer::storage
