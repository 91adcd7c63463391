// The AVX2 and POPCNT forms of the code distances. Each function carries its own target attribute so
// the library still runs on processors without them; the table in bq.cpp picks them only where the
// processor has the features.
#include <immintrin.h>

// The target of the AVX2 forms here; the POPCNT-only forms use DAZEVIZER_POPCNT below.
#define DAZEVIZER_BQ_TARGET __attribute__((target("avx2,popcnt")))
#include "index/bq_forms.hpp"

namespace dazevizer::index {
namespace bq_forms {
namespace {

// Population count of each 64-bit lane with the 16-entry nibble table.
DAZEVIZER_BQ_TARGET inline __m256i popcount_lanes(__m256i v) {
  // Bit counts of the nibbles 0..15, repeated for both 128-bit halves because the byte shuffle
  // looks up within each half.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low_nibbles);
  // The 16-bit shift moves bits across byte boundaries, but the mask keeps only each byte's own
  // high nibble.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
  // Each byte now holds 0..8; summing absolute differences against zero adds the eight bytes of
  // every 64-bit lane, giving each lane's count 0..64.
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

DAZEVIZER_BQ_TARGET inline __m256i load_masked(const std::uint64_t* p, __m256i k) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k);
}

DAZEVIZER_BQ_TARGET inline std::int64_t sum_lanes(__m256i v) {
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t raw_words(const std::uint64_t* pa,
                                                                          const std::uint64_t* sa,
                                                                          const std::uint64_t* pb,
                                                                          const std::uint64_t* sb,
                                                                          std::uint64_t dim) noexcept {
  // The six counters split the dimensions by how many of the pair are strong (both, one, none,
  // i.e. products of magnitude 4, 2, 1) and by whether the signs agree (p) or differ (n); these
  // are the terms of sum(a_d * b_d).
  const std::size_t words = words_for(dim);
  // Whole blocks of four words go through the vector loop and the rest through add_word: dim 384
  // has 6 words, one block and two tail words; dim 768 has 12, three blocks and no tail.
  const std::size_t blocks = words / 4;
  __m256i p1 = _mm256_setzero_si256(), n1 = p1, p2 = p1, n2 = p1, p4 = p1, n4 = p1;
  const __m256i ones = _mm256_set1_epi64x(-1);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = 4 * b;
    __m256i k = ones;
    // Only a block ending at the last word masks its fourth lane; otherwise the last word lies in
    // the tail, which masks it there.
    if (at + 4 == words) {
      k = _mm256_setr_epi64x(-1, -1, -1, static_cast<long long>(last_word_mask(dim)));
    }
    const __m256i x = _mm256_xor_si256(load_masked(pa + at, k), load_masked(pb + at, k));
    const __m256i a = load_masked(sa + at, k), c = load_masked(sb + at, k);
    const __m256i same = _mm256_andnot_si256(x, k);
    const __m256i both = _mm256_and_si256(a, c), one = _mm256_xor_si256(a, c);
    // none is built against all ones, so bits above dim are set in it; they still drop out because
    // same is limited to k and x is 0 there, both sign words having been masked.
    const __m256i none = _mm256_andnot_si256(_mm256_or_si256(a, c), ones);
    p4 = _mm256_add_epi64(p4, popcount_lanes(_mm256_and_si256(both, same)));
    n4 = _mm256_add_epi64(n4, popcount_lanes(_mm256_and_si256(both, x)));
    p2 = _mm256_add_epi64(p2, popcount_lanes(_mm256_and_si256(one, same)));
    n2 = _mm256_add_epi64(n2, popcount_lanes(_mm256_and_si256(one, x)));
    p1 = _mm256_add_epi64(p1, popcount_lanes(_mm256_and_si256(none, same)));
    n1 = _mm256_add_epi64(n1, popcount_lanes(_mm256_and_si256(none, x)));
  }
  // Lanes are summed once, after the loop; the tail then adds to these totals.
  RawCounts c{sum_lanes(p1), sum_lanes(n1), sum_lanes(p2), sum_lanes(n2), sum_lanes(p4), sum_lanes(n4)};
  for (std::size_t i = 4 * blocks; i < words; ++i) {
    const std::uint64_t k = i + 1 == words ? last_word_mask(dim) : ~std::uint64_t{0};
    c.add_word(pa[i], sa[i], pb[i], sb[i], k);
  }
  return c.distance(dim);
}

DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t cheap_words(const std::uint64_t* pa,
                                                                            const std::uint64_t* sa,
                                                                            const std::uint64_t* pb,
                                                                            const std::uint64_t* sb,
                                                                            std::uint64_t dim) noexcept {
  // No mask: this relies on the rule that bits at or above dim are 0 in both codes. Differing pos
  // bits plus differing strong bits, e.g. 3 + 1 = 4, within 0 .. 2 * dim.
  std::uint64_t h = 0;
  for (std::size_t i = 0, words = words_for(dim); i < words; ++i) {
    h += static_cast<std::uint64_t>(__builtin_popcountll(pa[i] ^ pb[i])) +
         static_cast<std::uint64_t>(__builtin_popcountll(sa[i] ^ sb[i]));
  }
  return static_cast<std::uint32_t>(h);
}

// The 384 route needs POPCNT only, so its forms carry no AVX2 target.
#define DAZEVIZER_POPCNT __attribute__((target("popcnt")))

// Six words per plane is exactly dimension 384, so no dim or mask is taken.
DAZEVIZER_POPCNT [[gnu::always_inline]] inline std::uint32_t cheap_384(const std::uint64_t* pa, const std::uint64_t* sa,
                                                                       const std::uint64_t* pb,
                                                                       const std::uint64_t* sb) noexcept {
  std::uint64_t h = 0;
  for (int i = 0; i < 6; ++i) {
    h += static_cast<std::uint64_t>(__builtin_popcountll(pa[i] ^ pb[i])) +
         static_cast<std::uint64_t>(__builtin_popcountll(sa[i] ^ sb[i]));
  }
  return static_cast<std::uint32_t>(h);
}

}  // namespace

// POPCNT only, so bq.cpp's table uses it for the AVX-512 tier as well; the caller gives the
// plane's word count.
DAZEVIZER_POPCNT std::uint32_t strong_count_popcnt(const std::uint64_t* strong, std::size_t words) noexcept {
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < words; ++w) count += static_cast<std::uint64_t>(__builtin_popcountll(strong[w]));
  return static_cast<std::uint32_t>(count);
}

