// Memory estimates and capacity reservation: fixed per-entry costs over lengths and capacities,
// not measured allocations.
#include <fmt/format.h>

#include "storage/capacity.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

// Sums that saturate at 2^64 - 1: the estimate only has to compare with a limit.
class Tally {
 public:
  // Once the total reaches 2^64 - 1 it stays there, so a later add can never wrap it back below a
  // limit it passed.
  void add(std::uint64_t bytes) noexcept {
    total_ = saturating_add(total_, bytes);
  }
  // The product also saturates: 2^62 entries at 8 bytes each give 2^64 - 1 rather than a wrapped
  // small number.
  void add(std::uint64_t count, std::uint64_t unit) noexcept { add(saturating_mul(count, unit)); }
  std::uint64_t total() const noexcept { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// The part of `needed` that `spare` does not cover: needed 10 with spare 4 gives 6; spare 12 gives
// 0.
std::uint64_t shortfall(std::uint64_t needed, std::uint64_t spare) noexcept { return needed > spare ? needed - spare : 0; }

// count * unit, or CapacityAllocationFailed naming `part`.
Result<std::uint64_t> checked_product(std::uint64_t count, std::uint64_t unit, std::string_view part) {
  std::uint64_t bytes = 0;
  // On overflow the builtin returns true and `bytes` holds the wrapped product, which is not used.
  if (__builtin_mul_overflow(count, unit, &bytes)) {
    return fail(IlvarenError::capacity_allocation_failed(fmt::format("{}容量计算溢出", part)));
  }
  return bytes;
}

Result<void> reserve_failed(std::optional<std::string_view> reason, std::string_view container) {
  // No reason means the reservation succeeded.
  if (!reason) return {};
  return fail(IlvarenError::capacity_allocation_failed(fmt::format("{}预留失败: {}", container, *reason)));
}

}  // namespace

template <class T>
std::uint64_t MemTable<T>::estimated_memory_bytes() const {
  Tally tally;
  // Both lengths count elements, so each costs sizeof(T); rows held only in the mapped file add
  // nothing here.
  tally.add(vec_pool_.delta_length() + vec_pool_.merged_cache_length(), sizeof(T));
  tally.add(payload_bytes_->load(std::memory_order_relaxed));
  // Fixed per-entry costs: 40 bytes per outgoing edge, 8 per slot id, 16 per id-to-slot entry and
  // 16 per label pair.
  tally.add(out_edge_count_, 40);
  tally.add(slot_ids_.size(), 8);
  tally.add(id_to_slot_.size(), 16);
  tally.add(label_index_.pair_count(), 16);
  tally.add(bq_signatures_.room_bytes());
  // The Tarvik index is counted only while one exists.
  if (tarvik_index_) tally.add(tarvik_index_->memory_bytes());
  tally.add(text_index_.estimated_bytes());
  return tally.total();
}

template <class T>
Result<std::uint64_t> MemTable<T>::estimate_reserve_bytes(std::uint64_t n) const {
  // Only rows beyond the pool's spare ones cost anything: n = 100 with 30 spare rows, dim 128 and
  // float gives 70 * 128 * 4 = 35840 bytes.
  const std::uint64_t rows = shortfall(n, vec_pool_.spare_rows());
  DAZEVIZER_TRY(const auto row_elements, checked_product(rows, dim_, "向量增量层"));
  DAZEVIZER_TRY(const auto vector_bytes, checked_product(row_elements, sizeof(T), "向量增量层"));
  DAZEVIZER_TRY(const auto payload_bytes,
                checked_product(shortfall(n, map_capacity(payloads_) - payloads_.size()), 192, "Payload 映射"));
  DAZEVIZER_TRY(const auto id_bytes,
                checked_product(shortfall(n, map_capacity(id_to_slot_) - id_to_slot_.size()), 64, "ID 映射"));
  DAZEVIZER_TRY(const auto slot_bytes,
                checked_product(shortfall(n, slot_ids_.capacity() - slot_ids_.size()), 16, "槽位数组"));
  std::uint64_t total = 0;
  // The sums run in order and stop at the first that overflows, reporting the core containers as a
  // whole.
  if (__builtin_add_overflow(vector_bytes, payload_bytes, &total) || __builtin_add_overflow(total, id_bytes, &total) ||
      __builtin_add_overflow(total, slot_bytes, &total)) {
    return fail(IlvarenError::capacity_allocation_failed("核心容器容量计算溢出"));
  }
  return total;
}

template <class T>
Result<void> MemTable<T>::try_reserve_for_insert(std::uint64_t n) {
  // Zero nodes need no room.
  if (n == 0) return {};
  // Each step returns its failure at once, so later containers are not reserved when an earlier
  // one fails.
  DAZEVIZER_TRY_VOID(vec_pool_.try_reserve_nodes(n));
  DAZEVIZER_TRY_VOID(reserve_failed(try_grow_map(payloads_, n), "Payload 映射"));
  DAZEVIZER_TRY_VOID(reserve_failed(try_grow_map(id_to_slot_, n), "ID 映射"));
  DAZEVIZER_TRY_VOID(reserve_failed(try_grow_vector(slot_ids_, n), "槽位数组"));
  // The last step's outcome is the result.
  return reserve_failed(try_grow_vector(slot_tags_, n), "快速标签数组");
}

// The three element types the table is built for get these members instantiated here.
#define DAZEVIZER_MEMTABLE_MEMORY(T)                                                        \
  template std::uint64_t MemTable<T>::estimated_memory_bytes() const;                        \
  template Result<std::uint64_t> MemTable<T>::estimate_reserve_bytes(std::uint64_t) const; \
  template Result<void> MemTable<T>::try_reserve_for_insert(std::uint64_t);
DAZEVIZER_MEMTABLE_MEMORY(f16)
DAZEVIZER_MEMTABLE_MEMORY(float)
DAZEVIZER_MEMTABLE_MEMORY(std::uint64_t)
#undef DAZEVIZER_MEMTABLE_MEMORY

}  // namespace dazevizer::storage
