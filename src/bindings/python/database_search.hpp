// What the search methods of `DazevizER` share: the fixed search options every method starts from,
// the keyword conversions that write into them, and turning hit lists into Python. Everything here
// needs the interpreter lock.
#pragma once

#include <cstddef>
#include <vector>

#include "bindings/python/py.hpp"
#include "error.hpp"
#include "node.hpp"
#include "search_config.hpp"

namespace dazevizer::bindings {

// The options every search method starts from: top_k 5, derived recall and rerank counts, the
// given expansion depth and minimum score, the stock solver, diversification and ranking constants,
// every stage switch off, no labels, bias or filter.
SearchConfig base_search_config(std::size_t expand_depth, float min_score);

// Keyword conversions: when `given` is null (not passed) `out` keeps its default and they succeed;
// otherwise they convert it or return false with the binding layer's error naming `name`.
// An unsigned count (OverflowError for negatives, TypeError naming `name` for non-integers).
bool read_count(PyObject* given, const char* name, std::size_t& out);
// Python's float conversion, then rounded to a 32-bit float.
bool read_real(PyObject* given, const char* name, float& out);
// bool or NumPy's boolean scalar; an int is refused.
bool read_flag(PyObject* given, const char* name, bool& out);

// A new list of SearchHit objects, or the engine error raised as RuntimeError; null on error.
PyObject* hits_or_raise(Result<std::vector<SearchHit>>&& hits);

}  // namespace dazevizer::bindings
