#include "index/bq.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "error.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer::index {
namespace {

// The mask of the last word: all ones, or the low dim % 64 bits when the word is partial.
std::uint64_t last_word_mask(std::uint64_t dim) noexcept {
  const std::uint64_t rem = dim % 64;
  return rem == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << rem) - 1;
}

// Per-category popcounts of the raw distance, combined once at the end.
struct RawCounts {
  std::int64_t p1 = 0, n1 = 0, p2 = 0, n2 = 0, p4 = 0, n4 = 0;

  void add_word(std::uint64_t pa, std::uint64_t sa, std::uint64_t pb, std::uint64_t sb, std::uint64_t k) noexcept {
    const std::uint64_t x = (pa ^ pb) & k;
    const std::uint64_t same = ~x & k;
    sa &= k;
    sb &= k;
    const std::uint64_t both = sa & sb, one = sa ^ sb, none = ~(sa | sb);
    p4 += std::popcount(both & same);
    n4 += std::popcount(both & x);
    p2 += std::popcount(one & same);
    n2 += std::popcount(one & x);
    p1 += std::popcount(none & same);
    n1 += std::popcount(none & x);
  }

  std::uint32_t distance(std::uint64_t dim) const noexcept {
    const std::int64_t s = (p1 - n1) + 2 * (p2 - n2) + 4 * (p4 - n4);
    return static_cast<std::uint32_t>(4 * dim) - static_cast<std::uint32_t>(s);
  }
};

std::size_t words_for(std::uint64_t dim) noexcept { return static_cast<std::size_t>((dim + 63) / 64); }

}  // namespace

bool bq_use_avx512_popcount() {
  static const bool use = !bq::FORCE_NO_AVX512.get() && vector::cpu_features().avx512f &&
                          vector::cpu_features().avx512_vpopcntdq;
  return use;
}

bool bq_use_384_path() {
  static const bool use = !bq::FORCE_NO_384_KERNEL.get() && vector::cpu_features().popcnt;
  return use;
}

std::size_t bq_words_per_plane(std::uint64_t dim) noexcept { return dim == 0 ? 1 : words_for(dim); }

void bq_encode(std::span<const float> v, std::uint64_t* pos, std::uint64_t* strong, std::size_t words) noexcept {
  float sum = 0.0f;
  for (const float x : v) sum += std::fabs(x);
  const float mean = sum / static_cast<float>(v.size());
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t p = 0, s = 0;
    const std::size_t base = 64 * w;
    const std::size_t end = std::min(v.size(), base + 64);
    for (std::size_t d = base; d < end; ++d) {
      const float x = v[d];
      p |= static_cast<std::uint64_t>(x > 0.0f) << (d - base);
      s |= static_cast<std::uint64_t>(std::fabs(x) > mean) << (d - base);
    }
    pos[w] = p;
    strong[w] = s;
  }
}

Bq2QueryCode Bq2QueryCode::from_vector(std::span<const float> v) {
  const std::size_t words = bq_words_per_plane(v.size());
  DAZEVIZER_INVARIANT(words <= kBqMaxWordsPerPlane, "BQ 查询编码超过 48 字");
  Bq2QueryCode q;
  bq_encode(v, q.pos(), q.strong(), words);
  return q;
}

Bq2QueryCode Bq2QueryCode::from_code(const std::uint64_t* pos, const std::uint64_t* strong, std::size_t words) {
  DAZEVIZER_INVARIANT(words <= kBqMaxWordsPerPlane, "BQ 查询编码超过 48 字");
  Bq2QueryCode q;
  std::copy_n(pos, words, q.pos());
  std::copy_n(strong, words, q.strong());
  return q;
}

Bq2Store Bq2Store::from_raw(std::vector<std::uint64_t> pos, std::vector<std::uint64_t> strong,
                            std::uint64_t words_per_plane) {
  DAZEVIZER_INVARIANT(pos.size() == strong.size(), "pos/strong 长度必须一致");
  Bq2Store store;
  store.count_ = words_per_plane == 0 ? 0 : pos.size() / words_per_plane;
  store.pos_ = std::move(pos);
  store.strong_ = std::move(strong);
  store.words_per_plane_ = words_per_plane;
  return store;
}

void Bq2Store::reserve(std::size_t codes) {
  pos_.reserve(codes * words_per_plane_);
  strong_.reserve(codes * words_per_plane_);
}

