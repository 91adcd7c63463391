// The portable forms of the code distances: plain C++ with no processor-specific instruction.
#include <bit>

#define DAZEVIZER_BQ_TARGET
#include "index/bq_forms.hpp"

namespace dazevizer::index {
namespace bq_forms {
namespace {

// Scalar raw distance with the same weights and result as the AVX-512 raw_words; RawCounts applies
// the mask k to each word. For dim 100 there are 2 words: word 0 uses all ones and word 1 the low
// 36 bits.
[[gnu::always_inline]] inline std::uint32_t raw_words(const std::uint64_t* pa, const std::uint64_t* sa,
                                                      const std::uint64_t* pb, const std::uint64_t* sb,
                                                      std::uint64_t dim) noexcept {
  const std::size_t words = words_for(dim);
  RawCounts c;
  for (std::size_t i = 0; i < words; ++i) {
    // Only the final word is narrowed; when dim is a multiple of 64 it gets all ones as well.
    const std::uint64_t k = i + 1 == words ? last_word_mask(dim) : ~std::uint64_t{0};
    c.add_word(pa[i], sa[i], pb[i], sb[i], k);
  }
  return c.distance(dim);
}

// Hamming count over both planes, with the last word counted whole and no mask. std::popcount
// yields int, summed into a 32-bit total.
[[gnu::always_inline]] inline std::uint32_t cheap_words(const std::uint64_t* pa, const std::uint64_t* sa,
                                                        const std::uint64_t* pb, const std::uint64_t* sb,
                                                        std::uint64_t dim) noexcept {
  std::uint32_t h = 0;
  for (std::size_t i = 0, words = words_for(dim); i < words; ++i) {
    h += std::popcount(pa[i] ^ pb[i]) + std::popcount(sa[i] ^ sb[i]);
  }
  return h;
}

}  // namespace

std::uint32_t cheap_portable(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                             const std::uint64_t* sb, std::uint64_t dim) noexcept {
  return cheap_words(pa, sa, pb, sb, dim);
}

std::uint32_t strong_count_portable(const std::uint64_t* strong, std::size_t words) noexcept {
  std::uint32_t count = 0;
  // Counts every bit of the given words; the caller's word count sets the range.
  for (std::size_t w = 0; w < words; ++w) count += static_cast<std::uint32_t>(std::popcount(strong[w]));
  return count;
}

// batch_of here carries an empty target, so the plain forms inline into its loop.
void raw_batch_portable(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim, const std::uint32_t* nodes,
                        std::size_t count, std::uint32_t* out) {
  batch_of<&raw_words>(query, store, dim, nodes, count, out);
}

void cheap_batch_portable(const Bq2QueryCode& query, const Bq2Store& store, std::uint64_t dim,
                          const std::uint32_t* nodes, std::size_t count, std::uint32_t* out) {
  batch_of<&cheap_words>(query, store, dim, nodes, count, out);
}

}  // namespace bq_forms

// The same as raw_words for one pair, reachable from outside bq_forms.
std::uint32_t bq2_distance_raw_portable(const std::uint64_t* pa, const std::uint64_t* sa, const std::uint64_t* pb,
                                        const std::uint64_t* sb, std::uint64_t dim) noexcept {
  return bq_forms::raw_words(pa, sa, pb, sb, dim);
}

}  // namespace dazevizer::index
