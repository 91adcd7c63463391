// Sign signatures: computed per row, brought up to date for the slots changed or appended since the
// last refresh. Payload signatures of loaded nodes: made by the load where the text signer reads the
// text, else by the first search that meets them, once.
#include "storage/memtable/signatures.hpp"


#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "payload_json.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

// Branch-free: signs of real vectors are random, so a branch per element mispredicts half the time.
template <class T>
bool is_positive(T x) noexcept {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return x != 0;
  } else if constexpr (std::is_same_v<T, f16>) {
    // Positive binary16 values, +infinity included, are the bit patterns 0x0001 to 0x7C00.
    return static_cast<std::uint16_t>(x.bits - 1u) < 0x7C00u;
  } else {
    return x > 0.0f;
  }
}

// One per thread: its room is set up once, and searches on many threads sign at once.
PayloadTextSigner& thread_signer() noexcept {
  thread_local PayloadTextSigner signer;
  return signer;
}

// The text signer's answer, else the parser's where only it can tell. A text that does not parse
// stands for null, as when the cell parses it.
std::uint64_t signature_of_text(std::string_view raw) {
  if (const std::optional<std::uint64_t> signature = thread_signer().signature_of(raw)) return *signature;
  auto parsed = json::read(raw);
  return parsed ? payload_signature(**parsed) : payload_signature(json::Value(nullptr));
}

// The cached value when there is one (the text may have been written from it); else the text.
std::uint64_t signature_of_entry(const PayloadEntry& entry) {
  if (const json::Value* value = entry.cached_value()) return payload_signature(*value);
  return signature_of_text(entry.raw());
}

