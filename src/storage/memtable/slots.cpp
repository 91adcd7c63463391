// The table's slots as the loader assembles them from the main file and as the flush hands its
// rows to the files.
#include <algorithm>
#include <new>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

// Reserves every per-slot array for n slots; unsigned_payloads_ is a bitset with one bit per slot,
// so it needs n / 64 + 1 words (n = 100 gives 2 words, covering 128 slots).
template <class T>
void MemTable<T>::reserve_slots(std::uint64_t n) {
  slot_ids_.reserve(n);
  slot_tags_.reserve(n);
  unsigned_payloads_.reserve(n / 64 + 1);
  payloads_.reserve(n);
  id_to_slot_.reserve(n);
}

template <class T>
void MemTable<T>::adopt_slot(std::uint64_t id, std::optional<std::uint64_t> signature, PayloadEntry payload) {
  // The new slot is the next index, so slots are adopted strictly in order.
  const std::uint64_t slot = slot_ids_.size();
  // With no signature, the slot's bit (bit slot % 64 of word slot / 64) is set, growing the bitset
  // on demand; slot 130 sets bit 2 of word 2, and the stored tag becomes kUnhashedPayloadTag.
  if (!signature) {
    if (slot / 64 >= unsigned_payloads_.size()) unsigned_payloads_.resize(slot / 64 + 1);
    unsigned_payloads_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  if (put_payload(id, std::move(payload))) {
    // The later slot wins; the earlier one becomes free instead of staying half-live.
    const std::uint64_t earlier = id_to_slot_[id];
    slot_ids_[earlier] = 0;
    free_slots_.push_back(earlier);
    node_order_.forget();
  }
  // slot_ids_ and slot_tags_ grow in step, so one index addresses both.
  slot_ids_.push_back(id);
  slot_tags_.push_back(signature.value_or(kUnhashedPayloadTag));
  id_to_slot_[id] = slot;
  node_order_.placed(id, slot);
}

template <class T>
void MemTable<T>::prefetch_slot_cells(std::uint64_t id) const noexcept {
  payloads_.prefetch(id);
  id_to_slot_.prefetch(id);
}

template <class T>
void MemTable<T>::add_free_slot() {
  // A placeholder slot with id 0 and tag 0, queued for reuse; rebuild_tarvik skips id 0.
  free_slots_.push_back(slot_ids_.size());
  slot_ids_.push_back(0);
  slot_tags_.push_back(0);
}

template <class T>
void MemTable<T>::adopt_rows(VecPool<T> rows) {
  // vec_pool_ and the slot arrays must index the same slots.
  DAZEVIZER_INVARIANT(rows.slot_count() == slot_ids_.size(), "the pool has one row per slot");
  vec_pool_ = std::move(rows);
  // Ascending, so the highest free slot is reused first, as after a run of deletes in slot order.
  std::sort(free_slots_.begin(), free_slots_.end());
}

template <class T>
void MemTable<T>::restore_bq_signatures(BqSignatures signatures) {
  // The words per slot come from the dimension, so signatures built for another dimension are
  // refused.
  DAZEVIZER_INVARIANT(signatures.words_per_slot() == bq_signatures_.words_per_slot(), "signatures fit the dimension");
  bq_signatures_ = std::move(signatures);
  // The signatures are replaced wholesale, so no slot changes are pending and none are stale.
  bq_changed_slots_.clear();
  bq_all_stale_ = false;
}

template <class T>
void MemTable<T>::fit_bq_signatures() noexcept {
  const std::uint64_t slots = vec_pool_.slot_count();
  const std::size_t room = bq_signatures_.capacity();
  // This skips when the signatures cover more slots than the pool, or when the room lies between
  // slots and slots * 1.25. Otherwise it resizes to slots + slots / 8: with 800 slots, a room of
  // 1200 shrinks to 900 and a room of 700 grows to 900. The first test also keeps the new room at
  // least size(), as move_to_room needs.
  if (bq_signatures_.size() > slots || (room >= slots && room <= slots + slots / 4)) return;
  try {
    bq_signatures_.move_to_room(slots + slots / 8);
  } catch (const std::bad_alloc&) {
    // The refresh grows the room it lacks, or the slack stays.
  }
}

template <class T>
void MemTable<T>::zero_free_rows() {
  for (const std::uint64_t slot : free_slots_) {
    const auto row = vec_pool_.get(slot);
    if (!row) continue;
    const auto bytes = std::as_bytes(*row);
    // Only rows holding a non-zero byte are zeroed, so rows that are already zero mark no change
    // and leave their signatures fresh.
    if (std::any_of(bytes.begin(), bytes.end(), [](std::byte b) { return b != std::byte{0}; })) {
      vec_pool_.zero_slot(slot);
      mark_changed();
      note_bq_row_changed(slot);
    }
  }
}

template <class T>
Result<std::uint64_t> MemTable<T>::flush_vector_file(fs::FileSystem& fs, const std::string& vec_path,
                                                     const Placement& placement) {
  return vec_pool_.flush(fs, vec_path, placement);
}

template <class T>
void MemTable<T>::absorb_vector_mapping() {
  vec_pool_.absorb_mapping();
}

template <class T>
std::span<const T> MemTable<T>::contiguous_rows() {
  // The merged cache is rebuilt only when a mapping holds base rows and the cache is stale;
  // otherwise the flat rows are used as they are.
  if (vec_pool_.has_mapping() && vec_pool_.base_count() > 0 && !vec_pool_.cache_valid()) {
    vec_pool_.rebuild_merged_cache();
  }
  return vec_pool_.flat_vectors();
}

// This instantiates each member for the three element types, f16, float and std::uint64_t.
#define DAZEVIZER_MEMTABLE_SLOTS(T)                                                                  \
  template void MemTable<T>::reserve_slots(std::uint64_t);                                           \
  template void MemTable<T>::adopt_slot(std::uint64_t, std::optional<std::uint64_t>, PayloadEntry);  \
  template void MemTable<T>::add_free_slot();                                                        \
  template void MemTable<T>::prefetch_slot_cells(std::uint64_t) const noexcept;                      \
  template void MemTable<T>::adopt_rows(VecPool<T>);                                                 \
  template void MemTable<T>::restore_bq_signatures(BqSignatures);                                    \
  template void MemTable<T>::fit_bq_signatures() noexcept;                                           \
  template void MemTable<T>::zero_free_rows();                                                       \
  template Result<std::uint64_t> MemTable<T>::flush_vector_file(fs::FileSystem&, const std::string&, const Placement&); \
  template void MemTable<T>::absorb_vector_mapping();                                                \
  template std::span<const T> MemTable<T>::contiguous_rows();
DAZEVIZER_MEMTABLE_SLOTS(f16)
DAZEVIZER_MEMTABLE_SLOTS(float)
DAZEVIZER_MEMTABLE_SLOTS(std::uint64_t)
#undef DAZEVIZER_MEMTABLE_SLOTS

}  // namespace dazevizer::storage