void Bq2Store::push_from_vector(std::span<const float> v) {
  const std::size_t at = pos_.size();
  pos_.resize(at + words_per_plane_);
  strong_.resize(at + words_per_plane_);
  bq_encode(v, pos_.data() + at, strong_.data() + at, words_per_plane_);
  ++count_;
}

std::span<const std::uint64_t> Bq2Store::pos_code(std::uint64_t i) const {
  DAZEVIZER_INVARIANT(i < count_, "BQ 编码下标越界");
  return std::span(pos_).subspan(i * words_per_plane_, words_per_plane_);
}

std::span<const std::uint64_t> Bq2Store::strong_code(std::uint64_t i) const {
  DAZEVIZER_INVARIANT(i < count_, "BQ 编码下标越界");
  return std::span(strong_).subspan(i * words_per_plane_, words_per_plane_);
}

// ---- raw distance ----------------------------------------------------------------------------

std::uint32_t bq2_distance_raw_portable(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                                        const std::uint64_t* sb, std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  RawCounts c;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t k = i + 1 == words ? last_word_mask(dim) : ~std::uint64_t{0};
    c.add_word(pa[i], sa[i], pb[i], sb[i], k);
  }
  return c.distance(dim);
}

namespace {

// Population count of each 64-bit lane with the 16-entry nibble table.
__attribute__((target("avx2"))) inline __m256i popcount_lanes_avx2(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low_nibbles);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline __m256i load_masked_avx2(const std::uint64_t* p, __m256i k) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k);
}

__attribute__((target("avx2"))) inline std::int64_t sum_lanes_avx2(__m256i v) {
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

__attribute__((target("avx2"))) std::uint32_t bq2_distance_raw_avx2(const std::uint64_t* pa, const std::uint64_t* sa,
                                                                    const std::uint64_t* pb, const std::uint64_t* sb,
                                                                    std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  const std::size_t blocks = words / 4;
  __m256i p1 = _mm256_setzero_si256(), n1 = p1, p2 = p1, n2 = p1, p4 = p1, n4 = p1;
  const __m256i ones = _mm256_set1_epi64x(-1);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = 4 * b;
    __m256i k = ones;
    if (at + 4 == words) {
      k = _mm256_setr_epi64x(-1, -1, -1, static_cast<long long>(last_word_mask(dim)));
    }
    const __m256i x = _mm256_xor_si256(load_masked_avx2(pa + at, k), load_masked_avx2(pb + at, k));
    const __m256i a = load_masked_avx2(sa + at, k), c = load_masked_avx2(sb + at, k);
    const __m256i same = _mm256_andnot_si256(x, k);
    const __m256i both = _mm256_and_si256(a, c), one = _mm256_xor_si256(a, c);
    const __m256i none = _mm256_andnot_si256(_mm256_or_si256(a, c), ones);
    p4 = _mm256_add_epi64(p4, popcount_lanes_avx2(_mm256_and_si256(both, same)));
    n4 = _mm256_add_epi64(n4, popcount_lanes_avx2(_mm256_and_si256(both, x)));
    p2 = _mm256_add_epi64(p2, popcount_lanes_avx2(_mm256_and_si256(one, same)));
    n2 = _mm256_add_epi64(n2, popcount_lanes_avx2(_mm256_and_si256(one, x)));
    p1 = _mm256_add_epi64(p1, popcount_lanes_avx2(_mm256_and_si256(none, same)));
    n1 = _mm256_add_epi64(n1, popcount_lanes_avx2(_mm256_and_si256(none, x)));
  }
  RawCounts c{sum_lanes_avx2(p1), sum_lanes_avx2(n1), sum_lanes_avx2(p2),
              sum_lanes_avx2(n2), sum_lanes_avx2(p4), sum_lanes_avx2(n4)};
  for (std::size_t i = 4 * blocks; i < words; ++i) {
    const std::uint64_t k = i + 1 == words ? last_word_mask(dim) : ~std::uint64_t{0};
    c.add_word(pa[i], sa[i], pb[i], sb[i], k);
  }
  return c.distance(dim);
}

