// Two-bit binary codes of vectors and their distances.
//
// A code of a vector of dimension `dim` is two planes of `words_per_plane` 64-bit words: the `pos`
// plane (element > 0) and the `strong` plane (|element| > mean |element|). Dimension d sits in word
// d / 64 at bit d % 64; bits at or above `dim` are always 0. Dimension d stands for s * m with
// s = +1/-1 from `pos` and m = 2/1 from `strong`.
//
// Every processor form of a distance returns exactly the same number; the choice changes speed only.
// All distances are pure functions and may run on any number of threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mapped_allocator.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer::index {

// A code block holds at most 48 words per plane: dimensions up to 3072.
inline constexpr std::size_t kBqMaxWordsPerPlane = 48;

// ceil(dim / 64), and 1 for dim 0.
std::size_t bq_words_per_plane(std::uint64_t dim) noexcept;

// Writes the code of `v` into `pos` and `strong`, `words` words each (words >= ceil(len / 64));
// bits at or above v.size() are cleared.
void bq_encode(std::span<const float> v, std::uint64_t* pos, std::uint64_t* strong, std::size_t words) noexcept;

// One code in a fixed block for a beam search: words 0..47 the `pos` plane, 48..95 the `strong`
// plane; words past the code's `words_per_plane` are 0.
struct Bq2QueryCode {
  std::array<std::uint64_t, 2 * kBqMaxWordsPerPlane> words{};

  const std::uint64_t* pos() const noexcept { return words.data(); }
  const std::uint64_t* strong() const noexcept { return words.data() + kBqMaxWordsPerPlane; }
  std::uint64_t* pos() noexcept { return words.data(); }
  std::uint64_t* strong() noexcept { return words.data() + kBqMaxWordsPerPlane; }

  // The code of `v` (length at most 3072).
  static Bq2QueryCode from_vector(std::span<const float> v);
  // A copy of a stored code of `words` words per plane (at most 48).
  static Bq2QueryCode from_code(const std::uint64_t* pos, const std::uint64_t* strong, std::size_t words);
};

// The index's large arrays. Each block of 64 KiB or more is a mapping of its own, so an index that the
// table drops and rebuilds again and again gives that memory back every time.
template <class T>
using IndexArray = std::vector<T, MappedAllocator<T>>;

// The codes of all indexed vectors; code i belongs to node index i. In memory each code is one block of
// 2 * words_per_plane words, its `pos` plane then its `strong` plane, so a distance reads one contiguous
// run (the sidecar keeps the two planes as separate sections). Holds no vectors, ids or graph.
// Reads are thread-safe; push_from_vector needs exclusive access.
class Bq2Store {
 public:
  Bq2Store() : Bq2Store(0) {}
  explicit Bq2Store(std::uint64_t dim) : words_per_plane_(bq_words_per_plane(dim)) {}

  // Takes both planes (count * words_per_plane words each, code after code) and lays them out side by
  // side; count = pos.size() / words_per_plane (0 when words_per_plane is 0). The two planes must have
  // equal lengths (an invariant: the sidecar reader reads them alike).
  static Bq2Store from_raw(const std::vector<std::uint64_t>& pos, const std::vector<std::uint64_t>& strong,
                           std::uint64_t words_per_plane);

  void reserve(std::size_t codes);
  // Appends the code of `v` (length dim).
  void push_from_vector(std::span<const float> v);

  std::uint64_t words_per_plane() const noexcept { return words_per_plane_; }
  std::uint64_t count() const noexcept { return count_; }
  // Bytes of one code block (both planes).
  std::size_t code_bytes() const noexcept { return 16 * words_per_plane_; }
  // Words held by both planes together: 2 * count * words_per_plane.
  std::size_t word_count() const noexcept { return words_.size(); }

  // The two word ranges of code i; i < count (checked).
  std::span<const std::uint64_t> pos_code(std::uint64_t i) const;
  std::span<const std::uint64_t> strong_code(std::uint64_t i) const;
  // Unchecked pointers for the inner loops; i < count.
  const std::uint64_t* pos_ptr(std::uint32_t i) const noexcept { return words_.data() + 2 * i * words_per_plane_; }
  const std::uint64_t* strong_ptr(std::uint32_t i) const noexcept { return pos_ptr(i) + words_per_plane_; }

  // Starts loading code i's block into the cache; i < count.
  void prefetch(std::uint32_t i) const noexcept {
    const char* first = reinterpret_cast<const char*>(pos_ptr(i));
    const char* end = first + code_bytes();
    for (const char* line = first - (reinterpret_cast<std::uintptr_t>(first) & 63); line < end; line += 64) {
      __builtin_prefetch(line);
    }
  }

  friend bool operator==(const Bq2Store& a, const Bq2Store& b) {
    return a.words_per_plane_ == b.words_per_plane_ && a.count_ == b.count_ && a.words_ == b.words_;
  }

 private:
  // Aligned to a cache line, so that a code block of 64 bytes or a multiple of it never straddles more
  // lines than it fills.
  std::vector<std::uint64_t, MappedAllocator<std::uint64_t, 64>> words_;
  std::uint64_t words_per_plane_;
  std::uint64_t count_ = 0;
};

