// Internal to the code distances: the word helpers every form shares, the processor forms of each tier
// and the batch loop. Each bq_<tier>.cpp defines DAZEVIZER_BQ_TARGET (its target attribute, empty for
// the portable forms) before including this file, so the batch loop compiles inside its own tier and
// inlines that tier's distance.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "index/bq.hpp"

namespace dazevizer::index::bq_forms {

// ceil(dim / 64): the words a distance reads.
inline std::size_t words_for(std::uint64_t dim) noexcept { return static_cast<std::size_t>((dim + 63) / 64); }

// The mask of the last word: all ones, or the low dim % 64 bits when the word is partial.
inline std::uint64_t last_word_mask(std::uint64_t dim) noexcept {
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

// The processor forms beyond the ones bq.hpp names; each requires its tier's features.
std::uint32_t cheap_portable(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                             const std::uint64_t* sb, std::uint64_t dim) noexcept;
std::uint32_t cheap_popcnt(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                           const std::uint64_t* sb, std::uint64_t dim) noexcept;
std::uint32_t raw_avx512_384(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                             const std::uint64_t* sb, std::uint64_t dim) noexcept;
std::uint32_t raw_avx512_768(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                             const std::uint64_t* sb, std::uint64_t dim) noexcept;

// The strong-bit count of a code, plain and with the POPCNT instruction.
std::uint32_t strong_count_portable(const std::uint64_t* strong, std::size_t words) noexcept;
std::uint32_t strong_count_popcnt(const std::uint64_t* strong, std::size_t words) noexcept;

// The batch forms of each tier: distances from one query code to `count` stored codes.
#define DAZEVIZER_BQ_BATCH(name)                                                                        \
  void name(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim, const std::uint32_t* nodes, \
            std::size_t count, std::uint32_t* out)
DAZEVIZER_BQ_BATCH(raw_batch_portable);
DAZEVIZER_BQ_BATCH(cheap_batch_portable);
DAZEVIZER_BQ_BATCH(raw_batch_avx2);
DAZEVIZER_BQ_BATCH(cheap_batch_popcnt);
DAZEVIZER_BQ_BATCH(cheap_batch_popcnt_384);
DAZEVIZER_BQ_BATCH(raw_batch_avx512);
DAZEVIZER_BQ_BATCH(raw_batch_avx512_384);
DAZEVIZER_BQ_BATCH(raw_batch_avx512_768);
DAZEVIZER_BQ_BATCH(cheap_batch_avx512);
DAZEVIZER_BQ_BATCH(cheap_batch_avx512_768);
#undef DAZEVIZER_BQ_BATCH

}  // namespace dazevizer::index::bq_forms

#ifdef DAZEVIZER_BQ_TARGET
namespace dazevizer::index::bq_forms {
namespace {

// Prefetches every code first, then scores them one by one with the tier's form `Form`, which this
// function inlines (it carries the same target).
template <auto Form>
DAZEVIZER_BQ_TARGET void batch_of(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                                  const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i) store.prefetch(nodes[i]);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = Form(query.pos(), query.strong(), store.pos_ptr(nodes[i]), store.strong_ptr(nodes[i]), dim);
  }
}

}  // namespace
}  // namespace dazevizer::index::bq_forms
#endif
