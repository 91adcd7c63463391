// Sign signatures: computed per row, rebuilt for the whole pool when stale.
#include "storage/memtable/signatures.hpp"

#include <algorithm>
#include <type_traits>

#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

namespace {

template <class T>
bool is_positive(T x) noexcept {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return x != 0;
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16_to_f32(x) > 0.0f;
  } else {
    return x > 0.0f;
  }
}

}  // namespace

template <class T>
BqSignature bq_signature_of(std::span<const T> row) noexcept {
  BqSignature signature{};
  const std::size_t covered = std::min(row.size(), kBqSignatureWords * 64);
  for (std::size_t i = 0; i < covered; ++i) {
    if (is_positive(row[i])) signature[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return signature;
}

template <class T>
bool MemTable<T>::bq_signatures_stale() const noexcept {
  return bq_dirty || bq_signatures.size() != vec_pool.slot_count();
}

template <class T>
void MemTable<T>::rebuild_bq_signatures(std::uint64_t n) {
  bq_signatures.clear();
  bq_signatures.reserve(n);
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    const auto row = vec_pool.get(slot);
    bq_signatures.push_back(row ? bq_signature_of(*row) : BqSignature{});
  }
}

template BqSignature bq_signature_of(std::span<const f16>) noexcept;
template BqSignature bq_signature_of(std::span<const float>) noexcept;
template BqSignature bq_signature_of(std::span<const std::uint64_t>) noexcept;

template bool MemTable<f16>::bq_signatures_stale() const noexcept;
template bool MemTable<float>::bq_signatures_stale() const noexcept;
template bool MemTable<std::uint64_t>::bq_signatures_stale() const noexcept;
template void MemTable<f16>::rebuild_bq_signatures(std::uint64_t);
template void MemTable<float>::rebuild_bq_signatures(std::uint64_t);
template void MemTable<std::uint64_t>::rebuild_bq_signatures(std::uint64_t);

}  // namespace dazevizer::storage
