// The per-slot sign signatures: one bit per vector element telling whether it is positive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/f16.hpp"

namespace dazevizer::storage {

// The most words a signature has: elements from 64 * kBqSignatureWords = 3072 on are not represented.
inline constexpr std::size_t kBqSignatureWords = 48;

// The words a signature needs at dimension `dim`: one bit per element, at least one word and at most
// kBqSignatureWords.
constexpr std::size_t bq_signature_words(std::uint64_t dim) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(dim / 64 + (dim % 64 != 0), 1, kBqSignatureWords));
}

// Signs `row` into `words`: bit k of words[j] is set when element 64 * j + k is > 0.0 (floats, f16
// widened exactly, so zeros, -0.0 and NaN give 0) or non-zero (u64). Elements past 64 * words.size()
// are not represented; words past the row's end are zero. T is one of f16, float, std::uint64_t.
template <class T>
void sign_row(std::span<const T> row, std::span<std::uint64_t> words) noexcept;

// The signatures of slots 0 .. size() - 1 in one flat array, words_per_slot() words a slot, slot by
// slot: a table keeps only the words its dimension needs (a row of 4 floats: one word).
class BqSignatures {
 public:
  explicit BqSignatures(std::size_t words_per_slot) : words_per_slot_(words_per_slot) {}

  std::size_t words_per_slot() const noexcept { return words_per_slot_; }
  std::uint64_t size() const noexcept { return words_.size() / words_per_slot_; }
  bool empty() const noexcept { return words_.empty(); }
  // Slots the room holds without moving the array.
  std::uint64_t capacity() const noexcept { return words_.capacity() / words_per_slot_; }
  // Heap bytes of the room.
  std::uint64_t room_bytes() const noexcept { return words_.capacity() * sizeof(std::uint64_t); }
  // Every signature's words, slot by slot.
  std::span<const std::uint64_t> words() const noexcept { return words_; }

  // The words of `slot` (below size()).
  std::span<const std::uint64_t> operator[](std::uint64_t slot) const noexcept {
    return std::span(words_).subspan(slot * words_per_slot_, words_per_slot_);
  }
  std::span<std::uint64_t> operator[](std::uint64_t slot) noexcept {
    return std::span(words_).subspan(slot * words_per_slot_, words_per_slot_);
  }

  // Room for `slots` signatures at least. Throws std::bad_alloc.
  void reserve(std::uint64_t slots) { words_.reserve(slots * words_per_slot_); }
  // Keeps the first `slots` signatures; new ones are zero words. Throws std::bad_alloc.
  void resize(std::uint64_t slots) { words_.resize(slots * words_per_slot_); }
  // Moves the signatures into room for exactly `slots` (at least size()). Throws std::bad_alloc,
  // leaving them as they were.
  void move_to_room(std::uint64_t slots) {
    std::vector<std::uint64_t> moved;
    moved.reserve(slots * words_per_slot_);
    moved.assign(words_.begin(), words_.end());
    words_ = std::move(moved);
  }
  // A zero signature after the last; returns its words. Throws std::bad_alloc.
  std::span<std::uint64_t> append() {
    words_.resize(words_.size() + words_per_slot_);
    return (*this)[size() - 1];
  }

  bool operator==(const BqSignatures&) const = default;

 private:
  std::size_t words_per_slot_;
  std::vector<std::uint64_t> words_;
};

}  // namespace dazevizer::storage