namespace {

// Lane masks of one 8-word block starting at word `at`: lanes past the code are 0, the last word
// keeps only its valid bits. `valid` selects the lanes that exist.
struct Avx512Block {
  __mmask8 valid;
  __m512i k;
};

__attribute__((target("avx512f"))) inline Avx512Block avx512_block(std::size_t at, std::size_t words,
                                                                    std::uint64_t last_mask) {
  const std::size_t n = std::min<std::size_t>(8, words - at);
  const __mmask8 valid = static_cast<__mmask8>((1u << n) - 1);
  __m512i k = _mm512_maskz_mov_epi64(valid, _mm512_set1_epi64(-1));
  if (at + n == words) {
    k = _mm512_mask_mov_epi64(k, static_cast<__mmask8>(1u << (n - 1)),
                              _mm512_set1_epi64(static_cast<long long>(last_mask)));
  }
  return {valid, k};
}

// Lane access through the vector extension: GCC folds the halves in registers, and the reduction
// intrinsic would trip its uninitialised-value warning.
__attribute__((target("avx512f"))) inline std::int64_t sum_lanes_avx512(__m512i v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

__attribute__((target("avx512f"))) inline __m512i load_masked_avx512(const std::uint64_t* p, const Avx512Block& blk) {
  return _mm512_and_si512(_mm512_maskz_loadu_epi64(blk.valid, p), blk.k);
}

}  // namespace

__attribute__((target("avx512f,avx512vpopcntdq"))) std::uint32_t bq2_distance_raw_avx512(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb,
    std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  const std::uint64_t last_mask = last_word_mask(dim);
  __m512i p1 = _mm512_setzero_si512(), n1 = p1, p2 = p1, n2 = p1, p4 = p1, n4 = p1;
  for (std::size_t at = 0; at < words; at += 8) {
    const Avx512Block blk = avx512_block(at, words, last_mask);
    const __m512i x = _mm512_xor_si512(load_masked_avx512(pa + at, blk), load_masked_avx512(pb + at, blk));
    const __m512i a = load_masked_avx512(sa + at, blk), c = load_masked_avx512(sb + at, blk);
    const __m512i same = blk.k & ~x;  // vector operators: the andnot intrinsic trips a GCC 12 warning
    const __m512i both = _mm512_and_si512(a, c), one = _mm512_xor_si512(a, c);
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
  const __m512i signed_sum = (p1 - n1) + (twos + twos) + ((fours + fours) + (fours + fours));
  const std::int64_t s = sum_lanes_avx512(signed_sum);
  return static_cast<std::uint32_t>(4 * dim) - static_cast<std::uint32_t>(s);
}

namespace {

using RawForm = BqDistanceForm;

// The raw distance over exactly W full words per plane (dimensions 384 and 768): no loop left at run
// time, no partial last word, one horizontal sum.
template <std::size_t W>
__attribute__((target("avx512f,avx512vpopcntdq"))) std::uint32_t raw_fixed_avx512(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb,
    std::uint64_t) noexcept {
  __m512i acc = _mm512_setzero_si512();
  for (std::size_t at = 0; at < W; at += 8) {
    const auto valid = static_cast<__mmask8>((1u << std::min<std::size_t>(8, W - at)) - 1);
    const __m512i k = _mm512_maskz_mov_epi64(valid, _mm512_set1_epi64(-1));
    const __m512i x = _mm512_maskz_loadu_epi64(valid, pa + at) ^ _mm512_maskz_loadu_epi64(valid, pb + at);
    const __m512i a = _mm512_maskz_loadu_epi64(valid, sa + at), c = _mm512_maskz_loadu_epi64(valid, sb + at);
    const __m512i same = k & ~x, both = a & c, one = a ^ c, none = k & ~(a | c);
    const __m512i ones = _mm512_popcnt_epi64(none & same) - _mm512_popcnt_epi64(none & x);
    const __m512i twos = _mm512_popcnt_epi64(one & same) - _mm512_popcnt_epi64(one & x);
    const __m512i fours = _mm512_popcnt_epi64(both & same) - _mm512_popcnt_epi64(both & x);
    acc += ones + (twos + twos) + ((fours + fours) + (fours + fours));
  }
  return static_cast<std::uint32_t>(4 * 64 * W) - static_cast<std::uint32_t>(sum_lanes_avx512(acc));
}

RawForm generic_raw_form() {
  static const RawForm form = [] {
    if (bq_use_avx512_popcount()) return &bq2_distance_raw_avx512;
    if (vector::cpu_features().avx2) return &bq2_distance_raw_avx2;
    return &bq2_distance_raw_portable;
  }();
  return form;
}

}  // namespace

BqDistanceForm bq_raw_form(std::uint64_t dim) {
  if (bq_use_avx512_popcount() && dim == 384) return &raw_fixed_avx512<6>;
  if (bq_use_avx512_popcount() && dim == 768) return &raw_fixed_avx512<12>;
  return generic_raw_form();
}

namespace {

// Calls a form after checking that every range holds the words the dimension needs.
std::uint32_t checked(BqDistanceForm form, std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                      std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b, std::uint64_t dim) {
  const std::size_t words = words_for(dim);
  for (const auto range : {pos_a, strong_a, pos_b, strong_b}) {
    DAZEVIZER_INVARIANT(range.size() >= words, "BQ 编码长度不足");
  }
  return form(pos_a.data(), strong_a.data(), pos_b.data(), strong_b.data(), dim);
}

}  // namespace

std::uint32_t bq2_distance_raw(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                               std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                               std::uint64_t dim) {
  return checked(bq_raw_form(dim), pos_a, strong_a, pos_b, strong_b, dim);
}

// ---- cheap distance --------------------------------------------------------------------------

namespace {

std::uint32_t cheap_portable(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                             const std::uint64_t* sb, std::uint64_t dim) noexcept {
  std::uint32_t h = 0;
  for (std::size_t i = 0, words = words_for(dim); i < words; ++i) {
    h += std::popcount(pa[i] ^ pb[i]) + std::popcount(sa[i] ^ sb[i]);
  }
  return h;
}

}  // namespace

std::uint32_t bq2_distance_cheap(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                                 std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                                 std::uint64_t dim) {
  return checked(&cheap_portable, pos_a, strong_a, pos_b, strong_b, dim);
}

__attribute__((target("avx512f,avx512vpopcntdq"))) std::uint32_t bq2_distance_cheap_avx512(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb,
    std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  __m512i acc = _mm512_setzero_si512();
  for (std::size_t at = 0; at < words; at += 8) {
    const __mmask8 valid = static_cast<__mmask8>((1u << std::min<std::size_t>(8, words - at)) - 1);
    const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi64(valid, pa + at), _mm512_maskz_loadu_epi64(valid, pb + at));
    const __m512i y = _mm512_xor_si512(_mm512_maskz_loadu_epi64(valid, sa + at), _mm512_maskz_loadu_epi64(valid, sb + at));
    acc = _mm512_add_epi64(acc, _mm512_add_epi64(_mm512_popcnt_epi64(x), _mm512_popcnt_epi64(y)));
  }
  return static_cast<std::uint32_t>(sum_lanes_avx512(acc));
}

namespace {

__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline std::uint32_t cheap_768_inline(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb) noexcept {
  constexpr __mmask8 kLow4 = 0x0f;
  const __m512i x8 = _mm512_xor_si512(_mm512_loadu_si512(pa), _mm512_loadu_si512(pb));
  const __m512i y8 = _mm512_xor_si512(_mm512_loadu_si512(sa), _mm512_loadu_si512(sb));
  const __m512i x4 = _mm512_xor_si512(_mm512_maskz_loadu_epi64(kLow4, pa + 8), _mm512_maskz_loadu_epi64(kLow4, pb + 8));
  const __m512i y4 = _mm512_xor_si512(_mm512_maskz_loadu_epi64(kLow4, sa + 8), _mm512_maskz_loadu_epi64(kLow4, sb + 8));
  const __m512i acc = _mm512_add_epi64(_mm512_add_epi64(_mm512_popcnt_epi64(x8), _mm512_popcnt_epi64(y8)),
                                       _mm512_add_epi64(_mm512_popcnt_epi64(x4), _mm512_popcnt_epi64(y4)));
  return static_cast<std::uint32_t>(sum_lanes_avx512(acc));
}

__attribute__((target("popcnt"), always_inline)) inline std::uint32_t cheap_384_inline(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb) noexcept {
  std::uint64_t h = 0;
  for (int i = 0; i < 6; ++i) {
    h += static_cast<std::uint64_t>(__builtin_popcountll(pa[i] ^ pb[i])) +
         static_cast<std::uint64_t>(__builtin_popcountll(sa[i] ^ sb[i]));
  }
  return static_cast<std::uint32_t>(h);
}

}  // namespace

__attribute__((target("avx512f,avx512vpopcntdq"))) std::uint32_t bq2_distance_cheap_avx512_768(
    const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb, const std::uint64_t* sb) noexcept {
  return cheap_768_inline(pa, sa, pb, sb);
}

__attribute__((target("popcnt"))) std::uint32_t bq2_distance_cheap_popcnt_384(const std::uint64_t* pa,
                                                                              const std::uint64_t* sa,
                                                                              const std::uint64_t* pb,
                                                                              const std::uint64_t* sb) noexcept {
  return cheap_384_inline(pa, sa, pb, sb);
}

// ---- batch forms -----------------------------------------------------------------------------

namespace {

// Brings the first cache line of each plane of a code in, and the second one when the code spans it.
inline void prefetch_code(const Bq2Store& store, std::uint32_t node) {
  const std::uint64_t* p = store.pos_ptr(node);
  const std::uint64_t* s = store.strong_ptr(node);
  const std::size_t bytes = store.words_per_plane() * 8;
  __builtin_prefetch(p);
  __builtin_prefetch(s);
  if (bytes > 64 || (reinterpret_cast<std::uintptr_t>(p) % 64) + bytes > 64) {
    __builtin_prefetch(reinterpret_cast<const char*>(p) + bytes - 1);
    __builtin_prefetch(reinterpret_cast<const char*>(s) + bytes - 1);
  }
}

inline void prefetch_all(const Bq2Store& store, const std::uint32_t* nodes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) prefetch_code(store, nodes[i]);
}

void cheap_batch_portable(const Bq2QueryCode& q, const Bq2Store& store, std::uint64_t dim,
                          const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  prefetch_all(store, nodes, count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = cheap_portable(q.pos(), q.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]), dim);
  }
}

