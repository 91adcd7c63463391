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

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// The codes of all indexed vectors. `pos` and `strong` each hold count * words_per_plane words,
// code after code; code i belongs to node index i. Holds no vectors, ids or graph.
// Reads are thread-safe; push_from_vector needs exclusive access.
class Bq2Store {
 public:
  Bq2Store() : Bq2Store(0) {}
  explicit Bq2Store(std::uint64_t dim) : words_per_plane_(bq_words_per_plane(dim)) {}

  // Takes both planes over; count = pos.size() / words_per_plane (0 when words_per_plane is 0).
  // The two planes must have equal lengths (an invariant: the sidecar reader reads them alike).
  static Bq2Store from_raw(std::vector<std::uint64_t> pos, std::vector<std::uint64_t> strong,
                           std::uint64_t words_per_plane);

  void reserve(std::size_t codes);
  // Appends the code of `v` (length dim).
  void push_from_vector(std::span<const float> v);

  std::uint64_t words_per_plane() const noexcept { return words_per_plane_; }
  std::uint64_t count() const noexcept { return count_; }
  const std::vector<std::uint64_t>& pos() const noexcept { return pos_; }
  const std::vector<std::uint64_t>& strong() const noexcept { return strong_; }

  // The two word ranges of code i; i < count (checked).
  std::span<const std::uint64_t> pos_code(std::uint64_t i) const;
  std::span<const std::uint64_t> strong_code(std::uint64_t i) const;
  // Unchecked pointers for the inner loops; i < count.
  const std::uint64_t* pos_ptr(std::uint32_t i) const noexcept { return pos_.data() + i * words_per_plane_; }
  const std::uint64_t* strong_ptr(std::uint32_t i) const noexcept {
    return strong_.data() + i * words_per_plane_;
  }

 private:
  std::vector<std::uint64_t> pos_;
  std::vector<std::uint64_t> strong_;
  std::uint64_t words_per_plane_;
  std::uint64_t count_ = 0;
};

// Raw distance 4 * dim - sum(a_d * b_d): 0 .. 8 * dim, smaller is closer; a code's distance to
// itself is 3 * its weak dimensions. Each range must hold ceil(dim / 64) words (checked). The
// fastest allowed form is chosen once per process.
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

// The raw form bq2_distance_raw uses for a dimension (AVX-512 has fixed forms for 384 and 768),
// for callers that index stores directly.
using BqDistanceForm = std::uint32_t (*)(const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                                         const std::uint64_t*, std::uint64_t) noexcept;
BqDistanceForm bq_raw_form(std::uint64_t dim);

// The batch forms chosen once per process: the cheap distance for a dimension (the 768 form where it
// applies, the 384 form only when `path_384`), and the raw distance for a dimension.
BqBatchDistance bq_cheap_batch(std::uint64_t dim, bool path_384);
BqBatchDistance bq_raw_batch(std::uint64_t dim);

// AVX-512F and VPOPCNTDQ present and allowed by the AVX-512 switch.
bool bq_use_avx512_popcount();
// The 384-dimension layer-0 path: POPCNT present and the 384 switch off.
bool bq_use_384_path();

// Which forms run on this processor, for tests that compare them.
std::vector<BqDistanceForm> bq_raw_forms_available();
std::vector<BqDistanceForm> bq_cheap_forms_available();
// The fixed-width raw forms for this dimension (384 and 768 with AVX-512), possibly none.
std::vector<BqDistanceForm> bq_raw_fixed_forms_available(std::uint64_t dim);

}  // namespace dazevizer::index