// The entry's signature, or nothing where memory runs out for the parse it needs.
std::optional<std::uint64_t> signature_unless_out_of_memory(const PayloadEntry& entry) noexcept {
  try {
    return signature_of_entry(entry);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Room for n signatures at least, doubling when it grows: a run of inserts each followed by a refresh
// then copies the array a logarithmic number of times instead of once per insert.
void reserve_doubling(BqSignatures& signatures, std::uint64_t n) {
  if (n > signatures.capacity()) signatures.reserve(std::max<std::uint64_t>(n, 2 * signatures.capacity()));
}

}  // namespace

template <class T>
void sign_row(std::span<const T> row, std::span<std::uint64_t> words) noexcept {
  const std::size_t covered = std::min(row.size(), words.size() * 64);
  std::fill(words.begin() + static_cast<std::ptrdiff_t>((covered + 63) / 64), words.end(), 0);
  for (std::size_t base = 0; base < covered; base += 64) {
    const std::size_t n = std::min<std::size_t>(64, covered - base);
    std::uint64_t word = 0;
    std::size_t k = 0;
    // Eight elements a byte: short fixed loops the compiler unrolls into flag arithmetic.
    for (; k + 8 <= n; k += 8) {
      unsigned byte = 0;
      for (unsigned b = 0; b < 8; ++b) byte |= unsigned{is_positive(row[base + k + b])} << b;
      word |= std::uint64_t{byte} << k;
    }
    for (; k < n; ++k) word |= std::uint64_t{is_positive(row[base + k])} << k;
    words[base / 64] = word;
  }
}

template <class T>
bool MemTable<T>::bq_signatures_stale() const noexcept {
  return bq_dirty() || bq_signatures_.size() != vec_pool_.slot_count();
}

template <class T>
void MemTable<T>::sign_slot(std::uint64_t slot) noexcept {
  const std::span<std::uint64_t> words = bq_signatures_[slot];
  if (const auto row = vec_pool_.get(slot)) {
    sign_row(*row, words);
  } else {
    std::fill(words.begin(), words.end(), 0);
  }
}

template <class T>
void MemTable<T>::note_bq_row_changed(std::uint64_t slot) {
  if (bq_all_stale_ || slot >= bq_signatures_.size()) return;
  // Signing every slot costs no more than a list this long, and the list stays bounded.
  if (bq_changed_slots_.size() < bq_signatures_.size()) {
    try {
      bq_changed_slots_.push_back(slot);
      return;
    } catch (const std::bad_alloc&) {
      // The row has changed already: the signature must not be forgotten, so all are signed again.
    }
  }
  bq_changed_slots_ = {};
  bq_all_stale_ = true;
}

template <class T>
void MemTable<T>::rebuild_bq_signatures(std::uint64_t n) {
  // In place: a second array as large would double the memory the signatures hold while it is built.
  reserve_doubling(bq_signatures_, n);
  bq_signatures_.resize(n);
  for (std::uint64_t slot = 0; slot < n; ++slot) sign_slot(slot);
  bq_changed_slots_ = {};
  bq_all_stale_ = false;
}

template <class T>
void MemTable<T>::append_bq_signatures() {
  const std::uint64_t slots = vec_pool_.slot_count();
  reserve_doubling(bq_signatures_, slots);
  const std::uint64_t signed_before = bq_signatures_.size();
  bq_signatures_.resize(slots);
  for (std::uint64_t slot = signed_before; slot < slots; ++slot) sign_slot(slot);
}

template <class T>
void MemTable<T>::refresh_bq_signatures() {
  if (!bq_signatures_stale()) return;
  const std::uint64_t slots = vec_pool_.slot_count();
  if (bq_all_stale_ || bq_signatures_.size() > slots) {
    rebuild_bq_signatures(slots);
    return;
  }
  // Changed slots lie below the signatures' count; the slots past it are signed as they are now.
  for (const std::uint64_t slot : bq_changed_slots_) sign_slot(slot);
  bq_changed_slots_.clear();
  append_bq_signatures();
}

std::optional<SignedText> scan_stored_payload(std::string_view raw) noexcept { return thread_signer().scan(raw); }

template <class T>
std::uint64_t MemTable<T>::sign_loaded_payload(std::uint64_t slot, const PayloadEntry& entry) const noexcept {
  const std::optional<std::uint64_t> signature = signature_unless_out_of_memory(entry);
  // Where memory ran out the slot stays unsigned, its tag passing every mask: never wrong, only slower.
  if (!signature) return kUnhashedPayloadTag;
  // The tag first: a search that then sees the slot signed reads this tag or the unhashed one.
  std::atomic_ref<std::uint64_t>(slot_tags_[slot]).store(*signature, std::memory_order_relaxed);
  mark_payload_signed(slot);
  payload_signings_->fetch_add(1, std::memory_order_relaxed);
  return *signature;
}

template <class T>
void MemTable<T>::mark_payload_signed(std::uint64_t slot) const noexcept {
  const std::uint64_t word = slot / 64;
  if (word >= unsigned_payloads_.size()) return;
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  std::atomic_ref<std::uint64_t> bits(unsigned_payloads_[word]);
  if (bits.load(std::memory_order_relaxed) & bit) bits.fetch_and(~bit, std::memory_order_relaxed);
}

template void sign_row(std::span<const f16>, std::span<std::uint64_t>) noexcept;
template void sign_row(std::span<const float>, std::span<std::uint64_t>) noexcept;
template void sign_row(std::span<const std::uint64_t>, std::span<std::uint64_t>) noexcept;

#define DAZEVIZER_MEMTABLE_SIGNATURES(T)                                                 \
  template bool MemTable<T>::bq_signatures_stale() const noexcept;                       \
  template void MemTable<T>::sign_slot(std::uint64_t) noexcept;                          \
  template void MemTable<T>::note_bq_row_changed(std::uint64_t);                         \
  template void MemTable<T>::append_bq_signatures();                                     \
  template void MemTable<T>::rebuild_bq_signatures(std::uint64_t);                       \
  template void MemTable<T>::refresh_bq_signatures();                                    \
  template std::uint64_t MemTable<T>::sign_loaded_payload(std::uint64_t, const PayloadEntry&) const noexcept; \
  template void MemTable<T>::mark_payload_signed(std::uint64_t) const noexcept;
DAZEVIZER_MEMTABLE_SIGNATURES(f16)
DAZEVIZER_MEMTABLE_SIGNATURES(float)
DAZEVIZER_MEMTABLE_SIGNATURES(std::uint64_t)
#undef DAZEVIZER_MEMTABLE_SIGNATURES

}  // namespace dazevizer::storage