__attribute__((target("popcnt"))) void cheap_batch_384(const Bq2QueryCode& q, const Bq2Store& store, std::uint64_t,
                                                       const std::uint32_t* nodes, std::size_t count,
                                                       std::uint32_t* out) {
  prefetch_all(store, nodes, count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = cheap_384_inline(q.pos(), q.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]));
  }
}

__attribute__((target("avx512f,avx512vpopcntdq"))) void cheap_batch_768(const Bq2QueryCode& q,
                                                                        const Bq2Store& store, std::uint64_t,
                                                                        const std::uint32_t* nodes,
                                                                        std::size_t count, std::uint32_t* out) {
  prefetch_all(store, nodes, count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = cheap_768_inline(q.pos(), q.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]));
  }
}

template <RawForm kForm>
void batch_of(const Bq2QueryCode& q, const Bq2Store& store, std::uint64_t dim, const std::uint32_t* nodes,
              std::size_t count, std::uint32_t* out) {
  prefetch_all(store, nodes, count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = kForm(q.pos(), q.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]), dim);
  }
}

}  // namespace

BqBatchDistance bq_cheap_batch(std::uint64_t dim, bool path_384) {
  if (path_384 && dim == 384) return &cheap_batch_384;
  if (bq_use_avx512_popcount()) return dim == 768 ? &cheap_batch_768 : &batch_of<&bq2_distance_cheap_avx512>;
  return &cheap_batch_portable;
}

