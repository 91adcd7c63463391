// Conversions between Python objects and the system's values: JSON payloads, filters, the sync-mode
// text and vectors of each element type. Every function here needs the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bindings/python/py.hpp"
#include "filter/filter.hpp"
#include "json.hpp"
#include "storage/wal/wal.hpp"
#include "vector/f16.hpp"

namespace dazevizer::bindings {

// A Python object as a JSON value. None, bool (NumPy booleans too), int (and `__index__` objects)
// within the signed 64-bit range, floats (NaN and infinities as null), str, dict (str keys only;
// other items dropped) and list convert; everything else becomes null. Fails, with the Python error
// set, only on RecursionError, on nesting deeper than json::kMaxNestingDepth (ValueError) or on
// exhausted memory (MemoryError).
std::optional<json::OwnedValue> to_json(PyObject* obj);

// A JSON value as a new Python object (dict keys in ascending order; an unsigned integer above
// 2^63 - 1 as the nearest float). Null with the error set on RecursionError, nesting deeper than
// json::kMaxNestingDepth (ValueError) or a failed allocation or insertion.
PyRef from_json(const json::Value& value);

// A dict as a payload filter; ValueError with the filter parser's text unchanged.
std::optional<Filter> to_filter(PyObject* dict);

// "full", "normal" or "off" (exact, case-sensitive); ValueError naming the text otherwise.
std::optional<storage::SyncMode> to_sync_mode(std::string_view text);

// Python's float conversion (float, int, objects with `__float__` or `__index__`). A refused type
// raises TypeError naming `arg` (when not null); an int too large for a float keeps the
// interpreter's OverflowError.
std::optional<double> to_real(PyObject* obj, const char* arg);

// The element-wise conversion of one vector argument for a database of element type T (float, f16
// or std::uint64_t). `arg` names the argument in a TypeError; null for query vectors, whose errors
// name nothing. A C-contiguous 1-D buffer of float32, float64 or uint64 is read directly, giving the
// values the element-wise rule gives. Nullopt with the Python error set.
template <class T>
std::optional<std::vector<T>> to_vector(PyObject* obj, const char* arg);

// The number of vectors in a batch argument: a list (or subclass), or an object offering a
// C-contiguous 2-D buffer (its rows). Anything else raises TypeError naming `arg`.
std::optional<Py_ssize_t> vector_batch_length(PyObject* obj, const char* arg);

// A batch accepted by vector_batch_length, converted row by row as to_vector does; a 2-D buffer of
// float32, float64 or uint64 is read directly. A conversion error of a row names no argument.
template <class T>
std::optional<std::vector<std::vector<T>>> to_vectors(PyObject* obj);

// A batch of queries converted as to_vectors does, except that the rows after the first whose length
// is not `row_length` are only checked for conversion errors, then dropped. The rows kept end with
// that row, so a check of lengths and values in input order meets the same first fault in them as in
// the whole batch, and a batch of the wrong shape holds memory for its rows of the right length only.
template <class T>
std::optional<std::vector<std::vector<T>>> to_query_vectors(PyObject* obj, std::size_t row_length);

// The shape of a batch, learnt before it is converted, when its conversion for element type T cannot
// fail: a 2-D buffer (any strides) of numbers for a float database, of unsigned integers for a u64 one;
// or a buffer of any type and number of dimensions whose rows are alike (broadcast rows, or rows
// without elements), its first row checked by the element-wise rule. Nothing, with no error set, for
// other objects; nothing with the conversion's error set when that first row does not convert.
struct BatchShape {
  std::uint64_t rows = 0;
  std::uint64_t row_length = 0;
};
template <class T>
std::optional<BatchShape> batch_shape_before_conversion(PyObject* obj);

// A stored vector as a new list: floats (binary16 widened exactly) or ints for u64.
template <class T>
PyRef from_vector(std::span<const T> vector);

}  // namespace dazevizer::bindings
