// The AVX-512 forms of the code distances (AVX-512F with VPOPCNTDQ). Each function carries its own
// target attribute so the library still runs on processors without them; the table in bq.cpp picks
// them only where the processor has the features.
// GCC 12 warns about the intrinsics' deliberately undefined pass-through operands once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

// Defined before the shared header is included, so the header's batch loop is compiled with this
// same target and can inline the AVX-512 forms below.
#define DAZEVIZER_BQ_TARGET __attribute__((target("avx512f,avx512vpopcntdq")))
#include "index/bq_forms.hpp"

namespace dazevizer::index {
namespace bq_forms {
namespace {

// Lane masks of one 8-word block starting at word `at`: lanes past the code are 0, the last word
// keeps only its valid bits. `valid` selects the lanes that exist.
struct Block {
  // Bit i is set for each lane i that holds a word of the code. Masked loads leave the other lanes
  // zero and do not fault on their memory.
  __mmask8 valid;
  __m512i k;
};

// Needs at < words, so n is at least 1 and the shift by n - 1 is defined. For dim 200, words is 4
// and last_mask keeps the low 8 bits. The block at 0 has n = 4 and valid = 0x0F: lanes 0 to 2 are
// all ones, lane 3 equals last_mask, and lanes 4 to 7 are zero.
DAZEVIZER_BQ_TARGET inline Block block_at(std::size_t at, std::size_t words, std::uint64_t last_mask) {
  const std::size_t n = std::min<std::size_t>(8, words - at);
  const __mmask8 valid = static_cast<__mmask8>((1u << n) - 1);
  __m512i k = _mm512_maskz_mov_epi64(valid, _mm512_set1_epi64(-1));
  // Only the block that reaches the last word narrows a lane; earlier blocks keep all eight lanes
  // full.
  if (at + n == words) {
    k = _mm512_mask_mov_epi64(k, static_cast<__mmask8>(1u << (n - 1)),
                              _mm512_set1_epi64(static_cast<long long>(last_mask)));
  }
  return {valid, k};
}

// Lane access through the vector extension: GCC folds the halves in registers, and the reduction
// intrinsic would trip its uninitialised-value warning.
DAZEVIZER_BQ_TARGET inline std::int64_t sum_lanes(__m512i v) {
  // Lanes read as signed 64-bit integers, so negative per-lane differences add up exactly.
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Both masks apply: lanes past the code load as zero, and bits past dim in the last word are
// cleared, so padding never reaches a popcount.
DAZEVIZER_BQ_TARGET inline __m512i load_masked(const std::uint64_t* p, const Block& blk) {
  return _mm512_and_si512(_mm512_maskz_loadu_epi64(blk.valid, p), blk.k);
}

// A dimension weighs 1 when neither code marks it strong, 2 when one does and 4 when both do. It
// counts plus when the pos bits agree and minus when they differ. The sum s lies in [-4*dim,
// 4*dim], so the result, 4*dim - s, lies in [0, 8*dim]. For one dimension, both strong gives 0 on
// agreement and 8 on disagreement; neither strong gives 3 or 5.
DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t raw_words(const std::uint64_t* pa,
                                                                          const std::uint64_t* sa,
                                                                          const std::uint64_t* pb,
                                                                          const std::uint64_t* sb,
                                                                          std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  const std::uint64_t last_mask = last_word_mask(dim);
  __m512i p1 = _mm512_setzero_si512(), n1 = p1, p2 = p1, n2 = p1, p4 = p1, n4 = p1;
  for (std::size_t at = 0; at < words; at += 8) {
    const Block blk = block_at(at, words, last_mask);
    const __m512i x = _mm512_xor_si512(load_masked(pa + at, blk), load_masked(pb + at, blk));
    const __m512i a = load_masked(sa + at, blk), c = load_masked(sb + at, blk);
    // The k term is needed because ~x also sets the padding bits and absent lanes, which would
    // otherwise count as agreeing dimensions.
    const __m512i same = blk.k & ~x;  // vector operators: the andnot intrinsic trips a GCC 12 warning
    const __m512i both = _mm512_and_si512(a, c), one = _mm512_xor_si512(a, c);
    // Likewise ~(a | c) is set outside the code. both and one need no mask, since a and c are
    // already masked.
    const __m512i none = blk.k & ~(a | c);
    p4 = _mm512_add_epi64(p4, _mm512_popcnt_epi64(_mm512_and_si512(both, same)));
    n4 = _mm512_add_epi64(n4, _mm512_popcnt_epi64(_mm512_and_si512(both, x)));
    p2 = _mm512_add_epi64(p2, _mm512_popcnt_epi64(_mm512_and_si512(one, same)));
    n2 = _mm512_add_epi64(n2, _mm512_popcnt_epi64(_mm512_and_si512(one, x)));
    p1 = _mm512_add_epi64(p1, _mm512_popcnt_epi64(_mm512_and_si512(none, same)));
    n1 = _mm512_add_epi64(n1, _mm512_popcnt_epi64(_mm512_and_si512(none, x)));
  }
  // Combine the six category vectors lane by lane first: one horizontal sum instead of six.
  const __m512i twos = p2 - n2, fours = p4 - n4;
  // The weights are applied by addition: twos + twos doubles, and the four-term sum quadruples.
  const __m512i signed_sum = (p1 - n1) + (twos + twos) + ((fours + fours) + (fours + fours));
  const std::int64_t s = sum_lanes(signed_sum);
  // Both casts wrap modulo 2^32 and the subtraction wraps back, so a negative s still gives the
  // right value. For dim 1 and s = -4, the result is 8.
  return static_cast<std::uint32_t>(4 * dim) - static_cast<std::uint32_t>(s);
}

// The raw distance over exactly W full words per plane (dimensions 384 and 768): no loop left at run
// time, no partial last word, one horizontal sum.
template <std::size_t W>
DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t raw_fixed(const std::uint64_t* pa,
                                                                          const std::uint64_t* sa,
                                                                          const std::uint64_t* pb,
                                                                          const std::uint64_t* sb,
                                                                          std::uint64_t) noexcept {
  // dim is ignored; W fixes the length, so the loop's trip count is a constant.
  __m512i acc = _mm512_setzero_si512();
  for (std::size_t at = 0; at < W; at += 8) {
    // W = 6 gives one block with valid 0x3F. W = 12 gives a full block at 0 and one with valid
    // 0x0F at 8. Every loaded word is full, so no last-word mask is needed.
    const auto valid = static_cast<__mmask8>((1u << std::min<std::size_t>(8, W - at)) - 1);
    const __m512i k = _mm512_maskz_mov_epi64(valid, _mm512_set1_epi64(-1));
    const __m512i x = _mm512_maskz_loadu_epi64(valid, pa + at) ^ _mm512_maskz_loadu_epi64(valid, pb + at);
    const __m512i a = _mm512_maskz_loadu_epi64(valid, sa + at), c = _mm512_maskz_loadu_epi64(valid, sb + at);
    // k is still needed for none, since ~(a | c) sets the lanes the masked loads zeroed.
    const __m512i same = k & ~x, both = a & c, one = a ^ c, none = k & ~(a | c);
    const __m512i ones = _mm512_popcnt_epi64(none & same) - _mm512_popcnt_epi64(none & x);
    const __m512i twos = _mm512_popcnt_epi64(one & same) - _mm512_popcnt_epi64(one & x);
    const __m512i fours = _mm512_popcnt_epi64(both & same) - _mm512_popcnt_epi64(both & x);
    // All three categories fold into one accumulator per block.
    acc += ones + (twos + twos) + ((fours + fours) + (fours + fours));
  }
  // 4 * 64 * W stands for 4 * dim when dim is 64 * W (384 for W = 6). The same wrapping
  // subtraction as in raw_words applies.
  return static_cast<std::uint32_t>(4 * 64 * W) - static_cast<std::uint32_t>(sum_lanes(acc));
}

// Plain Hamming count over both planes: the bits where the pos words differ plus those where the
// strong words differ. Lanes past the code load as zero, but the last word is counted whole,
// without last_word_mask, as in the portable form.
DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t cheap_words(const std::uint64_t* pa,
                                                                            const std::uint64_t* sa,
                                                                            const std::uint64_t* pb,
                                                                            const std::uint64_t* sb,
                                                                            std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  __m512i acc = _mm512_setzero_si512();
  for (std::size_t at = 0; at < words; at += 8) {
    const __mmask8 valid = static_cast<__mmask8>((1u << std::min<std::size_t>(8, words - at)) - 1);
    const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(valid, pa + at), _mm512_maskz_loadu_epi64(valid, pb + at));
    const __m512i y = _mm512_xor_si512(_mm512_maskz_loadu_epi64(valid, sa + at), _mm512_maskz_loadu_epi64(valid, sb + at));
    acc = _mm512_add_epi64(acc, _mm512_add_epi64(_mm512_popcnt_epi64(x), _mm512_popcnt_epi64(y)));
  }
  return static_cast<std::uint32_t>(sum_lanes(acc));
}

// Twelve words per plane: eight in one full step, four in one masked step.
DAZEVIZER_BQ_TARGET [[gnu::always_inline]] inline std::uint32_t cheap_768(const std::uint64_t* pa,
                                                                          const std::uint64_t* sa,
                                                                          const std::uint64_t* pb,
                                                                          const std::uint64_t* sb,
                                                                          std::uint64_t = 768) noexcept {
  // The dim parameter is unused. Its default lets bq2_distance_cheap_avx512_768 call with four
  // arguments, while batch_of passes five. The mask loads only words 8 to 11 of each plane, so
  // nothing past word 11 is read.
  constexpr __mmask8 kLow4 = 0x0f;
  // Words 0 to 7 load whole, with no mask.
  const __m512i x8 = _mm512_xor_si512(_mm512_loadu_si512(pa), _mm512_loadu_si512(pb));
  const __m512i y8 = _mm512_xor_si512(_mm512_loadu_si512(sa), _mm512_loadu_si512(sb));
  const __m512i x4 = _mm512_xor_si512(_mm512_maskz_loadu_epi64(kLow4, pa + 8), _mm512_maskz_loadu_epi64(kLow4, pb + 8));
  const __m512i y4 = _mm512_xor_si512(_mm512_maskz_loadu_epi64(kLow4, sa + 8), _mm512_maskz_loadu_epi64(kLow4, sb + 8));
  const __m512i acc = _mm512_add_epi64(_mm512_add_epi64(_mm512_popcnt_epi64(x8), _mm512_popcnt_epi64(y8)),
                                       _mm512_add_epi64(_mm512_popcnt_epi64(x4), _mm512_popcnt_epi64(y4)));
  return static_cast<std::uint32_t>(sum_lanes(acc));
}

}  // namespace

// Out-of-line entries for the fixed dimensions, declared in bq_forms.hpp; dim is passed through
// and ignored by raw_fixed.
DAZEVIZER_BQ_TARGET std::uint32_t raw_avx512_384(const std::uint64_t* pa, const std::uint64_t* sa,
                                                 const std::uint64_t* pb, const std::uint64_t* sb,
                                                 std::uint64_t dim) noexcept {
  return raw_fixed<6>(pa, sa, pb, sb, dim);
}

DAZEVIZER_BQ_TARGET std::uint32_t raw_avx512_768(const std::uint64_t* pa, const std::uint64_t* sa,
                                                 const std::uint64_t* pb, const std::uint64_t* sb,
                                                 std::uint64_t dim) noexcept {
  return raw_fixed<12>(pa, sa, pb, sb, dim);
}

// The batch form for any dimension. batch_of shares this file's target, so raw_words inlines into
// its loop.
void raw_batch_avx512(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim, const std::uint32_t* nodes,
                      std::size_t count, std::uint32_t* out) {
  batch_of<&raw_words>(query, store, dim, nodes, count, out);
}

void raw_batch_avx512_384(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                          const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&raw_fixed<6>>(query, store, dim, nodes, count, out);
}

void raw_batch_avx512_768(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                          const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&raw_fixed<12>>(query, store, dim, nodes, count, out);
}

void cheap_batch_avx512(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                        const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&cheap_words>(query, store, dim, nodes, count, out);
}

// dim reaches cheap_768, which ignores it.
void cheap_batch_avx512_768(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                            const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&cheap_768>(query, store, dim, nodes, count, out);
}

}  // namespace bq_forms

// The single-pair entry outside bq_forms; it returns what the general batch form gives for one
// code.
DAZEVIZER_BQ_TARGET std::uint32_t bq2_distance_raw_avx512(const std::uint64_t* pa, const std::uint64_t* sa,
                                                          const std::uint64_t* pb, const std::uint64_t* sb,
                                                          std::uint64_t dim) noexcept {
  return bq_forms::raw_words(pa, sa, pb, sb, dim);
}

DAZEVIZER_BQ_TARGET std::uint32_t bq2_distance_cheap_avx512(const std::uint64_t* pa, const std::uint64_t* sa,
                                                            const std::uint64_t* pb, const std::uint64_t* sb,
                                                            std::uint64_t dim) noexcept {
  return bq_forms::cheap_words(pa, sa, pb, sb, dim);
}

DAZEVIZER_BQ_TARGET std::uint32_t bq2_distance_cheap_avx512_768(const std::uint64_t* pa, const std::uint64_t* sa,
                                                                const std::uint64_t* pb,
                                                                const std::uint64_t* sb) noexcept {
  return bq_forms::cheap_768(pa, sa, pb, sb);
}

}  // namespace dazevizer::index