BqBatchDistance bq_raw_batch(std::uint64_t dim) {
  if (bq_use_avx512_popcount() && dim == 384) return &batch_of<&raw_fixed_avx512<6>>;
  if (bq_use_avx512_popcount() && dim == 768) return &batch_of<&raw_fixed_avx512<12>>;
  if (bq_use_avx512_popcount()) return &batch_of<&bq2_distance_raw_avx512>;
  if (vector::cpu_features().avx2) return &batch_of<&bq2_distance_raw_avx2>;
  return &batch_of<&bq2_distance_raw_portable>;
}

std::vector<BqDistanceForm> bq_raw_forms_available() {
  std::vector<BqDistanceForm> forms{&bq2_distance_raw_portable};
  if (vector::cpu_features().avx2) forms.push_back(&bq2_distance_raw_avx2);
  if (vector::cpu_features().avx512f && vector::cpu_features().avx512_vpopcntdq) forms.push_back(&bq2_distance_raw_avx512);
  return forms;
}

std::vector<BqDistanceForm> bq_raw_fixed_forms_available(std::uint64_t dim) {
  if (!(vector::cpu_features().avx512f && vector::cpu_features().avx512_vpopcntdq)) return {};
  if (dim == 384) return {&raw_fixed_avx512<6>};
  if (dim == 768) return {&raw_fixed_avx512<12>};
  return {};
}

std::vector<BqDistanceForm> bq_cheap_forms_available() {
  std::vector<BqDistanceForm> forms{&cheap_portable};
  if (vector::cpu_features().avx512f && vector::cpu_features().avx512_vpopcntdq) forms.push_back(&bq2_distance_cheap_avx512);
  return forms;
}

}  // namespace dazevizer::index
