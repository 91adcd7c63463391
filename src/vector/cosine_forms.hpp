// The cosine algorithm once, for every instruction set: each kernels_<isa>.cpp defines
// DAZEVIZER_KERNEL_TARGET (its function target attribute, empty for the portable form) and an `Isa`
// struct, then includes this file. Everything here sits in an anonymous namespace, so each includer
// compiles its own copy for its own instruction set.
//
// An `Isa` provides:
//   Vec                                  kLanes floats
//   kLanes                               lanes per block
//   zero()                               +0 in every lane
//   load(p), p float* or f16*            one block, binary16 widened exactly
//   load_two(p, lo, hi)                  two consecutive blocks (one wide load for binary16)
//   mul_add(x, y, acc)                   acc + x*y per lane, fused or not as the form requires
//   reduce(v)                            the form's fixed reduction of the lanes to one float
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "vector/kernels_internal.hpp"

#ifndef DAZEVIZER_KERNEL_TARGET
#error "define DAZEVIZER_KERNEL_TARGET before including cosine_forms.hpp"
#endif

namespace dazevizer::vector {
namespace {

template <class Isa>
struct BlockSums {
  typename Isa::Vec dot;
  typename Isa::Vec na;
  typename Isa::Vec nb;
};

template <class Isa>
DAZEVIZER_KERNEL_TARGET inline void add_block(BlockSums<Isa>& s, typename Isa::Vec x, typename Isa::Vec y) noexcept {
  s.dot = Isa::mul_add(x, y, s.dot);
  s.na = Isa::mul_add(x, x, s.na);
  s.nb = Isa::mul_add(y, y, s.nb);
}

// Blocks of kLanes in order (two per pass, both into the same sums), the lanes reduced, then the
// n mod kLanes tail one element at a time.
template <class Isa, class E>
DAZEVIZER_KERNEL_TARGET float cosine_pair(std::span<const E> a, std::span<const E> b) noexcept {
  constexpr std::size_t lanes = Isa::kLanes;
  const std::size_t n = std::min(a.size(), b.size());
  const E* pa = a.data();
  const E* pb = b.data();
  BlockSums<Isa> s{Isa::zero(), Isa::zero(), Isa::zero()};
  std::size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    add_block(s, Isa::load(pa + i), Isa::load(pb + i));
    add_block(s, Isa::load(pa + i + lanes), Isa::load(pb + i + lanes));
  }
  if (i + lanes <= n) {
    add_block(s, Isa::load(pa + i), Isa::load(pb + i));
    i += lanes;
  }
  return finish_cosine({Isa::reduce(s.dot), Isa::reduce(s.na), Isa::reduce(s.nb)}, pa + i, pb + i, n - i);
}

// One row's dot and stored-norm sums over one block, in cosine_pair's order.
template <class Isa>
DAZEVIZER_KERNEL_TARGET inline void add_row_block(typename Isa::Vec& dot, typename Isa::Vec& nb, typename Isa::Vec x,
                                                  typename Isa::Vec y) noexcept {
  dot = Isa::mul_add(x, y, dot);
  nb = Isa::mul_add(y, y, nb);
}

// Scores kRowsTogether rows per pass, prefetching ahead; per row the sums and their order are those of
// cosine_pair, and the query's squared norm, the same for every row, is summed once in that order.
template <class Isa, class E>
DAZEVIZER_KERNEL_TARGET void cosine_rows(std::span<const E> query, std::span<const E> rows, std::size_t dim,
                                         std::span<float> out) noexcept {
  using Vec = typename Isa::Vec;
  constexpr std::size_t lanes = Isa::kLanes;
  const std::size_t n = std::min(query.size(), dim);
  const std::size_t full = n / lanes * lanes;
  const E* q = query.data();
  Vec qn = Isa::zero();
  for (std::size_t i = 0; i < full; i += lanes) qn = Isa::mul_add(Isa::load(q + i), Isa::load(q + i), qn);
  const float na = Isa::reduce(qn);
  std::size_t r = 0;
  for (; r + kRowsTogether <= out.size(); r += kRowsTogether) {
    const E* row = rows.data() + r * dim;
    const char* ahead = prefetch_origin(rows, r, dim);
    Vec dot[kRowsTogether];
    Vec nb[kRowsTogether];
    for (std::size_t j = 0; j < kRowsTogether; ++j) dot[j] = nb[j] = Isa::zero();
    std::size_t i = 0;
    for (; i + 2 * lanes <= full; i += 2 * lanes) {
      prefetch_lines<kRowsTogether * 2 * lanes * sizeof(E)>(ahead + kRowsTogether * i * sizeof(E));
      Vec x0, x1;
      Isa::load_two(q + i, x0, x1);
      for (std::size_t j = 0; j < kRowsTogether; ++j) {
        Vec y0, y1;
        Isa::load_two(row + j * dim + i, y0, y1);
        add_row_block<Isa>(dot[j], nb[j], x0, y0);
        add_row_block<Isa>(dot[j], nb[j], x1, y1);
      }
    }
    if (i < full) {
      const Vec x = Isa::load(q + i);
      for (std::size_t j = 0; j < kRowsTogether; ++j) {
        add_row_block<Isa>(dot[j], nb[j], x, Isa::load(row + j * dim + i));
      }
    }
    for (std::size_t j = 0; j < kRowsTogether; ++j) {
      const CosineSums sums{Isa::reduce(dot[j]), na, Isa::reduce(nb[j])};
      out[r + j] = finish_cosine(sums, q + full, row + j * dim + full, n - full);
    }
  }
  for (; r < out.size(); ++r) out[r] = cosine_pair<Isa>(query, rows.subspan(r * dim, dim));
}

}  // namespace
}  // namespace dazevizer::vector
