// Sign signatures made the slow way, to hold a table's kept ones against.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/memtable/memtable.hpp"
#include "storage/memtable/signatures.hpp"

namespace dazevizer::testing {

// The signature of `row` in `words` words (by default all a stored signature has).
template <class T>
std::vector<std::uint64_t> signature_of(std::span<const T> row, std::size_t words = storage::kBqSignatureWords) {
  std::vector<std::uint64_t> signature(words);
  storage::sign_row(row, std::span(signature));
  return signature;
}

template <class T>
std::vector<std::uint64_t> signature_of(const std::vector<T>& row, std::size_t words = storage::kBqSignatureWords) {
  return signature_of(std::span<const T>(row), words);
}

// The words of one kept signature, to compare with signature_of.
inline std::vector<std::uint64_t> words_of(std::span<const std::uint64_t> signature) {
  return {signature.begin(), signature.end()};
}

// Every pool slot signed afresh from its row as it is now, as the table keeps them.
template <class T>
storage::BqSignatures signed_afresh(const storage::MemTable<T>& table) {
  storage::BqSignatures signatures(table.bq_signatures().words_per_slot());
  for (std::uint64_t slot = 0; slot < table.vec_pool().slot_count(); ++slot) {
    const std::span<std::uint64_t> words = signatures.append();
    if (const auto row = table.vec_pool().get(slot)) storage::sign_row(*row, words);
  }
  return signatures;
}

}  // namespace dazevizer::testing
