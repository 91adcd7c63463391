// A stable merge sort that stays memory-safe with any comparator. ORDER BY compares values of mixed
// kinds with a relation that is not a strict weak order, which std::sort and std::stable_sort do not
// allow; this sort only ever reads inside the runs it merges, so any answers still give a
// permutation of the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace dazevizer::query {

// Sorts `items` so that no item follows one it comes `before` (where the relation is consistent);
// items that are not `before` each other keep their order. O(n log n) comparisons, n extra items.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& items, Before&& before) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      // Take from the right run only when its head comes strictly before the left run's head.
      while (i < mid && j < hi) (*to)[k++] = before((*from)[j], (*from)[i]) ? std::move((*from)[j++]) : std::move((*from)[i++]);
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

}  // namespace dazevizer::query