DAZEVIZER_BQ_TARGET std::uint32_t cheap_popcnt(const std::uint64_t* pa, const std::uint64_t* sa,
                                               const std::uint64_t* pb, const std::uint64_t* sb,
                                               std::uint64_t dim) noexcept {
  return cheap_words(pa, sa, pb, sb, dim);
}

// Used by the AVX2 tier and, for codes of at most two words, by the AVX-512 tier.
void raw_batch_avx2(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim, const std::uint32_t* nodes,
                    std::size_t count, std::uint32_t* out) {
  batch_of<&raw_words>(query, store, dim, nodes, count, out);
}

void cheap_batch_popcnt(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                        const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&cheap_words>(query, store, dim, nodes, count, out);
}

// dim is ignored; the query's strong plane sits at word 48 of its block, while a stored code's
// sits 6 words after its pos plane.
DAZEVIZER_POPCNT void cheap_batch_popcnt_384(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t,
                                             const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i) store.prefetch(nodes[i]);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = cheap_384(query.pos(), query.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]));
  }
}

}  // namespace bq_forms

// Also the AVX-512 tier's raw form for codes of at most two words.
DAZEVIZER_BQ_TARGET std::uint32_t bq2_distance_raw_avx2(const std::uint64_t* pa, const std::uint64_t* sa,
                                                        const std::uint64_t* pb, const std::uint64_t* sb,
                                                        std::uint64_t dim) noexcept {
  return bq_forms::raw_words(pa, sa, pb, sb, dim);
}

// The pairwise 384 form, on the same POPCNT target as the batch.
DAZEVIZER_POPCNT std::uint32_t bq2_distance_cheap_popcnt_384(const std::uint64_t* pa, const std::uint64_t* sa,
                                                             const std::uint64_t* pb, const std::uint64_t* sb) noexcept {
  return bq_forms::cheap_384(pa, sa, pb, sb);
}

}  // namespace dazevizer::index