// Raw distance 4 * dim - sum(a_d * b_d): 0 .. 8 * dim, smaller is closer; a code's distance to
// itself is 3 * its weak dimensions. Each range must hold ceil(dim / 64) words (checked). Takes the
// raw form of bq_kernels(dim).
std::uint32_t bq2_distance_raw(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                               std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                               std::uint64_t dim);
// The three forms of the raw distance over unchecked ranges; the processor forms need their features.
std::uint32_t bq2_distance_raw_portable(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                        const std::uint64_t* pos_b, const std::uint64_t* strong_b,
                                        std::uint64_t dim) noexcept;
std::uint32_t bq2_distance_raw_avx2(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                    const std::uint64_t* pos_b, const std::uint64_t* strong_b,
                                    std::uint64_t dim) noexcept;
std::uint32_t bq2_distance_raw_avx512(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                      const std::uint64_t* pos_b, const std::uint64_t* strong_b,
                                      std::uint64_t dim) noexcept;

// The link distance of two codes of one dimension from their raw distance and their strong-bit counts:
// the cosine distance between the code vectors (a code's squared length is dim + 3 * its strong bits),
// as round((1 - cosine) * 2^22), 0 .. 2^23. A code is nearest to itself (0, and only equal codes are at
// 0), which the raw distance does not promise when every code shares one sign.
class BqLinkDistance {
 public:
  explicit BqLinkDistance(std::uint64_t dim = 0);
  std::uint32_t operator()(std::uint32_t raw, std::uint32_t strong_a, std::uint32_t strong_b) const noexcept {
    const double cosine = (four_dim_ - raw) * inv_length_[strong_a] * inv_length_[strong_b];
    return static_cast<std::uint32_t>(std::max(0.0, (1.0 - cosine) * 4194304.0 + 0.5));
  }

 private:
  double four_dim_ = 0.0;
  std::vector<double> inv_length_;  // 1 / sqrt(dim + 3 * s) for s = 0 .. dim
};
// The strong bits of a code's `strong` plane of `words` words.
using BqStrongCount = std::uint32_t (*)(const std::uint64_t* strong, std::size_t words) noexcept;

// Cheap distance: differing bits of both planes, 0 .. 2 * dim. Portable form, checked ranges.
std::uint32_t bq2_distance_cheap(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                                 std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                                 std::uint64_t dim);
// Processor forms of the cheap distance over unchecked ranges: any dimension (AVX-512F+VPOPCNTDQ),
// exactly 12 words per plane (dimension 768, same features), exactly 6 words (dimension 384, POPCNT).
std::uint32_t bq2_distance_cheap_avx512(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                        const std::uint64_t* pos_b, const std::uint64_t* strong_b,
                                        std::uint64_t dim) noexcept;
std::uint32_t bq2_distance_cheap_avx512_768(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                            const std::uint64_t* pos_b, const std::uint64_t* strong_b) noexcept;
std::uint32_t bq2_distance_cheap_popcnt_384(const std::uint64_t* pos_a, const std::uint64_t* strong_a,
                                            const std::uint64_t* pos_b, const std::uint64_t* strong_b) noexcept;

// Distances from one query code to `count` stored codes: out[i] = distance(query, code nodes[i]).
// Prefetches all codes before scoring them; the inner loop of every beam search.
using BqBatchDistance = void (*)(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                                 const std::uint32_t* nodes, std::size_t count, std::uint32_t* out);
// One form of a distance over unchecked ranges.
using BqDistanceForm = std::uint32_t (*)(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                                         const std::uint64_t*, std::uint64_t) noexcept;

// The code distances an index of one dimension uses: the raw distance of two codes, the raw batch
// (descent, selection, re-scoring), the cheap batch (layer-0 navigation) and the strong-bit count that
// turns a raw distance into a link distance (neighbour choice).
struct BqKernels {
  BqDistanceForm raw = nullptr;
  BqBatchDistance raw_batch = nullptr;
  BqBatchDistance cheap_batch = nullptr;
  BqStrongCount strong_count = nullptr;
};

// The kernels of this process for `dim`: the tier vector::code_path() names, its fixed 384 and 768
// forms and its word-by-word forms for codes of at most 128 dimensions where they exist, and the
// POPCNT cheap form for 384 when vector::route_384_allowed().
BqKernels bq_kernels(std::uint64_t dim) noexcept;
// The kernels of one tier for `dim` (with or without the 384 route), for tests and benchmarks that
// compare forms; nullopt when this processor cannot run the tier (or the 384 route).
std::optional<BqKernels> bq_kernels_of(KernelPath path, std::uint64_t dim, bool route_384) noexcept;
// The general cheap form of one tier, nullptr when this processor cannot run it.
BqDistanceForm bq_cheap_form_of(KernelPath path) noexcept;

// The switches as the index's callers know them; defined with the processor detector.
namespace bq {
using vector::FORCE_NO_384_KERNEL;
using vector::FORCE_NO_AVX512;
}  // namespace bq

}  // namespace dazevizer::index
