// Upkeep of the Tarvik index: per-write inserts and tombstones, the dirty-index rule, the catch-up
// after a transaction and the rebuild through the bulk build.
#include <new>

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
  try {
    std::vector<float> converted;
    append_as_f32(vector, converted);
    std::uint64_t seed = tarvik_level_seed(id);
    if (tarvik_index_->insert(converted, id, slot, seed)) return true;
  } catch (const std::bad_alloc&) {
    // The index only speeds searches up: one that cannot grow goes, and the next search rebuilds it.
    tarvik_index_.reset();
    return false;
  }
  // The index has used up its node indices: without it searches take the exact scan.
  tarvik_index_.reset();
  log::debug(kLogTarget, "Tarvik 节点索引空间已耗尽，索引已丢弃 (Tarvik node index space exhausted; index discarded)");
  return false;
}

template <class T>
bool MemTable<T>::drop_tarvik_if_dirty(std::string_view message) {
  if (!tarvik_index_ || !tarvik_too_dirty(*tarvik_index_)) return false;
  tarvik_index_.reset();
  log::debug(kLogTarget, "{}", message);
  return true;
}

template <class T>
void MemTable<T>::invalidate_tarvik_for_delete(std::uint64_t id) {
  if (!tarvik_index_) return;
  mark_changed();
  tarvik_index_->soft_delete(id);
  drop_tarvik_if_dirty(kTarvikDegradedMessage);
}

template <class T>
std::uint64_t MemTable<T>::slot_or_zero(std::uint64_t id) const {
  const auto slot = id_to_slot_.find(id);
  return slot == id_to_slot_.end() ? 0 : slot->second;
}

template <class T>
void MemTable<T>::catch_up_tarvik(std::span<const VectorChange<T>> changes) {
  using Kind = typename VectorChange<T>::Kind;
  const bool had_index = tarvik_index_.has_value();
  if (had_index) mark_changed();
  for (const VectorChange<T>& change : changes) {
    switch (change.kind) {
      case Kind::Insert:
        if (!tarvik_index_) break;
        // A node deleted later in the same transaction has no slot any more; its entry is tombstoned next.
        if (tarvik_insert(change.id, slot_or_zero(change.id), change.vector)) tarvik_index_->count_change();
        break;
      case Kind::Delete: invalidate_tarvik_for_delete(change.id); break;
      case Kind::UpdateVector:
        if (!tarvik_index_) break;
        tarvik_index_->soft_delete(change.id);
        if (tarvik_insert(change.id, slot_or_zero(change.id), change.vector)) {
          drop_tarvik_if_dirty(kTarvikDegradedMessage);
        }
        break;
    }
  }
  if (!had_index) return;
  if (tarvik_index_ && !tarvik_too_dirty(*tarvik_index_)) return;
  try {
    rebuild_tarvik();
  } catch (const std::bad_alloc&) {
    // The changes are applied already; the index only speeds searches up, and the next one rebuilds it.
    tarvik_index_.reset();
  }
}

template <class T>
void MemTable<T>::rebuild_tarvik() {
  mark_changed();
  tarvik_index_.reset();
  if (dim_ > index::kTarvikMaxDim) return;
  refresh_bq_signatures();
  if (vec_pool_.slot_count() == 0 || payloads_.empty()) return;
  std::vector<float> vectors;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> slots;
  vectors.reserve(payloads_.size() * dim_);
  ids.reserve(payloads_.size());
  slots.reserve(payloads_.size());
  for (std::uint64_t slot = 0; slot < vec_pool_.slot_count(); ++slot) {
    const std::uint64_t id = slot < slot_ids_.size() ? slot_ids_[slot] : 0;
    if (id == 0 || !payloads_.contains(id)) continue;
    const auto row = vec_pool_.get(slot);
    if (!row) continue;
    append_as_f32(*row, vectors);
    ids.push_back(id);
    slots.push_back(slot);
  }
  // The bulk build numbers nodes in 32 bits; past that, searches take the exact scan.
  if (ids.empty() || ids.size() >= index::kEmptySlot) return;
  tarvik_index_.emplace(dim_);
  if (!tarvik_index_->batch_build_experimental_v2(vectors, ids, slots, index::BulkBuildOptions::from_environment())) {
    tarvik_index_.reset();
    return;
  }
  if (vec_pool_.has_mapping()) vec_pool_.advise_random();
  log::info(kLogTarget, "Tarvik 索引自动构建完成 (Tarvik index auto-built): {} 个节点，dim={}", ids.size(), dim_);
}

#define DAZEVIZER_MEMTABLE_UPKEEP(T)                                                                   \
  template bool MemTable<T>::tarvik_insert(std::uint64_t, std::uint64_t, std::span<const T>);         \
  template bool MemTable<T>::drop_tarvik_if_dirty(std::string_view);                                   \
  template void MemTable<T>::invalidate_tarvik_for_delete(std::uint64_t);                              \
  template std::uint64_t MemTable<T>::slot_or_zero(std::uint64_t) const;                               \
  template void MemTable<T>::catch_up_tarvik(std::span<const VectorChange<T>>);                        \
  template void MemTable<T>::rebuild_tarvik();
DAZEVIZER_MEMTABLE_UPKEEP(f16)
DAZEVIZER_MEMTABLE_UPKEEP(float)
DAZEVIZER_MEMTABLE_UPKEEP(std::uint64_t)
#undef DAZEVIZER_MEMTABLE_UPKEEP

}  // namespace dazevizer::storage
